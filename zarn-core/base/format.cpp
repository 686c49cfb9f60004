#include "zarn-core/base/format.h"

// The formatting loop, compiled once here with the build's own compiler and sanitizers: the
// copy in libfmt is GCC's (clang spells its symbol differently) and is not instrumented.
#ifdef BM_FMT_EXTERN_VFORMAT_TO
FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>, basic_format_args<buffer_context<char>>,
                                       locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
