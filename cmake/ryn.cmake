# Shared build settings and helpers for every library, tool, test and benchmark.

add_library(ryn_warnings INTERFACE)
target_compile_options(ryn_warnings INTERFACE -Wall -Wextra)

add_library(ryn_build_flags INTERFACE)
if(RYN_SANITIZE)
  target_compile_options(ryn_build_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(ryn_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(RYN_FUZZ)
  # libstdc++ 12 only offers std::expected to compilers that announce C++20 concepts in
  # full; clang 16 implements what <expected> needs but still announces the older value.
  target_compile_options(ryn_build_flags INTERFACE
    -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(ryn_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# The private settings every helper below takes besides its sources and dependencies:
#   INCLUDES <dir>...        private include directories
#   DEFINITIONS <def>...     private compile definitions
#   OPTIONS <flag>...        private compile options
set(RYN_TARGET_SETTINGS INCLUDES DEFINITIONS OPTIONS)
macro(ryn_apply_settings name)
  if(ARG_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_OPTIONS)
    target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  endif()
endmacro()

# ryn_add_library(<target> SOURCES ... DEPS ... [PRIVATE_DEPS ...] [settings])
# A static library with include/, where it has one, as its public include directory.
function(ryn_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;${RYN_TARGET_SETTINGS}" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ryn_build_flags PRIVATE ${ARG_PRIVATE_DEPS} ryn_warnings)
  ryn_apply_settings(${name})
endfunction()

# ryn_add_test(<target> SOURCES ... DEPS ...)
# A GoogleTest executable registered with CTest, one CTest entry per test case.
function(ryn_add_test name)
  if(NOT RYN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENVIRONMENT;${RYN_TARGET_SETTINGS}" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main ryn_warnings ryn_build_flags)
  ryn_apply_settings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# ryn_add_benchmark(<target> SOURCES ... DEPS ...)
function(ryn_add_benchmark name)
  if(NOT RYN_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;${RYN_TARGET_SETTINGS}" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main ryn_warnings ryn_build_flags)
  ryn_apply_settings(${name})
endfunction()

# ryn_add_fuzzer(<target> SOURCES ... DEPS ...): only in the fuzz configuration.
function(ryn_add_fuzzer name)
  if(NOT RYN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;${RYN_TARGET_SETTINGS}" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ryn_build_flags)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  ryn_apply_settings(${name})
endfunction()
