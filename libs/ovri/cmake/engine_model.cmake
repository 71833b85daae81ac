# The engine facade for configured models (ovri_engine_model): the model
# configuration, ONNX sessions on OpenCV's DNN module (graphs rewritten with the
# ONNX library first), the SCNet network on libtorch and the chunked separation.
# Reuses the STFT, chunk plans and safetensors reader of ovri_tessel_engine and
# the engine error of ovri_bsroformer.

find_package(Torch QUIET)
if(NOT Torch_FOUND)
  velmora_left_out("The engine facade (ovri_engine_model) and its tests" "libtorch not found (Debian package libtorch-dev)")
  return()
endif()
# Debian's OpenCV ships no CMake or pkg-config file: find the DNN module by hand.
find_path(ENGINE_OPENCV_INCLUDE_DIR opencv2/dnn.hpp PATH_SUFFIXES opencv4)
find_library(ENGINE_OPENCV_DNN opencv_dnn)
find_library(ENGINE_OPENCV_CORE opencv_core)
find_package(Protobuf QUIET)
find_package(ONNX QUIET)
if(NOT ENGINE_OPENCV_INCLUDE_DIR OR NOT ENGINE_OPENCV_DNN OR NOT ENGINE_OPENCV_CORE OR NOT TARGET onnx_proto
   OR NOT TARGET onnx OR NOT Protobuf_FOUND)
  velmora_left_out("The engine facade (ovri_engine_model) and its tests" "OpenCV DNN or the ONNX library not found (Debian packages libopencv-dnn-dev, libonnx-dev)")
  return()
endif()
pkg_check_modules(ENGINE_FFTW3F REQUIRED IMPORTED_TARGET fftw3f)

set(_engine_src ${CMAKE_CURRENT_SOURCE_DIR}/src/quib/music/tessel/engine)
set(_engine_scnet_sources
  ${_engine_src}/scnet/model.cpp
  ${_engine_src}/scnet/encoder.cpp
  ${_engine_src}/scnet/separation.cpp
  ${_engine_src}/scnet/fft.cpp
  ${_engine_src}/scnet/decoder.cpp
  ${_engine_src}/scnet/loader.cpp
  ${_engine_src}/scnet/network.cpp)
set(_engine_plain_sources
  ${_engine_src}/model/engine_config.cpp
  ${_engine_src}/model/execution_provider.cpp
  ${_engine_src}/model/onnx_graph.cpp
  ${_engine_src}/model/onnx_tensor_check.cpp
  ${_engine_src}/model/onnx_attribute_check.cpp
  ${_engine_src}/model/onnx_layer_check.cpp
  ${_engine_src}/model/onnx_session.cpp
  ${_engine_src}/model/separation_engine.cpp)

velmora_library(ovri_engine_model
  SOURCES ${_engine_plain_sources} ${_engine_scnet_sources}
  PUBLIC_LIBS ovri_bsroformer ovri_tessel_engine velmora_common
  PRIVATE_LIBS ${TORCH_LIBRARIES} ${ENGINE_OPENCV_DNN} ${ENGINE_OPENCV_CORE} onnx onnx_proto protobuf::libprotobuf
               PkgConfig::ENGINE_FFTW3F nlohmann_json::nlohmann_json)
target_include_directories(ovri_engine_model SYSTEM PRIVATE ${ENGINE_OPENCV_INCLUDE_DIR} ${TORCH_INCLUDE_DIRS})
# Only the tensor translation units take libtorch's precompiled header.
target_precompile_headers(ovri_engine_model PRIVATE ${_engine_src}/bsroformer/torch_prelude.h)
set_source_files_properties(${_engine_plain_sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

find_library(ENGINE_JEMALLOC jemalloc)

if(VELMORA_BUILD_TESTS)
  include(${CMAKE_CURRENT_SOURCE_DIR}/tests/quib/music/tessel/model/tests.cmake OPTIONAL)
endif()

# libFuzzer over the ONNX import (cmake/Fuzzing.cmake): the graph checks, then
# OpenCV's importer and its layer shapes on what they accept.
velmora_libfuzzer(ovri_onnx_import_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/onnx_import_fuzz.cpp
          ${_engine_src}/model/onnx_graph.cpp
          ${_engine_src}/model/onnx_tensor_check.cpp
          ${_engine_src}/model/onnx_attribute_check.cpp
          ${_engine_src}/model/onnx_layer_check.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src ${ENGINE_OPENCV_INCLUDE_DIR}
  LINK -DONNX_ML=1 -DONNX_NAMESPACE=onnx -lonnx -lonnx_proto -lprotobuf -lfmt ${ENGINE_OPENCV_DNN} ${ENGINE_OPENCV_CORE}
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/onnx_import_seeds.sh
  REGRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/onnx_import_regressions)

velmora_benchmark(engine_model_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/engine_model_bench.cpp
  LIBS ovri_engine_model ${ENGINE_JEMALLOC})
