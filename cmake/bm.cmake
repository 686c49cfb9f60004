# bm_library(<name> [DEPS <targets>...])
# Builds every .cpp below the current folder (tests, benchmarks and fuzzers excluded) into the
# static library <name>, and every *_test.cpp into the test program <name>_tests.
# Headers are included by their path from the project root: "zarn-core/task/chan.h".
function(bm_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_bench|_fuzz|/main)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()  # header-only so far
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  bm_precompile(${name})
  bm_tests(${name} DEPS ${name})
endfunction()

# bm_tests(<name> DEPS <targets>...): the test program <name>_tests from every *_test.cpp below
# the current folder, registered with CTest under <name>.
function(bm_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(BM_TESTS_ONLY AND NOT name IN_LIST BM_TESTS_ONLY)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_tests ${tests})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  bm_precompile(${name}_tests)
  add_test(NAME ${name} COMMAND ${name}_tests)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# bm_benchmark(<name> SOURCES <files>... DEPS <targets>...): a Google Benchmark program.
function(bm_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT BM_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
