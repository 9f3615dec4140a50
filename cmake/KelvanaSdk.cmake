# The kit as one shared library for applications (libkelvana.so): every module's static
# library linked whole, so each module's code is in it once. Only the application-facing
# headers are installed; the worker executable is installed beside the library, where the
# kit looks for it.
include(GNUInstallDirs)

get_property(kelvana_modules GLOBAL PROPERTY KELVANA_MODULES)
add_library(kelvana_sdk SHARED ${PROJECT_SOURCE_DIR}/cmake/sdk_anchor.cpp)
set_target_properties(kelvana_sdk PROPERTIES OUTPUT_NAME kelvana VERSION ${PROJECT_VERSION}
                                             SOVERSION ${PROJECT_VERSION_MAJOR})
# Linked whole by hand: the modules also reach the link through each other's dependencies,
# which CMake's own whole-archive feature refuses.
set(kelvana_archives)
foreach(module ${kelvana_modules})
  list(APPEND kelvana_archives $<TARGET_FILE:${module}>)
endforeach()
target_link_options(kelvana_sdk PRIVATE LINKER:--whole-archive ${kelvana_archives} LINKER:--no-whole-archive)
target_link_libraries(kelvana_sdk PRIVATE ${kelvana_modules})
target_include_directories(kelvana_sdk PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${KELVANA_GENERATED_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS kelvana_sdk LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kelvana_worker RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kelvana RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The dongle setup scripts, in "tools" beside the library (where the setup check looks).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sensor/usb_radio_pool/tools/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/tools
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvana ${KELVANA_GENERATED_INCLUDE_DIR}/kelvana
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
