# Timbre transfer: the model folders and lists, the RVC and DDSP script
# runners (velmora_transfer, no libtorch) and the mimik transfer on RAVE
# TorchScript modules (velmora_mimik, libtorch). The application core links
# both; their tests link them alone.
set(_transfer_src ${CMAKE_CURRENT_SOURCE_DIR}/src/tools)
set(_mimik_torch_sources ${_transfer_src}/mimik/rave_model.cpp ${_transfer_src}/mimik/mimik_transfer.cpp)
file(GLOB _transfer_sources CONFIGURE_DEPENDS ${_transfer_src}/transfer/*.cpp ${_transfer_src}/rvc/*.cpp
                                              ${_transfer_src}/ddsp/*.cpp ${_transfer_src}/mimik/*.cpp)
list(REMOVE_ITEM _transfer_sources ${_mimik_torch_sources})
# The core's glob took every .cpp below src/: these belong to the libraries below.
get_target_property(_app_core_sources velmora_app_core SOURCES)
list(REMOVE_ITEM _app_core_sources ${_transfer_sources} ${_mimik_torch_sources})
set_property(TARGET velmora_app_core PROPERTY SOURCES ${_app_core_sources})

add_library(velmora_transfer STATIC ${_transfer_sources})
target_include_directories(velmora_transfer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(velmora_transfer PUBLIC velmora_separation)
velmora_warnings(velmora_transfer)

find_package(Torch REQUIRED)
add_library(velmora_mimik STATIC ${_mimik_torch_sources})
target_include_directories(velmora_mimik PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_include_directories(velmora_mimik SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
target_link_libraries(velmora_mimik PUBLIC velmora_transfer velmora_audio_decoder PRIVATE ${TORCH_LIBRARIES})
# libtorch's headers through the precompiled header the tensor code shares.
target_precompile_headers(velmora_mimik PRIVATE ${PROJECT_SOURCE_DIR}/libs/ovri/src/quib/music/tessel/torch_prelude.h)
set_source_files_properties(${_transfer_src}/mimik/mimik_transfer.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
velmora_warnings(velmora_mimik)

target_link_libraries(velmora_app_core PUBLIC velmora_transfer velmora_mimik)

if(VELMORA_BUILD_TESTS)
  velmora_test(transfer_tools_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/transfer/transfer_tools_test.cpp
    LIBS velmora_transfer
    LABELS transfer
    TIMEOUT 120)
  target_include_directories(transfer_tools_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/transfer
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation)
  # Child processes of the real interpreter: a few seconds per case.
  velmora_test(transfer_scripts_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/transfer/transfer_scripts_test.cpp
    LIBS velmora_transfer
    LABELS transfer_scripts
    TIMEOUT 120)
  target_include_directories(transfer_scripts_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/transfer
                                                           ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation)
  velmora_test(transfer_mimik_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/transfer/mimik_test.cpp
    LIBS velmora_mimik
    LABELS transfer_torch
    TIMEOUT 180)
  target_include_directories(transfer_mimik_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/transfer
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation)
  target_include_directories(transfer_mimik_test SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
  target_link_libraries(transfer_mimik_test PRIVATE ${TORCH_LIBRARIES})
  velmora_test(transfer_invoke_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/transfer/transfer_invoke_test.cpp
    LIBS velmora_transfer
    LABELS transfer_scripts
    TIMEOUT 180)
  target_include_directories(transfer_invoke_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/transfer
                                                          ${CMAKE_CURRENT_SOURCE_DIR}/tests/separation)
  add_dependencies(transfer_invoke_test velmora-invoke)
endif()
