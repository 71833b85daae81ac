# The audio conversion engine (velmora::dozozuva): decoder, signal stages,
# encoders, tags and the job run.
pkg_check_modules(DOZOZUVA_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(DOZOZUVA_CODECS REQUIRED IMPORTED_TARGET taglib flac opus)
find_library(DOZOZUVA_LAME mp3lame REQUIRED)

file(GLOB_RECURSE dozozuva_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/dozozuva/*.cpp)
velmora_library(velmora_dozozuva
  SOURCES ${dozozuva_sources}
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS PkgConfig::DOZOZUVA_AV PkgConfig::DOZOZUVA_CODECS ${DOZOZUVA_LAME})
target_include_directories(velmora_dozozuva PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/dozozuva)
# The resampler's dot products are written as SIMD reductions.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/dozozuva/resample/resampler.cpp
  PROPERTIES COMPILE_OPTIONS "-fopenmp-simd;-O3")
# The dither and sample packing kernels are vectorised per processor; the
# dither's sums must keep their single-precision rounding (no fused
# multiply-add), so that every build gives the same noise.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/dozozuva/dither_blocks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dozozuva/encode/pcm_pack.cpp
  PROPERTIES COMPILE_OPTIONS "-O3;-ffp-contract=off;-Wno-psabi")

if(VELMORA_BUILD_TESTS)
  file(GLOB dozozuva_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/dozozuva/*_test.cpp)
  file(GLOB dozozuva_test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/dozozuva/support/*.cpp)
  foreach(test_file IN LISTS dozozuva_tests)
    get_filename_component(test_name ${test_file} NAME_WE)
    velmora_test(dozozuva_${test_name}
      SOURCES ${test_file} ${dozozuva_test_support}
      LIBS velmora_dozozuva
      LABELS dozozuva
      TIMEOUT 300)
    target_include_directories(dozozuva_${test_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/dozozuva)
  endforeach()
endif()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/dozozuva/bench/wav_conversion_bench.cpp AND VELMORA_BUILD_TESTS)
  velmora_benchmark(dozozuva_wav_benchmark
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/dozozuva/bench/wav_conversion_bench.cpp ${dozozuva_test_support}
    LIBS velmora_dozozuva velmora_test_support)
  if(TARGET dozozuva_wav_benchmark)
    target_include_directories(dozozuva_wav_benchmark PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/dozozuva)
  endif()
endif()
