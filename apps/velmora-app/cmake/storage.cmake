# The storage drive and media library commands (src/commands/storage): drive
# registration and listing, purposes, probes and details on the disk layer,
# the run index, directory listing and audio metadata.
target_link_libraries(velmora_app_core PUBLIC velmora_drive_store platform_disk velmora_audio)

if(VELMORA_BUILD_TESTS)
  velmora_test(velmora_app_storage_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage/drive_commands_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage/drive_probe_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage/hung_mount_invoke_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage/media_commands_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage/mount_namespace_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage/storage_invoke_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage/user_files_invoke_test.cpp
    LIBS velmora_app_core
    LABELS drives)

  # Probes on mounts that the tests make in a private mount namespace.
  add_executable(drive_probe_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage/drive_probe_tool.cpp)
  target_link_libraries(drive_probe_tool PRIVATE velmora_app_core)
  velmora_warnings(drive_probe_tool)
  set_target_properties(drive_probe_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/tests)
  add_dependencies(velmora_app_storage_tests drive_probe_tool hung_fuse velmora-invoke)
endif()
