# The drive store: drive records, the in-memory drive list and its loading
# from the encrypted store.
file(GLOB velmora_drive_store_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/fs/store/*.cpp)
velmora_library(velmora_drive_store
  SOURCES ${velmora_drive_store_sources}
  PUBLIC_LIBS velmora_common ovri_store platform_disk)

if(VELMORA_BUILD_TESTS)
  velmora_test(velmora_drive_store_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/store/drive_store_test.cpp
    LIBS velmora_drive_store
    LABELS store)
endif()
