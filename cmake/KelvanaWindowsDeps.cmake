# The dependencies of the Windows cross build. Debian packages them for Linux only, so
# scripts/setup.sh windows stages them in KELVANA_WINDOWS_DEPS: the header-only ones (Asio,
# nlohmann-json, FlatBuffers, CLI11, and fmt used header-only) as links to Debian's headers in
# include/, libusb built from Debian's source package in libusb/. GoogleTest is built here
# from Debian's source (/usr/src/googletest). EDFlib's source is not to be had: the Windows
# build goes without the BDF+/EDF+ writer.
if(NOT KELVANA_WINDOWS_DEPS OR NOT EXISTS ${KELVANA_WINDOWS_DEPS}/include)
  message(FATAL_ERROR "KELVANA_WINDOWS_DEPS must name the staged dependencies: run scripts/setup.sh windows")
endif()
set(deps_include ${KELVANA_WINDOWS_DEPS}/include)

function(kelvana_header_only_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${deps_include}
                                           INTERFACE_INCLUDE_DIRECTORIES ${deps_include} ${ARGN})
endfunction()
kelvana_header_only_target(fmt::fmt INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
kelvana_header_only_target(nlohmann_json::nlohmann_json)
kelvana_header_only_target(flatbuffers::flatbuffers)
kelvana_header_only_target(CLI11::CLI11)

add_library(PkgConfig::LIBUSB STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::LIBUSB PROPERTIES
  IMPORTED_LOCATION ${KELVANA_WINDOWS_DEPS}/libusb/lib/libusb-1.0.a
  INTERFACE_INCLUDE_DIRECTORIES ${KELVANA_WINDOWS_DEPS}/libusb/include/libusb-1.0)

if(KELVANA_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)  # (it names them GTest::<lib> too)
    target_compile_options(${lib} PRIVATE -w)
  endforeach()
endif()
