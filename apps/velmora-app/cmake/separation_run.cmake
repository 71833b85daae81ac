# Separation runs (tessel_separate): the run's own steps (src/tools/separation_run:
# run folders and master copies, model resolution, stem post-conversion, the
# run index) build into velmora_separation (no libtorch, so their tests start
# fast, see separation.cmake); the engine dispatch and the in-process engine
# bodies (src/tools/tessel) stay in the application core, which links the
# engines. The Tessel keymaps ship scrambled.
foreach(_engine_lib IN ITEMS ovri_bsroformer ovri_engine_model)
  if(TARGET ${_engine_lib})
    target_link_libraries(velmora_app_core PUBLIC ${_engine_lib})
  endif()
endforeach()

# The keymaps, scrambled into the program at build time.
add_executable(velmora_embed_scrambled ${CMAKE_CURRENT_SOURCE_DIR}/build_tools/embed_scrambled.cpp)
target_link_libraries(velmora_embed_scrambled PRIVATE ovri_models)
velmora_warnings(velmora_embed_scrambled)
foreach(_keymap IN ITEMS tessel_lite tessel_core)
  set(_keymap_in ${CMAKE_CURRENT_SOURCE_DIR}/src/tools/tessel/keymaps/${_keymap}.keymap)
  set(_keymap_out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${_keymap}_keymap.cpp)
  add_custom_command(OUTPUT ${_keymap_out}
    COMMAND velmora_embed_scrambled ${_keymap_in} ${_keymap_out} velmora_${_keymap}_keymap_scrambled
    DEPENDS velmora_embed_scrambled ${_keymap_in}
    COMMENT "Scrambling the ${_keymap} keymap")
  target_sources(velmora_app_core PRIVATE ${_keymap_out})
endforeach()

if(VELMORA_BUILD_TESTS)
  pkg_check_modules(SEPARATION_RUN_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  set(_run_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation_run)
  # The run's own steps, without the engines.
  velmora_test(separation_run_steps_test
    SOURCES ${_run_tests}/run_folders_test.cpp ${_run_tests}/post_conversion_test.cpp ${_run_tests}/run_index_test.cpp
            ${_run_tests}/run_model_test.cpp ${_run_tests}/unfinished_run_test.cpp
    LIBS velmora_separation velmora_net_test_support PkgConfig::SEPARATION_RUN_SODIUM
    LABELS separation
    TIMEOUT 180)
  target_include_directories(separation_run_steps_test PRIVATE ${_run_tests} ${PROJECT_SOURCE_DIR}/libs/ovri/src
                                                               ${PROJECT_SOURCE_DIR}/libs/ovri/tests)
  # The dispatcher and the engine bodies on small models (libtorch).
  velmora_test(separation_run_engines_test
    SOURCES ${_run_tests}/engines_test.cpp
    LIBS velmora_app_core PkgConfig::SEPARATION_RUN_SODIUM
    LABELS separation
    TIMEOUT 300)
  target_include_directories(separation_run_engines_test PRIVATE ${_run_tests} ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation
                                                                 ${PROJECT_SOURCE_DIR}/libs/ovri/src
                                                                 ${PROJECT_SOURCE_DIR}/libs/ovri/tests)
  # tessel_separate end to end through velmora-invoke (heavy: label separation_e2e).
  velmora_test(separation_run_invoke_test
    SOURCES ${_run_tests}/tessel_separate_invoke_test.cpp
    LIBS velmora_common ovri_quib_vespat velmora_net_test_support PkgConfig::SEPARATION_RUN_SODIUM
    LABELS separation_e2e
    TIMEOUT 600)
  target_include_directories(separation_run_invoke_test PRIVATE ${_run_tests} ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation
                                                                ${PROJECT_SOURCE_DIR}/libs/ovri/src
                                                                ${PROJECT_SOURCE_DIR}/libs/ovri/tests)
  add_dependencies(separation_run_invoke_test velmora-invoke)
endif()
