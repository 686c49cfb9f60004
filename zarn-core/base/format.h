// {fmt}'s formatting header, with its formatting loop compiled once instead of in every file.
//
// {fmt} 9 builds detail::vformat_to<char>, the loop behind fmt::format_to and fmt::vformat_to,
// into libfmt but does not declare it extern, so every file that formats into a buffer compiled
// the loop again with every writer it reaches (integers, floats, padding): most of a small
// file's object code and compile time. {fmt} 10 declares it extern itself.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
#define BM_FMT_EXTERN_VFORMAT_TO 1
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<buffer_context<char>>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
