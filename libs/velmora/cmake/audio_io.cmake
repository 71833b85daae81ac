# The WAV reader shared by the benchmark, the separation jobs and the player, and
# the general audio decoder beside it.
velmora_library(velmora_wav
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/wav_reader.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/float_wav_writer.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/stem_wav.cpp
  PUBLIC_LIBS velmora_common)

if(VELMORA_BUILD_TESTS)
  velmora_test(velmora_wav_reader_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio/wav_reader_test.cpp
    LIBS velmora_wav
    LABELS audio)
endif()

# libFuzzer over the WAV reader, built with clang; CTest replays the kept
# regression inputs and fuzzes for a bounded time (label "fuzz").
velmora_fuzzing_available(velmora_wav_reader_fuzz _fuzzing)
if(_fuzzing)
  set(_wav_fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  set(_wav_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/wav_reader_fuzzer)
  add_custom_command(OUTPUT ${_wav_fuzz_bin}
    COMMAND ${_wav_fuzz_dir}/build_fuzzer.sh ${_wav_fuzz_bin} ${VELMORA_FUZZ_CLANGXX}
    DEPENDS ${_wav_fuzz_dir}/build_fuzzer.sh ${_wav_fuzz_dir}/wav_reader_fuzz.cpp
            ${PROJECT_SOURCE_DIR}/libs/ovri/fuzz/clang14_shim/common/result.h
            ${PROJECT_SOURCE_DIR}/libs/ovri/fuzz/clang14_shim/common/regular_file.h
            ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/wav_reader.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/include/velmora/audio/wav_reader.h
    COMMENT "Building the WAV reader fuzzer with clang")
  add_custom_target(velmora_wav_reader_fuzz ALL DEPENDS ${_wav_fuzz_bin})
  add_test(NAME velmora_wav_reader_fuzz
    COMMAND ${_wav_fuzz_dir}/run_fuzzer.sh ${_wav_fuzz_bin} 30 ${CMAKE_CURRENT_BINARY_DIR}/wav_fuzz_work)
  set_tests_properties(velmora_wav_reader_fuzz PROPERTIES LABELS fuzz TIMEOUT 120)
endif()

# The general audio decoder (FFmpeg) for whole files, beside the WAV reader.
pkg_check_modules(VELMORA_AUDIO_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
velmora_library(velmora_audio_decoder
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/audio_decoder.cpp
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS PkgConfig::VELMORA_AUDIO_AV)
