// "multi_start_notification" and "multi_stop_notification" over the simulated radio: the
// aligned start with its first-packet check and retries, validation, and the answers.
#include <algorithm>
#include <map>
#include <mutex>

#include "sensor/base/common_tools/event_loop.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_streaming/streaming_rig.h"

namespace sensor::testing {
namespace {

using ble::sim::SimSensor;

// Multi-device timing with short first-packet waits; the texts name the wait in seconds.
StreamingTiming quick_multi_timing() {
    StreamingTiming t;
    t.first_packet_timeout = std::chrono::duration<double>(0.5);
    return t;
}

// For tests whose devices all send: a loaded machine can hold a first packet past the quick
// wait, and the attempt would then fail for a reason the test is not about.
StreamingTiming timing_with_a_patient_first_packet() {
    StreamingTiming t;
    t.first_packet_timeout = std::chrono::duration<double>(60.0);
    return t;
}

// The gate never gives up, so only the per-device limit can end a round.
StreamingTiming timing_with_a_patient_gate(std::chrono::milliseconds device_limit) {
    StreamingTiming timing = quick_multi_timing();
    timing.multi_device_op_limit = device_limit;
    timing.gate_timeout = std::chrono::duration<double>(3600.0);
    return timing;
}

class MultiRig : public StreamingRig {
public:
    explicit MultiRig(StreamingTiming timing = quick_multi_timing()) : StreamingRig(std::move(timing)) {
        // A second headband of the same kind, so both stream the same packages at the same pace.
        second = radio->add_sensor(ble::sim::SensorProfile::eeg_headband(ble::sim::Family::ZAQ, 2));
        // Without a drawn connection-event phase, so the first-packet delays are the ones a test sets.
        zaq()->set_start_timing(std::nullopt);
        connection->devices().record_scanned(ble::sim::SimRadio::device_for(second));
    }
    Json multi(const std::string& type, Json macs, Json fields = Json::object()) {
        Json cmd{{"type", type}, {"device_macs", std::move(macs)}};
        for (auto& [k, v] : fields.items()) cmd[k] = v;
        return request(std::move(cmd));
    }
    bool streams(const std::shared_ptr<SimSensor>& s) {
        auto c = ctx(s->address());
        return s->streaming() || (c && c->isDataTransfering());
    }
    int64_t delay_of(const std::shared_ptr<SimSensor>& s) { return ctx(s->address())->_stream_first_delay_ms.load(); }
    std::shared_ptr<SimSensor> second;
};

Json multi_answer(const Json& id_of, bool success, Json result) {
    return Json{{"type", "command_result"}, {"cmd_id", id_of}, {"success", success}, {"result", std::move(result)}};
}

// A stop's answer names, per device stopped, the mark behind that device's last batches on the
// data channel: checked to name each of `stopped`, then left out for the comparison of the rest.
Json without_stream_ends(Json answer, const std::vector<std::string>& stopped) {
    const auto ends = answer.find("stream_ends");
    if (stopped.empty()) {
        EXPECT_EQ(ends, answer.end()) << answer;
        return answer;
    }
    if (ends == answer.end()) {
        ADD_FAILURE() << "no stream_ends in " << answer;
        return answer;
    }
    EXPECT_EQ(ends->size(), stopped.size()) << answer;
    for (const auto& mac : stopped) EXPECT_TRUE(ends->contains(mac) && (*ends)[mac].is_number_unsigned()) << answer;
    answer.erase("stream_ends");
    return answer;
}

std::vector<std::string> lines_with(LogCapture& log, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
        if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find(text)));
    return out;
}

