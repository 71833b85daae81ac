# Model delivery, network roads: the signed download address and the direct
# model download into the cache (ovri_models_net).
velmora_library(ovri_models_net
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/models/model_download.cpp
  PUBLIC_LIBS ovri_models velmora_common)

if(VELMORA_BUILD_TESTS)
  velmora_test(ovri_load_model_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/models_net/load_model_test.cpp
    LIBS ovri_models_net ovri_quib_vespat velmora_net_test_support PkgConfig::MODELS_SODIUM
    LABELS net)
  target_include_directories(ovri_load_model_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()
