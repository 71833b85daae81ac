# The WAV reader shared by the benchmark, the separation jobs and the player, and
# the general audio decoder beside it.
velmora_library(velmora_wav
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/wav_reader.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/float_wav_writer.cpp
  PUBLIC_LIBS velmora_common)

if(VELMORA_BUILD_TESTS)
  velmora_test(velmora_wav_reader_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio/wav_reader_test.cpp
    LIBS velmora_wav
    LABELS audio)
endif()

# libFuzzer over the WAV reader, built with clang when it can link libFuzzer;
# CTest replays the kept regression inputs and fuzzes for a bounded time
# (label "fuzz").
find_program(VELMORA_WAV_FUZZ_CLANGXX NAMES clang++-14 clang++)
if(VELMORA_WAV_FUZZ_CLANGXX AND VELMORA_BUILD_TESTS)
  set(_wav_fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  set(_wav_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/wav_reader_fuzzer)
  execute_process(COMMAND ${VELMORA_WAV_FUZZ_CLANGXX} -fsanitize=fuzzer -x c++ -o /dev/null -
                  INPUT_FILE ${PROJECT_SOURCE_DIR}/libs/ovri/fuzz/probe.cpp
                  RESULT_VARIABLE _wav_fuzz_probe OUTPUT_QUIET ERROR_QUIET)
  if(_wav_fuzz_probe EQUAL 0)
    add_custom_command(OUTPUT ${_wav_fuzz_bin}
      COMMAND ${_wav_fuzz_dir}/build_fuzzer.sh ${_wav_fuzz_bin} ${VELMORA_WAV_FUZZ_CLANGXX}
      DEPENDS ${_wav_fuzz_dir}/build_fuzzer.sh ${_wav_fuzz_dir}/wav_reader_fuzz.cpp
              ${PROJECT_SOURCE_DIR}/libs/ovri/fuzz/clang14_shim/common/result.h
              ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/wav_reader.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/include/velmora/audio/wav_reader.h
      COMMENT "Building the WAV reader fuzzer with clang")
    add_custom_target(velmora_wav_reader_fuzz ALL DEPENDS ${_wav_fuzz_bin})
    add_test(NAME velmora_wav_reader_fuzz
      COMMAND ${_wav_fuzz_dir}/run_fuzzer.sh ${_wav_fuzz_bin} 30 ${CMAKE_CURRENT_BINARY_DIR}/wav_fuzz_work)
    set_tests_properties(velmora_wav_reader_fuzz PROPERTIES LABELS fuzz TIMEOUT 120)
  else()
    message(STATUS "clang cannot link libFuzzer: the WAV reader fuzzer is left out")
  endif()
endif()

# The general audio decoder (FFmpeg) for whole files, beside the WAV reader.
pkg_check_modules(VELMORA_AUDIO_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
velmora_library(velmora_audio_decoder
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/audio_decoder.cpp
  PRIVATE_LIBS PkgConfig::VELMORA_AUDIO_AV)
