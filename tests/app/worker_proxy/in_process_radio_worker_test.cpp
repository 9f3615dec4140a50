// The proxy in front of the kit's RadioWorker running in this process over in-memory channels.
#include <future>
#include <mutex>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "tests/support/in_process_radio_worker.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

// Runs a full round through the worker: its announcement, one request with its answer, and the end
// on terminate.
TEST(InProcessRadioWorker, AnswersRequestsAnnouncesItsBackendAndEndsOnTerminate) {
    LogLines logs;
    RadioWorkerOptions worker_options;
    worker_options.timing.poll_interval = 2ms;
    worker_options.timing.publisher_join = 500ms;
    worker_options.timing.loop_thread_join = 500ms;
    WorkerProxy::Options options;
    options.launcher = std::make_shared<InProcessWorkerLauncher>(radio_worker_body(worker_options));
    options.timing = fast_timing();
    // Longer than the worker's two 500 ms joins together, so the worker has time to end by itself
    // before stop() turns to force.
    options.timing.worker_join = 3s;
    WorkerProxy proxy(std::move(options));

    // The handler is set before start() so that the announcement cannot be missed. A promise takes
    // one value only: a second backend_info would make set_value throw.
    std::promise<Json> backend;
    proxy.set_on_backend_info([&](const Json& msg) { backend.set_value(msg); });
    proxy.start();
    auto announced = backend.get_future();
    ASSERT_EQ(announced.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(announced.get(), (Json{{"type", "backend_info"}, {"backend", "rudiz"}, {"transport", ""}}));

    // Not const, because send_command_sync writes the cmd_id into the command it is given.
    Json cmd{{"type", "pause_replay_bin"}, {"device_mac", "AA"}, {"paused", true}};
    const Json answer = proxy.send_command_sync(cmd, 3.0);
    // The two fallbacks differ on purpose: if the id were absent on both sides, "" would not equal
    // "?" and the check would fail.
    EXPECT_EQ(answer.value("cmd_id", ""), cmd.value("cmd_id", "?"));
    EXPECT_EQ(answer.value("result", ""), "Error: no replay running");

    proxy.stop();
    EXPECT_FALSE(proxy.started());
    EXPECT_EQ(logs.count("Error closing radio worker"), 0);
}

// Two batches as a device's data loop would deliver them.
std::vector<SignalBatchPtr> delivered_batches(const std::string& mac) {
    // Builds the same two batches on each call, so a second call can serve as the expected value.
    // The EEG batch has sample indexes 0 and 1, the IMU batch 10 and 11. The fractions are halves
    // and quarters, which a double holds exactly, so they can be compared for equality after the
    // trip.
    std::vector<SignalBatchPtr> out;
    for (int n = 0; n < 2; ++n) {
        auto b = std::make_shared<SignalBatch>();
        b->_deviceMac = mac;
        b->_signalKind = n == 0 ? SignalKind::NTF_EEG : SignalKind::NTF_IMU;
        b->_sampleRate = 250.0;
        b->_channelCount = 1;
        b->_packageSampleCount = 2;
        b->_channelSamples.resize(1);
        for (int i = 0; i < 2; ++i) {
            Sample s;
            s._sampleIndex = 10 * n + i;
            s._rawData = -100 + i;
            s._data = 0.5 * i;
            s._absTimeStampInSec = 1700000000.5 + i;
            b->_channelSamples[0].push_back(s);
        }
        b->_startTimeStamp = 4000 + n;
        b->_delay = 12;
        b->_startTimeSec = 1700000000.25;
        out.push_back(std::move(b));
    }
    return out;
}

// A replay that publishes one delivery and answers the way the replay handler does.
asio::awaitable<void> replay_one_delivery(RadioWorker& worker, Json cmd) {
    // Nothing here suspends; the co_return is what makes the function a coroutine. The command is
    // taken by value, so the coroutine has its own copy, while the worker is a reference and must
    // outlive it.
    const std::string mac = cmd.value("device_mac", "");
    worker.publish_signal_batch(mac, delivered_batches(mac));
    worker.publish_command_result(cmd, true, "OK", Json{{"published_data_msgs", 1}});
    co_return;
}

// The keys the worker writes are the keys the proxy reads: the answer pairs with its request
// and the batches read back on the application side into its own pool, unchanged.
TEST(InProcessRadioWorker, DataPublishedByTheWorkerReadsBackIntoPooledBatches) {
    RadioWorkerOptions worker_options;
    worker_options.timing.poll_interval = 2ms;
    worker_options.timing.publisher_join = 500ms;
    worker_options.timing.loop_thread_join = 500ms;
    // Takes the place of the replay handler, so the path in the command below is never opened.
    worker_options.handlers.main_loop["replay_bin"] = replay_one_delivery;
    WorkerProxy::Options options;
    options.launcher = std::make_shared<InProcessWorkerLauncher>(radio_worker_body(worker_options));
    options.timing = fast_timing();
    options.timing.worker_join = 3s;
    WorkerProxy proxy(std::move(options));

    // The handler runs on the proxy's thread while the test thread polls the list, so both take
    // this lock.
    std::mutex mutex;
    std::vector<std::pair<std::optional<std::string>, Json>> device_messages;
    proxy.set_on_device_message([&](const std::optional<std::string>& mac, const Json& msg) {
        std::lock_guard lock(mutex);
        device_messages.emplace_back(mac, msg);
    });
    proxy.start();
    Json cmd{{"type", "replay_bin"}, {"device_mac", "AA:BB:CC:DD:EE:01"}, {"path", "/tmp/x.bin"}};
    const Json answer = proxy.send_command_sync(cmd, 3.0);
    // The whole answer is compared, which also shows that the extra field given to
    // publish_command_result ends up at the top level, beside result.
    EXPECT_EQ(answer, (Json{{"type", "command_result"},
                            {"cmd_id", cmd["cmd_id"]},
                            {"device_mac", "AA:BB:CC:DD:EE:01"},
                            {"success", true},
                            {"result", "OK"},
                            {"published_data_msgs", 1}}));
    // Having the answer is not taken as proof that the data message has been routed too, so that
    // is awaited separately.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !device_messages.empty();
    }));
    proxy.stop();

    std::lock_guard lock(mutex);
    // Both batches travel in one signal_batch message.
    ASSERT_EQ(device_messages.size(), 1u);
    const auto& [mac, msg] = device_messages[0];
    EXPECT_EQ(mac, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(msg.value("type", ""), "signal_batch");
    FramePool pool;
    const auto batches = batches_from_wire(msg.at("data"), pool);
    const auto sent = delivered_batches("AA:BB:CC:DD:EE:01");
    ASSERT_EQ(batches.size(), sent.size());
    // Compares the contents, not the pointers. The sizes were asserted equal above, so the index
    // is valid for both lists.
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(*batches[i], *sent[i]) << i;
}

}  // namespace
}  // namespace sensor::testing
