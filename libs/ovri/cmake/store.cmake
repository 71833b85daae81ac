# The encrypted store (redarudivez/sqlite), the credential store (ai/auth) and
# the settings and update lock (vivazo).
#
# SQLCipher is linked statically and its symbols stay inside our programs
# (--exclude-libs): WebKitGTK loads the system libsqlite3, which exports the
# same sqlite3_* names, and neither must bind to the other's.
find_library(SQLCIPHER_STATIC NAMES libsqlcipher.a REQUIRED)
find_path(SQLCIPHER_INCLUDE_DIR sqlite3.h PATHS /usr/include/sqlcipher NO_DEFAULT_PATH REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(ovri_sqlcipher INTERFACE)
target_include_directories(ovri_sqlcipher INTERFACE ${SQLCIPHER_INCLUDE_DIR})
target_compile_definitions(ovri_sqlcipher INTERFACE SQLITE_HAS_CODEC)
target_link_libraries(ovri_sqlcipher INTERFACE ${SQLCIPHER_STATIC} OpenSSL::Crypto ${CMAKE_DL_LIBS} Threads::Threads)
target_link_options(ovri_sqlcipher INTERFACE "LINKER:--exclude-libs,ALL")

file(GLOB ovri_store_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/redarudivez/sqlite/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/ai/auth/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/vivazo/*.cpp)
velmora_library(ovri_store
  SOURCES ${ovri_store_sources}
  PUBLIC_LIBS velmora_common platform_keychain
  PRIVATE_LIBS ovri_sqlcipher PkgConfig::SODIUM)
# (Users of the static library inherit the archive and its link options.)

if(VELMORA_BUILD_TESTS)
  file(GLOB ovri_store_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/store/*_test.cpp)
  foreach(test_file IN LISTS ovri_store_tests)
    get_filename_component(test_name ${test_file} NAME_WE)
    velmora_test(ovri_store_${test_name} SOURCES ${test_file} LIBS ovri_store LABELS store)
  endforeach()
endif()
