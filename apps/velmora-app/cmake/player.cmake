# The multi-track player (src/audio) and its commands (src/commands/player):
# tracks decoded by the WAV reader and the conversion engine's decoder, played
# through the audio output layer.
target_link_libraries(velmora_app_core PUBLIC platform_audio velmora_dozozuva velmora_wav)

if(VELMORA_BUILD_TESTS)
  velmora_test(velmora_player_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/player/mixer_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/player/output_config_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/player/track_loader_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/player/player_commands_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/player/invoke_player_test.cpp
    LIBS velmora_app_core
    LABELS player)
  target_include_directories(velmora_player_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/player)
  add_dependencies(velmora_player_tests velmora-invoke)

  # Plays into a PulseAudio null sink of its own and records it with parec
  # (pulseaudio, pulseaudio-utils, libasound2-plugins); label "audio-device".
  velmora_test(velmora_player_device_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/player/real_device_test.cpp
    LIBS velmora_app_core
    LABELS audio-device
    TIMEOUT 120)
  target_include_directories(velmora_player_device_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/player)
  add_dependencies(velmora_player_device_tests velmora-invoke)
endif()

# The player's concurrent parts under ThreadSanitizer (label "tsan"): the
# mixer, the output thread, the player and the loaders compiled with
# -fsanitize=thread and driven by the same tests on the fake device; the
# libraries below them are linked as they are.
option(VELMORA_TSAN_TESTS "Build the player tests under ThreadSanitizer" ON)
if(VELMORA_BUILD_TESTS AND VELMORA_TSAN_TESTS)
  file(GLOB player_tsan_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/*.cpp)
  velmora_test(velmora_player_tsan_tests
    SOURCES ${player_tsan_sources}
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/player/mixer_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/player/output_config_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/player/track_loader_test.cpp
    LIBS platform_audio velmora_dozozuva velmora_wav velmora_common
    LABELS tsan
    TIMEOUT 300
    PREFIX tsan.)
  target_include_directories(velmora_player_tsan_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                               ${CMAKE_CURRENT_SOURCE_DIR}/tests/player)
  target_compile_options(velmora_player_tsan_tests PRIVATE -fsanitize=thread)
  target_link_options(velmora_player_tsan_tests PRIVATE -fsanitize=thread)
endif()

velmora_benchmark(player_mixer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/player_mixer_bench.cpp
                  LIBS velmora_app_core)
