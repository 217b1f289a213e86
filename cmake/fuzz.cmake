# OSTREL_FUZZ: every library is built with libFuzzer's coverage hooks and AddressSanitizer+UBSan, and each
# fuzz/*_fuzz.cpp becomes an executable linked to the libraries it exercises. libFuzzer comes with clang;
# with another compiler, or a clang without its runtime, the targets are skipped with a message and the
# rest of the build goes on.
include(CheckCXXSourceCompiles)
set(OSTREL_FUZZ_READY OFF)
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "OSTREL_FUZZ: libFuzzer needs clang (CMAKE_CXX_COMPILER=clang++); "
                  "${CMAKE_CXX_COMPILER_ID} has none, the fuzz targets are skipped")
  return()
endif()
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer")
check_cxx_source_compiles(
  "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }"
  OSTREL_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT OSTREL_HAVE_LIBFUZZER)
  message(WARNING "OSTREL_FUZZ: clang cannot link -fsanitize=fuzzer (is its runtime package installed?); "
                  "the fuzz targets are skipped")
  return()
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
set(OSTREL_FUZZ_READY ON)
