# Desktop shell: the pure parts (asset table and lookup rule, the local-file
# asset scheme with byte ranges, the asset scope, the permission tables), the
# asset packer run at build time, and the GTK 3 + WebKitGTK window.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)

file(GLOB platform_shell_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/*.cpp)
velmora_library(platform_shell_core
  SOURCES ${platform_shell_sources}
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS PkgConfig::BROTLIDEC)

# Build-time tool: packs a folder into a Brotli-compressed asset table source.
add_executable(velmora_asset_pack ${CMAKE_CURRENT_SOURCE_DIR}/tools/asset_pack/main.cpp)
target_link_libraries(velmora_asset_pack PRIVATE velmora_common PkgConfig::BROTLIENC)
velmora_warnings(velmora_asset_pack)

# velmora_pack_assets(TARGET INPUT_DIR SYMBOL): compiles every file below
# INPUT_DIR into TARGET as `const platform::shell::AssetEntry SYMBOL[]` and
# `const std::size_t SYMBOL_count`.
function(velmora_pack_assets target input_dir symbol)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false ${input_dir}/*)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/assets/${symbol}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND velmora_asset_pack ${input_dir} ${output} ${symbol}
    DEPENDS velmora_asset_pack ${inputs}
    COMMENT "Packing ${input_dir} into ${symbol}")
  target_sources(${target} PRIVATE ${output})
  target_link_libraries(${target} PRIVATE platform_shell_core)
endfunction()

file(GLOB platform_gtk_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/gtk/*.cpp)
velmora_library(platform_gtk_shell
  SOURCES ${platform_gtk_sources}
  PUBLIC_LIBS platform_shell_core
  PRIVATE_LIBS PkgConfig::WEBKITGTK)

if(VELMORA_BUILD_TESTS)
  set(shell_fixtures ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/fixtures)

  velmora_test(platform_shell_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/asset_table_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/local_file_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/permissions_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/content_policy_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/media_permission_test.cpp
    LIBS platform_shell_core)
  velmora_pack_assets(platform_shell_tests ${shell_fixtures}/assets shell_fixture_assets)
  target_compile_definitions(platform_shell_tests PRIVATE SHELL_FIXTURE_ASSETS="${shell_fixtures}/assets")

  # Opening addresses and folders in default applications that are real
  # child processes, under a private set of XDG folders; work handed to the
  # main thread.
  velmora_test(platform_shell_opener_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/opener_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/main_thread_test.cpp
    LIBS platform_gtk_shell PkgConfig::WEBKITGTK)
  target_include_directories(platform_shell_opener_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/gtk)

  # The window under a virtual display: a probe program runs the real shell
  # with a fixture page; the test starts it under xvfb-run and dbus-run-session.
  add_executable(platform_shell_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/shell_probe.cpp)
  target_link_libraries(platform_shell_probe PRIVATE platform_gtk_shell PkgConfig::WEBKITGTK)
  velmora_pack_assets(platform_shell_probe ${shell_fixtures}/probe-ui shell_probe_assets)
  velmora_warnings(platform_shell_probe)

  velmora_test(platform_shell_window_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/window_test.cpp
    LIBS PkgConfig::WEBKITGTK
    LABELS window
    TIMEOUT 240)
  add_dependencies(platform_shell_window_tests platform_shell_probe)
  target_compile_definitions(platform_shell_window_tests PRIVATE
    SHELL_PROBE_PATH="$<TARGET_FILE:platform_shell_probe>")
endif()
