# The channel area's tests under Wine: the queues' portable tests over Windows' loopback
# sockets, the socket ends that exist before their connection, the worker's command line, and a
# stand-in worker in a real child process (channel_peer.cpp) that connects back, is asked to end
# and is killed, alone and behind the worker proxy; and the worker executable itself once the
# whole kit builds.
# Linux's search of the test folders reaches this folder too: nothing to build there.
if(NOT WIN32)
  return()
endif()
# The peer needs only the terminate request's files of the worker module, not the whole worker.
add_executable(windows_channel_peer channel_peer.cpp
               ${PROJECT_SOURCE_DIR}/sensor/worker/radio_worker/termination_flush.cpp
               ${PROJECT_SOURCE_DIR}/sensor/worker/radio_worker/termination_flush_windows.cpp)
target_link_libraries(windows_channel_peer PRIVATE worker_queues)
kelvana_test(windows_channel_tests
  SOURCES channel_socket_test.cpp channel_process_test.cpp channel_proxy_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/channel/worker_queues/queue_bounds_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/channel/worker_queues/frame_guard_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/channel/worker_queues/batch_wire_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/channel/worker_queues/batch_frame_test.cpp
  DEPS worker_queues worker_proxy
  LABELS unit windows)
# Found beside the test executable.
add_dependencies(windows_channel_tests windows_channel_peer)
# Against the worker executable, when it is part of the build.
if(TARGET kelvana_worker)
  target_sources(windows_channel_tests PRIVATE channel_worker_test.cpp)
  target_compile_definitions(windows_channel_tests PRIVATE KELVANA_WORKER_PATH="$<TARGET_FILE:kelvana_worker>")
  add_dependencies(windows_channel_tests kelvana_worker)
endif()
