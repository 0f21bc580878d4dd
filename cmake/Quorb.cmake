# Helpers that keep every package's CMakeLists.txt a few lines long.
#
#   quorb_library(SRCS a.cc b.cc DEPS quorb::libs::log fmt::fmt [TEST_SUPPORT])
#     builds the static library of the current package. The package name is
#     the folder path under src/ ("libs/log"); the target is quorb_libs_log
#     with the alias quorb::libs::log. A package with headers only may give
#     no SRCS and becomes an INTERFACE library. TEST_SUPPORT marks a library
#     that only tests (and benchmarks) link: it builds with the test sources'
#     optimisation when no benchmark is built (quorb_test_support_flags).
#
#   quorb_test(SRCS a_test.cc DEPS ... [DATA dir] [PEER_TESTS Suite.Name ...])
#     builds the package's one test binary quorb_libs_log_test, linked with
#     the package and GoogleTest, and registers its tests with CTest.
#     Tests named in PEER_TESTS need a peer that a check under tests/ sets
#     up: they are left to that check, which runs them with the peer, and
#     not registered on their own. Test sources get quorb_test_flags (below).
#
#   quorb_bench(NAME foo SRCS foo_bench.cc DEPS ...)
#     builds a Google Benchmark program (not run by CTest).

set(QUORB_WARNINGS -Wall -Wextra -Wpedantic)

# Writes `content` to `path` only when the file does not hold it already, so
# that a configure leaves generated sources (and what was compiled from
# them) alone when nothing changed.
function(quorb_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

function(quorb_package_name out_var)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${out_var} "${rel}" PARENT_SCOPE)
endfunction()

function(quorb_target_name out_var package)
  string(REPLACE "/" "_" name "${package}")
  set(${out_var} "quorb_${name}" PARENT_SCOPE)
endfunction()

function(quorb_sanitize target)
  if(QUORB_SANITIZE)
    # A report of undefined behaviour ends the test that made it, as
    # AddressSanitizer's do, instead of scrolling past in its output.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# A library's sources compile in unity batches of up to `QUORB_UNITY_BATCH`
# files, one translation unit per batch (CMake's unity build, in the order
# of SRCS): a batch parses the headers its files share once and instantiates
# their templates once. 0 or 1 compiles every source on its own (quicker
# rebuilds while editing one file of a large package). Names private to a
# source file (anonymous namespace, static) must therefore be unique among
# the package's sources, and a source may not leave a macro or a
# namespace-scope using-directive behind for the next; a source that cannot
# share its batch is left out with the source property
# SKIP_UNITY_BUILD_INCLUSION in its package's CMakeLists.txt.
# A tree without benchmarks (the test tree) takes batches of 16, which hold
# every package's sources in one batch (13 at most): the two packages with
# more than 8 sources (pkg/ast, sidecar) then parse their headers once
# instead of twice. A tree with benchmarks keeps batches of 8, so that the
# code it measures is compiled as before.
if(QUORB_BUILD_BENCH)
  set(quorb_default_unity_batch "8")
else()
  set(quorb_default_unity_batch "16")
endif()
set(QUORB_UNITY_BATCH "${quorb_default_unity_batch}" CACHE STRING
    "Library sources per unity translation unit (0 or 1: one per source)")

