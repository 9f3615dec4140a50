# Helpers that keep each module's CMakeLists.txt to a few lines.

# Adds every module folder under DIR: a sub-folder with a CMakeLists.txt is a module (modules
# find each other by target name, so the order does not matter); one without is a group of
# modules (sensor/<group>/<module>, docs/layout.md) and is searched in turn.
function(kelvana_add_module_dirs dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    set(sub ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child})
    if(NOT IS_DIRECTORY ${sub})
      continue()
    elseif(EXISTS ${sub}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    else()
      kelvana_add_module_dirs(${dir}/${child})
    endif()
  endforeach()
endfunction()

# kelvana_batch_sources(TARGET SIZE n [SEPARATE file.cpp ...])
# Compiles TARGET's sources together, at most n files to a unit (0: all in one), so the heavy
# headers are parsed, and their templates instantiated and compiled, once per unit rather than
# once per file. The files are spread evenly over the fewest units (19 files at most 16 to a
# unit: 10 and 9, not 16 and 3). Files in SEPARATE are compiled alone (their file-local names
# clash with a neighbour's).
function(kelvana_batch_sources target)
  cmake_parse_arguments(B "" "SIZE" "SEPARATE" ${ARGN})
  set(size ${B_SIZE})
  if(size GREATER 0)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(B_SEPARATE)
      list(REMOVE_ITEM sources ${B_SEPARATE})
    endif()
    list(LENGTH sources count)
    if(count GREATER 0)
      math(EXPR units "(${count} + ${size} - 1) / ${size}")
      math(EXPR size "(${count} + ${units} - 1) / ${units}")
    endif()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                             UNITY_BUILD_BATCH_SIZE ${size})
  if(B_SEPARATE)
    set_source_files_properties(${B_SEPARATE} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# kelvana_module(NAME SOURCES a.cpp b.cpp DEPS other_module fmt::fmt [SEPARATE c.cpp ...] [NO_UNITY])
# One static library per module; the repository root is the include root, so
# headers are included as "sensor/<group>/<module>/<file>.h", and include/ the root of the
# application-facing headers ("kelvana/<file>.h"). A module's sources are compiled in
# batches (KELVANA_UNITY_MODULES), like the tests'; a file whose file-local names (a
# TAG, a helper) clash with another file's of the module goes in SEPARATE, and a module
# whose every file has its own takes NO_UNITY.
function(kelvana_module name)
  cmake_parse_arguments(M "NO_UNITY" "" "SOURCES;DEPS;PRIVATE_DEPS;SEPARATE" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES} ${M_SEPARATE})
  set_property(GLOBAL APPEND PROPERTY KELVANA_MODULES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include
                                            ${PROJECT_BINARY_DIR}/generated ${KELVANA_GENERATED_INCLUDE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  if(KELVANA_UNITY_MODULES AND NOT M_NO_UNITY)
    kelvana_batch_sources(${name} SIZE ${KELVANA_MODULE_BATCH_SIZE} SEPARATE ${M_SEPARATE})
  endif()
  kelvana_use_module_pch(${name})
  if(KELVANA_FUZZ)
    # libFuzzer's coverage, so the harnesses (fuzz/) link the modules of this same build.
    target_compile_options(${name} PRIVATE ${KELVANA_FUZZ_COVERAGE})
  endif()
endfunction()

# Under clang, a target that builds a precompiled header for others writes no file times into it
# (ccache restores files with times of its own), and a checksum beside it that ccache hashes
# instead of the header (cmake/pch_checksum.sh).
function(kelvana_pch_for_ccache target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
    if(CMAKE_CXX_COMPILER_LAUNCHER)
      set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
        "${PROJECT_SOURCE_DIR}/cmake/pch_checksum.sh;${PROJECT_SOURCE_DIR};${PROJECT_BINARY_DIR};${CMAKE_CXX_COMPILER_LAUNCHER}")
    endif()
  endif()
endfunction()

# The kit's modules can share one precompiled header of Asio, JSON, fmt and
# FlatBuffers (KELVANA_MODULE_PCH), built once by this target. It is a static library with
# the modules' flags, and links what they link, so its macros match theirs.
function(kelvana_use_module_pch target)
  if(NOT KELVANA_MODULE_PCH)
    return()
  endif()
  if(NOT TARGET kelvana_module_pch)
    add_library(kelvana_module_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/module_pch_anchor.cpp)
    target_link_libraries(kelvana_module_pch PRIVATE ${KELVANA_MODULE_PCH_LIBS})
    target_precompile_headers(kelvana_module_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/module_pch.h)
    kelvana_pch_for_ccache(kelvana_module_pch)
  endif()
  target_link_libraries(${target} PRIVATE ${KELVANA_MODULE_PCH_LIBS})
  target_precompile_headers(${target} REUSE_FROM kelvana_module_pch)
endfunction()

# The test executables share one precompiled header of GoogleTest and the heavy third-party
# headers, built once by this target (an executable, so its flags match the tests'). Only
# headers whose meaning no test changes with its own macros belong in it. They are named here
# rather than in a header of the checkout so that the include file CMake generates reads the same
# in every checkout, and ccache finds a test unit compiled in one checkout from another.
set(KELVANA_TEST_PCH_HEADERS
    <gtest/gtest.h> <nlohmann/json.hpp>
    <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/post.hpp>
    <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/use_future.hpp>
    <chrono> <functional> <memory> <optional> <string> <string_view> <thread> <vector>)
function(kelvana_test_pch_target)
  if(TARGET kelvana_test_pch OR NOT KELVANA_TEST_PCH)
    return()
  endif()
  add_executable(kelvana_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch_anchor.cpp)
  target_link_libraries(kelvana_test_pch PRIVATE GTest::gtest GTest::gtest_main kelvana_asio
                                                 nlohmann_json::nlohmann_json)
  target_precompile_headers(kelvana_test_pch PRIVATE ${KELVANA_TEST_PCH_HEADERS})
  kelvana_pch_for_ccache(kelvana_test_pch)
endfunction()

# kelvana_test(NAME SOURCES t.cpp DEPS module LABELS unit [TIMEOUT s] [NO_UNITY] [ONE_UNIT] [NO_PCH]
#              [SEPARATE t2.cpp ...]
#              [LAUNCHER program])
# One GoogleTest executable per module; each test case is registered with ctest.
# Sources are compiled together in batches of a few files (faster, since every file parses
# the same heavy headers). Files whose file-local helpers clash with another file's go in
# SEPARATE (compiled alone) or the whole target takes NO_UNITY. ONE_UNIT compiles all of a
# target's files in one unit: for the files of one split-up test, whose shared heavy headers
# and templates cost more than their own code. NO_PCH leaves the shared
# precompiled header out (a file that must see its own macros before GoogleTest). LAUNCHER runs
# the executable (listing and tests alike) through a wrapper program.
# The label `numeric` (beside `unit`) marks tests that check numbers written byte for byte
# (rounding, encoded samples and records, CSV text): scripts/test.sh also runs them from the
# optimised release build, where the compiler has got such code wrong that it compiled right at
# -O0. The target kelvana_numeric_tests builds exactly their executables.
function(kelvana_test name)
  cmake_parse_arguments(T "NO_UNITY;ONE_UNIT;NO_PCH" "TIMEOUT;LAUNCHER" "SOURCES;DEPS;LABELS;SEPARATE" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  foreach(label ${T_LABELS})
    if(label IN_LIST KELVANA_SKIP_TEST_LABELS)
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES} ${T_SEPARATE})
  if("numeric" IN_LIST T_LABELS)
    if(NOT TARGET kelvana_numeric_tests)
      add_custom_target(kelvana_numeric_tests)
    endif()
    add_dependencies(kelvana_numeric_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(T_LAUNCHER)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${T_LAUNCHER})
  endif()
  if(KELVANA_UNITY_TESTS AND NOT T_NO_UNITY)
    set(batch_size ${KELVANA_UNITY_BATCH_SIZE})
    if(T_ONE_UNIT)
      set(batch_size 0)  # no limit
    endif()
    kelvana_batch_sources(${name} SIZE ${batch_size} SEPARATE ${T_SEPARATE})
  endif()
  if(KELVANA_TEST_PCH AND NOT T_NO_PCH)
    kelvana_test_pch_target()
    # The shared header carries Asio's and JSON's include paths (system ones here) with it.
    target_link_libraries(${name} PRIVATE kelvana_asio nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} REUSE_FROM kelvana_test_pch)
  endif()
  # Tests that leave the kit's log path at its default write under $HOME: give them a home
  # inside the build tree, so a test run leaves nothing in the user's own.
  if(NOT KELVANA_TEST_DISCOVERY)
    # One ctest entry per executable, all its tests in one process: under an emulator each
    # process start costs a few tenths of a second of CPU, and discovery is one more.
    add_test(NAME ${name} COMMAND ${name})
    math(EXPR whole_timeout "${T_TIMEOUT} * 5")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${whole_timeout} LABELS "${T_LABELS}"
                                            ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-home")
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-home"
    DISCOVERY_TIMEOUT 60)
  # The labels are set after discovery, from the list of test names it leaves: discovery writes
  # its properties out word by word and would split a list of labels.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
