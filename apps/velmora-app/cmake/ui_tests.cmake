# The interface (apps/velmora-ui): its production build, which the desktop
# program's asset table packs, and its unit and browser tests.
set(velmora_ui_source ${PROJECT_SOURCE_DIR}/apps/velmora-ui)
find_program(VELMORA_NPM npm)

if(VELMORA_NPM)
  add_custom_target(velmora_ui_build
    COMMAND ${VELMORA_NPM} run build
    WORKING_DIRECTORY ${velmora_ui_source}
    COMMENT "Building the interface into apps/velmora-ui/dist/velmora-ui/browser"
    USES_TERMINAL
    VERBATIM)

  if(VELMORA_BUILD_TESTS AND EXISTS ${velmora_ui_source}/node_modules)
    add_test(NAME ui_unit_tests
             COMMAND ${VELMORA_NPM} run test:unit
             WORKING_DIRECTORY ${velmora_ui_source})
    # Builds its own copy under dist/e2e, so the packed build is never touched.
    add_test(NAME ui_browser_tests
             COMMAND ${VELMORA_NPM} run test:browser
             WORKING_DIRECTORY ${velmora_ui_source})
    # Both build with the workspace's shared Angular cache: one at a time.
    set_tests_properties(ui_unit_tests ui_browser_tests PROPERTIES
      LABELS ui
      TIMEOUT 600
      RESOURCE_LOCK velmora_ui_workspace
      ENVIRONMENT "NO_COLOR=1;CI=1;NG_CLI_ANALYTICS=false")
  endif()
endif()

# One smoke run of the real window on a virtual display: the desktop program
# must stay up and show a drawn page.
if(VELMORA_BUILD_TESTS AND TARGET velmora)
  find_program(VELMORA_XVFB_RUN xvfb-run)
  find_program(VELMORA_DBUS_RUN_SESSION dbus-run-session)
  find_program(VELMORA_FFMPEG ffmpeg)
  if(VELMORA_XVFB_RUN AND VELMORA_DBUS_RUN_SESSION AND VELMORA_FFMPEG)
    add_test(NAME ui_window_smoke
             COMMAND ${VELMORA_XVFB_RUN} -a -s "-screen 0 1440x900x24"
                     ${VELMORA_DBUS_RUN_SESSION} -- ${velmora_ui_source}/e2e/window-smoke.sh $<TARGET_FILE:velmora>)
    set_tests_properties(ui_window_smoke PROPERTIES LABELS ui TIMEOUT 120)
  endif()
endif()
