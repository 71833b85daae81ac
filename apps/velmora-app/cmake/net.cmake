# The service client, the account and API commands, the download relay, the
# model warm-up and the cache purge. Their sources are picked up with the rest
# of src/; the tests run against fake services on 127.0.0.1.
target_link_libraries(velmora_app_core PUBLIC velmora_common velmora_download ovri_models_net)

if(VELMORA_BUILD_TESTS)
  velmora_test(velmora_app_net_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/net/refresh_retry_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/net/account_commands_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/net/model_delivery_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/net/model_delivery_invoke_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/net/net_invoke_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/net/slow_commands_test.cpp
    LIBS velmora_app_core velmora_net_test_support
    LABELS net
    TIMEOUT 180)
  target_include_directories(velmora_app_net_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/net
                                                           ${PROJECT_SOURCE_DIR}/libs/ovri/src
                                                           ${PROJECT_SOURCE_DIR}/libs/ovri/tests)
  add_dependencies(velmora_app_net_tests velmora-invoke)
endif()
