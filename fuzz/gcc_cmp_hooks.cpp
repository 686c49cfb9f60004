// GCC's -fsanitize-coverage=trace-cmp also reports floating-point comparisons, which libFuzzer
// does not take: these hooks ignore them. Integer comparisons reach libFuzzer's own hooks.
#include <cstdint>

extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
