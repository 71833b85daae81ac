# Checks UiTestRun.cmake on an interface folder without node_modules: the run
# must fail and name scripts/install-deps.sh.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(npm IN ITEMS "${NPM}" "npm-NOTFOUND")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DUI_DIR=${WORK} -DNPM=${npm} -DSCRIPT=test:unit -P "${RUNNER}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the run passed without packages (npm: ${npm})")
  endif()
  if(NOT err MATCHES "run scripts/install-deps.sh")
    message(FATAL_ERROR "the run failed without saying what to do (npm: ${npm}): ${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
