# Third-party dependencies, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(simdjson REQUIRED)
find_package(tl-expected REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

# libbacktrace ships with GCC (static, position independent); it resolves
# file and line of captured stack frames from the library's own DWARF data.
execute_process(COMMAND gcc -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE QUORB_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND gcc -print-file-name=include
                OUTPUT_VARIABLE QUORB_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${QUORB_LIBBACKTRACE}" OR NOT EXISTS "${QUORB_GCC_INCLUDE}/backtrace.h")
  message(FATAL_ERROR "libbacktrace from GCC not found (install g++)")
endif()
add_library(quorb_libbacktrace STATIC IMPORTED GLOBAL)
set_target_properties(quorb_libbacktrace PROPERTIES IMPORTED_LOCATION "${QUORB_LIBBACKTRACE}")
# Only backtrace.h is wanted from GCC's private include folder: expose a copy
# so that clang builds do not pick up GCC's intrinsic headers.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/third_party/backtrace")
configure_file("${QUORB_GCC_INCLUDE}/backtrace.h" "${CMAKE_BINARY_DIR}/third_party/backtrace/backtrace.h" COPYONLY)
target_include_directories(quorb_libbacktrace SYSTEM INTERFACE "${CMAKE_BINARY_DIR}/third_party/backtrace")
add_library(quorb::libbacktrace ALIAS quorb_libbacktrace)

# libunwind (Debian's, shared: its static archive is not position
# independent) walks the stacks of logged errors. Its shared object also
# defines the _Unwind_* functions that C++ exceptions go through: GCC's own
# unwinder (libgcc_s) is named before it, so that whoever looks those up
# through this library or a program linked with it finds GCC's.
pkg_check_modules(UNWIND REQUIRED IMPORTED_TARGET libunwind)
add_library(quorb_libunwind INTERFACE)
target_link_libraries(quorb_libunwind INTERFACE gcc_s PkgConfig::UNWIND)
add_library(quorb::libunwind ALIAS quorb_libunwind)

if(QUORB_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUORB_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
