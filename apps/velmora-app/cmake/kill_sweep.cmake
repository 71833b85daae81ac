# The kill sweep: every command that changes the store, the drives' folders
# or the model cache, killed with SIGKILL at each call that changes a file
# (a preloaded library of tests/support counts them), then opened again and
# checked against the disk with the sqlcipher shell. Label kill_sweep.
if(VELMORA_BUILD_TESTS)
  pkg_check_modules(KILL_SWEEP_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  velmora_test(kill_sweep_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/kill_sweep/kill_sweep_test.cpp
    LIBS velmora_common ovri_quib_vespat velmora_net_test_support PkgConfig::KILL_SWEEP_SODIUM
    LABELS kill_sweep
    TIMEOUT 900)
  target_include_directories(kill_sweep_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation_run
                                                     ${PROJECT_SOURCE_DIR}/libs/ovri/src
                                                     ${PROJECT_SOURCE_DIR}/libs/ovri/tests)
  add_dependencies(kill_sweep_test velmora-invoke velmora_kill_at_write)
endif()
