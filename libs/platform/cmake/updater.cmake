# The self-updater: release manifest, package download, minisign signatures
# checked with libsodium, secure unpacking with libarchive, the per-user
# versions folder with its `current` link, and the shell's updater plug-in.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

file(GLOB platform_updater_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/updater/*.cpp)
velmora_library(platform_updater
  SOURCES ${platform_updater_sources}
  PUBLIC_LIBS velmora_common platform_shell_core
  PRIVATE_LIBS PkgConfig::SODIUM PkgConfig::LIBARCHIVE)

if(VELMORA_BUILD_TESTS)
  # Keys and signatures come from Debian's minisign, hostile archives from
  # Debian's Python, and the release server is nginx over the test CA. The
  # install script's test runs it once for each command it could be killed
  # before, which takes a minute or more on a busy machine (several when
  # every core is busy).
  velmora_test(platform_updater_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/updater/minisign_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/updater/manifest_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/updater/install_layout_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/updater/updater_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/updater/release_kit.cpp
    LIBS platform_updater velmora_net_test_support
    LABELS net
    TIMEOUT 900)

  # The plug-in in the real window: a probe program runs the shell with the
  # updater from a per-user install; the test runs it under a virtual display.
  add_executable(platform_updater_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/updater/updater_probe.cpp)
  target_link_libraries(platform_updater_probe PRIVATE platform_updater platform_gtk_shell PkgConfig::WEBKITGTK)
  velmora_pack_assets(platform_updater_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/updater/fixtures/probe-ui
                      updater_probe_assets)
  velmora_warnings(platform_updater_probe)

  velmora_test(platform_updater_window_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/updater/updater_window_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/updater/release_kit.cpp
    LIBS platform_updater velmora_net_test_support
    LABELS window
    TIMEOUT 240)
  add_dependencies(platform_updater_window_tests platform_updater_probe)
  target_compile_definitions(platform_updater_window_tests PRIVATE
    UPDATER_PROBE_PATH="$<TARGET_FILE:platform_updater_probe>")
endif()
