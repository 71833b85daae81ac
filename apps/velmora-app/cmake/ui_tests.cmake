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
endif()

# Registered whether or not the packages are there: without them they fail and
# say to run scripts/install-deps.sh.
if(VELMORA_BUILD_TESTS)
  set(velmora_ui_run ${CMAKE_COMMAND} -DUI_DIR=${velmora_ui_source} -DNPM=${VELMORA_NPM}
                     -DSTRICT=${VELMORA_REQUIRE_EVERY_TEST})
  set(velmora_ui_runner ${PROJECT_SOURCE_DIR}/cmake/UiTestRun.cmake)
  add_test(NAME ui_unit_tests COMMAND ${velmora_ui_run} -DSCRIPT=test:unit -P ${velmora_ui_runner})
  # The journeys' own build of the interface, under dist/e2e so the packed
  # build is never touched; then every journey file is a test of its own, so
  # they run side by side and each has its own time limit.
  add_test(NAME ui_journeys_build COMMAND ${velmora_ui_run} -DSCRIPT=build:e2e -P ${velmora_ui_runner})
  # The unit tests and the journeys' build share the workspace's Angular cache: one at a time.
  set_tests_properties(ui_unit_tests ui_journeys_build PROPERTIES
    LABELS ui
    TIMEOUT 900
    RESOURCE_LOCK velmora_ui_workspace
    ENVIRONMENT "NO_COLOR=1;CI=1;NG_CLI_ANALYTICS=false")
  set_tests_properties(ui_journeys_build PROPERTIES FIXTURES_SETUP velmora_ui_e2e_build)
  file(GLOB velmora_ui_journeys CONFIGURE_DEPENDS ${velmora_ui_source}/e2e/*.test.mjs)
  foreach(journey IN LISTS velmora_ui_journeys)
    get_filename_component(file ${journey} NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" name ${file})
    string(REPLACE "-" "_" name ${name})
    add_test(NAME ui_journeys_${name}
             COMMAND ${velmora_ui_run} -DSCRIPT=journey -DARGS=e2e/${file} -P ${velmora_ui_runner})
    # Some journeys run the real application (velmora-invoke) behind the page.
    set_tests_properties(ui_journeys_${name} PROPERTIES
      LABELS ui
      TIMEOUT 900
      FIXTURES_REQUIRED velmora_ui_e2e_build
      ENVIRONMENT "NO_COLOR=1;CI=1;VELMORA_INVOKE=$<TARGET_FILE:velmora-invoke>")
  endforeach()
  # The longest tests start first (COST, in seconds a run takes) even where
  # CTest has no timings of its own yet, as in CI's clean build.
  set_tests_properties(ui_journeys_build PROPERTIES COST 150)
  set_tests_properties(ui_unit_tests PROPERTIES COST 70)
  set_tests_properties(ui_journeys_stems ui_journeys_stems_real_app PROPERTIES COST 100)

  # The runner's own check: no packages means a failure that says what to do.
  add_test(NAME ui_tests_without_packages
           COMMAND ${CMAKE_COMMAND} -DRUNNER=${velmora_ui_runner}
                   -DNPM=${VELMORA_NPM} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/ui_tests_without_packages
                   -P ${PROJECT_SOURCE_DIR}/cmake/UiTestRunCheck.cmake)
  set_tests_properties(ui_tests_without_packages PROPERTIES LABELS ui TIMEOUT 60)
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
  else()
    velmora_left_out("The window's smoke test" "xvfb-run, dbus-run-session or ffmpeg is missing (Debian packages xvfb, dbus, ffmpeg)")
  endif()
endif()

# The road of scripts/run-with-stand-ins.sh once in the real window, driven
# through WebDriver (the window allows it with --automation and
# VELMORA_ALLOW_AUTOMATION=1): sign-in through the stand-in sign-in page, a
# 3-s song, its separation on both tiers, the player's lanes on a screenshot,
# the runs inside the stand-ins' folder.
if(VELMORA_BUILD_TESTS AND TARGET velmora AND TARGET velmora-stand-in-models)
  find_program(VELMORA_WEBKIT_WEBDRIVER WebKitWebDriver)
  find_program(VELMORA_XDOTOOL xdotool)
  find_program(VELMORA_NODE node)
  if(VELMORA_XVFB_RUN AND VELMORA_DBUS_RUN_SESSION AND VELMORA_WEBKIT_WEBDRIVER AND VELMORA_XDOTOOL AND VELMORA_NODE)
    add_test(NAME ui_window_stand_ins
             COMMAND ${VELMORA_XVFB_RUN} -a -s "-screen 0 1440x900x24"
                     ${VELMORA_DBUS_RUN_SESSION} -- ${velmora_ui_source}/e2e/stand-ins-window.sh $<TARGET_FILE:velmora>)
    set_tests_properties(ui_window_stand_ins PROPERTIES LABELS ui TIMEOUT 600 SKIP_RETURN_CODE 77 COST 80)
  else()
    velmora_left_out("The stand-ins journey in the real window"
                     "xvfb-run, dbus-run-session, WebKitWebDriver, xdotool or node is missing (Debian packages xvfb, dbus, webkit2gtk-driver, xdotool, nodejs)")
  endif()
endif()

# The stand-ins' own road without a window: scripts/stand-ins/*.test.mjs (a
# restart keeps the port and the session; run-with-stand-ins.sh keeps its
# folder private and writes the launcher the sign-in page names; run.sh
# names what it lacks before it builds anything).
if(VELMORA_BUILD_TESTS)
  find_program(VELMORA_NODE node)
  if(VELMORA_NODE)
    foreach(name serve run-with-stand-ins run)
      string(REPLACE "-" "_" test_name "stand_ins_${name}")
      add_test(NAME ${test_name}
               COMMAND ${VELMORA_NODE} --test ${PROJECT_SOURCE_DIR}/scripts/stand-ins/${name}.test.mjs)
      set_tests_properties(${test_name} PROPERTIES TIMEOUT 300)
    endforeach()
  else()
    velmora_left_out("The stand-ins' tests" "node is missing (Debian package nodejs)")
  endif()
endif()