// The spread is taken from stamps of one clock, so it is exact: equal to the limit passes,
// a negative limit passes anything.
TEST(MultiStart, StartsAtTheFirstAttemptWhenTheSpreadIsWithinTheLimit) {
    struct Case {
        int first_ms, second_ms;
        Json limit;  // null: the default
    };
    const Case cases[] = {{10, 14, nullptr}, {10, 15, 5}, {10, 14, 4.0}, {10, 40, -1}};
    LogCapture log;
    MultiRig rig(timing_with_a_patient_first_packet());
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string b = rig.connect_and_init(rig.second);
    std::vector<std::string> expected_lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.second_ms) + " against " + c.limit.dump());
        rig.zaq()->set_first_packet_delay(std::chrono::milliseconds(c.first_ms));
        rig.second->set_first_packet_delay(std::chrono::milliseconds(c.second_ms));
        Json fields = c.limit.is_null() ? Json::object() : Json{{"max_delay_dispersion_ms", c.limit}};
        Json answer = rig.multi("multi_start_notification", {a, b}, fields);
        EXPECT_EQ(answer, multi_answer(answer["cmd_id"], true, {{a, true}, {b, true}}));
        EXPECT_TRUE(rig.zaq()->streaming() && rig.second->streaming());
        const int64_t da = rig.delay_of(rig.zaq()), db = rig.delay_of(rig.second);
        EXPECT_EQ(db - da, c.second_ms - c.first_ms);
        EXPECT_GE(da, c.first_ms);
        // The delays are listed in the order they were seen.
        const std::string ea = "'" + a + "': " + std::to_string(da), eb = "'" + b + "': " + std::to_string(db);
        const std::string spread = "}, dispersion=" + std::to_string(db - da) + "ms";
        expected_lines.push_back("multi_start attempt 1: delays={" + ea + ", " + eb + spread);
        expected_lines.push_back("multi_start attempt 1: delays={" + eb + ", " + ea + spread);
        Json stop = rig.multi("multi_stop_notification", {a, b});
        EXPECT_EQ(without_stream_ends(stop, {a, b}), multi_answer(stop["cmd_id"], true, {{a, true}, {b, true}}));
        EXPECT_FALSE(rig.streams(rig.zaq()) || rig.streams(rig.second));
    }
    const auto logged = lines_with(log, "multi_start attempt 1: ");
    ASSERT_EQ(logged.size() * 2, expected_lines.size());
    for (size_t i = 0; i < logged.size(); ++i)
        EXPECT_TRUE(logged[i] == expected_lines[2 * i] || logged[i] == expected_lines[2 * i + 1]) << logged[i];
    EXPECT_TRUE(eventually([&] { return rig.streaming->multi_notification_active() == 0; }));  // ends after the answer
}

// The three families of the mixed scenario reach their first packets at their own
// processing delays plus a connection-event phase drawn per start: within the default
// spread, at the first attempt or a later one.
TEST(MultiStart, MixedFamiliesStartAlignedAsTheirLinksAllow) {
    LogCapture log;
    StreamingRig rig(timing_with_a_patient_first_packet());
    const std::string z = rig.connect_and_init(rig.zaq());
    const std::string r = rig.connect_and_init(rig.rfstar());
    const std::string a = rig.connect_and_init(rig.armband());

    Json answer = rig.request({{"type", "multi_start_notification"}, {"device_macs", {z, r, a}}});
    EXPECT_EQ(answer, multi_answer(answer["cmd_id"], true, {{z, true}, {r, true}, {a, true}}));
    const auto attempts = lines_with(log, "multi_start attempt ");
    ASSERT_FALSE(attempts.empty());
    EXPECT_NE(attempts.back().find("dispersion="), std::string::npos) << attempts.back();
    // The sensors' own draws are exact; what the worker measured comes after them by however late
    // the threads on the way ran, which a loaded machine leaves unbounded.
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    for (const auto& s : {rig.zaq(), rig.rfstar(), rig.armband()}) {
        const auto timing = ble::sim::SensorProfile::link_start_timing(s->profile().family);
        const auto drawn = s->last_start_delay();
        ASSERT_TRUE(drawn.has_value()) << s->address();
        EXPECT_GE(*drawn, timing.processing) << s->address();
        EXPECT_LT(*drawn, timing.processing + timing.connection_interval) << s->address();
        const int64_t measured = rig.ctx(s->address())->_stream_first_delay_ms.load();
        EXPECT_GE(measured, duration_cast<milliseconds>(*drawn).count()) << s->address();
    }
}

