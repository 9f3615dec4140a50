// Capture recording on a live connection: a simulated sensor streams through the
// kit's device client with recording installed, and the capture read back holds
// exactly the commands, responses and notifications that crossed, in order.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>

#include "ble/sim/sim_radio.h"
#include "sensor/capture/capture_recording/capture_recording.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/vorlix_device_client.h"
#include "tests/capture/capture_recording/recording_test_support.h"
#include "tests/data_path/vorlix/vorlix_test_support.h"

namespace {

using namespace recording_test;
using namespace std::chrono_literals;
namespace sim = ble::sim;
namespace v = sensor::vorlix;
namespace cw = sensor::capture_writer;
namespace cr = sensor::capture_recording;
using Json = nlohmann::ordered_json;

// A sensor, its client with recording installed, and the capture's export path. The
// client's clock is the simulation's, set far from the real one, so records that took
// the writer's own clock would show.
struct Recorded {
    explicit Recorded(sim::SensorProfile profile, const std::string& name)
        : dir(name), clock(std::make_shared<sim::SimClock>(kEpochMs)), radio(std::make_shared<sim::SimRadio>(clock)) {
        sensor = radio->add_sensor(std::move(profile));
        client = vtest::make_client(sensor, io);
        client->set_wall_clock([c = clock] { return c->wall_ms(); });
        cr::CaptureRecordingOptions options;
        options.temp_root = dir / "tmp";
        cr::install_capture_recording(*client, options);
        client->_bin_export_path_hint = out;
        vtest::run(io, client->connect([](ble::GattClient*) {}, queue));
    }
    // Moves simulation time in 10 ms steps; `real_per_step` also gives the loop that
    // much real time per step (for consumers that wait on real timers).
    void advance(std::chrono::milliseconds by, std::chrono::milliseconds real_per_step = 0ms) {
        for (auto t = 0ms; t < by; t += 10ms) {
            clock->advance(10ms);
            vtest::settle(io);
            if (real_per_step > 0ms) {
                io.restart();
                io.run_for(real_per_step);
            }
        }
    }
    // The sensor's command writes (not CCCD writes), in order.
    std::vector<Bytes> command_writes() const {
        std::vector<Bytes> out;
        for (const auto& w : sensor->writes())
            if (!w.cccd && w.uuid == sensor->cmd_char()) out.push_back(w.data);
        return out;
    }

