# Audio output layer: the output-device interface, the PortAudio host, the
# null host (VELMORA_AUDIO_OUTPUT=null) and the fake host the tests pull by hand.
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)

file(GLOB platform_audio_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/*.cpp)
velmora_library(platform_audio
  SOURCES ${platform_audio_sources}
  PUBLIC_LIBS velmora_common Threads::Threads
  PRIVATE_LIBS PkgConfig::PORTAUDIO PkgConfig::ALSA PkgConfig::JACK)

if(VELMORA_BUILD_TESTS)
  velmora_test(platform_audio_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio/output_hosts_test.cpp
    LIBS platform_audio)
endif()
