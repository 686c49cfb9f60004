# Precompiled headers for the heavy third-party headers: one header set for the libraries and one
# for the test programs, each compiled once and reused by every target of its kind.
# A precompiled header is only used by a compilation with the same flags; GCC quietly parses the
# headers anew otherwise, so a mismatch costs time, never correctness.
option(BM_PCH "precompile the heavy third-party headers" ON)

# ccache caches compilations that use a precompiled header only when told that their macros and
# time stamps are in order, and when it sees the header's use in the preprocessed text.
if(BM_PCH AND CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      ${CCACHE_PROGRAM})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()

# {fmt} comes through zarn-core/base/format.h, which takes its formatting loop from the shared
# library: the header also makes every file that uses it cheaper to compile.
set(BM_PCH_LIBRARY_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <optional> <string> <string_view>
  <unordered_map> <vector> ${PROJECT_SOURCE_DIR}/zarn-core/base/format.h <nlohmann/json.hpp>)
set(BM_PCH_TEST_HEADERS ${BM_PCH_LIBRARY_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# bm_pch_host(<name> <link targets> <headers>): an object library that only builds the
# precompiled header <name> for targets linking the same kinds of libraries.
function(bm_pch_host name links headers)
  if(TARGET ${name})
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/${name}.cpp)
  file(WRITE ${source} "")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${links})
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# bm_precompile(<target>): lets a library or a test program use the shared precompiled header.
function(bm_precompile target)
  if(NOT BM_PCH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  # The target is compiled like the header's host (fmt's FMT_SHARED, for one): GCC would quietly
  # ignore a header built with other macros.
  set(links Threads::Threads fmt::fmt nlohmann_json::nlohmann_json)
  target_link_libraries(${target} PRIVATE ${links})
  if(type STREQUAL "EXECUTABLE")
    bm_pch_host(bm_pch_tests "${links};GTest::gmock" "${BM_PCH_TEST_HEADERS}")
    target_precompile_headers(${target} REUSE_FROM bm_pch_tests)
  elseif(type STREQUAL "STATIC_LIBRARY")
    bm_pch_host(bm_pch_libraries "${links}" "${BM_PCH_LIBRARY_HEADERS}")
    target_precompile_headers(${target} REUSE_FROM bm_pch_libraries)
  endif()
endfunction()
