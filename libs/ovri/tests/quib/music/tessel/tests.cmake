# Tests of the Tessel separation core (included from tessel.cmake).
set(_tessel_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/quib/music/tessel)

velmora_test(ovri_tessel_engine_test
  SOURCES
    ${_tessel_tests}/stft_test.cpp
    ${_tessel_tests}/chunking_test.cpp
    ${_tessel_tests}/safetensors_test.cpp
    ${_tessel_tests}/file_bytes_test.cpp
  LIBS ovri_tessel_engine nlohmann_json::nlohmann_json
  TIMEOUT 120)

if(TARGET velmora_tessel)
  velmora_test(velmora_tessel_test
    SOURCES
      ${_tessel_tests}/weights_test.cpp
      ${_tessel_tests}/tessel_lite_test.cpp
      ${_tessel_tests}/tessel_core_test.cpp
      ${_tessel_tests}/chunk_driver_test.cpp
      ${_tessel_tests}/cpu_kernels_test.cpp
      ${_tessel_tests}/conv_ops_test.cpp
    LIBS velmora_tessel ${TESSEL_JEMALLOC} nlohmann_json::nlohmann_json
    # The oracle comparisons run full networks: minutes when every core is busy.
    TIMEOUT 900)
  target_include_directories(velmora_tessel_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_include_directories(velmora_tessel_test SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
  target_precompile_headers(velmora_tessel_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/quib/music/tessel/torch_prelude.h)
endif()
