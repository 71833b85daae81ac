# Runs one npm script of the interface for CTest:
#   cmake -DUI_DIR=<apps/velmora-ui> -DNPM=<npm> -DSCRIPT=<script> -P UiTestRun.cmake
# Fails with what to do when npm or the interface's packages are missing, so a
# machine without them reports failed tests instead of silently having fewer.
if(NOT NPM OR NOT EXISTS "${UI_DIR}/node_modules")
  message(FATAL_ERROR "The interface's npm packages are missing (${UI_DIR}/node_modules, npm: ${NPM}): "
                      "run scripts/install-deps.sh")
endif()
execute_process(COMMAND "${NPM}" run "${SCRIPT}" WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run ${SCRIPT} failed: ${rc}")
endif()
