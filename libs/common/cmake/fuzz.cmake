# libFuzzer over the JSON record reader (cmake/Fuzzing.cmake).
velmora_libfuzzer(common_json_record_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/json_record_fuzz.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/json_record.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/json.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include
  LINK -lfmt
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/json_record_seeds.sh
  REGRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/json_record_regressions
  MAX_LEN 2048)
