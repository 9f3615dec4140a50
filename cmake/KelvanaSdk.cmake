# The kit as one shared library for applications (libkelvana.so): every module's static
# library linked whole, so each module's code is in it once. Everything is built with hidden
# visibility, so the library exports only what the application-facing headers (include/kelvana/)
# mark KELVANA_API. Installed: the library, the worker executable and the dongle setup scripts
# (tools/) side by side in lib/ (bin/ on Windows; the kit looks for the worker and the scripts
# beside its library), the tool in bin/, the headers in
# include/kelvana/, a CMake package (find_package(kelvana): kelvana::kelvana) and kelvana.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(kelvana_modules GLOBAL PROPERTY KELVANA_MODULES)
add_library(kelvana_sdk SHARED ${PROJECT_SOURCE_DIR}/cmake/sdk_anchor.cpp)
add_library(kelvana::kelvana ALIAS kelvana_sdk)
set_target_properties(kelvana_sdk PROPERTIES OUTPUT_NAME kelvana EXPORT_NAME kelvana
                                             VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# Linked whole by hand: the modules also reach the link through each other's dependencies,
# which CMake's own whole-archive feature refuses.
set(kelvana_archives)
foreach(module ${kelvana_modules})
  list(APPEND kelvana_archives $<TARGET_FILE:${module}>)
endforeach()
target_link_options(kelvana_sdk PRIVATE LINKER:--whole-archive ${kelvana_archives} LINKER:--no-whole-archive)
target_link_libraries(kelvana_sdk PRIVATE ${kelvana_modules})
# Where the library goes, in the build tree and installed. The kit looks for its dongle setup
# scripts in "tools" beside the binary that holds it, so they go beside the library by this same
# rule, in every layout (setup.py keeps them beside it in the pip package too).
if(WIN32)
  # A DLL sits with the executables, beside the worker, where the kit looks for it.
  set(kelvana_library_build_dir ${CMAKE_BINARY_DIR}/bin)
  set(kelvana_library_install_dir ${CMAKE_INSTALL_BINDIR})
else()
  set(kelvana_library_build_dir ${CMAKE_BINARY_DIR})
  set(kelvana_library_install_dir ${CMAKE_INSTALL_LIBDIR})
endif()
set_target_properties(kelvana_sdk PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${kelvana_library_build_dir}
                                             LIBRARY_OUTPUT_DIRECTORY ${kelvana_library_build_dir})
set(kelvana_dongle_tools_dir ${PROJECT_SOURCE_DIR}/sensor/dongle/usb_radio_pool/tools)
file(GLOB kelvana_dongle_tools CONFIGURE_DEPENDS ${kelvana_dongle_tools_dir}/*)
file(COPY ${kelvana_dongle_tools} DESTINATION ${kelvana_library_build_dir}/tools)
if(WIN32)
  # The DLL exports what is marked __declspec(dllexport) alone; kelvana.lib is its import library.
  set_target_properties(kelvana_sdk PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
else()
  target_link_options(kelvana_sdk PRIVATE LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/kelvana.map)
  set_property(TARGET kelvana_sdk APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/kelvana.map)
endif()
target_compile_features(kelvana_sdk INTERFACE cxx_std_20)
target_include_directories(kelvana_sdk INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${KELVANA_GENERATED_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

set(kelvana_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kelvana)
# (The components name what setup.py takes for the Python package.)
# (On Windows the import library goes to lib/.)
install(TARGETS kelvana_sdk EXPORT kelvanaTargets LIBRARY DESTINATION ${kelvana_library_install_dir} COMPONENT library
        RUNTIME DESTINATION ${kelvana_library_install_dir} COMPONENT library
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
install(DIRECTORY ${kelvana_dongle_tools_dir}/ DESTINATION ${kelvana_library_install_dir}/tools COMPONENT library
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS kelvana_worker RUNTIME DESTINATION ${kelvana_library_install_dir} COMPONENT worker)
install(TARGETS kelvana RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  # The tool links the kit's modules itself, so it looks for the worker beside its own executable
  # (on Windows the library's folder is the tool's).
  install(TARGETS kelvana_worker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvana ${KELVANA_GENERATED_INCLUDE_DIR}/kelvana
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kelvanaTargets NAMESPACE kelvana:: DESTINATION ${kelvana_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelvanaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kelvanaConfig.cmake INSTALL_DESTINATION ${kelvana_cmake_dir})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelvanaConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelvanaConfig.cmake ${PROJECT_BINARY_DIR}/kelvanaConfigVersion.cmake
        DESTINATION ${kelvana_cmake_dir})
file(RELATIVE_PATH kelvana_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvana.pc.in ${PROJECT_BINARY_DIR}/kelvana.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvana.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
