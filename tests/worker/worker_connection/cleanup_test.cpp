// The device clean-up after a lost link, and how it meets a connect of the same device.
#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "kelvana/signal_batch.h"
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_connection/connection_rig.h"

namespace sensor::testing {
namespace {

// Every message published so far has reached the test: an inline command's answer comes
// after them.
void sync_results(ConnectionRig& rig, const std::string& id) {
    rig.rig->send(Json{{"type", "stop_replay_bin"}, {"cmd_id", id}, {"device_mac", "sync"}});
    ASSERT_TRUE(rig.answer(id));
}

std::optional<Json> passed_state_of(ConnectionRig& rig, const std::string& mac) {
    return rig.rig->wait_for(
        [&](const Json& m) { return m["type"] == "state_changed" && m.value("device_mac", Json()) == mac; }, 0ms);
}

Json state(const std::string& mac, const std::string& s) {
    return Json{{"type", "state_changed"}, {"device_mac", mac}, {"state", s}};
}

TEST(DeviceCleanup, ALinkLostWhileReadyEndsInOneDisconnectedAndAReconnectRequest) {
    LogCapture logs;
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
    const auto ctx = rig.core->devices().get(mac)->data_ctx;
    ASSERT_TRUE(ctx);
    auto data_loop = rig.worker().device_data_loop(mac);
    EXPECT_EQ(data_loop->unfinished_task_count(), 1u);

    sensor->drop_link();
    EXPECT_EQ(rig.next_event(mac), state(mac, "Disconnected"));
    ASSERT_TRUE(eventually([&] { return !rig.reconnect_requests().empty(); }));
    EXPECT_EQ(rig.reconnect_requests(), std::vector<std::string>{mac});
    const auto entry = rig.core->devices().get(mac);
    EXPECT_FALSE(entry->client || entry->data_ctx || entry->raw_queue);
    EXPECT_EQ(entry->state, "Disconnected");
    EXPECT_FALSE(ctx->_is_running.load());  // closed
    EXPECT_TRUE(eventually([&] { return data_loop->unfinished_task_count() == 0; }));  // its data loop ended

    // A second clean-up of the same device only says it skipped.
    rig.worker().device_command_loop(mac)->spawn(cleanup_device(rig.core, rig.worker(), mac, false)).get(kEventLimit);
    sync_results(rig, "sync");
    EXPECT_EQ(passed_state_of(rig, mac), std::nullopt);
    EXPECT_EQ(rig.reconnect_requests().size(), 1u);
    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] BLE link lost (disconnect callback): " + mac), 2);  // warning and controller
    EXPECT_EQ(logs.count("[RadioWorker] cleanup device " + mac + " (disconnect_client=False)"), 1);
    EXPECT_EQ(logs.count("[RadioWorker] cleanup skipped (already cleaned or not yet connected): " + mac), 1);
}

// A stream the link's loss ends still hands on what it decoded, those samples short of a whole
// batch too (a batch of 1000 EEG samples here: four seconds, none of them complete), before its
// "Disconnected" goes out.
TEST(DeviceCleanup, ALinkLostWhileStreamingHandsOnTheStreamsLastSamplesFirst) {
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
    const auto ctx = rig.core->devices().get(mac)->data_ctx;
    ASSERT_TRUE(ctx);
    const auto on_command_loop = [&](asio::awaitable<bool> op) {
        return rig.worker().device_command_loop(mac)->spawn(std::move(op)).get(kEventLimit);
    };
    ASSERT_TRUE(on_command_loop(ctx->init(1000)));
    ASSERT_TRUE(on_command_loop(ctx->start_streaming()));
    const uint64_t sent = sensor->packages_sent();
    ASSERT_TRUE(eventually([&] { return sensor->packages_sent() >= sent + 8; }));

    sensor->drop_link();
    const auto disconnected = rig.rig->wait_for(
        [&](const Json& m) { return m["type"] == "state_changed" && m.value("device_mac", Json()) == mac; }, kEventLimit);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ((*disconnected)["state"], "Disconnected");
    // Published before the state: it is there to read, and the mark the state names behind it.
    FramePool pool;
    std::vector<int64_t> eeg;
    std::optional<Json> mark;
    while (auto msg = rig.rig->data->get(0ms)) {
        ASSERT_FALSE(mark) << "a batch behind the stream's end: " << *msg;
        if ((*msg)["type"] == "stream_end") {
            mark = msg;
            continue;
        }
        for (const auto& batch : batches_from_wire((*msg)["data"], pool))
            if (batch->_signalKind == SignalKind::NTF_EEG)
                for (const Sample& s : batch->_channelSamples.at(0)) eeg.push_back(s._sampleIndex);
    }
    ASSERT_TRUE(mark);
    EXPECT_EQ(*mark, (Json{{"type", "stream_end"}, {"device_mac", mac}, {"end", (*disconnected)["stream_end"]}}));
    ASSERT_FALSE(eeg.empty());
    EXPECT_LT(eeg.size(), 1000u);
    EXPECT_EQ(eeg.size() % 10, 0u);  // whole packages
    for (size_t i = 0; i < eeg.size(); ++i) EXPECT_EQ(eeg[i], int64_t(i));
}

// The link is lost right after two packages that wait behind a lost one: the stream's last samples
// handed on hold them, the lost package filled.
TEST(DeviceCleanup, ALinkLostBehindALostPackageHandsOnThePackagesWaitingBehindIt) {
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    auto eeg_made = std::make_shared<std::atomic<uint64_t>>(0);
    sensor->set_sample_source([eeg_made](uint8_t kind, int channel, uint64_t sample) {
        if (kind == static_cast<uint8_t>(SignalKind::NTF_EEG) && channel == 0) ++*eeg_made;
        return static_cast<int64_t>(sample % 1000);
    });
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
    const auto ctx = rig.core->devices().get(mac)->data_ctx;
    ASSERT_TRUE(ctx);
    const auto on_command_loop = [&](asio::awaitable<bool> op) {
        return rig.worker().device_command_loop(mac)->spawn(std::move(op)).get(kEventLimit);
    };
    ASSERT_TRUE(on_command_loop(ctx->init(1000)));
    ASSERT_TRUE(on_command_loop(ctx->start_streaming()));
    // From here the sensor's time moves only as the test says, a package of ten samples at a time.
    rig.clock->stop_realtime();
    const auto made_up_to = [&](uint64_t samples) {
        for (int guard = 0; guard < 1000 && eeg_made->load() < samples; ++guard)
            rig.clock->advance(std::chrono::milliseconds(1));
        return eeg_made->load() == samples;
    };
    const uint64_t first = (eeg_made->load() / 10 + 8) * 10;
    ASSERT_TRUE(made_up_to(first));
    sensor->inject({ble::sim::PackageAction::Drop, static_cast<uint8_t>(SignalKind::NTF_EEG)});
    ASSERT_TRUE(made_up_to(first + 30));  // the lost one, then two
    // Both decoded up to the gate, which parks them for the lost one to come.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(ctx->_decode_mutex);
        const auto slot = ctx->slot(SIGNAL_KIND_EEG);
        const auto parked = ctx->_pending_packages.find(slot.get());
        return parked != ctx->_pending_packages.end() && parked->second.size() == 2;
    }));
    sensor->drop_link();
    EXPECT_EQ(rig.next_event(mac), state(mac, "Disconnected"));
    FramePool pool;
    std::vector<int64_t> eeg;
    std::vector<bool> lost;
    while (auto msg = rig.rig->data->get(0ms)) {
        if ((*msg)["type"] == "stream_end") continue;
        for (const auto& batch : batches_from_wire((*msg)["data"], pool))
            if (batch->_signalKind == SignalKind::NTF_EEG)
                for (const Sample& s : batch->_channelSamples.at(0)) {
                    eeg.push_back(s._sampleIndex);
                    lost.push_back(s._isLost);
                }
    }
    ASSERT_EQ(eeg.size(), first + 30);
    for (size_t i = 0; i < eeg.size(); ++i) {
        EXPECT_EQ(eeg[i], int64_t(i));
        EXPECT_EQ(lost[i], i >= first && i < first + 10) << i;
    }
}

