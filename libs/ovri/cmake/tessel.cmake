# Tessel separation core: the STFT pair, chunk plans and the safetensors reader
# (ovri_tessel_engine, no libtorch), and the libtorch networks Tessel Lite and
# Tessel Core with their keymapped weight loading (velmora_tessel).

find_package(PkgConfig REQUIRED)
pkg_check_modules(TESSEL_FFTW3F REQUIRED IMPORTED_TARGET fftw3f)

set(_tessel_src ${CMAKE_CURRENT_SOURCE_DIR}/src/quib/music/tessel)

velmora_library(ovri_tessel_engine
  SOURCES
    ${_tessel_src}/engine/stft.cpp
    ${_tessel_src}/engine/fftw_plan.cpp
    ${_tessel_src}/engine/band_widths.cpp
    ${_tessel_src}/engine/chunking.cpp
    ${_tessel_src}/engine/safetensors.cpp
    ${_tessel_src}/engine/file_bytes.cpp
    ${_tessel_src}/engine/fft_block_converter.cpp
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS PkgConfig::TESSEL_FFTW3F)

# libFuzzer over the safetensors reader (cmake/Fuzzing.cmake).
velmora_libfuzzer(tessel_safetensors_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/safetensors_fuzz.cpp
          ${_tessel_src}/engine/safetensors.cpp
          ${_tessel_src}/engine/file_bytes.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/regular_file.cpp
          ${PROJECT_SOURCE_DIR}/libs/common/src/unique_fd.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/libs/common/include
  LINK -lfmt
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/safetensors_seeds.sh
  SECONDS 30
  MAX_LEN 2048)

find_package(Torch QUIET)
if(NOT Torch_FOUND)
  velmora_left_out("velmora_tessel (Tessel Lite and Tessel Core) and its tests" "libtorch not found (Debian package libtorch-dev)")
  return()
endif()

velmora_library(velmora_tessel
  SOURCES
    ${_tessel_src}/weights.cpp
    ${_tessel_src}/runtime.cpp
    ${_tessel_src}/chunk_driver.cpp
    ${_tessel_src}/lite/network.cpp
    ${_tessel_src}/lite/separate.cpp
    ${_tessel_src}/core/network.cpp
    ${_tessel_src}/core/cpu_forward.cpp
    ${_tessel_src}/core/separate.cpp
  PUBLIC_LIBS ovri_tessel_engine velmora_common
  PRIVATE_LIBS ovri_tessel_cpu ${TORCH_LIBRARIES})
target_include_directories(velmora_tessel SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
target_precompile_headers(velmora_tessel PRIVATE ${_tessel_src}/torch_prelude.h)

# jemalloc for programs that run the networks (libtorch's many large, short-lived
# buffers are much slower under glibc's allocator).
find_library(TESSEL_JEMALLOC jemalloc)

if(VELMORA_BUILD_TESTS)
  include(${CMAKE_CURRENT_SOURCE_DIR}/tests/quib/music/tessel/tests.cmake)
endif()

velmora_benchmark(tessel_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/tessel_bench.cpp
  LIBS velmora_tessel ${TESSEL_JEMALLOC})
if(TARGET tessel_bench)
  target_include_directories(tessel_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_include_directories(tessel_bench SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
  target_precompile_headers(tessel_bench PRIVATE ${_tessel_src}/torch_prelude.h)
endif()
