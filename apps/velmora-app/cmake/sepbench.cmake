# sepbench: the command-line separation benchmark around the BS-RoFormer
# engine. It links the engine library and common only.

if(NOT TARGET ovri_bsroformer)
  return()
endif()

set(_sepbench_src ${CMAKE_CURRENT_SOURCE_DIR}/src/bin/sepbench)

add_library(sepbench_core STATIC
  ${_sepbench_src}/sepbench.cpp)
target_include_directories(sepbench_core PUBLIC ${_sepbench_src})
target_link_libraries(sepbench_core PUBLIC ovri_bsroformer velmora_common velmora_wav)
velmora_warnings(sepbench_core)

add_executable(sepbench ${_sepbench_src}/main.cpp)
target_link_libraries(sepbench PRIVATE sepbench_core)
if(BSROFORMER_JEMALLOC)
  # libtorch's many large, short-lived buffers run much better under jemalloc.
  target_link_libraries(sepbench PRIVATE ${BSROFORMER_JEMALLOC})
endif()
velmora_warnings(sepbench)
set_target_properties(sepbench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# The benchmark's full-size random model (never used by the tests).
add_executable(bsroformer_random_model ${CMAKE_CURRENT_SOURCE_DIR}/bench/sepbench/random_model.cpp)
target_link_libraries(bsroformer_random_model PRIVATE ovri_bsroformer velmora_common nlohmann_json::nlohmann_json)
velmora_warnings(bsroformer_random_model)
set_target_properties(bsroformer_random_model PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

if(VELMORA_BUILD_TESTS)
  velmora_test(sepbench_test
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/sepbench/sepbench_test.cpp
    LIBS sepbench_core
    TIMEOUT 300)
  if(TARGET sepbench_test)
    add_dependencies(sepbench_test sepbench)
    target_include_directories(sepbench_test PRIVATE ${PROJECT_SOURCE_DIR}/libs/ovri/tests/quib/music/tessel
                                                     ${PROJECT_SOURCE_DIR}/libs/ovri/tests/quib/music/tessel/bsroformer)
    target_link_libraries(sepbench_test PRIVATE nlohmann_json::nlohmann_json)
  endif()
endif()
