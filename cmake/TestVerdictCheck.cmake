# Checks scripts/test-verdict.py on the results of a real CTest run: a small
# project with a passing, a failing and two skipping tests (an exit status of
# 77, and GoogleTest's skip text). Without --strict the skips are listed with
# their reasons and only the failure fails the verdict; with --strict the
# skips fail it too; a run of passes and skips fails only with --strict.
#   cmake -DVERDICT=<scripts/test-verdict.py> -DPYTHON=<python3> -DWORK=<folder> -P TestVerdictCheck.cmake
file(REMOVE_RECURSE "${WORK}")

function(run_project name with_failure)
  set(dir "${WORK}/${name}")
  file(MAKE_DIRECTORY "${dir}/src")
  set(tests [=[
cmake_minimum_required(VERSION 3.25)
project(verdict NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "exit 0")
add_test(NAME skips_by_status COMMAND sh -c "echo 'needs the thing: not installed'; exit 77")
set_tests_properties(skips_by_status PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME skips_like_gtest COMMAND sh -c "printf '[ RUN      ] A.B\\na.cpp:3: Skipped\\nno sound server\\n[  SKIPPED ] A.B (0 ms)\\n'")
set_tests_properties(skips_like_gtest PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
]=])
  if(with_failure)
    string(APPEND tests "add_test(NAME fails COMMAND sh -c \"exit 1\")\n")
  endif()
  file(WRITE "${dir}/src/CMakeLists.txt" "${tests}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${dir}/src" -B "${dir}/build" OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the small project did not configure")
  endif()
  execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --output-junit "${dir}/results.xml"
                  WORKING_DIRECTORY "${dir}/build" OUTPUT_QUIET ERROR_QUIET)
endfunction()

# verdict(results strict expected_status expected_text...)
function(verdict results strict expected)
  set(flags)
  if(strict)
    set(flags --strict)
  endif()
  execute_process(COMMAND "${PYTHON}" "${VERDICT}" ${flags} "${results}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expected)
    message(FATAL_ERROR "verdict ${flags} on ${results}: exit ${rc}, expected ${expected}\n${out}${err}")
  endif()
  foreach(text IN LISTS ARGN)
    string(FIND "${out}${err}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "verdict ${flags} on ${results} does not say \"${text}\":\n${out}${err}")
    endif()
  endforeach()
endfunction()

run_project(with_failure ON)
run_project(only_skips OFF)
set(reasons "NOT RUN  skips_by_status: SKIP_RETURN_CODE=77; needs the thing: not installed"
            "NOT RUN  skips_like_gtest: no sound server")
verdict("${WORK}/with_failure/results.xml" OFF 1 "1 passed, 1 failed, 2 skipped or not run, of 4" "FAILED   fails" ${reasons})
verdict("${WORK}/with_failure/results.xml" ON 1 "FAILED   fails" "2 test(s) did not run" ${reasons})
verdict("${WORK}/only_skips/results.xml" OFF 0 "1 passed, 0 failed, 2 skipped or not run, of 3" ${reasons})
verdict("${WORK}/only_skips/results.xml" ON 1 "2 test(s) did not run" ${reasons})
verdict("${WORK}/missing.xml" OFF 2 "cannot read the test results")
file(REMOVE_RECURSE "${WORK}")
