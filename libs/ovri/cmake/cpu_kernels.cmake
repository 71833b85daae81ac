# CPU kernels of the band-split networks (ovri_tessel_cpu): the thread setting,
# parallel loops, matrix products on oneDNN, row kernels, attention, the
# transformer and the band ends. Used by velmora_tessel and ovri_bsroformer.

find_package(Torch QUIET)
find_package(OpenMP COMPONENTS CXX)
find_library(CPU_KERNELS_DNNL dnnl)
find_path(CPU_KERNELS_DNNL_INCLUDE oneapi/dnnl/dnnl.h)
if(NOT Torch_FOUND OR NOT OpenMP_CXX_FOUND OR NOT CPU_KERNELS_DNNL OR NOT CPU_KERNELS_DNNL_INCLUDE)
  velmora_left_out("ovri_tessel_cpu and its tests" "libtorch, OpenMP or oneDNN missing (Debian packages libtorch-dev, libdnnl-dev)")
  return()
endif()

set(_cpu_src ${CMAKE_CURRENT_SOURCE_DIR}/src/quib/music/tessel/engine/cpu)
velmora_library(ovri_tessel_cpu
  SOURCES
    ${_cpu_src}/threads.cpp
    ${_cpu_src}/parallel.cpp
    ${_cpu_src}/gemm.cpp
    ${_cpu_src}/row_ops.cpp
    ${_cpu_src}/attention.cpp
    ${_cpu_src}/transformer.cpp
    ${_cpu_src}/band_ops.cpp
    ${_cpu_src}/plane_ops.cpp
    ${_cpu_src}/conv_ops.cpp
  PRIVATE_LIBS velmora_common OpenMP::OpenMP_CXX ${CPU_KERNELS_DNNL} ${TORCH_LIBRARIES} ${CMAKE_DL_LIBS})
target_include_directories(ovri_tessel_cpu SYSTEM PRIVATE ${CPU_KERNELS_DNNL_INCLUDE} ${TORCH_INCLUDE_DIRS})
# The row kernels are vector loops with clones per instruction set.
set_source_files_properties(${_cpu_src}/row_ops.cpp ${_cpu_src}/plane_ops.cpp ${_cpu_src}/conv_ops.cpp PROPERTIES COMPILE_OPTIONS "-O3;-Wno-psabi")
