// The agent's entry point.
#include <malloc.h>

#include "bm-mysql-metrics/startup.h"

int main(int argc, char** argv) {
  // The agent runs on one processor, so its threads never allocate at the same moment: one
  // malloc arena serves them all, where glibc would give each busy thread its own (about 1 MiB
  // of resident memory less).
  mallopt(M_ARENA_MAX, 1);
  mysqlagent::Main(argc, argv);
}
