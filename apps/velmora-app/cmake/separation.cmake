# Separation jobs: stem audio input and output, progress, the script runner
# and the Tessel script runs over shared memory, as a library of their own
# (velmora_separation) that the application core links. Their tests link it
# alone: the application core drags libtorch in, whose start-up costs
# seconds in every test process.
set(_separation_dirs stem_audio script progress tessel_core_proteus marlwind)
set(_separation_sources)
foreach(_dir IN LISTS _separation_dirs)
  file(GLOB_RECURSE _dir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/tools/${_dir}/*.cpp)
  list(APPEND _separation_sources ${_dir_sources})
endforeach()
# The core's glob took every .cpp below src/: these belong to this library.
get_target_property(_app_core_sources velmora_app_core SOURCES)
list(REMOVE_ITEM _app_core_sources ${_separation_sources})
set_property(TARGET velmora_app_core PROPERTY SOURCES ${_app_core_sources})

add_library(velmora_separation STATIC ${_separation_sources})
target_include_directories(velmora_separation PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(velmora_separation PUBLIC velmora_common ovri_headers velmora_headers velmora_wav
                                                velmora_audio_decoder ovri_tessel_engine ovri_shm ovri_quib_vespat
                                                ovri_models)
velmora_warnings(velmora_separation)
target_link_libraries(velmora_app_core PUBLIC velmora_separation)

if(VELMORA_BUILD_TESTS)
  file(GLOB _separation_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation/*_test.cpp)
  foreach(_separation_test IN LISTS _separation_tests)
    get_filename_component(_separation_test_name ${_separation_test} NAME_WE)
    velmora_test(separation_${_separation_test_name}
      SOURCES ${_separation_test}
      LIBS velmora_separation
      LABELS separation
      TIMEOUT 120)
    target_include_directories(separation_${_separation_test_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation)
  endforeach()
  # The Tessel runs build model containers with the test-only writer.
  target_include_directories(separation_tessel_runs_test PRIVATE ${PROJECT_SOURCE_DIR}/libs/ovri/src
                                                                 ${PROJECT_SOURCE_DIR}/libs/ovri/tests)
  pkg_check_modules(SEPARATION_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  target_link_libraries(separation_tessel_runs_test PRIVATE PkgConfig::SEPARATION_SODIUM)
endif()

velmora_benchmark(stem_resample_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/stem_resample_bench.cpp
  LIBS velmora_separation)
