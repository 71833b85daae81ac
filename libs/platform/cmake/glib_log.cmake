# GLib's log messages routed into the application's log pipeline.
pkg_check_modules(PLATFORM_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

velmora_library(platform_glib_log
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/log/glib_log.cpp
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS PkgConfig::PLATFORM_GLIB)

if(VELMORA_BUILD_TESTS)
  velmora_test(platform_glib_log_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/log/glib_log_test.cpp
    LIBS platform_glib_log PkgConfig::PLATFORM_GLIB)
endif()