TEST(MultiStart, ASpreadAboveTheLimitFailsEveryAttemptAndLeavesNothingStreaming) {
    LogCapture log;
    MultiRig rig(timing_with_a_patient_first_packet());
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string b = rig.connect_and_init(rig.second);
    rig.zaq()->set_first_packet_delay(10ms);
    rig.second->set_first_packet_delay(16ms);

    Json answer = rig.multi("multi_start_notification", {a, b});
    const std::string reason = "first packet delay dispersion 6ms > 5ms";
    EXPECT_EQ(answer, multi_answer(answer["cmd_id"], false, {{a, reason}, {b, reason}}));
    EXPECT_FALSE(rig.streams(rig.zaq()) || rig.streams(rig.second));
    EXPECT_EQ(lines_with(log, "multi_start attempt"),
              (std::vector<std::string>{
                  lines_with(log, "multi_start attempt 1: delays=").at(0),
                  "multi_start attempt 1 failed, restarting: " + reason,
                  lines_with(log, "multi_start attempt 2: delays=").at(0),
                  "multi_start attempt 2 failed, restarting: " + reason,
                  lines_with(log, "multi_start attempt 3: delays=").at(0),
              }));
    EXPECT_EQ(lines_with(log, "multi_start failed after"),
              std::vector<std::string>{"multi_start failed after 3 attempts: " + reason});
}

// The link events each device's capture is given, by MAC.
class RecordedEvents {
public:
    // Installs, for each client connected from now on, a recorder of its events.
    void record_clients_of(MultiRig& rig) {
        rig.connection->prepare_client = [this](RadioWorker&, vorlix::Vorlix& client) {
            client.set_capture_recorder_factory([this](const std::string& mac, const std::optional<std::string>&) {
                return std::make_shared<Recorder>(*this, mac);
            });
        };
    }
    std::vector<std::string> of(const std::string& mac) {
        std::lock_guard lock(_mutex);
        return _events[mac];
    }

private:
    struct Recorder final : vorlix::CaptureRecorder {
        Recorder(RecordedEvents& owner, std::string mac) : owner(owner), mac(std::move(mac)) {}
        void record_data(int64_t, std::span<const uint8_t>) override {}
        void record_command_sent(int64_t, std::span<const uint8_t>) override {}
        void record_command_received(int64_t, std::span<const uint8_t>) override {}
        void record_config(int64_t, const nlohmann::ordered_json&) override {}
        void record_event(int64_t, std::string_view name) override {
            std::lock_guard lock(owner._mutex);
            owner._events[mac].emplace_back(name);
        }
        void finalize(const std::optional<std::string>&) override {}
        void switch_export(const std::optional<std::string>&) override {}
        RecordedEvents& owner;
        const std::string mac;
    };
    std::mutex _mutex;
    std::map<std::string, std::vector<std::string>> _events;
};

// The attempts an aligned start gives up are none of the application's doing: a capture
// holds the start that stood and the stop asked for, and nothing of a start that failed.
TEST(MultiStart, ACaptureHoldsOneStartAndOneStopPerStreamAskedFor) {
    MultiRig rig(timing_with_a_patient_first_packet());
    RecordedEvents events;
    events.record_clients_of(rig);
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string b = rig.connect_and_init(rig.second);
    rig.zaq()->set_first_packet_delay(10ms);
    rig.second->set_first_packet_delay(16ms);

    Json failed = rig.multi("multi_start_notification", {a, b});  // three attempts, each 6 ms apart
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(events.of(a), std::vector<std::string>{});
    EXPECT_EQ(events.of(b), std::vector<std::string>{});

    Json started = rig.multi("multi_start_notification", {a, b}, {{"max_delay_dispersion_ms", 10}});
    EXPECT_EQ(started["success"], true);
    Json stopped = rig.multi("multi_stop_notification", {a, b});
    EXPECT_EQ(stopped["success"], true);
    for (const auto& mac : {a, b}) EXPECT_EQ(events.of(mac), (std::vector<std::string>{"stream_start", "stream_stop"}));
}

