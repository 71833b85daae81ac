# The desktop program `velmora`: the generated application context (in the
# core library), the embedded interface packed at build time, and the window.
target_link_libraries(velmora_app_core PUBLIC platform_shell_core)


# The interface: its production build when it exists, else our stand-in page.
set(VELMORA_UI_DIR "" CACHE PATH
    "Folder packed into the asset table (empty: apps/velmora-ui's build output when present, else the stand-in page)")
set(velmora_ui_build ${PROJECT_SOURCE_DIR}/apps/velmora-ui/dist/velmora-ui/browser)
file(GLOB velmora_ui_index CONFIGURE_DEPENDS ${velmora_ui_build}/index.html)
if(VELMORA_UI_DIR)
  set(velmora_ui_dir ${VELMORA_UI_DIR})
elseif(velmora_ui_index)
  set(velmora_ui_dir ${velmora_ui_build})
else()
  set(velmora_ui_dir ${CMAKE_CURRENT_SOURCE_DIR}/assets/standin-ui)
  # The window's journeys need the real interface in the program.
  velmora_left_out("The interface in the desktop program (and the window's journeys)"
                   "apps/velmora-ui is not built (scripts/build.sh builds it once its npm packages are installed)")
endif()
message(STATUS "Interface packed into velmora: ${velmora_ui_dir}")

add_library(velmora_ui_assets STATIC)
velmora_pack_assets(velmora_ui_assets ${velmora_ui_dir} velmora_ui_assets)
target_link_libraries(velmora_ui_assets PUBLIC platform_shell_core)

add_executable(velmora src/bin/velmora/main.cpp)
target_link_libraries(velmora PRIVATE velmora_app_core velmora_ui_assets platform_gtk_shell platform_updater)
velmora_use_jemalloc(velmora)
velmora_warnings(velmora)
set_target_properties(velmora PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# The desktop entry's icon: the window's own icon written as a PNG at build
# time, in the hicolor theme layout (share/icons/hicolor/32x32/apps/velmora.png).
pkg_check_modules(VELMORA_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(velmora_window_icon_png tools/window_icon_png/main.cpp src/lib/window_icon.cpp)
target_include_directories(velmora_window_icon_png PRIVATE src)
target_link_libraries(velmora_window_icon_png PRIVATE PkgConfig::VELMORA_PIXBUF)
velmora_warnings(velmora_window_icon_png)
set(velmora_icon_png ${PROJECT_BINARY_DIR}/share/icons/hicolor/32x32/apps/velmora.png)
add_custom_command(OUTPUT ${velmora_icon_png}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/icons/hicolor/32x32/apps
  COMMAND velmora_window_icon_png ${velmora_icon_png}
  DEPENDS velmora_window_icon_png
  COMMENT "Writing the desktop entry's icon")
add_custom_target(velmora_icon ALL DEPENDS ${velmora_icon_png})

install(TARGETS velmora RUNTIME DESTINATION bin)
install(FILES assets/velmora.desktop DESTINATION share/applications)
install(FILES ${velmora_icon_png} DESTINATION share/icons/hicolor/32x32/apps)

if(VELMORA_BUILD_TESTS)
  velmora_test(velmora_desktop_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/app_context_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/ui_assets_test.cpp
    LIBS velmora_app_core velmora_ui_assets)
  target_compile_definitions(velmora_desktop_tests PRIVATE VELMORA_UI_SOURCE_DIR="${velmora_ui_dir}")

  pkg_check_modules(VELMORA_GDK REQUIRED IMPORTED_TARGET gdk-3.0)
  velmora_test(velmora_program_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/program_test.cpp
    LIBS PkgConfig::VELMORA_GDK
    LABELS window
    TIMEOUT 240)
  add_dependencies(velmora_program_tests velmora velmora_icon)
  target_compile_definitions(velmora_program_tests PRIVATE VELMORA_PROGRAM_PATH="$<TARGET_FILE:velmora>"
                                                           VELMORA_ICON_PNG="${velmora_icon_png}")

  # scripts/install-desktop-entry.sh under the real openers (xdg-open, gio).
  velmora_test(velmora_desktop_entry_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/desktop_entry_test.cpp
    TIMEOUT 300)

  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
  if(DESKTOP_FILE_VALIDATE)
    add_test(NAME velmora_desktop_entry_valid
             COMMAND ${DESKTOP_FILE_VALIDATE} ${CMAKE_CURRENT_SOURCE_DIR}/assets/velmora.desktop)
  else()
    velmora_left_out("The desktop entry's check" "desktop-file-validate is not installed (Debian package desktop-file-utils)")
  endif()
endif()
