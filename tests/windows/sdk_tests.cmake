# An application's view of the kit's DLL: the public headers without KELVANA_BUILDING, so
# they import what the DLL exports; the test sits beside the DLL, where Windows looks for it.
kelvana_test(windows_sdk_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/sdk/sdk_library_test.cpp sdk_dongle_setup_test.cpp
  DEPS kelvana_sdk
  LABELS unit windows)
target_compile_options(windows_sdk_test PRIVATE -UKELVANA_BUILDING)
set_target_properties(windows_sdk_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The same program beside the DLL as `cmake --install` puts it, with its dongle setup scripts.
add_test(NAME WindowsInstalledDllFindsItsScripts
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/installed_dll_test.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
                 $<TARGET_FILE:windows_sdk_test>)
# One install manifest in the build folder: one install at a time.
set_tests_properties(WindowsInstalledDllFindsItsScripts PROPERTIES LABELS "unit;windows" RESOURCE_LOCK kelvana_install)
add_test(NAME WindowsDllExports
         COMMAND ${PROJECT_SOURCE_DIR}/tests/package/exports.sh $<TARGET_FILE:kelvana_sdk>)
set_tests_properties(WindowsDllExports PROPERTIES LABELS "unit;windows")
# Every program of the build compiled Asio one way (its units agree on Asio's thread kind).
add_test(NAME WindowsProgramsAgreeOnAsiosThreads
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/asio_thread_kind.sh ${CMAKE_NM} $<TARGET_FILE:kelvana_sdk>
                 $<TARGET_FILE:kelvana_worker> $<TARGET_FILE:kelvana> $<TARGET_FILE:windows_base_tests>
                 $<TARGET_FILE:windows_channel_tests> $<TARGET_FILE:windows_radio_tests>)
set_tests_properties(WindowsProgramsAgreeOnAsiosThreads PROPERTIES LABELS "unit;windows")
# The tool as a user meets it: bad input answered as on Linux.
add_test(NAME WindowsToolAnswersAsOnLinux
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tool_cli_test.sh $<TARGET_FILE:kelvana>)
set_tests_properties(WindowsToolAnswersAsOnLinux PROPERTIES LABELS "unit;windows")