// What the data channel carried, per device and kind: channel 0's sample indices and times
// in the order they came.
struct Delivered {
    struct Samples {
        std::vector<int64_t> indices;
        std::vector<double> times;
    };
    std::map<std::string, std::map<int, Samples>> of;

    // Reads every data message there is now (`wait` for the first).
    void read(MultiRig& rig, std::chrono::milliseconds wait = 0ms) {
        while (auto msg = rig.rig->data->get(wait)) {
            wait = 0ms;
            if ((*msg)["type"] != "signal_batch") continue;
            for (const auto& batch : batches_from_wire((*msg)["data"], pool)) {
                if (batch->_channelSamples.empty()) continue;
                auto& samples = of[(*msg)["device_mac"].get<std::string>()][int(batch->_signalKind)];
                for (const auto& sample : batch->_channelSamples[0]) {
                    samples.indices.push_back(sample._sampleIndex);
                    samples.times.push_back(sample._absTimeStampInSec);
                }
            }
        }
    }
    size_t count(const std::string& mac) {
        size_t n = 0;
        for (const auto& [kind, samples] : of[mac]) n += samples.indices.size();
        return n;
    }
    FramePool pool;
};

// Given-up attempts reach nobody: each device's first attempt spreads 6 ms, past the limit,
// its second none. Every index of the kept stream then comes once, from 0, at times that
// never go back; without the hold the first attempt's stream, and the tail its stop hands
// on, came first and the kept stream's indices started over.
TEST(MultiStart, AnAttemptGivenUpPublishesNothingAndTheKeptOneStartsAtIndexZero) {
    LogCapture log;
    MultiRig rig(timing_with_a_patient_first_packet());
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string b = rig.connect_and_init(rig.second);
    rig.zaq()->set_first_packet_delay(10ms);
    rig.second->set_first_packet_delays({16ms, 10ms});

    Json answer = rig.multi("multi_start_notification", {a, b});
    ASSERT_EQ(answer, multi_answer(answer["cmd_id"], true, {{a, true}, {b, true}}));
    ASSERT_EQ(lines_with(log, "multi_start attempt 1 failed, restarting: first packet delay dispersion 6ms > 5ms").size(),
              1u);
    Delivered delivered;
    while (delivered.count(a) < 100 || delivered.count(b) < 100) delivered.read(rig, kEventLimit);
    ASSERT_EQ(rig.multi("multi_stop_notification", {a, b})["success"], true);
    delivered.read(rig);

    for (const auto& mac : {a, b}) {
        ASSERT_FALSE(delivered.of[mac].empty());
        for (const auto& [kind, samples] : delivered.of[mac]) {
            SCOPED_TRACE(mac + " kind " + std::to_string(kind));
            ASSERT_FALSE(samples.indices.empty());
            // Impedance values and gestures are numbered one ahead of the package that carried
            // them; a value a second reaches this stream only on a slow machine.
            const bool one_ahead = kind == int(SignalKind::NTF_IMPEDANCE) || kind == int(SignalKind::NTF_IMPEDANCE_EXT) ||
                                   kind == int(SignalKind::NTF_GEST);
            EXPECT_EQ(samples.indices.front(), one_ahead ? 1 : 0);
            for (size_t i = 1; i < samples.indices.size(); ++i) {
                ASSERT_EQ(samples.indices[i], samples.indices[i - 1] + 1) << "at " << i;
                ASSERT_GE(samples.times[i], samples.times[i - 1]) << "at " << i;
            }
        }
    }
}

