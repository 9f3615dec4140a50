# The base area's tests under Wine: the Windows-only tests of the base and capture modules
# (base_windows_test.cpp) with the portable tests of the modules that Windows runs
# differently underneath (event loops and their wake-ups, the thread pool, threads, capture
# files, batches). Linux adds this folder with the other test folders: it builds nothing here.
if(WIN32)
kelvana_test(windows_base_tests
  SOURCES base_windows_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/base/common_tools/loop_inbox_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/base/common_tools/thread_pool_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/base/common_tools/event_loop_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/base/common_tools/daemon_thread_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/capture/capture_writer/bin_record_reader_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/capture/capture_writer/bin_record_writer_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/capture/capture_info/capture_info_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/capture/capture_decoding/offline_decoder_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/data_path/signal_batch/signal_batch_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/data_path/signal_batch/batch_serialise_test.cpp
          # The loader alone: the rest of the LSL module needs the worker's proxy.
          ${PROJECT_SOURCE_DIR}/sensor/app/lsl_outlet/lsl_library.cpp
  DEPS common_tools trace_log platform_os capture_writer capture_recording capture_info capture_export capture_formats
       capture_decoding signal_batch frame_pool fb nlohmann_json::nlohmann_json
  LABELS unit windows)
target_compile_definitions(windows_base_tests PRIVATE
  KELVANA_DECODING_FIXTURES="${PROJECT_SOURCE_DIR}/tests/capture/capture_decoding/fixtures")
endif()
