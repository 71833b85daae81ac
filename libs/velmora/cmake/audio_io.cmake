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

# libFuzzer over the WAV reader (cmake/Fuzzing.cmake): the kept regression
# inputs first, then fuzzing for a bounded time.
velmora_libfuzzer(velmora_wav_reader_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/wav_reader_fuzz.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/wav_reader.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/regular_file.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/unique_fd.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/libs/common/include
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/wav_reader_seeds.sh
  REGRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/wav_reader_regressions
  SECONDS 30)

# The general audio decoder (FFmpeg) for whole files, beside the WAV reader.
pkg_check_modules(VELMORA_AUDIO_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
velmora_library(velmora_audio_decoder
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/audio_decoder.cpp
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS PkgConfig::VELMORA_AUDIO_AV)