// A start whose every attempt is given up publishes nothing at all, the tails of the stops
// between the attempts and after the last one included.
TEST(MultiStart, AStartThatFailsEveryAttemptPublishesNoData) {
    MultiRig rig(timing_with_a_patient_first_packet());
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string b = rig.connect_and_init(rig.second);
    rig.zaq()->set_first_packet_delay(10ms);
    rig.second->set_first_packet_delay(16ms);

    Json answer = rig.multi("multi_start_notification", {a, b});
    ASSERT_EQ(answer["success"], false);
    // A data message already published is on the channel before the answer is read.
    Delivered delivered;
    delivered.read(rig);
    EXPECT_EQ(delivered.count(a), 0u);
    EXPECT_EQ(delivered.count(b), 0u);

    // The hold ends with the start: a later single start's data go out.
    ASSERT_EQ(rig.command("start_notification", a)["success"], true);
    while (delivered.count(a) == 0) delivered.read(rig, kEventLimit);
    ASSERT_EQ(rig.command("stop_notification", a)["success"], true);
}

TEST(MultiStart, ADeviceWithoutAFirstPacketFailsTheStartWithItsMacListed) {
    LogCapture log;
    MultiRig rig(StreamingTiming{});  // the real 2.0 s wait, once
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string b = rig.connect_and_init(rig.second);
    rig.second->set_data_silent(true);

    Json answer = rig.multi("multi_start_notification", {a, b}, {{"max_attempts", 1}});
    const std::string reason = "no first packet within 2.0s: ['" + b + "']";
    EXPECT_EQ(answer, multi_answer(answer["cmd_id"], false, {{a, reason}, {b, reason}}));
    EXPECT_FALSE(rig.streams(rig.zaq()) || rig.streams(rig.second));
    EXPECT_EQ(lines_with(log, "multi_start failed after"),
              std::vector<std::string>{"multi_start failed after 1 attempts: " + reason});
}

TEST(MultiStart, MaxAttemptsIsConvertedAndADeviceThatCannotStopIsSetAside) {
    struct Case {
        Json given;
        int attempts;
    };
    const Case cases[] = {{2.7, 2}, {0, 1}, {"abc", 3}, {" 2 ", 2}, {nullptr, 3}};
    LogCapture log;
    MultiRig rig;
    const std::string a = rig.connect_and_init(rig.zaq());
    rig.zaq()->set_data_silent(true);
    for (const auto& c : cases) {
        Json answer = rig.multi("multi_start_notification", {a}, {{"max_attempts", c.given}});
        EXPECT_EQ(answer["success"], false) << c.given;
    }
    std::vector<std::string> finals;
    for (const auto& c : cases)
        finals.push_back("multi_start failed after " + std::to_string(c.attempts) +
                         " attempts: no first packet within 0.5s: ['" + a + "']");
    EXPECT_EQ(lines_with(log, "multi_start failed after"), finals);
    EXPECT_FALSE(rig.streams(rig.zaq()));
}

TEST(MultiStart, AStopThatFailsBetweenAttemptsSetsTheDeviceAside) {
    LogCapture log;
    MultiRig rig;
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string r = rig.connect_and_init(rig.rfstar());
    rig.zaq()->set_data_silent(true);  // every attempt fails
    // Once the universal-stream device has started, its stream switch is refused: its stop
    // between the attempts fails.
    std::thread refuse([&] {
        if (eventually([&] { return rig.rfstar()->streaming(); }))
            rig.rfstar()->set_command_fault(vorlix::Command::SET_DATA_NOTIF_SWITCH,
                                            answering(vorlix::ResponseCode::FAILED));
    });
    Json answer = rig.multi("multi_start_notification", {a, r}, {{"max_attempts", 2}});
    refuse.join();
    ASSERT_EQ(answer["result"].size(), 2u);
    const std::string set_aside = answer["result"][r].get<std::string>();
    EXPECT_EQ(set_aside.rfind("stop failed during retry: Stop stream ", 0), 0u) << set_aside;
    EXPECT_EQ(answer["result"].begin().key(), r);  // set aside first
    EXPECT_EQ(answer["result"][a], "no first packet within 0.5s: ['" + a + "']");
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(lines_with(log, "multi_start retry stop failed: " + r + ": ").size(), 1u);
    EXPECT_FALSE(rig.streams(rig.zaq()));
}

