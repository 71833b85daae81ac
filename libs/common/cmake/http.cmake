# The HTTP client (src/http_client.cpp) is built on libcurl; curl stays out of
# the public header.
find_package(CURL REQUIRED)
target_link_libraries(velmora_common PRIVATE CURL::libcurl)

# Test servers shared by the network tests of every library: a test CA made
# with openssl, a recording fake API (cpp-httplib over TLS) and Debian's nginx.
if(VELMORA_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
  pkg_check_modules(NET_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  file(GLOB net_test_support_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/net/src/*.cpp)
  add_library(velmora_net_test_support STATIC ${net_test_support_sources})
  target_include_directories(velmora_net_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests/support/net/include)
  target_link_libraries(velmora_net_test_support PUBLIC velmora_test_support GTest::gtest PkgConfig::NET_HTTPLIB
                                                       OpenSSL::SSL OpenSSL::Crypto
                                                       Threads::Threads)
  velmora_warnings(velmora_net_test_support)

  velmora_test(common_http_client_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/net/http_client_test.cpp
    LIBS velmora_common velmora_net_test_support
    LABELS net
    TIMEOUT 120)
endif()
