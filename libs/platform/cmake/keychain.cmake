# Keychain layer: the interface, the desktop keychain (libsecret), the opt-in
# file keychain and the in-memory keychain for tests.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

file(GLOB platform_keychain_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/keychain/*.cpp)
velmora_library(platform_keychain
  SOURCES ${platform_keychain_sources}
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS PkgConfig::LIBSECRET)

if(VELMORA_BUILD_TESTS)
  velmora_test(platform_keychain_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/keychain/keychain_test.cpp
    LIBS platform_keychain
    LABELS store)

  # A small program that exercises the desktop keychain; the integration test
  # runs it inside its own D-Bus session with a fresh gnome-keyring-daemon.
  add_executable(platform_keychain_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/keychain/keychain_probe.cpp)
  target_link_libraries(platform_keychain_probe PRIVATE platform_keychain)
  velmora_warnings(platform_keychain_probe)

  velmora_test(platform_secret_service_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/keychain/secret_service_test.cpp
    LIBS platform_keychain
    LABELS keychain-integration
    TIMEOUT 120)
  add_dependencies(platform_secret_service_tests platform_keychain_probe)
  target_compile_definitions(platform_secret_service_tests PRIVATE
    KEYCHAIN_PROBE_PATH="$<TARGET_FILE:platform_keychain_probe>")
endif()
