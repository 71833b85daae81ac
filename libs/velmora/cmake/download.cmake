# The download manager (velmora::fs::download): jobs, resumable fetch, progress.
file(GLOB velmora_download_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/fs/download/*.cpp)
velmora_library(velmora_download
  SOURCES ${velmora_download_sources}
  PUBLIC_LIBS velmora_common)
# The download service's address in the User-Agent; none is built in.
set(VELMORA_DOWNLOAD_SERVICE_URL "" CACHE STRING "Address named in the User-Agent of model downloads (empty: none)")
target_compile_definitions(velmora_download PRIVATE VELMORA_DOWNLOAD_SERVICE_URL="${VELMORA_DOWNLOAD_SERVICE_URL}")

if(VELMORA_BUILD_TESTS)
  velmora_test(velmora_download_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/download/fetch_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/download/download_manager_test.cpp
    LIBS velmora_download velmora_net_test_support
    LABELS net
    TIMEOUT 180)
endif()

# libFuzzer over the decision on a download's reply, from the head's lines to
# the rename of the part file (cmake/Fuzzing.cmake).
velmora_libfuzzer(velmora_range_reply_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/range_reply_fuzz.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/fs/download/range_reply.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/reply_head.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/exact_body.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src/fs/download ${PROJECT_SOURCE_DIR}/libs/common/include
  LINK -lfmt
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/range_reply_seeds.sh
  MAX_LEN 1024)
