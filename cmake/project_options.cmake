# Compiler settings and target helpers shared by every module.
include_guard(GLOBAL)

option(TROV_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
option(TROV_FUZZ "Build the libFuzzer targets (clang only)" OFF)
option(TROV_BUILD_TESTS "Build the tests" ON)
option(TROV_BUILD_BENCH "Build the benchmarks" ON)

set(TROV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
    # GCC 12's optimiser pairs asio's coroutine-frame allocator with the wrong delete (a known
    # false positive in every coroutine of an optimised build).
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

if(TROV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TROV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  # clang 14 cannot emit the function-type check's prologue for split coroutines under
  # coverage ("Cannot represent a difference across sections"); the other checks stay.
  add_compile_options(-fno-sanitize=function)
endif()

# Log lines name source files relative to their package: src/... for the service,
# src/... under libs/<package>/ for the libraries.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# trov_library(<name> [SOURCES ...] [DEPS ...] [PACKAGE <libs/pkg>])
# A static library for one module folder; includes are spelled from the repository root.
function(trov_library name)
  cmake_parse_arguments(A "" "PACKAGE" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    set(scope PUBLIC)
    target_compile_options(${name} PRIVATE ${TROV_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR})
  target_compile_features(${name} ${scope} cxx_std_20)
  if(A_DEPS)
    target_link_libraries(${name} ${scope} ${A_DEPS})
  endif()
  if(A_PACKAGE AND A_SOURCES)
    target_compile_options(${name} PRIVATE
      -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/${A_PACKAGE}/=)
  endif()
endfunction()

# trov_test(<name> SOURCES ... DEPS ... [ENVIRONMENT VAR=value...]): a GoogleTest executable
# registered with CTest; ENVIRONMENT is set for each of its tests.
function(trov_test name)
  if(NOT TROV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # GCC 12's optimiser reports std::variant moves and coroutine frames in test tables as
  # uninitialised or mismatched; both are known false positives there.
  target_compile_options(${name} PRIVATE ${TROV_WARNINGS} -Wno-sign-conversion -Wno-conversion
                         -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Empty values would vanish from the list and shift the pairs.
  set(properties)
  if(A_LABELS)
    list(APPEND properties LABELS "${A_LABELS}")
  endif()
  if(A_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# trov_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target fuzz_<name>.
function(trov_fuzzer name)
  if(NOT TROV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz_bin)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  # The fuzz build compiles only what the fuzzers link: clang-14 cannot instrument some
  # coroutine code for coverage under ASan, and nothing fuzzed needs it.
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all fuzz_${name})
endfunction()

# trov_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark program bench_<name>.
function(trov_benchmark name)
  if(NOT TROV_BUILD_BENCH OR TROV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt, so a new
# module needs no edit of its parent.
function(trov_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
