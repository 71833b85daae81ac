# libFuzzer over the `.quib` container reader and the model manifest reader
# (cmake/Fuzzing.cmake).
velmora_libfuzzer(ovri_quib_container_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quib_container_fuzz.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/quib_vespat/container.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/quib_vespat/aead.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/quib_vespat/key_provider.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/quib_vespat/secure_buffer.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/read_file.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/regular_file.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/unique_fd.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/utf8.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/fuzz/log_stub.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src/quib_vespat
           ${PROJECT_SOURCE_DIR}/libs/common/include
  LINK -lfmt -lsodium
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quib_container_seeds.sh
  REGRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quib_container_regressions)

velmora_libfuzzer(ovri_model_manifest_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/model_manifest_fuzz.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/models/manifest.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/libs/common/include
  LINK -lfmt -lyaml-cpp
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/model_manifest_seeds.sh
  REGRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/model_manifest_regressions
  MAX_LEN 2048)
