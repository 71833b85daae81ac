# Checks UiTestRun.cmake: on an interface folder without node_modules the run
# must fail and name scripts/install-deps.sh; with STRICT, a script that
# passes but reports skipped tests must fail, and the same script passes
# without STRICT.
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

# A stand-in npm whose script passes with the summary given in SUMMARY.
file(MAKE_DIRECTORY "${WORK}/node_modules")
file(WRITE "${WORK}/npm" "#!/bin/sh\nprintf '%s\\n' \"$SUMMARY\"\n")
file(CHMOD "${WORK}/npm" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# summary @ strict @ passes (lines of the summary apart by "~")
set(cases
  "ℹ pass 12~ℹ skipped 0~ℹ todo 0@ON@1"
  "ℹ pass 11~ℹ skipped 1~ℹ todo 0@ON@0"
  "ℹ pass 11~ℹ skipped 0~ℹ todo 1@ON@0"
  "# pass 11~# skipped 1@ON@0"
  "Tests  12 passed | 1 skipped (13)@ON@0"
  "Tests  13 passed (13)@ON@1"
  "ℹ pass 11~ℹ skipped 1~ℹ todo 0@OFF@1")
foreach(case IN LISTS cases)
  string(REPLACE "@" ";" fields "${case}")
  list(GET fields 0 summary)
  list(GET fields 1 strict)
  list(GET fields 2 passes)
  string(REPLACE "~" "\n" summary "${summary}")
  set(ENV{SUMMARY} "${summary}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DUI_DIR=${WORK} -DNPM=${WORK}/npm -DSCRIPT=test:unit -DSTRICT=${strict}
                          -P "${RUNNER}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(passes AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the run failed (strict: ${strict}) on the summary:\n${summary}\n${err}")
  endif()
  if(NOT passes AND (rc EQUAL 0 OR NOT err MATCHES "not every test ran"))
    message(FATAL_ERROR "the run passed or said nothing (strict: ${strict}) on the summary:\n${summary}\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