function(quorb_library)
  cmake_parse_arguments(ARG "TEST_SUPPORT" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  quorb_package_name(package)
  quorb_target_name(target "${package}")
  string(REPLACE "/" "::" alias "quorb::${package}")
  if(ARG_SRCS)
    add_library(${target} STATIC ${ARG_SRCS})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/include")
    target_compile_options(${target} PRIVATE ${QUORB_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    quorb_sanitize(${target})
    list(LENGTH ARG_SRCS source_count)
    if(QUORB_UNITY_BATCH GREATER 1 AND source_count GREATER 1)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORB_UNITY_BATCH})
    endif()
    if(ARG_TEST_SUPPORT)
      quorb_test_support_flags(${target})
    else()
      # Decided once the package's CMakeLists.txt has added its own flags.
      # (A deferred call reads its arguments when it runs: the name is
      # written into the call here.)
      cmake_language(EVAL CODE
        "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL quorb_library_pch \"${target}\")")
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(${alias} ALIAS ${target})
  set(QUORB_CURRENT_TARGET ${target} PARENT_SCOPE)
endfunction()

# Library sources include the standard library, {fmt} and tl::expected
# from one precompiled header (`QUORB_LIB_PCH`, GCC), made once by the
# target quorb_lib_pch with the libraries' flags: a library translation unit
# otherwise parses them again, 1-2 CPU-s of each. A library whose
# CMakeLists.txt adds flags or definitions of its own parses its headers
# itself (GCC refuses a precompiled header made with other code generation
# flags). Sources still include what they use: clang builds (fuzz,
# sanitizers) and QUORB_LIB_PCH=OFF compile them without it.
option(QUORB_LIB_PCH "Share a precompiled header of the standard library, {fmt} and tl::expected between library targets" ON)
set(QUORB_LIB_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <unordered_map> <utility> <vector>
    <fmt/format.h> <tl/expected.hpp>)

function(quorb_library_pch target)
  if(NOT QUORB_LIB_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET quorb_lib_pch)
    quorb_write_if_changed("${CMAKE_BINARY_DIR}/quorb_lib_pch.cc" "// The translation unit that makes the libraries' precompiled header.\n")
    add_library(quorb_lib_pch STATIC "${CMAKE_BINARY_DIR}/quorb_lib_pch.cc")
    target_compile_options(quorb_lib_pch PRIVATE ${QUORB_WARNINGS})
    target_link_libraries(quorb_lib_pch PRIVATE fmt::fmt tl::expected)
    quorb_sanitize(quorb_lib_pch)
    target_compile_options(quorb_lib_pch PRIVATE -pthread)
    target_precompile_headers(quorb_lib_pch PRIVATE ${QUORB_LIB_PCH_HEADERS})
    quorb_ccache_pch(quorb_lib_pch)
  endif()
  get_target_property(pch_options quorb_lib_pch COMPILE_OPTIONS)
  list(REMOVE_ITEM pch_options -pthread)
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_target_property(definitions ${target} COMPILE_DEFINITIONS)
  if(NOT options STREQUAL pch_options OR definitions)
    return()
  endif()
  # The header is made with FMT_SHARED (from {fmt}'s target) and -pthread
  # (_REENTRANT, which some dependencies' flags bring); a library without
  # them gets them too, so that the header applies to every library.
  target_link_libraries(${target} PRIVATE fmt::fmt)
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM quorb_lib_pch)
  quorb_ccache_pch(${target})
endfunction()

# Test sources. Compiling them costs more than the libraries they test: they
# are built without optimisation (`QUORB_TEST_OPTIMIZATION`; the libraries
# keep the build type's) and, with GCC, share one precompiled header of
# GoogleTest, GoogleMock and {fmt} (`QUORB_TEST_PCH`), made once by the
# target quorb_test_pch with the same flags.
set(QUORB_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flag of test sources (empty: the build type's)")
option(QUORB_TEST_PCH "Share a precompiled header of GoogleTest, GoogleMock and {fmt} between test targets" ON)

# Test programs link with LLVM's lld when the compiler can use it: a test
# binary links in a fraction of the time the default linker takes, and a
# build links about a hundred of them. libquorb.so and the tools keep the
# default linker. Empty `QUORB_TEST_LINKER` keeps it for the tests too.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QUORB_HAVE_LLD)
if(QUORB_HAVE_LLD)
  set(quorb_default_test_linker "lld")
else()
  set(quorb_default_test_linker "")
endif()
set(QUORB_TEST_LINKER "${quorb_default_test_linker}" CACHE STRING "Linker of test programs, for -fuse-ld= (empty: the default)")

function(quorb_test_linker target)
  if(QUORB_TEST_LINKER)
    target_link_options(${target} PRIVATE "-fuse-ld=${QUORB_TEST_LINKER}")
  endif()
endfunction()

# A test program's sources compile in batches of up to
# `QUORB_TEST_UNITY_BATCH` files, one translation unit per batch (CMake's
# unity build): a batch loads the precompiled header, parses the package's
# headers and instantiates GoogleTest's templates once for all its files.
# 0 or 1 compiles every test source on its own. Helpers private to a test
# file (anonymous namespace, static) therefore need names unique among the
# package's test files. Batches of 16 hold every package's test sources in
# one batch (pkg/ast has the most, 9).
set(QUORB_TEST_UNITY_BATCH "16" CACHE STRING "Test sources per unity translation unit (0 or 1: one per source)")

function(quorb_test_flags target)
  target_compile_options(${target} PRIVATE ${QUORB_WARNINGS} ${QUORB_TEST_OPTIMIZATION})
  quorb_sanitize(${target})
  quorb_test_linker(${target})
  if(QUORB_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORB_TEST_UNITY_BATCH})
  endif()
  quorb_use_test_pch(${target})
endfunction()

# The shared precompiled header of GoogleTest, GoogleMock and {fmt} for a
# test program's sources; the program links GoogleMock and {fmt}, whose
# definitions the header was made with.
function(quorb_use_test_pch target)
  if(NOT QUORB_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET quorb_test_pch)
    quorb_write_if_changed("${CMAKE_BINARY_DIR}/quorb_test_pch.cc" "// The translation unit that makes the tests' precompiled header.\n")
    add_executable(quorb_test_pch "${CMAKE_BINARY_DIR}/quorb_test_pch.cc")
    target_compile_options(quorb_test_pch PRIVATE ${QUORB_WARNINGS} ${QUORB_TEST_OPTIMIZATION})
    target_link_libraries(quorb_test_pch PRIVATE GTest::gmock GTest::gtest_main fmt::fmt Threads::Threads)
    quorb_sanitize(quorb_test_pch)
    target_precompile_headers(quorb_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>)
    quorb_ccache_pch(quorb_test_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM quorb_test_pch)
  quorb_ccache_pch(${target})
endfunction()

# Libraries only tests link (test doubles, stand-in servers, fixtures, the
# stand-in gateway) build with the test sources' optimisation, unless the
# tree builds benchmarks or fuzz targets, which measure through them.
function(quorb_test_support_flags target)
  if(QUORB_BUILD_TESTS AND NOT QUORB_BUILD_BENCH AND NOT QUORB_FUZZ)
    target_compile_options(${target} PRIVATE ${QUORB_TEST_OPTIMIZATION})
  endif()
endfunction()

# Test programs outside the packages (tests/, the fuzz targets' replays):
# the test sources' warnings and optimisation; the libraries they drive
# keep theirs. GTEST marks a program written with GoogleTest: it links
# GoogleMock and takes the tests' precompiled header, and its sources
# compile in one unity batch like a package's test sources. The others
# take the programs' precompiled header (quorb_use_program_pch).
function(quorb_test_program_flags target)
  cmake_parse_arguments(ARG "GTEST" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${QUORB_WARNINGS} ${QUORB_TEST_OPTIMIZATION})
  quorb_sanitize(${target})
  quorb_test_linker(${target})
  if(ARG_GTEST)
    target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest_main fmt::fmt Threads::Threads)
    if(QUORB_TEST_UNITY_BATCH GREATER 1)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORB_TEST_UNITY_BATCH})
    endif()
    quorb_use_test_pch(${target})
  else()
    quorb_use_program_pch(${target})
  endif()
