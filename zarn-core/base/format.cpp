#include "zarn-core/base/format.h"

// libfmt is built by GCC, and clang spells the loop's symbol differently (its dependent
// parameter type mangles otherwise), so a clang build compiles the loop once, here.
#if defined(__clang__) && defined(BM_FMT_EXTERN_VFORMAT_TO)
FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                       basic_format_args<buffer_context<char>>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
