# Helpers shared by the tests and the benchmarks: loopback servers, certificates made at run time, the
# fake service.
file(GLOB support_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
add_library(test_support STATIC ${support_srcs})
target_include_directories(test_support PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(test_support PUBLIC common_utils common_ssl OpenSSL::SSL OpenSSL::Crypto PkgConfig::HTTPLIB ZLIB::ZLIB
                      Threads::Threads)
target_compile_definitions(test_support PUBLIC OSTREL_BINARY="$<TARGET_FILE:remote-ostrel>"
                           OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
