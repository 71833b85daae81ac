# Audio metadata (velmora::audio): artist, title and album from tags or the
# file name, and the audio properties, for a file the user chose.
pkg_check_modules(VELMORA_TAGLIB REQUIRED IMPORTED_TARGET taglib)

file(GLOB velmora_audio_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/*.cpp)
velmora_library(velmora_audio
  SOURCES ${velmora_audio_sources}
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS velmora_dozozuva PkgConfig::VELMORA_TAGLIB)

if(VELMORA_BUILD_TESTS)
  velmora_test(velmora_audio_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio/metadata_test.cpp
    LIBS velmora_audio
    LABELS drives
    TIMEOUT 120)
endif()
