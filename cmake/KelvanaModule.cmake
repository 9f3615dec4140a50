# Helpers that keep each module's CMakeLists.txt to a few lines.

# Adds every direct sub-folder of DIR that has a CMakeLists.txt (modules find each
# other by target name, so the order does not matter).
function(kelvana_add_module_dirs dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(sub ${child} DIRECTORY)
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()

# kelvana_module(NAME SOURCES a.cpp b.cpp DEPS other_module fmt::fmt)
# One static library per module; the repository root is the include root, so
# headers are included as "sensor/<module>/<file>.h".
function(kelvana_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KELVANA_MODULES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# kelvana_test(NAME SOURCES t.cpp DEPS module LABELS unit [LAUNCHER program])
# One GoogleTest executable per module; each test case is registered with ctest.
# LAUNCHER runs the executable (listing and tests alike) through a wrapper program.
function(kelvana_test name)
  cmake_parse_arguments(T "" "TIMEOUT;LAUNCHER" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(T_LAUNCHER)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${T_LAUNCHER})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
