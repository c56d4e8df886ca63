# Project target helpers.
#
# A component directory holds `name.h`/`name.cpp` pairs with `name_test.cpp` beside them, and
# optionally `*_concurrency_test.cpp` (also built and run under ThreadSanitizer), `*_bench.cpp`
# (Google Benchmark programs) and `*_fuzz.cpp` (libFuzzer targets). The helpers below pick the
# files up by those endings, so adding a component needs no edit here.
#
# A library whose directory is split into concern folders (client/desktop/core, client/helper)
# sets KN_RECURSE before calling the helpers: its sources, tests, benchmarks and fuzz targets are
# then gathered from every folder below it, except folders that are libraries of their own (they
# hold a CMakeLists.txt).

# kn_sources(OUT pattern): the files of this directory matching pattern, or of the whole concern
# tree when KN_RECURSE is set.
function(kn_sources out pattern)
  if(KN_RECURSE)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    file(GLOB_RECURSE nested RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(list_file IN LISTS nested)
      get_filename_component(sub ${list_file} DIRECTORY)
      list(FILTER found EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
    endforeach()
  else()
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Precompiled headers (the CI builds): each library and test program compiles the standard
# headers, GoogleTest for the tests, and the project headers its folder names once, instead of in
# every file. Off by default, so the other builds still show a file that forgets an include.
option(KN_PRECOMPILED_HEADERS "Precompile the common headers of each library and test program" OFF)
set(KN_PCH_STANDARD <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring>
    <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
    <unordered_map> <utility> <variant> <vector>)

# kn_precompile(TARGET header...): the standard headers and the given ones precompiled for TARGET.
function(kn_precompile target)
  if(KN_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${KN_PCH_STANDARD} ${ARGN})
  endif()
endfunction()

set(KN_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
# clang checks the lock annotations of client/base/mutex.h (members guarded by a Mutex, functions
# that require one); g++ has no such analysis and ignores the annotations.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND KN_WARNINGS -Wthread-safety)
endif()
# g++ 12 takes std::string's inlined copies for accesses out of bounds (its known false positives
# of these warnings) where the standard headers come precompiled; the release build compiles
# without precompiled headers and keeps the warnings.
if(KN_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KN_WARNINGS -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow
       -Wno-restrict)
endif()

function(kn_project_options target)
  target_compile_options(${target} PRIVATE ${KN_WARNINGS})
endfunction()

# The options of a test or benchmark program's own files: the project's, then
# KN_TEST_CODE_OPTIONS (which come last, so that an optimisation level there wins).
function(kn_test_code_options target)
  kn_project_options(${target})
  target_compile_options(${target} PRIVATE ${KN_TEST_CODE_OPTIONS})
endfunction()

# kn_library(NAME dir-relative-target DEPS ... PRECOMPILE header...): a static library of every
# .cpp in this directory that is not a test, benchmark or fuzz target. PRECOMPILE names the
# project headers most of its files include (as "client/..." paths), for its own files and its
# tests.
function(kn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS;PRECOMPILE" ${ARGN})
  kn_sources(sources "*.cpp")
  list(FILTER sources EXCLUDE REGEX "(_test|_bench|_fuzz|_main)\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  kn_project_options(${name})
  set(project_headers "")
  foreach(header IN LISTS ARG_PRECOMPILE)
    list(APPEND project_headers ${PROJECT_SOURCE_DIR}/${header})
  endforeach()
  set_target_properties(${name} PROPERTIES KN_PRECOMPILE "${project_headers}")
  kn_precompile(${name} ${project_headers})
  if(KN_BUILD_FUZZERS)
    # Coverage feedback from the code a fuzz target calls, not only from the target's own file;
    # the libFuzzer driver itself is linked into the fuzz programs alone.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(${name} INTERFACE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# kn_tests(LIB DEPS ...): `<lib>_tests` from the *_test.cpp files and, when there are any,
# `<lib>_concurrency_tests` from the *_concurrency_test.cpp files (label "concurrency").
function(kn_tests lib)
  if(NOT KN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  kn_sources(all_tests "*_test.cpp")
  set(plain ${all_tests})
  list(FILTER plain EXCLUDE REGEX "_concurrency_test\\.cpp$")
  set(concurrent ${all_tests})
  list(FILTER concurrent INCLUDE REGEX "_concurrency_test\\.cpp$")
  foreach(kind IN ITEMS plain concurrent)
    if(NOT ${kind})
      continue()
    endif()
    if(kind STREQUAL "plain")
      set(exe ${lib}_tests)
    else()
      set(exe ${lib}_concurrency_tests)
    endif()
    add_executable(${exe} ${${kind}})
    target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    kn_test_code_options(${exe})
    get_target_property(project_headers ${lib} KN_PRECOMPILE)
    if(NOT project_headers)
      set(project_headers "")
    endif()
    kn_precompile(${exe} <gtest/gtest.h> <gmock/gmock.h> ${project_headers})
    if(kind STREQUAL "plain")
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
    else()
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS concurrency)
      add_dependencies(concurrency_tests ${exe})
    endif()
  endforeach()
endfunction()

# kn_benchmarks(LIB DEPS ...): one program per *_bench.cpp.
function(kn_benchmarks lib)
  if(NOT KN_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  kn_sources(benches "*_bench.cpp")
  foreach(src IN LISTS benches)
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE ${lib} ${ARG_DEPS} benchmark::benchmark_main)
    kn_test_code_options(${stem})
    add_dependencies(benchmarks ${stem})
  endforeach()
endfunction()

# kn_fuzzers(LIB DEPS ...): one libFuzzer program per *_fuzz.cpp, registered with ctest for a
# short run (20000 inputs, and never more than 30 s, since the slowest targets sign or verify a
# document per input) so CI exercises every target. A folder `<target>_corpus/` beside the
# target holds small valid inputs; the ctest run starts from them (read only: libFuzzer is given
# them as seed inputs, not as a corpus directory it would write into), so the short run begins
# on the deep paths rather than on the parser's first refusal. A dictionary `<target>.dict`
# beside the target (libFuzzer's format) gives the mutations the tokens and extreme values of
# what the target reads (header names, sizes near 2^64), which random bytes rarely make.
function(kn_fuzzers lib)
  if(NOT KN_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  kn_sources(fuzzers "*_fuzz.cpp")
  foreach(src IN LISTS fuzzers)
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${stem} PRIVATE ${lib} ${ARG_DEPS})
    kn_project_options(${stem})
    get_filename_component(dir ${src} DIRECTORY)
    set(seeds "")
    if(IS_DIRECTORY ${dir}/${stem}_corpus)
      file(GLOB seed_files CONFIGURE_DEPENDS ${dir}/${stem}_corpus/*)
      list(JOIN seed_files "," seed_list)
      set(seed_list_file ${CMAKE_CURRENT_BINARY_DIR}/${stem}_seeds.txt)
      file(WRITE ${seed_list_file} "${seed_list}")
      set(seeds -seed_inputs=@${seed_list_file})
    endif()
    set(dictionary "")
    if(EXISTS ${dir}/${stem}.dict)
      set(dictionary -dict=${dir}/${stem}.dict)
    endif()
    add_test(NAME ${stem} COMMAND ${stem} -runs=20000 -max_total_time=30 -max_len=65536 -timeout=10
             ${dictionary} ${seeds})
    set_tests_properties(${stem} PROPERTIES LABELS fuzz TIMEOUT 120)
  endforeach()
endfunction()
