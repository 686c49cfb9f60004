# bm_own_files(<var> <pattern>): the files matching <pattern> below the current folder, leaving
# out every sub-folder that has a CMakeLists.txt of its own: that one is a package of its own.
function(bm_own_files var pattern)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  file(GLOB_RECURSE packages CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(package ${packages})
    get_filename_component(dir ${package} DIRECTORY)
    list(FILTER files EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# bm_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
# Builds every .cpp below the current folder (tests, benchmarks, fuzzers and sub-packages
# excluded, see bm_own_files) into the static library <name>, and every *_test.cpp into the
# test program <name>_tests, which also links TEST_DEPS (e.g. bm_test_support). Headers are included by their path from the project root:
# "zarn-core/task/chan.h". A package reaches another only through its DEPS, so a call into a
# package it does not depend on fails to link (scripts/check_layers.py checks the includes).
function(bm_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  bm_own_files(sources "*.cpp")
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
  set_property(GLOBAL APPEND PROPERTY BM_LIBRARIES ${name})
  bm_precompile(${name})
  bm_tests(${name} DEPS ${name} ${ARG_TEST_DEPS})
endfunction()

# bm_libraries_below(<var>): the libraries bm_library has made in the sub-folders of the current
# folder so far, so that a list of a folder's packages follows from the packages there are.
function(bm_libraries_below var)
  get_property(libraries GLOBAL PROPERTY BM_LIBRARIES)
  set(below)
  foreach(library ${libraries})
    get_target_property(dir ${library} SOURCE_DIR)
    string(FIND "${dir}/" "${CMAKE_CURRENT_SOURCE_DIR}/" at)
    if(at EQUAL 0 AND NOT dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      list(APPEND below ${library})
    endif()
  endforeach()
  set(${var} ${below} PARENT_SCOPE)
endfunction()

# bm_tests(<name> [PER_SUITE] DEPS <targets>...): the test program <name>_tests from every
# *_test.cpp below the current folder, registered with CTest under <name>; with PER_SUITE, once
# per test suite as <name>.<suite>, so that CTest runs the suites side by side, each in its own
# process and under its own time limit.
function(bm_tests name)
  cmake_parse_arguments(ARG "PER_SUITE" "" "DEPS" ${ARGN})
  if(name IN_LIST BM_TESTS_SKIP)
    return()
  endif()
  bm_own_files(tests "*_test.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_tests ${tests})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  bm_precompile(${name}_tests)
  if(NOT ARG_PER_SUITE)
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    return()
  endif()
  set(suites)
  foreach(file ${tests})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})  # a new suite is seen
    file(STRINGS ${file} declarations REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]+,")
    foreach(declaration ${declarations})
      string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${declaration}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  foreach(suite ${suites})
    # A parameterised suite runs as <instantiation>/<suite>.
    add_test(NAME ${name}.${suite} COMMAND ${name}_tests --gtest_filter=${suite}.*:*/${suite}.*)
    set_tests_properties(${name}.${suite} PROPERTIES TIMEOUT 300)
  endforeach()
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
