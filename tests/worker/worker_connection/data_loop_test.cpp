// The device data loop: decoded batches and decoder complaints leave the worker as messages.
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/worker/worker_connection/device_data_loop.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_connection/connection_rig.h"

namespace sensor::testing {
namespace {

struct Connected {
    std::string mac;
    std::shared_ptr<DeviceSessionDataCtx> ctx;
};

Connected connect(ConnectionRig& rig, const std::shared_ptr<ble::sim::SimSensor>& sensor) {
    const std::string mac = sensor->address();
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    EXPECT_EQ(rig.expect_connected(mac).value("success", false), true);
    return {mac, rig.core->devices().get(mac).value_or(DeviceEntry{}).data_ctx};
}

template <typename T>
T on_command_loop(ConnectionRig& rig, const std::string& mac, asio::awaitable<T> op) {
    return rig.worker().device_command_loop(mac)->spawn(std::move(op)).get(kEventLimit);
}

TEST(DeviceDataLoop, StreamedBatchesReachTheApplicationInOrderOneMessagePerDeliveryAndCounted) {
    for (int which : {0, 1}) {  // plain ZAQ stream, universal RFSTAR stream
        SCOPED_TRACE(which);
        ConnectionRig rig;
        // Not a structured binding: the lambdas below use the MAC, and clang 14 cannot capture one.
        const Connected connected = connect(rig, rig.radio->sensors()[which]);
        const std::string& mac = connected.mac;
        const auto& ctx = connected.ctx;
        ASSERT_TRUE(ctx);
        ASSERT_TRUE(on_command_loop(rig, mac, ctx->init(25)));
        ASSERT_TRUE(on_command_loop(rig, mac, ctx->start_streaming()));

        FramePool pool;
        std::map<SignalKind, int64_t> next_index;  // per kind: the sample index that must come next
        int64_t messages = 0;
        const auto read_one = [&] {
            auto msg = rig.rig->data->get(kEventLimit);
            ASSERT_TRUE(msg);
            EXPECT_EQ((*msg)["type"], "signal_batch");
            EXPECT_EQ((*msg)["device_mac"], mac);
            ++messages;
            for (const auto& batch : batches_from_wire((*msg)["data"], pool)) {
                ASSERT_FALSE(batch->_channelSamples.empty());
                const auto& samples = batch->_channelSamples[0];
                ASSERT_FALSE(samples.empty());
                auto [it, first] = next_index.try_emplace(batch->_signalKind, samples.front()._sampleIndex);
                EXPECT_EQ(samples.front()._sampleIndex, it->second) << "kind " << int(batch->_signalKind);
                it->second = samples.back()._sampleIndex + 1;
            }
        };
        while (messages < 20) read_one();
        ASSERT_TRUE(on_command_loop(rig, mac, ctx->stop_streaming()));
        // Once the context is closed its data loop ends; every delivery it made is then read
        // and the counter and the messages agree.
        ctx->close();
        ASSERT_TRUE(eventually([&] { return rig.worker().device_data_loop(mac)->unfinished_task_count() == 0; }));
        while (messages < ctx->_published_signal_batch_msgs.load()) read_one();
        EXPECT_EQ(messages, ctx->_published_signal_batch_msgs.load());
        EXPECT_FALSE(next_index.empty());
    }
}

TEST(DeviceDataLoop, ADecoderComplaintBecomesAnErrorMessageWithItsText) {
    ConnectionRig rig;
    auto [mac, ctx] = connect(rig, rig.zaq());
    auto raw = rig.core->devices().get(mac)->raw_queue;
    ASSERT_TRUE(raw);
    // A gesture package shorter than its fields (kind 7), as a plain notification.
    raw->try_put(std::vector<uint8_t>{7, 1, 0, 5, 5, 0});
    auto error = rig.rig->next("error", kEventLimit);
    EXPECT_EQ(error, (Json{{"type", "error"}, {"device_mac", mac}, {"message", "Incomplete Gesture packet received"}}));
}

TEST(DeviceDataLoop, WithoutAContextItEndsAtOnceAndAClosedContextEndsItWithoutARestart) {
    LogCapture logs;
    ConnectionRig rig;
    auto loop = EventLoop::create("data");
    auto thread = start_loop_thread(loop, "data");

    // No context: nothing runs, nothing is published.
    loop->spawn(device_data_loop(rig.core, rig.worker(), "00:00:00:00:00:09", nullptr)).get(kEventLimit);

    // A closed context's consumer returns at once: the loop ends without a restart.
    auto [mac, ctx] = connect(rig, rig.zaq());
    ctx->close();
    int asked = 0;
    loop->spawn(run_data_loop(rig.worker(), mac, ctx, [&] { return ++asked <= 3; }, 1ms)).get(kEventLimit);
    EXPECT_EQ(asked, 1);
    loop->stop();
    thread.join_for(2s);
    rig.rig.reset();
    EXPECT_EQ(logs.count("Error in data loop, restarting"), 0);
}

}  // namespace
}  // namespace sensor::testing
