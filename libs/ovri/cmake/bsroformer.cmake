# The BS-RoFormer ("Vavu") engine on libtorch: configuration, weight loading,
# band split, transformers, mask estimators and the chunked separation
# (ovri_bsroformer). Reuses the STFT, chunk plans and safetensors reader of
# ovri_tessel_engine.

find_package(Torch QUIET)
if(NOT Torch_FOUND)
  velmora_left_out("ovri_bsroformer (BS-RoFormer engine), sepbench and their tests" "libtorch not found (Debian package libtorch-dev)")
  return()
endif()

set(_bsroformer_src ${CMAKE_CURRENT_SOURCE_DIR}/src/quib/music/tessel/engine)

velmora_library(ovri_bsroformer
  SOURCES
    ${_bsroformer_src}/separation_error.cpp
    ${_bsroformer_src}/bsroformer/config.cpp
    ${_bsroformer_src}/bsroformer/switches.cpp
    ${_bsroformer_src}/bsroformer/network.cpp
    ${_bsroformer_src}/bsroformer/cpu_forward.cpp
    ${_bsroformer_src}/bsroformer/attention.cpp
    ${_bsroformer_src}/bsroformer/weights.cpp
    ${_bsroformer_src}/bsroformer/loader.cpp
    ${_bsroformer_src}/bsroformer/engine.cpp
  PUBLIC_LIBS ovri_tessel_engine velmora_common
  PRIVATE_LIBS ovri_tessel_cpu ${TORCH_LIBRARIES})
target_precompile_headers(ovri_bsroformer PRIVATE ${_bsroformer_src}/bsroformer/torch_prelude.h)

find_library(BSROFORMER_JEMALLOC jemalloc)

if(VELMORA_BUILD_TESTS)
  include(${CMAKE_CURRENT_SOURCE_DIR}/tests/quib/music/tessel/bsroformer/tests.cmake OPTIONAL)
endif()
