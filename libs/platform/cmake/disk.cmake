# Disk layer: the mount table, volume and device facts from sysfs and the udev
# database, sizes from statvfs, and the watchdog that puts a deadline on
# file-system calls into users' folders.
file(GLOB platform_disk_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/disk/*.cpp)
velmora_library(platform_disk
  SOURCES ${platform_disk_sources}
  PUBLIC_LIBS velmora_common
  PRIVATE_LIBS fmt::fmt Threads::Threads)

if(VELMORA_BUILD_TESTS)
  pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)

  # A FUSE file system that never answers getattr or statfs: the hung mount
  # of the drive tests. Runs inside a private mount namespace of the test.
  add_executable(hung_fuse ${CMAKE_CURRENT_SOURCE_DIR}/tests/disk/hung_fuse.cpp)
  target_link_libraries(hung_fuse PRIVATE PkgConfig::FUSE3)
  velmora_warnings(hung_fuse)
  set_target_properties(hung_fuse PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/tests)

  # A FUSE file system over a folder that stops answering in the middle of a
  # write (or when paused): the drive that hangs during a separation run.
  add_executable(pausable_fuse ${CMAKE_CURRENT_SOURCE_DIR}/tests/disk/pausable_fuse.cpp)
  target_link_libraries(pausable_fuse PRIVATE PkgConfig::FUSE3)
  velmora_warnings(pausable_fuse)
  set_target_properties(pausable_fuse PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/tests)

  file(GLOB platform_disk_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/disk/*_test.cpp)
  velmora_test(platform_disk_tests
    SOURCES ${platform_disk_tests}
    LIBS platform_disk
    LABELS drives)
endif()