endfunction()

# Test programs without GoogleTest (the fuzz targets' replays, the peer
# checks' writers and readers) include the standard library, {fmt} and
# tl::expected from one precompiled header made with their flags (-O0,
# position independent executable) by the target quorb_program_pch, with
# GCC and QUORB_TEST_PCH: each of them otherwise parses those headers
# itself, about a fifth of its compile. The tests' header would not do:
# GoogleTest's pending instantiations, redone by every unit that loads it,
# cost these small units more than it saves. Like the libraries' header,
# it is made with FMT_SHARED and -pthread, which every program that takes
# it gets too; a program that adds code generation flags of its own after
# this call makes GCC warn (-Winvalid-pch) and parse the headers itself.
function(quorb_use_program_pch target)
  if(NOT QUORB_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET quorb_program_pch)
    quorb_write_if_changed("${CMAKE_BINARY_DIR}/quorb_program_pch.cc"
         "// The program that makes the test programs' precompiled header.\nint main() { return 0; }\n")
    add_executable(quorb_program_pch "${CMAKE_BINARY_DIR}/quorb_program_pch.cc")
    target_compile_options(quorb_program_pch PRIVATE ${QUORB_WARNINGS} ${QUORB_TEST_OPTIMIZATION} -pthread)
    target_link_libraries(quorb_program_pch PRIVATE fmt::fmt tl::expected)
    quorb_sanitize(quorb_program_pch)
    target_precompile_headers(quorb_program_pch PRIVATE ${QUORB_LIB_PCH_HEADERS})
    quorb_ccache_pch(quorb_program_pch)
  endif()
  target_link_libraries(${target} PRIVATE fmt::fmt)
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM quorb_program_pch)
  quorb_ccache_pch(${target})
endfunction()

# ccache caches compiles that use a precompiled header only when told to
# overlook the header's time stamps and the macros it cannot see.
function(quorb_ccache_pch target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

function(quorb_test)
  if(NOT QUORB_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PEER_TESTS" ${ARGN})
  quorb_package_name(package)
  quorb_target_name(lib "${package}")
  set(target "${lib}_test")
  set(filter "")
  if(ARG_PEER_TESTS)
    list(JOIN ARG_PEER_TESTS ":" peer_tests)
    set(filter TEST_FILTER "-${peer_tests}")
  endif()
  add_executable(${target} ${ARG_SRCS})
  quorb_test_flags(${target})
  set(lib_dep "")
  if(TARGET ${lib})
    set(lib_dep ${lib})
  endif()
  # fmt::fmt also for tests that do not use it: the shared precompiled
  # header holds {fmt}, which reads FMT_SHARED.
  target_link_libraries(${target} PRIVATE ${lib_dep} ${ARG_DEPS} GTest::gmock GTest::gtest_main fmt::fmt Threads::Threads)
  gtest_discover_tests(${target}
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    ${filter}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300)
endfunction()

function(quorb_bench)
  if(NOT QUORB_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_compile_options(${ARG_NAME} PRIVATE ${QUORB_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  quorb_sanitize(${ARG_NAME})
endfunction()
