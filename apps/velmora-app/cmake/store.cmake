# The encrypted store's commands (init_shelter, get_shelter_status,
# get_setting, set_setting, check_update_lock), the store-backed token source
# and the drive loading at opening.
target_link_libraries(velmora_app_core PUBLIC ovri_store velmora_drive_store platform_keychain)

if(VELMORA_BUILD_TESTS)
  velmora_test(velmora_app_store_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/store/shelter_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/store/shelter_invoke_test.cpp
    LIBS velmora_app_core
    LABELS store)
  add_dependencies(velmora_app_store_tests velmora-invoke)
endif()
