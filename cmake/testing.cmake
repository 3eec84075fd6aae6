enable_testing()
include(GoogleTest)
set(VELTRANE_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/tests)
add_custom_target(unit_tests)
# "support/build_paths.hpp": the bundle's and the sources' locations, for the
# tests and benchmarks that need them.
configure_file(${CMAKE_SOURCE_DIR}/tests/support/build_paths.hpp.in
               ${CMAKE_BINARY_DIR}/generated/support/build_paths.hpp @ONLY)
add_library(veltrane_build_paths INTERFACE)
target_include_directories(veltrane_build_paths INTERFACE ${CMAKE_BINARY_DIR}/generated)
# The test command runs the unit tests in the sanitizer build only, so its
# main build leaves them out of the default target (still built by name or
# through unit_tests).
option(VELTRANE_UNIT_TESTS_IN_ALL "Build the unit tests with the default target" ON)

# Adds the application's static library to the executable's link list.
function(veltrane_app_link)
  set_property(GLOBAL APPEND PROPERTY VELTRANE_APP_LIBS ${ARGN})
endfunction()

# veltrane_test(NAME n SOURCES ... [LIBS ...] [LABELS unit|service ...] [TIMEOUT s])
# "unit" tests need nothing outside the process tree and run in the sanitizer
# build too; "service" tests need the loopback test services.
function(veltrane_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(VELTRANE_UNIT_ONLY AND NOT "unit" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if("unit" IN_LIST T_LABELS AND NOT VELTRANE_UNIT_TESTS_IN_ALL AND NOT VELTRANE_UNIT_ONLY)
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELTRANE_TEST_BIN_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} veltrane_build_paths GTest::gtest GTest::gtest_main GTest::gmock)
  # Shared test helpers: "support/temp_dir.hpp".
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if("unit" IN_LIST T_LABELS)
    add_dependencies(unit_tests ${T_NAME})
  endif()
endfunction()