// The gate never gives up here, so a device held at it by one that never comes shows up as
// a stop that times out and leaves its device streaming.
TEST(MultiStart, AStartThatTimesOutFailsTheAttemptForEveryDeviceAndBothAreStopped) {
    MultiRig rig(timing_with_a_patient_gate(1s));
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string r = rig.connect_and_init(rig.rfstar());
    // The device takes the command at once but answers late: its start is given up after
    // its write went out, so it streams, and the final stop must reach it.
    rig.rfstar()->set_command_fault(vorlix::Command::SET_DATA_NOTIF_SWITCH, answering_after(2500ms));

    Json answer = rig.multi("multi_start_notification", {a, r}, {{"max_attempts", 1}});
    const std::string reason = "start failed: {'" + r + "': 'Timeout'}";
    EXPECT_EQ(answer, multi_answer(answer["cmd_id"], false, {{a, reason}, {r, "Timeout"}}));
    EXPECT_FALSE(rig.streams(rig.zaq()));
    EXPECT_TRUE(eventually([&] { return !rig.rfstar()->streaming(); }));
}

// A device listed twice has nothing to do the second time and never reaches its write; the
// round arrives at the gate for it, so the other devices' stops go out at once.
TEST(MultiStop, ADeviceWithNothingToDoDoesNotHoldTheOthersAtTheGate) {
    MultiRig rig(timing_with_a_patient_gate(5s));
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string b = rig.connect_and_init(rig.second);
    ASSERT_EQ(rig.command("start_notification", a)["success"], true);
    ASSERT_EQ(rig.command("start_notification", b)["success"], true);

    Json answer = rig.multi("multi_stop_notification", {a, a, b});
    EXPECT_EQ(without_stream_ends(answer, {a, b}), multi_answer(answer["cmd_id"], true, {{a, true}, {b, true}}));
    EXPECT_FALSE(rig.streams(rig.zaq()) || rig.streams(rig.second));
}

TEST(MultiCommands, ValidationAnswersAndEmptyLists) {
    MultiRig rig;
    const std::string ready = rig.connect_and_init(rig.zaq());
    const std::string connected = rig.connect(rig.second);  // not initialised
    const std::string unknown = "00:00:00:00:00:01";
    const std::string closed = rig.connect_and_init(rig.rfstar());
    rig.rig->worker->stop_device_loops(closed);

    for (const char* type : {"multi_start_notification", "multi_stop_notification"}) {
        SCOPED_TRACE(type);
        Json answer = rig.multi(type, {unknown, connected, closed});
        EXPECT_EQ(answer, multi_answer(answer["cmd_id"], false,
                                       {{unknown, "Not initialized"},
                                        {connected, "Not initialized"},
                                        {closed, "Device not connected"}}));
        for (Json empty : {Json::array(), Json(nullptr)}) {
            answer = rig.multi(type, empty);
            EXPECT_EQ(answer, multi_answer(answer["cmd_id"], true, Json::object()));
        }
    }
    // Stopping an idle, initialised device sends it nothing.
    const size_t writes = rig.zaq()->writes().size();
    Json answer = rig.multi("multi_stop_notification", {ready});
    EXPECT_EQ(without_stream_ends(answer, {ready}), multi_answer(answer["cmd_id"], true, {{ready, true}}));
    EXPECT_EQ(rig.zaq()->writes().size(), writes);
}

TEST(MultiStart, StreamingDevicesAreStoppedFirstThenStartedWithTheIdleOnes) {
    LogCapture log;
    MultiRig rig;
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string b = rig.connect_and_init(rig.second);
    ASSERT_EQ(rig.command("start_notification", b)["success"], true);

    Json answer = rig.multi("multi_start_notification", {b, a}, {{"max_delay_dispersion_ms", -1}});
    // The idle device comes first in the round, the restarted one after it.
    EXPECT_EQ(answer, multi_answer(answer["cmd_id"], true, {{a, true}, {b, true}}));
    EXPECT_TRUE(rig.zaq()->streaming() && rig.second->streaming());
    EXPECT_EQ(lines_with(log, "multi_start_notification restart (stop first): "),
              std::vector<std::string>{"multi_start_notification restart (stop first): ['" + b + "']"});
}

