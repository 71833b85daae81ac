# Model delivery, offline half: the encrypted model container and its key
# (ovri_quib_vespat), locked shared memory (ovri_shm), and the manifest,
# registry lookups, integrity check, weight preparation and runtime probe
# (ovri_models, with the embedded manifest).

find_package(PkgConfig REQUIRED)
pkg_check_modules(MODELS_SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(yaml-cpp REQUIRED)

set(_models_src ${CMAKE_CURRENT_SOURCE_DIR}/src)

# BLAKE3: the reference C implementation that Debian's librust-blake3-dev
# installs, built here from that path (never copied into the tree), with its
# SSE2/SSE4.1/AVX2/AVX-512 code picked at run time.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs COMPARE NATURAL)
list(POP_BACK _blake3_dirs _blake3_default)
set(BLAKE3_C_DIR "${_blake3_default}" CACHE PATH "The BLAKE3 reference C sources (librust-blake3-dev)")
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev, or set BLAKE3_C_DIR)")
endif()
add_library(ovri_blake3_c STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2.c
  ${BLAKE3_C_DIR}/blake3_sse41.c
  ${BLAKE3_C_DIR}/blake3_avx2.c
  ${BLAKE3_C_DIR}/blake3_avx512.c)
target_include_directories(ovri_blake3_c SYSTEM PUBLIC ${BLAKE3_C_DIR})
target_compile_options(ovri_blake3_c PRIVATE -O3)
set_source_files_properties(${BLAKE3_C_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS "-msse2")
set_source_files_properties(${BLAKE3_C_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS "-msse4.1")
set_source_files_properties(${BLAKE3_C_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS "-mavx2")
set_source_files_properties(${BLAKE3_C_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")

velmora_library(ovri_quib_vespat
  SOURCES
    ${_models_src}/quib_vespat/aead.cpp
    ${_models_src}/quib_vespat/container.cpp
    ${_models_src}/quib_vespat/key_provider.cpp
    ${_models_src}/quib_vespat/secure_buffer.cpp
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS PkgConfig::MODELS_SODIUM)

velmora_library(ovri_shm
  SOURCES ${_models_src}/shm/locked_shm.cpp
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS PkgConfig::MODELS_SODIUM)

velmora_library(ovri_models
  SOURCES
    ${_models_src}/models/blake3.cpp
    ${_models_src}/models/embedded_manifest.cpp
    ${_models_src}/models/integrity.cpp
    ${_models_src}/models/manifest.cpp
    ${_models_src}/models/model_check.cpp
    ${_models_src}/models/registry.cpp
    ${_models_src}/models/registry_error.cpp
    ${_models_src}/models/proteus_env.cpp
  PUBLIC_LIBS ovri_quib_vespat velmora_common
  PRIVATE_LIBS ovri_blake3_c PkgConfig::MODELS_SODIUM yaml-cpp)

# The manifest ships scrambled (see src/models/scramble_manifest.cmake).
set(_models_manifest ${_models_src}/models/models.manifest.yaml)
set(_models_scrambled ${CMAKE_CURRENT_BINARY_DIR}/embedded/models.manifest.yaml.scrambled)
add_custom_command(OUTPUT ${_models_scrambled}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_models_manifest} -DOUTPUT=${_models_scrambled}
          -P ${_models_src}/models/scramble_manifest.cmake
  DEPENDS ${_models_manifest} ${_models_src}/models/scramble_manifest.cmake
  COMMENT "Scrambling models.manifest.yaml")
velmora_embed_file(ovri_models ${_models_scrambled} ovri_models_manifest_scrambled)

if(VELMORA_BUILD_TESTS)
  set(_models_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  add_executable(ovri_shm_peer ${_models_tests}/shm/shm_peer.cpp)
  target_link_libraries(ovri_shm_peer PRIVATE ovri_shm)
  velmora_warnings(ovri_shm_peer)

  foreach(_models_test IN ITEMS
      models/blake3_test models/manifest_test models/integrity_test models/model_check_test models/proteus_env_test
      quib_vespat/container_test shm/locked_shm_test)
    get_filename_component(_models_test_name ${_models_test} NAME)
    velmora_test(ovri_${_models_test_name}
      SOURCES ${_models_tests}/${_models_test}.cpp
      LIBS ovri_models ovri_shm PkgConfig::MODELS_SODIUM
      LABELS models)
    target_include_directories(ovri_${_models_test_name} PRIVATE ${_models_src} ${_models_tests})
  endforeach()
  target_compile_definitions(ovri_locked_shm_test PRIVATE OVRI_SHM_PEER="$<TARGET_FILE:ovri_shm_peer>")
  add_dependencies(ovri_locked_shm_test ovri_shm_peer)
  target_link_libraries(ovri_container_test PRIVATE ovri_quib_vespat)
endif()

velmora_benchmark(ovri_blake3_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/blake3_bench.cpp
  LIBS ovri_models PkgConfig::MODELS_SODIUM)
