// The proxy in front of the kit's RadioWorker running in this process over in-memory channels.
#include <future>

#include "sensor/worker_proxy/in_process_radio_worker.h"
#include "tests/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

// Runs one request through the whole chain: the slot is set before start() so the worker's
// announcement cannot be missed, and the command goes out only after that announcement has
// arrived.
TEST(InProcessRadioWorker, AnswersRequestsAnnouncesItsBackendAndEndsOnTerminate) {
    LogLines logs;
    RadioWorkerOptions worker_options;
    worker_options.timing.poll_interval = 2ms;
    worker_options.timing.publisher_join = 500ms;
    worker_options.timing.loop_thread_join = 500ms;
    WorkerProxy::Options options;
    options.launcher = std::make_shared<InProcessWorkerLauncher>(radio_worker_body(worker_options));
    options.timing = fast_timing();
    options.timing.worker_join = 3s;
    WorkerProxy proxy(std::move(options));

    std::promise<Json> backend;
    proxy.set_on_backend_info([&](const Json& msg) { backend.set_value(msg); });
    proxy.start();
    auto announced = backend.get_future();
    ASSERT_EQ(announced.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(announced.get(), (Json{{"type", "backend_info"}, {"backend", "rudiz"}, {"transport", ""}}));

    // Not const, because sending writes the new cmd_id into this object, and the check below reads
    // it back.
    Json cmd{{"type", "pause_replay_bin"}, {"device_mac", "AA"}, {"paused", true}};
    const Json answer = proxy.send_command_sync(cmd, 3.0);
    // The two fallbacks differ on purpose: if both ids were missing, "" against "?" would still
    // fail.
    EXPECT_EQ(answer.value("cmd_id", ""), cmd.value("cmd_id", "?"));
    // An error text is still an answer; it shows that the worker handled the command.
    EXPECT_EQ(answer.value("result", ""), "Error: no replay running");

    proxy.stop();
    EXPECT_FALSE(proxy.started());
    EXPECT_EQ(logs.count("Error closing radio worker"), 0);
}

}  // namespace
}  // namespace sensor::testing
