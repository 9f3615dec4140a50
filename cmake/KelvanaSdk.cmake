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
target_include_directories(kelvana_sdk PRIVATE ${PROJECT_BINARY_DIR}/generated)
target_include_directories(kelvana_sdk INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kelvana>)

install(TARGETS kelvana_sdk LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kelvana_worker RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kelvana RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The dongle setup scripts, in "tools" beside the library (where the setup check looks).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sensor/usb_radio_pool/tools/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/tools
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(kelvana_public_headers
  sensor/trace_log/trace_log.h sensor/trace_log/log_record.h
  sensor/peer_info/ble_device.h sensor/peer_info/device_enums.h sensor/peer_info/device_info.h
  sensor/peer_info/device_info_json.h
  sensor/signal_batch/signal_batch.h sensor/signal_batch/sample.h sensor/signal_batch/signal_kind.h)
foreach(header ${kelvana_public_headers})
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvana/${header_dir})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/sensor/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvana/sensor)
