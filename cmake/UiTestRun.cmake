# Runs one npm script of the interface for CTest:
#   cmake -DUI_DIR=<apps/velmora-ui> -DNPM=<npm> -DSCRIPT=<script> [-DARGS=<arguments>] [-DSTRICT=ON] -P UiTestRun.cmake
# ARGS (a list) go to the script after "--".
# Fails with what to do when npm or the interface's packages are missing, so a
# machine without them reports failed tests instead of silently having fewer.
# With STRICT (CI), a test that the runner reports as skipped or to do fails
# the run: the script's own summary must say that every test ran.
if(NOT NPM OR NOT EXISTS "${UI_DIR}/node_modules")
  message(FATAL_ERROR "The interface's npm packages are missing (${UI_DIR}/node_modules, npm: ${NPM}): "
                      "run scripts/install-deps.sh")
endif()
set(script_args)
if(ARGS)
  set(script_args -- ${ARGS})
endif()
execute_process(COMMAND "${NPM}" run "${SCRIPT}" ${script_args} WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run ${SCRIPT} ${ARGS} failed: ${rc}")
endif()
if(STRICT)
  # node's test runner ends with "ℹ skipped N" (or "# skipped N" as TAP);
  # vitest's summary line reads "Tests  12 passed | 1 skipped (13)".
  string(REGEX MATCHALL "(ℹ|#) (skipped|todo) [1-9][0-9]*|[1-9][0-9]* (skipped|todo)" skips "${out}\n${err}")
  if(skips)
    message(FATAL_ERROR "npm run ${SCRIPT} ${ARGS} passed, but not every test ran (${skips}): "
                        "every test must run here; see the reasons above")
  endif()
endif()
