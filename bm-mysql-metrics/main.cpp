// The agent's entry point.
#include "bm-mysql-metrics/startup.h"

int main(int argc, char** argv) { mysqlagent::Main(argc, argv); }
