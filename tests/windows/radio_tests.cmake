# The radio area's tests under Wine: the Windows bindings of the radio side run for real
# (child processes, the administrator test, the worker's apartment, link tuning without the
# Windows Runtime, libusb, the H4 transports' Windows answers), the dongle setup's decisions
# with fakes, and the host over H4 against the simulated controller on loopback TCP.
# Linux also reaches this folder (every test folder is searched there): nothing to build.
if(WIN32)
  set(radio_portable_tests
      ../dongle/usb_radio_pool/dongle_discovery_test.cpp ../dongle/usb_radio_pool/legacy_dongle_name_test.cpp
      ../dongle/usb_radio_pool/dongle_setup_check_test.cpp ../dongle/usb_radio_pool/windows_script_runner_test.cpp
      ../dongle/usb_radio_pool/windows_dongle_setup_test.cpp
      ../ble/hci/h4_framer_test.cpp ../ble/hci/hci_packets_test.cpp ../ble/hci/advertising_data_test.cpp
      ../ble/hci/command_queue_test.cpp ../ble/hci/host_test.cpp ../ble/hci/scanning_test.cpp
      ../ble/hci/transport_close_test.cpp
      ../ble/hci/acl_test.cpp ../ble/hci/connection_test.cpp ../ble/hci/att_bearer_test.cpp
      ../ble/hci/gatt_discovery_order_test.cpp
      ../base/link_tuning/link_tuning_test.cpp)
  # The worker's apartment step is built in from its two files: the rest of radio_worker (the
  # worker's loops, its channel) is the channel area's to test, and is not needed here.
  set(radio_apartment_sources ${PROJECT_SOURCE_DIR}/sensor/worker/radio_worker/apartment_setup.cpp
                              ${PROJECT_SOURCE_DIR}/sensor/worker/radio_worker/apartment_setup_windows.cpp)
  kelvana_test(windows_radio_tests
    SOURCES radio_process_runner_test.cpp radio_platform_test.cpp ${radio_apartment_sources} ${radio_portable_tests}
    DEPS usb_radio_pool rudiz_bumble ble_hci_host ble_hci_gatt ble_hci_att ble_hci_l2cap ble_hci_acl ble_sim_controller
         link_tuning common_tools nlohmann_json::nlohmann_json
    LABELS unit windows)
endif()
