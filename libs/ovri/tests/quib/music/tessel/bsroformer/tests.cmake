# Tests of the BS-RoFormer engine (included from bsroformer.cmake).
set(_bsroformer_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/quib/music/tessel/bsroformer)

velmora_test(ovri_bsroformer_test
  SOURCES
    ${_bsroformer_tests}/bsroformer_oracle_test.cpp
    ${_bsroformer_tests}/bsroformer_loader_test.cpp
    ${_bsroformer_tests}/bsroformer_separate_test.cpp
  LIBS ovri_bsroformer ${TORCH_LIBRARIES} nlohmann_json::nlohmann_json
  TIMEOUT 300)
if(TARGET ovri_bsroformer_test)
  target_include_directories(ovri_bsroformer_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests/quib/music/tessel)
  target_precompile_headers(ovri_bsroformer_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src/quib/music/tessel/engine/bsroformer/torch_prelude.h)
endif()
