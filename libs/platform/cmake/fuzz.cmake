# libFuzzer over the reader of deep-link addresses (cmake/Fuzzing.cmake).
velmora_libfuzzer(platform_deep_link_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/deep_link_fuzz.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/deep_link.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/deep_link_seeds.sh
  MAX_LEN 1024)
