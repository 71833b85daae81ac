# velmora-stand-in-models: the model files the stand-in registry serves
# (scripts/run-with-stand-ins.sh and the interface's real-application
# journeys): a small Tessel Lite and a small Tessel Core network with random
# weights, sealed under a key of the caller's. Built with the tests: it
# shares their model builders.
if(VELMORA_BUILD_TESTS)
  pkg_check_modules(STAND_IN_MODELS_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_executable(velmora-stand-in-models ${CMAKE_CURRENT_SOURCE_DIR}/tests/stand_ins/stand_in_models.cpp)
  target_link_libraries(velmora-stand-in-models PRIVATE velmora_test_support ovri_quib_vespat
                                                        PkgConfig::STAND_IN_MODELS_SODIUM)
  target_include_directories(velmora-stand-in-models PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation_run
                                                             ${PROJECT_SOURCE_DIR}/libs/ovri/src
                                                             ${PROJECT_SOURCE_DIR}/libs/ovri/tests)
  velmora_warnings(velmora-stand-in-models)
  set_target_properties(velmora-stand-in-models PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()