    static constexpr int64_t kEpochMs = 1'500'000'000'000;
    TempDir dir;
    const std::string out = dir / "captures/headband.bin";
    asio::io_context io;
    std::shared_ptr<sim::SimClock> clock;
    std::shared_ptr<sim::SimRadio> radio;
    std::shared_ptr<sim::SimSensor> sensor;
    std::shared_ptr<v::Vorlix::RawQueue> queue = std::make_shared<v::Vorlix::RawQueue>(20000);
    std::unique_ptr<v::Vorlix> client;
};

// The notification masks of the command-sent records that switch notifications, read
// the way a replay finds its stream start: code byte, then a little-endian u32.
std::vector<uint32_t> notif_switch_masks(const std::vector<TypedPayload>& records) {
    std::vector<uint32_t> out;
    for (const auto& [type, p] : records) {
        if (type != cw::BIN_RECORD_CMD_SEND || p.size() < 5 ||
            p[0] != static_cast<uint8_t>(v::Command::SET_DATA_NOTIF_SWITCH))
            continue;
        out.push_back(uint32_t{p[1]} | uint32_t{p[2]} << 8 | uint32_t{p[3]} << 16 | uint32_t{p[4]} << 24);
    }
    return out;
}

Bytes response_payload(v::Command cmd, Bytes data = {}) {
    Bytes p{static_cast<uint8_t>(v::ResponseCode::SUCCESS), static_cast<uint8_t>(cmd)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

TEST(SimRecording, ZaqStreamIsCapturedRecordForRecordInOrder) {
    Recorded r(sim::SensorProfile::eeg_headband(sim::Family::ZAQ), "zaq");
    r.sensor->set_battery(42);
    const Json config = {{"device_mac", r.sensor->address()}, {"chip_type", 0}};
    const size_t writes_before = r.command_writes().size();

    r.client->write_bin_config(config);  // opens the recording
    vtest::run(r.io, r.client->set_subscription(v::DNF_EEG | v::DNF_ECG));
    vtest::run(r.io, r.client->start_streaming(r.queue));
    r.advance(1000ms);
    std::vector<Bytes> notifications;
    while (auto n = r.queue->try_get()) notifications.push_back(std::move(*n));
    ASSERT_GE(notifications.size(), 45u);  // EEG and ECG, 25 packages a second each
    EXPECT_EQ(vtest::run(r.io, r.client->get_battery_level()), 42);
    vtest::run(r.io, r.client->stop_streaming());
    r.client->log_bin_event("disconnect");
    r.client->finalize_capture_writer(std::nullopt);  // no path: the connection's hint

    const auto writes = r.command_writes();
    const auto sent = std::vector<Bytes>(writes.begin() + static_cast<long>(writes_before), writes.end());
    ASSERT_EQ(sent.size(), 2u);
    const auto encoded = cw::encode_bin_config(config);
    std::vector<TypedPayload> expected = {
        {cw::BIN_RECORD_CONFIG, Bytes(encoded.begin(), encoded.end())},
        {cw::BIN_RECORD_CMD_SEND, sent[0]},
        {cw::BIN_RECORD_CMD_RECV, response_payload(v::Command::SET_DATA_NOTIF_SWITCH)},
        {cw::BIN_RECORD_EVENT, text_bytes("stream_start")},
    };
    for (const auto& n : notifications) expected.emplace_back(cw::BIN_RECORD_DATA, n);
    expected.emplace_back(cw::BIN_RECORD_CMD_SEND, sent[1]);
    expected.emplace_back(cw::BIN_RECORD_CMD_RECV, response_payload(v::Command::GET_BATTERY_LEVEL, {42}));
    expected.emplace_back(cw::BIN_RECORD_EVENT, text_bytes("stream_stop"));
    expected.emplace_back(cw::BIN_RECORD_EVENT, text_bytes("disconnect"));

    // Read with the precise reader: each notification's receive stamp (a record of its own in
    // front of it) comes with it, and nothing else carries one.
    std::vector<cw::BinRecord> records;
    std::optional<uint64_t> last_stamp;
    for (auto& rec : cw::iter_bin_records_precise(r.out)) {
        if (rec.record_type == cw::BIN_RECORD_DATA) {
            EXPECT_TRUE(rec.perf_ns.has_value()) << "data record " << records.size() << " has no receive stamp";
            if (rec.perf_ns && last_stamp) {
                EXPECT_GE(*rec.perf_ns, *last_stamp);
            }
            if (rec.perf_ns) last_stamp = rec.perf_ns;
        } else {
            EXPECT_FALSE(rec.perf_ns.has_value()) << "record " << records.size() << " of type " << int{rec.record_type};
        }
        records.push_back({rec.record_type, rec.ts_ms, std::move(rec.payload)});
    }
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].record_type, cw::BIN_RECORD_HEADER);
    const auto all = typed(records);
    EXPECT_EQ(std::vector<TypedPayload>(all.begin() + 1, all.end()), expected);
    EXPECT_EQ(notif_switch_masks(all), std::vector<uint32_t>{v::DNF_EEG | v::DNF_ECG});

    // Every record carries the client's time; the header spans the data records.
    uint64_t first_data = 0, last_data = 0;
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_GE(records[i].ts_ms, static_cast<uint64_t>(Recorded::kEpochMs)) << i;
        EXPECT_LE(records[i].ts_ms, static_cast<uint64_t>(r.clock->wall_ms())) << i;
        if (records[i].record_type == cw::BIN_RECORD_DATA) (first_data ? last_data : first_data) = records[i].ts_ms;
    }
    const auto span = cw::unpack_header_payload(std::span<const uint8_t, 16>(records[0].payload.data(), 16));
    EXPECT_EQ(span.first_ts, first_data);
    EXPECT_EQ(span.last_ts, last_data);
    EXPECT_EQ(r.dir.entries("tmp"), 0u) << "temporary capture left behind";
}

