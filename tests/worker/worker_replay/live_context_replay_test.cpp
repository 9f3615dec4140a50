// Replay through a connected device's live data context (simulated radio).
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/worker/worker_replay/replay_rig.h"

namespace sensor::testing {
namespace {

struct LiveRig {
    LiveRig()
        : rig(quick_connection_timing(), nullptr, [](WorkerHandlers& handlers, std::shared_ptr<ConnectionCore> core) {
              install_replay_handlers(handlers, std::move(core));
          }) {}

    // Connects and initialises a device; returns its live context.
    std::shared_ptr<DeviceSessionDataCtx> connect_ready(const std::shared_ptr<ble::sim::SimSensor>& sensor) {
        const std::string mac = sensor->address();
        rig.rig->send(ConnectionRig::connect_cmd(sensor, "c-" + mac));
        EXPECT_EQ(rig.expect_connected(mac).value("success", false), true);
        auto ctx = rig.core->devices().get(mac).value_or(DeviceEntry{}).data_ctx;
        EXPECT_TRUE(ctx);
        if (ctx) {
            EXPECT_TRUE(on_command_loop(mac, ctx->init(25)));
        }
        return ctx;
    }
    template <typename T>
    T on_command_loop(const std::string& mac, asio::awaitable<T> op) {
        return rig.worker().device_command_loop(mac)->spawn(std::move(op)).get(kEventLimit);
    }
    Json request(Json cmd) {
        const std::string id = cmd["cmd_id"];
        rig.rig->send(cmd);
        return rig.answer(id).value_or(Json::object());
    }

    ConnectionRig rig;
};

// A connected, initialised device and its live context.
class LiveContextReplay : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = live.connect_ready(sensor);
        ASSERT_TRUE(ctx);
    }

    LiveRig live;
    const std::shared_ptr<ble::sim::SimSensor> sensor = live.rig.zaq();
    const std::string mac = sensor->address();
    std::shared_ptr<DeviceSessionDataCtx> ctx;
};

TEST_F(LiveContextReplay, FeedsAnInitialisedContextWithoutConfigurationAndSetsTheStreamAnchors) {
    ASSERT_FALSE(ctx->isDataTransfering());

    // The stream starts just before the low 32 bits of the millisecond clock wrap; the first
    // data packet comes 21 ms later, after the wrap.
    const uint64_t anchor = 0x18BFFFFFFF0ull;
    CaptureFolder folder;
    CaptureBuilder c;
    c.cmd_send(anchor - 50, {0x10, 0x01, 0x00, 0x00, 0x00})      // an earlier start, replaced below
        .event(anchor, "stream_start")
        .cmd_send(anchor + 1, {0x10, 0x00, 0x00, 0x00, 0x00})    // notifications switched off: no anchor
        .cmd_send(anchor + 2, {0x10, 0x01, 0x00})                // too short: no anchor
        .data(anchor + 21, {0x01})
        .data(anchor + 40, {0x01})
        .event(anchor + 41, "stream_stop")
        .data(anchor + 45, {0x01});  // came once the stop was on its way: the live kit decoded none
    const Json answer = live.request(replay_cmd("r1", mac, folder.write("live.bin", c), false));
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["result"], "OK: replayed 2 packets (skipped 1)");  // no "no config" error: already initialised

    EXPECT_EQ(ctx->_stream_start_ts_ms.load(), int64_t(anchor & 0xFFFFFFFFull));
    EXPECT_DOUBLE_EQ(ctx->_stream_start_ts_sec.load(), double(anchor) / 1000.0);
    EXPECT_EQ(ctx->_stream_first_delay_ms.load(), 21);
    // The live context stays registered and stops decoding again.
    EXPECT_EQ(live.rig.core->devices().get(mac)->data_ctx, ctx);
    EXPECT_FALSE(ctx->isDataTransfering());
}

// A capture recorded with another configuration (two EEG channels where the device has
// eight, other kinds and package sizes) decodes with its own, and the
// device's next live stream with the device's again: the replay used to leave the capture's
// configuration in the live context, so the application's own init no longer held.
TEST_F(LiveContextReplay, TheCapturesConfigurationIsUsedForTheReplayOnlyAndTheDevicesComesBack) {
    const Json before = ctx->dump_replay_config();
    const auto eeg_before = ctx->slot(SIGNAL_KIND_EEG);

    CaptureFolder folder;
    const std::string path = folder.write(
        "other.bin", CaptureBuilder().config(T0, replay_config(mac)).data(T0 + 1, package(0)).data(T0 + 2, package(1)));
    FramePool pool;
    const Json answer = live.request(replay_cmd("r1", mac, path, false));
    EXPECT_EQ(answer["result"], "OK: replayed 2 packets (skipped 0)");
    const auto batches = read_batches(*live.rig.rig, pool, mac, answer["published_data_msgs"].get<int64_t>());
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.front()->channelSamples().size(), 2u);  // the capture's channels, not the device's 8

    EXPECT_EQ(ctx->dump_replay_config(), before);
    EXPECT_EQ(ctx->slot(SIGNAL_KIND_EEG), eeg_before);
    EXPECT_TRUE(ctx->hasInit());
    EXPECT_FALSE(ctx->isDataTransfering());
}

TEST_F(LiveContextReplay, ADeviceThatStreamsIsRefusedBySingleAndGroupedReplay) {
    ASSERT_TRUE(live.on_command_loop(mac, ctx->start_streaming()));

    CaptureFolder folder;
    const std::string path =
        folder.write("a.bin", CaptureBuilder().config(T0, replay_config(mac)).data(T0 + 1, package(0)));
    const Json single = live.request(replay_cmd("r1", mac, path, false));
    EXPECT_EQ(single["success"], false);
    EXPECT_EQ(single["result"], "Error: device is streaming, stop data notification before replay");
    EXPECT_EQ(single["published_data_msgs"], 0);
    EXPECT_EQ(live.request(control_cmd("stop_replay_bin", "s1", mac))["result"], "Error: no replay running");

    const Json group = live.request(
        Json{{"type", "multi_replay_bin"}, {"cmd_id", "g1"}, {"members", Json::array({{{"device_mac", mac}, {"path", path}}})}});
    EXPECT_EQ(group["result"], (Json{{mac, "Error: device is streaming, stop data notification before replay"}}));
    EXPECT_EQ(group["published_data_msgs"], Json::object());
    EXPECT_TRUE(ctx->isDataTransfering());  // the live stream is untouched
    EXPECT_TRUE(live.on_command_loop(mac, ctx->stop_streaming()));
}

}  // namespace
}  // namespace sensor::testing
