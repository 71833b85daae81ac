# libFuzzer targets over the readers of outside input, built with clang (the
# main build's g++ has no libFuzzer) and run by CTest for a bounded time
# (label "fuzz"). clang 14 sees no std::expected in libstdc++ 12, so fuzz
# builds put a stand-in first on the include path (tests/support/fuzz/clang14).
#
# velmora_libfuzzer(NAME
#   SOURCES ...              the entry point and every source it needs
#   [INCLUDES ...]           include folders
#   [LINK ...]               link flags (-lfmt ...)
#   [SEEDS script]           writes the first inputs into the folder it is given
#   [REGRESSIONS folder]     inputs that once failed: each runs first, every time
#   [SECONDS n]              fuzzing time (default 20)
#   [MAX_LEN n])             largest input (default 4096)
find_program(VELMORA_FUZZ_CLANGXX NAMES clang++-14 clang++)
set(VELMORA_FUZZ_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/../tests/support/fuzz)
# Only a working clang is remembered: a machine that lacked it is probed again
# at the next configure.
if(VELMORA_FUZZ_CLANGXX AND NOT VELMORA_FUZZ_WORKS)
  execute_process(COMMAND ${VELMORA_FUZZ_CLANGXX} -fsanitize=fuzzer -x c++ -o /dev/null -
                  INPUT_FILE ${VELMORA_FUZZ_SUPPORT}/probe.cpp RESULT_VARIABLE _velmora_fuzz_probe
                  OUTPUT_QUIET ERROR_QUIET)
  if(_velmora_fuzz_probe EQUAL 0)
    set(VELMORA_FUZZ_WORKS ON CACHE INTERNAL "clang can link libFuzzer")
  endif()
endif()

# True when fuzzers can be built; else `name` is left out (which stops the
# configure under VELMORA_REQUIRE_EVERY_TEST).
function(velmora_fuzzing_available name out)
  set(${out} OFF PARENT_SCOPE)
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  if(NOT VELMORA_FUZZ_CLANGXX)
    velmora_left_out("The fuzzer ${name}" "clang++ is not installed (Debian packages clang-14 and libclang-rt-14-dev)")
  elseif(NOT VELMORA_FUZZ_WORKS)
    velmora_left_out("The fuzzer ${name}" "${VELMORA_FUZZ_CLANGXX} cannot link libFuzzer (Debian package libclang-rt-14-dev)")
  else()
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

function(velmora_libfuzzer name)
  velmora_fuzzing_available(${name} fuzzing)
  if(NOT fuzzing)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS;REGRESSIONS;SECONDS;MAX_LEN" "SOURCES;INCLUDES;LINK" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name})
  set(include_flags -I${VELMORA_FUZZ_SUPPORT}/clang14)
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND include_flags -I${dir})
  endforeach()
  add_custom_command(OUTPUT ${binary}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fuzz
    COMMAND ${VELMORA_FUZZ_CLANGXX} -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined ${include_flags} ${ARG_SOURCES} ${ARG_LINK} -o ${binary}
    DEPENDS ${ARG_SOURCES} ${VELMORA_FUZZ_SUPPORT}/clang14/expected
    IMPLICIT_DEPENDS CXX ${ARG_SOURCES}
    COMMENT "Building the fuzzer ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${binary})
  add_test(NAME ${name}
    COMMAND ${VELMORA_FUZZ_SUPPORT}/run_libfuzzer.sh ${binary} ${ARG_SECONDS} ${ARG_MAX_LEN}
            ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name}_work "${ARG_SEEDS}" "${ARG_REGRESSIONS}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 180)
endfunction()
