# libFuzzer over the updater's readers of the update server's replies: the
# release manifest, the signature file it carries and the key (cmake/Fuzzing.cmake).
velmora_libfuzzer(platform_update_manifest_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/update_manifest_fuzz.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/updater/manifest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/updater/minisign.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/http_client.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/call_deadline.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/http_log_text.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/reply_head.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/json.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/semver.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/fuzz/log_stub.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/libs/common/include
  LINK -lfmt -lsodium -lcurl
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/update_manifest_seeds.sh
  MAX_LEN 4096)

# libFuzzer over the reader of deep-link addresses (cmake/Fuzzing.cmake).
velmora_libfuzzer(platform_deep_link_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/deep_link_fuzz.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/deep_link.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/deep_link_seeds.sh
  MAX_LEN 1024)