TEST(DeviceCleanup, ALateLossReportOfAnotherClientLeavesTheRegisteredConnectionAlone) {
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
    const int old_client = 0;  // stands for a client whose link was lost before this connection
    rig.worker().device_command_loop(mac)->spawn(cleanup_device(rig.core, rig.worker(), mac, false, &old_client))
        .get(kEventLimit);
    sync_results(rig, "sync");
    EXPECT_EQ(passed_state_of(rig, mac), std::nullopt);
    EXPECT_EQ(rig.core->devices().connected_macs(), std::vector<std::string>{mac});
    EXPECT_TRUE(rig.reconnect_requests().empty());
}

TEST(DeviceCleanup, AnAbnormalCleanupHonoursAPendingUserDisconnect) {
    LogCapture logs;
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
    rig.worker().add_user_disconnect_intent(mac);
    sensor->drop_link();
    EXPECT_EQ(rig.next_event(mac), state(mac, "Disconnected"));
    sync_results(rig, "sync");
    EXPECT_TRUE(rig.reconnect_requests().empty());
    EXPECT_FALSE(rig.worker().user_disconnect_pending(mac));
    EXPECT_FALSE(rig.core->devices().get(mac)->reconnect);
    rig.rig.reset();
    EXPECT_EQ(logs.count("abnormal cleanup honors pending user disconnect, no auto-reconnect: " + mac), 2);
}