// The universal stream's responses travel inside data notifications, as 0xAA frames:
// they are in the capture as those notifications, never as response records.
TEST(SimRecording, UniversalStreamKeepsResponsesInsideItsDataRecords) {
    Recorded r(sim::SensorProfile::eeg_headband(sim::Family::RFSTAR), "rfstar");
    // Notifications reach the frame pump through a relay that keeps a copy of each.
    auto pump_queue = std::make_shared<v::Vorlix::RawQueue>(20000);
    auto seen = std::make_shared<std::vector<Bytes>>();
    auto seen_at_mark = std::make_shared<std::vector<size_t>>();  // the stop's mark: an empty entry
    auto stop = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        r.io,
        [q = r.queue, pump_queue, seen, seen_at_mark, stop]() -> asio::awaitable<void> {
            asio::steady_timer idle(co_await asio::this_coro::executor);
            while (!*stop) {
                while (auto n = q->try_get()) {
                    if (n->empty()) {
                        seen_at_mark->push_back(seen->size());
                        continue;
                    }
                    seen->push_back(*n);
                    pump_queue->try_put(std::move(*n));
                }
                idle.expires_after(1ms);
                co_await idle.async_wait(asio::use_awaitable);
            }
        },
        [](std::exception_ptr) {});
    {
        vtest::UniversalPump pump(r.io, *r.client, pump_queue);
        r.client->_open_capture_writer();
        vtest::run(r.io, r.client->set_subscription(v::DNF_EEG, nullptr, true));
        r.advance(500ms);
        vtest::run(r.io, r.client->set_subscription(0, nullptr, true));
        r.client->finalize_capture_writer(std::nullopt);
        ASSERT_GE(pump.responses, 2);
    }
    *stop = true;
    vtest::settle(r.io);

    const auto all = typed(read_records(r.out));
    std::vector<Bytes> data, sends;
    std::vector<std::string> events;
    for (const auto& [type, payload] : all) {
        EXPECT_NE(type, cw::BIN_RECORD_CMD_RECV);
        if (type == cw::BIN_RECORD_DATA) data.push_back(payload);
        if (type == cw::BIN_RECORD_CMD_SEND) sends.push_back(payload);
        if (type == cw::BIN_RECORD_EVENT) events.emplace_back(payload.begin(), payload.end());
    }
    EXPECT_EQ(data, *seen);
    // The stop's mark lies where its record does among the data records.
    size_t data_before_stop = 0;
    for (const auto& [type, payload] : all) {
        if (type == cw::BIN_RECORD_EVENT && std::string(payload.begin(), payload.end()) == "stream_stop") break;
        data_before_stop += type == cw::BIN_RECORD_DATA;
    }
    EXPECT_EQ(*seen_at_mark, std::vector<size_t>{data_before_stop});
    const auto writes = r.command_writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(sends, std::vector<Bytes>(writes.end() - 2, writes.end()));
    EXPECT_EQ(notif_switch_masks(all), (std::vector<uint32_t>{v::DNF_EEG, 0}));
    // The stream's stop is recorded as a plain stream's is.
    EXPECT_EQ(events, (std::vector<std::string>{"stream_start", "stream_stop"}));
    size_t response_notes = 0;
    for (const auto& d : data) response_notes += !d.empty() && d[0] == 0xAA;
    EXPECT_GE(response_notes, 2u);
}

// The way the worker uses it: the data context initialises, streams and closes; the
// capture lands at the connection's export path with the context's replay
// configuration and every notification the sensor sent.
TEST(SimRecording, DataContextSessionEndsAsACaptureAtTheExportPath) {
    Recorded r(sim::SensorProfile::eeg_headband(sim::Family::ZAQ), "ctx");
    auto raw = std::make_shared<sensor::RawQueue>(20000);
    sensor::DataCtxClock clock;
    clock.limits.watchdog_interval = 0.02;
    auto ctx = sensor::DeviceSessionDataCtx::create(std::make_shared<sensor::VorlixDeviceClient>(
                                                         std::shared_ptr<v::Vorlix>(std::move(r.client))),
                                                     r.sensor->address(), raw, {}, clock);
    std::atomic<size_t> batches{0};
    asio::co_spawn(r.io,
                   ctx->_process_data(std::make_shared<sensor::ParsedQueue>(2000),
                                      [&](std::vector<sensor::SignalBatchPtr> b) { batches += b.size(); }, nullptr),
                   [](std::exception_ptr) {});
    const auto drive = [&](auto op) {
        bool done = false;
        bool ok = false;
        asio::co_spawn(r.io, std::move(op), [&](std::exception_ptr e, bool value) {
            done = true;
            ok = !e && value;
        });
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!done && std::chrono::steady_clock::now() < give_up) {
            r.io.restart();
            r.io.run_for(2ms);
        }
        return ok;
    };
    ASSERT_TRUE(drive(ctx->init(16)));
    const Json replay = ctx->dump_replay_config();
    ASSERT_TRUE(drive(ctx->start_streaming()));
    const uint64_t sent_before = r.sensor->packages_sent();
    r.advance(1000ms, 2ms);
    ASSERT_TRUE(drive(ctx->stop_streaming()));
    const uint64_t packages = r.sensor->packages_sent() - sent_before;
    ctx->close();
    r.io.restart();
    r.io.run_for(50ms);  // lets the consumer see the close

    EXPECT_GT(batches.load(), 0u);
    ASSERT_TRUE(fs::exists(r.out));
    const auto encoded = cw::encode_bin_config(replay);
    EXPECT_EQ(cw::read_bin_config(r.out), cw::decode_bin_config(encoded));
    size_t data = 0, configs_before_start = 0;
    bool started = false;
    for (const auto& rec : read_records(r.out)) {
        data += rec.record_type == cw::BIN_RECORD_DATA;
        if (rec.record_type == cw::BIN_RECORD_EVENT && rec.payload == text_bytes("stream_start")) started = true;
        if (rec.record_type == cw::BIN_RECORD_CONFIG && !started) ++configs_before_start;
    }
    EXPECT_EQ(data, packages);  // plain framing: one package per notification
    EXPECT_EQ(configs_before_start, 1u);
    EXPECT_EQ(r.dir.entries("tmp"), 0u);
}

}  // namespace