// The allowed spread comes from another process; a value that is not a number is refused
// before any device is touched.
TEST(MultiStartFaults, AnInvalidSpreadLimitIsRefusedBeforeAnyDeviceIsTouched) {
    MultiRig rig;
    const std::string a = rig.connect_and_init(rig.zaq());
    const size_t writes = rig.zaq()->writes().size();
    for (const auto& [limit, shown] : {std::pair<Json, std::string>{"abc", "'abc'"}, {nullptr, "None"}, {true, "True"}}) {
        Json answer = rig.multi("multi_start_notification", {a}, {{"max_delay_dispersion_ms", limit}});
        EXPECT_EQ(answer, multi_answer(answer["cmd_id"], false, {{a, "Invalid max_delay_dispersion_ms: " + shown}}));
    }
    EXPECT_EQ(rig.zaq()->writes().size(), writes);
    EXPECT_FALSE(rig.streams(rig.zaq()));
    EXPECT_TRUE(eventually([&] { return rig.streaming->multi_notification_active() == 0; }));  // ends after the answer
}

// A device whose operation is cancelled on its own loop, and whose loop then refuses work
// (the final stop cannot be posted), gets a failure text; the start still answers and stops
// the device it did start.
TEST(MultiStartFaults, ACancelledDeviceOperationIsThatDevicesFailureAndTheOthersAreStopped) {
    MultiRig rig;
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string r = rig.connect_and_init(rig.rfstar());
    // The device takes its start but its answer is held; meanwhile its loop is torn down.
    rig.rfstar()->set_command_fault(vorlix::Command::SET_DATA_NOTIF_SWITCH, answering_after(1500ms));
    std::thread cancel([&] {
        if (!eventually([&] { return rig.rfstar()->streaming(); })) return;
        auto loop = rig.rig->worker->device_command_loop(r);
        loop->close();
        loop->cancel_all_tasks();
    });
    // A listed twice: its second start has nothing to do.
    Json answer = rig.multi("multi_start_notification", {a, a, r}, {{"max_attempts", 1}});
    cancel.join();
    const std::string reason = "start failed: {'" + r + "': 'Cancelled'}";
    EXPECT_EQ(answer, multi_answer(answer["cmd_id"], false, {{a, reason}, {r, "Cancelled"}}));
    EXPECT_FALSE(rig.streams(rig.zaq()));
    EXPECT_TRUE(eventually([&] { return rig.streaming->multi_notification_active() == 0; }));  // ends after the answer
}

// A streaming device torn down while it stops for the restart is answered with what it
// lacks now, and the other devices still start.
TEST(MultiStartFaults, ARestartedDeviceWhoseContextVanishedIsAnsweredAndNotStarted) {
    MultiRig rig;
    const std::string a = rig.connect_and_init(rig.zaq());
    const std::string r = rig.connect_and_init(rig.rfstar());
    ASSERT_EQ(rig.command("start_notification", r)["success"], true);
    // The stop's answer is held, and meanwhile the worker loses the device's context.
    rig.rfstar()->set_command_fault(vorlix::Command::SET_DATA_NOTIF_SWITCH, answering_after(1500ms));
    std::thread vanish([&] {
        if (eventually([&] { return !rig.rfstar()->streaming(); }))
            rig.connection->devices().update(r, [](DeviceEntry& e) { e.data_ctx.reset(); });
    });
    Json answer = rig.multi("multi_start_notification", {a, r}, {{"max_delay_dispersion_ms", -1}});
    vanish.join();
    EXPECT_EQ(answer, multi_answer(answer["cmd_id"], false, {{r, "Not initialized"}, {a, true}}));
    EXPECT_TRUE(rig.zaq()->streaming());
    EXPECT_FALSE(rig.rfstar()->streaming());
}

}  // namespace
}  // namespace sensor::testing
