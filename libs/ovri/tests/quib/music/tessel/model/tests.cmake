# Tests of the engine facade and SCNet (included from engine_model.cmake).
set(_engine_model_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/quib/music/tessel/model)

velmora_test(ovri_engine_model_test
  SOURCES
    ${_engine_model_tests}/engine_config_test.cpp
    ${_engine_model_tests}/onnx_session_test.cpp
    ${_engine_model_tests}/separation_engine_test.cpp
  LIBS ovri_engine_model nlohmann_json::nlohmann_json
  LABELS engine
  TIMEOUT 300)
if(TARGET ovri_engine_model_test)
  target_include_directories(ovri_engine_model_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/quib/music/tessel)
endif()

velmora_test(ovri_scnet_test
  SOURCES ${_engine_model_tests}/scnet_test.cpp
  LIBS ovri_engine_model ${TORCH_LIBRARIES} nlohmann_json::nlohmann_json
  LABELS engine
  TIMEOUT 300)
if(TARGET ovri_scnet_test)
  target_include_directories(ovri_scnet_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests/quib/music/tessel)
  target_include_directories(ovri_scnet_test SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
  target_precompile_headers(ovri_scnet_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src/quib/music/tessel/engine/bsroformer/torch_prelude.h)
endif()
