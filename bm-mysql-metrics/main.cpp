#include <cstdio>

int main() {
  std::puts("bm-mysql-metrics: not yet runnable");
  return 0;
}