TEST(DeviceCleanup, AForcedLinkDropTakesAConnectedDeviceDownAndIsRefusedWithoutOne) {
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.rig->send(Json{{"type", "force_link_drop"}, {"cmd_id", "f0"}, {"device_mac", mac}});
    EXPECT_EQ(rig.answer("f0").value_or(Json::object()).value("result", true), false);

    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
    rig.rig->send(Json{{"type", "force_link_drop"}, {"cmd_id", "f1"}, {"device_mac", mac}});
    EXPECT_EQ(rig.next_event(mac).value_or(Json::object()).value("result", false), true);
    EXPECT_EQ(rig.next_event(mac), state(mac, "Disconnected"));
    EXPECT_FALSE(sensor->connected());
    EXPECT_TRUE(rig.core->devices().connected_macs().empty());
}

// A dongle pool that fails whenever a dongle is handed back.
struct FailingRelease : DongleSeam {
    void release(const std::string&) override { throw std::runtime_error("pool unavailable"); }
};

TEST(DeviceCleanup, AFailingStepStillEndsInDisconnectedAReconnectRequestAndAFreeLock) {
    LogCapture logs;
    ConnectionRig rig(quick_connection_timing(), std::make_shared<FailingRelease>());
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
    sensor->drop_link();
    EXPECT_EQ(rig.next_event(mac), state(mac, "Disconnected"));
    ASSERT_TRUE(eventually([&] { return !rig.reconnect_requests().empty(); }));
    EXPECT_FALSE(rig.worker().cleanup_lock(mac)->locked());
    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] Unexpected error"), 1);
}

// A dongle pool whose transport discard lasts until the test opens its gate, and which
// notes at each release whether the device had a connection registered then.
struct SlowDiscard : DongleSeam {
    asio::awaitable<void> discard_transport(std::string) override { co_await await_future(gate, kEventLimit); }
    void release(const std::string& mac) override {
        std::lock_guard lock(mutex);
        registered_at_release.push_back(core->devices().has_client(mac));
    }
    Future<void> gate = Future<void>::create();
    ConnectionCore* core = nullptr;
    std::mutex mutex;
    std::vector<bool> registered_at_release;
};

TEST(DeviceCleanup, AConnectWaitsOutALongCleanupWhichThenLeavesTheNewConnectionAlone) {
    LogCapture logs;
    auto timing = quick_connection_timing();
    timing.transport_discard = kEventLimit;  // bounds the connect's wait; the gate ends the discard
    timing.cleanup_poll = 1ms;               // many looks while the clean-up still runs
    auto dongles = std::make_shared<SlowDiscard>();
    ConnectionRig rig(timing, dongles);
    dongles->core = rig.core.get();
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    // The discard ends only once the new connect has found the clean-up running.
    TraceLog::set_application_sink([gate = dongles->gate, mac](const LogRecord& r) mutable {
        if (r.message == "[RadioWorker] connect waits for in-flight cleanup: " + mac) gate.set_result();
    });
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
    rig.core->devices().update(mac, [](DeviceEntry& entry) { entry.dongle = "usb:1"; });

    sensor->drop_link();  // the clean-up removes the connection, then discards the transport
    ASSERT_TRUE(eventually([&] { return !rig.core->devices().has_client(mac); }));
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c2"));
    auto answer = rig.answer("c2");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["success"], true);
    ASSERT_TRUE(eventually([&] { return rig.worker().device_command_loop(mac)->unfinished_task_count() == 0; }));
    sync_results(rig, "sync");

    // The clean-up handed its dongle back before the new connection existed.
    EXPECT_EQ(dongles->registered_at_release, std::vector<bool>{false});
    EXPECT_EQ(rig.core->devices().connected_macs(), std::vector<std::string>{mac});
    EXPECT_TRUE(sensor->connected());
    int disconnected = 0;
    while (auto s = passed_state_of(rig, mac)) disconnected += (*s)["state"] == "Disconnected";
    EXPECT_EQ(disconnected, 1);
    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] connect waits for in-flight cleanup: " + mac), 2);
    EXPECT_EQ(logs.count("connect cleanup wait timeout"), 0);
}

}  // namespace
}  // namespace sensor::testing
