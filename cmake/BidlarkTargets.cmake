# Common settings for the project's own targets.

# Warnings on and treated as errors for our code (not for third-party headers,
# which are included as system headers).
function(bidlark_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    -Werror)
  # GCC 12 reports these falsely for inlined standard-library code at -O3
  # (the Release build); keep them as warnings there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=stringop-overflow
                           -Wno-error=array-bounds -Wno-error=null-dereference)
  endif()
endfunction()

# One static library per layer, made of every source file in its folder
# (subfolders included). Headers are included as "<layer>/<File>.h".
function(bidlark_layer_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  set(cpp_sources ${sources})
  list(FILTER cpp_sources INCLUDE REGEX "\\.cpp$")
  if(NOT cpp_sources)
    list(APPEND sources "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  bidlark_warnings(${name})
endfunction()

# One GoogleTest executable per layer, made of every test source in the
# folder, registered with CTest under the layer's label. SLOW lists GoogleTest
# filter patterns (e.g. "CrashTest.*") of the tests that also get the label
# `slow` (left out of the sanitizer run in CI).
#
# The CTest names are "Suite.Test" and, for parameterised tests, the name the
# test's name generator gives each row: never the parameter's printed value,
# which for a struct is its raw bytes (heap addresses among them).
function(bidlark_layer_tests layer)
  cmake_parse_arguments(ARG "" "" "DEPENDS;SLOW" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(target test_${layer})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} bidlark_testsupport GTest::gmock GTest::gtest_main)
  bidlark_warnings(${target})
  # Labels and environment are set by a script CTest reads after the
  # discovered tests: gtest_discover_tests flattens list-valued PROPERTIES
  # (a second label, a second variable), which would drop them.
  set(fast_filter "")
  if(ARG_SLOW)
    list(JOIN ARG_SLOW ":" slow_filter)
    set(fast_filter "-${slow_filter}")
    gtest_discover_tests(${target}
      TEST_FILTER "${slow_filter}"
      TEST_LIST ${target}_SLOW_TESTS
      NO_PRETTY_TYPES NO_PRETTY_VALUES
      DISCOVERY_TIMEOUT 60)
  endif()
  gtest_discover_tests(${target}
    TEST_FILTER "${fast_filter}"
    TEST_LIST ${target}_TESTS
    NO_PRETTY_TYPES NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60)
  set(environment "BIDLARK_TESTDATA=${BIDLARK_TESTDATA_DIR};LANG=C.UTF-8")
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  file(WRITE "${properties_file}"
    "foreach(name IN LISTS ${target}_TESTS)\n"
    "  set_tests_properties(\"\${name}\" PROPERTIES LABELS \"${layer}\" ENVIRONMENT \"${environment}\")\n"
    "endforeach()\n"
    "foreach(name IN LISTS ${target}_SLOW_TESTS)\n"
    "  set_tests_properties(\"\${name}\" PROPERTIES LABELS \"${layer};slow\" ENVIRONMENT \"${environment}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()
