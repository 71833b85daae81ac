# Shared build helpers: warnings, test and benchmark targets, component files.

# A part whose library or tool is missing is left out of the build, and its
# tests with it. On a developer's machine that is a warning; CI turns on
# VELMORA_REQUIRE_EVERY_TEST (scripts/test.sh does, from the environment of
# the same name), and then a missing part stops the configure, so that CI
# never passes by running fewer tests.
option(VELMORA_REQUIRE_EVERY_TEST "Stop the configure when a part and its tests would be left out" OFF)

# velmora_left_out(WHAT WHY): WHAT is left out because WHY.
function(velmora_left_out what why)
  if(VELMORA_REQUIRE_EVERY_TEST)
    message(FATAL_ERROR "${what} would be left out: ${why}. Every test must run here: "
                        "run scripts/install-deps.sh, or configure without -DVELMORA_REQUIRE_EVERY_TEST=ON.")
  endif()
  message(WARNING "${what} is left out: ${why}")
endfunction()

function(velmora_warnings target)
  # Designated initializers that leave fields at their defaults are our style
  # (g++ 12 warns about them under -Wextra).
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# velmora_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose public headers sit in the owning folder's include/.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_DIR" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(NOT ARG_INCLUDE_DIR)
    set(ARG_INCLUDE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIR}
                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  velmora_warnings(${name})
endfunction()

# velmora_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [PREFIX p])
# One GoogleTest program, registered with CTest test by test (names start with
# PREFIX, for a second build of the same tests).
function(velmora_test name)
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velmora_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  velmora_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The discovered tests get these as one flat list, so every property holds
  # one item: a second ENVIRONMENT entry would swallow the LABELS after it.
  # (The test support knows the binary folder from its build.)
  set(properties TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    TEST_PREFIX "${ARG_PREFIX}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# velmora_benchmark(NAME SOURCES ... [LIBS ...]): built, never run by CTest.
function(velmora_benchmark name)
  if(NOT VELMORA_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  velmora_warnings(${name})
endfunction()

# Every folder that several people extend includes its component files in
# name order: cmake/<component>.cmake beside its CMakeLists.txt.
macro(velmora_include_components)
  file(GLOB _velmora_components CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/*.cmake)
  list(SORT _velmora_components)
  foreach(_component IN LISTS _velmora_components)
    include(${_component})
  endforeach()
endmacro()

# velmora_embed_file(TARGET FILE SYMBOL): compiles the file's bytes into TARGET
# as `extern const unsigned char SYMBOL[]; extern const std::size_t SYMBOL_size;`.
function(velmora_embed_file target input symbol)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${input}")
  target_sources(${target} PRIVATE ${output})
endfunction()
