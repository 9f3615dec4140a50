/*
 * Drives a Vorlix client against a simulated radio and sensor, then compares what the client
 * reports with what the sensor received. Most tests follow one path: build a Bench, connect, run
 * commands to their end with `run`, move simulated time with `advance`, and look at the raw queue
 * the notifications land in. Two clocks are in play: packages and sensor answers fall due on the
 * simulation clock, while the limits given to `set_timings` and the waits of the holding gate and
 * slow link pass in real time. Tests that must watch an unfinished command spawn it and turn the
 * loop by hand instead of calling `run`.
 */
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "ble/sim/packages.h"
#include "sensor/vorlix/vorlix.h"
#include "tests/vorlix/vorlix_test_support.h"

using namespace vtest;
using namespace std::chrono_literals;
namespace v = sensor::vorlix;
namespace sim = ble::sim;
using v::Vorlix;

namespace {

// One radio, one sensor, one client, all on one io_context; the client's wall clock
// follows the simulation clock.
struct Bench {
    // The starting wall time is a fixed number of milliseconds, so timestamps can be compared for
    // equality. The radio is built from the clock and therefore has to be initialised after it.
    explicit Bench(sim::SensorProfile profile)
        : clock(std::make_shared<sim::SimClock>(1'700'000'000'000)), radio(std::make_shared<sim::SimRadio>(clock)) {
        sensor = radio->add_sensor(std::move(profile));
        client = make_client(sensor, io);
        // The lambda holds its own shared pointer to the clock, so the client can still ask for
        // the time whatever becomes of the other owners.
        client->set_wall_clock([c = clock] { return c->wall_ms(); });
    }
    // Throws what the client's connect throws. The callback captures this Bench, so the Bench has
    // to stay in place for as long as the client can report a loss.
    void connect() {
        run(io, client->connect([this](ble::GattClient*) { ++disconnects; }, queue));
    }
    // Advances simulation time and lets the client take what arrived.
    void advance(sim::SimClock::Duration d) {
        // Moving the clock makes packages and delayed answers due; the client sees them once its
        // loop runs, which is why `settle` follows. The whole step passes before the client gets a
        // turn, so tests that need it to keep pace advance in small steps.
        clock->advance(d);
        settle(io);
    }
    // Empties the queue without waiting. A second call returns just what arrived since the first,
    // which lets a test show that a stopped stream adds nothing.
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        while (auto e = queue->try_get()) out.push_back(std::move(*e));
        return out;
    }

    // Declared first so that it is destroyed last: the client below keeps working with this loop
    // until its own destructor has run.
    asio::io_context io;
    std::shared_ptr<sim::SimClock> clock;
    std::shared_ptr<sim::SimRadio> radio;
    std::shared_ptr<sim::SimSensor> sensor;
    // Room for 2000 notifications, far above the 75 or so a second of streaming gives here, so
    // nothing is dropped unless a test puts in a smaller queue.
    std::shared_ptr<Vorlix::RawQueue> queue = std::make_shared<Vorlix::RawQueue>(2000);
    std::unique_ptr<Vorlix> client;
    int disconnects = 0;
};

class FakeRecorder : public v::CaptureRecorder {
public:
    void record_data(int64_t ts, std::span<const uint8_t> b) override { data.emplace_back(ts, Bytes(b.begin(), b.end())); }
    void record_command_sent(int64_t, std::span<const uint8_t> b) override { sent.emplace_back(b.begin(), b.end()); }
    void record_command_received(int64_t, std::span<const uint8_t> b) override { received.emplace_back(b.begin(), b.end()); }
    void record_config(int64_t, const nlohmann::ordered_json& c) override { configs.push_back(c.dump()); }
    void record_event(int64_t ts, std::string_view name) override { events.emplace_back(ts, std::string(name)); }
    void finalize(const std::optional<std::string>& path) override { finalized.push_back(path.value_or("<none>")); }
    void switch_export(const std::optional<std::string>& path) override { exports.push_back(path.value_or("<none>")); }

    std::vector<std::pair<int64_t, Bytes>> data;
    std::vector<Bytes> sent, received;
    std::vector<std::string> configs, finalized, exports;
    std::vector<std::pair<int64_t, std::string>> events;
};

}  // namespace

// Walks one device through a whole session in the order real use needs: scan, connect, read,
// configure, subscribe, start, stop.
TEST(VorlixZaq, ReadsInformationAndConfigurationThenStreamsAndStops) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    // Found by a scan, as the worker finds it.
    auto scanner = b.radio->make_scanner();
    auto found = run(b.io, scanner->discover(1.0));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].device.address, b.sensor->address());
    // Takes the place of the client made by Bench, this time built from the scan result, so the
    // device handle found by the scanner is what the connect goes through.
    b.client = std::make_unique<Vorlix>(found[0].device, b.sensor->cmd_char(), b.sensor->data_char(), false, &b.io,
                                        &b.io, v::BLEChipType::ZAQ, ble::ClientKwargs{}, found[0].device.address);
    // The clock hook belonged to the client just replaced. Without setting it again the start time
    // below would not match the simulation clock.
    b.client->set_wall_clock([c = b.clock] { return c->wall_ms(); });
    b.connect();

    auto& c = *b.client;
    ASSERT_NE(c.client(), nullptr);
    EXPECT_TRUE(c.client()->is_connected());
    EXPECT_EQ(c.client()->mtu_size(), 247);
    EXPECT_EQ(c.get_chip_type(), v::BLEChipType::ZAQ);
    EXPECT_FALSE(c.is_universal_stream());
    EXPECT_EQ(run(b.io, c.get_device_name()), "Kelvana-H1");
    EXPECT_EQ(run(b.io, c.get_model_number()), "KH-8");
    EXPECT_EQ(run(b.io, c.get_hardware_revision()), "H1.0.0");
    EXPECT_EQ(run(b.io, c.get_firmware_revision()), "F1.0.0");
    EXPECT_EQ(run(b.io, c.get_feature_map()), b.sensor->profile().features);
    EXPECT_EQ(run(b.io, c.get_battery_level()), 87);

    auto eeg = run(b.io, c.get_eeg_raw_data_config());
    EXPECT_EQ(eeg.fs, 250);
    EXPECT_EQ(eeg.resolution, 24);
    EXPECT_EQ(eeg.channel_mask, 0xFFu);
    EXPECT_EQ(eeg.batch_len, 10);
    EXPECT_DOUBLE_EQ(eeg.K, b.sensor->profile().eeg.K);
    auto cap = run(b.io, c.get_eeg_raw_data_cap());
    EXPECT_EQ(v::decode_cap_fs_bitmask(cap.fs), (std::vector<int>{250, 500, 1000}));
    EXPECT_EQ(cap.channel_count, 8);
    EXPECT_EQ(v::decode_cap_fs_bitmask(run(b.io, c.get_ecg_raw_data_cap()).fs), (std::vector<int>{250, 500, 1000}));
    auto imu_cap = run(b.io, c.get_imu_cap_data_config());
    EXPECT_EQ(imu_cap.channel_mask, 3u);
    EXPECT_EQ(imu_cap.fs, 50);

    eeg.fs = 300;  // not among the offered rates
    // 300 fits the wire field, so this is a VorlixError, unlike the std::invalid_argument raised
    // for values that cannot be encoded.
    EXPECT_THROW(run(b.io, c.set_eeg_raw_data_config(eeg)), v::VorlixError);
    eeg.fs = v::SamplingRate::HZ_500;
    run(b.io, c.set_eeg_raw_data_config(eeg));
    // Asks the sensor itself and not the client, which proves that the new rate arrived.
    EXPECT_EQ(b.sensor->config_of(v::Command::GET_EEG_CONFIG).fs, 500u);

    int64_t start_ts = -1, start_wall = -1, first_delay = -1;
    c.on_stream_start_ts = [&](int64_t ts, int64_t wall) { start_ts = ts, start_wall = wall; };
    c.on_first_packet_delay = [&](int64_t d) { first_delay = d; };
    run(b.io, c.set_subscription(v::DNF_EEG | v::DNF_ECG));
    EXPECT_EQ(start_ts, -1) << "a subscription alone starts nothing on a ZAQ device";
    run(b.io, c.start_streaming(b.queue));
    EXPECT_EQ(start_wall, b.clock->wall_ms());
    // The stream timestamp is the low 32 bits of the wall time in milliseconds: 1700000000000
    // gives 3487918080. It therefore wraps about every 49.7 days and cannot stand for a date
    // alone.
    EXPECT_EQ(start_ts, start_wall & 0xFFFFFFFF);
    b.advance(20ms);
    EXPECT_EQ(first_delay, 20);  // the first EEG package is due after 10 rows at 500 Hz
    // Together with the 20 ms above this makes exactly one second since the start. A package due
    // on the last millisecond counts: 1000 / 20 is 50 for EEG and 1000 / 40 is 25 for ECG.
    b.advance(980ms);
    auto notes = b.drain();
    EXPECT_EQ(notes.size(), 50u + 25u);  // EEG now at 500 Hz, ECG at 250 Hz, 10 rows each
    run(b.io, c.stop_streaming());
    EXPECT_FALSE(b.sensor->streaming());
    // The queue was drained before the stop, so anything found after this second would have been
    // sent by a stream that should be over.
    b.advance(1s);
    EXPECT_TRUE(b.drain().empty());
}

TEST(VorlixRfstar, SubscriptionIsTheStreamStartAndResponsesComeThroughTheDataPath) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::RFSTAR));
    b.connect();
    // Has to be running before the first command: on this family answers arrive in the same queue
    // as the data, and a command would wait in vain if nobody passed them back to the client.
    UniversalPump pump(b.io, *b.client, b.queue);
    auto& c = *b.client;
    EXPECT_TRUE(c.is_universal_stream());
    EXPECT_EQ(run(b.io, c.get_device_name()), "Kelvana-HR1");
    EXPECT_EQ(run(b.io, c.get_feature_map()), b.sensor->profile().features);

    int64_t start_wall = -1, first_delay = -1;
    c.on_stream_start_ts = [&](int64_t, int64_t wall) { start_wall = wall; };
    c.on_first_packet_delay = [&](int64_t d) { first_delay = d; };
    b.sensor->set_first_packet_delay(100ms);
    // No `start_streaming` follows. On this family the subscription write itself brings up the
    // stream, so the start callback fires from here.
    run(b.io, c.set_subscription(v::DNF_EEG, nullptr, true));
    EXPECT_TRUE(b.sensor->streaming());
    EXPECT_EQ(start_wall, b.clock->wall_ms());
    for (int i = 0; i < 100; ++i) b.advance(10ms);
    run(b.io, c.set_subscription(0));
    EXPECT_FALSE(b.sensor->streaming());
    // The 100 ms set on the sensor plus the 40 ms it takes to fill 10 rows at 250 Hz.
    EXPECT_EQ(first_delay, 140);
    // 25 packages per second, the first after 140 ms: 22 within the second.
    EXPECT_EQ(pump.data.size(), 22u);
    // Byte 1 is the low byte of the package index. Comparing it directly with `i` works because
    // the count starts at 0 and 22 packages stay below 256.
    for (size_t i = 0; i < pump.data.size(); ++i) EXPECT_EQ(pump.data[i][1], i);
    // Two reads and two subscription changes make four commands, each answered through the pump.
    EXPECT_GE(pump.responses, 4);
}

TEST(VorlixArmband, ConfiguresEmgAndStreamsConcatenatedFrames) {
    Bench b(sim::SensorProfile::emg_armband());
    b.connect();
    auto& c = *b.client;
    auto emg = run(b.io, c.get_emg_raw_data_config());
    EXPECT_EQ(emg.channel_mask, 0xFFu);
    EXPECT_EQ(run(b.io, c.get_emg_raw_data_cap()).fs, 1000u);
    // The armband offers no ECG, and this getter reports that by throwing and not by an empty
    // value.
    EXPECT_THROW(run(b.io, c.get_ecg_raw_data_cap()), v::VorlixError);
    run(b.io, c.set_function_switch(3));
    emg.resolution = 8;
    emg.fs = v::SamplingRate::HZ_500;
    emg.channel_mask = 255;
    emg.batch_len = 128;
    run(b.io, c.set_emg_raw_data_config(emg));
    run(b.io, c.set_package_id(true));
    EXPECT_EQ(b.sensor->function_switch(), 3);
    EXPECT_TRUE(b.sensor->package_id_on());
    // The result holds the value that was set. An empty optional is kept for a command that got no
    // answer.
    EXPECT_EQ(run(b.io, c.set_firmware_filter_switch(11)), std::optional<int>(11));

    v::ImuRawDataConfig imu;
    imu.channel_count = 7;
    imu.fs = 50;
    imu.batch_len = 2;
    run(b.io, c.set_imu_raw_data_config(imu));
    auto back = run(b.io, c.get_imu_raw_data_config());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->batch_len, 2);
    // `accK` was not filled in above, yet it must read back as the factor in the sensor's profile.
    EXPECT_DOUBLE_EQ(back->accK, b.sensor->profile().acc_k);

    run(b.io, c.set_subscription(v::EMG_RAW | v::DNF_CONCAT_BLE | v::DNF_IMU));
    run(b.io, c.start_streaming(b.queue));
    b.advance(310ms);  // 300 ms of packages and the flush of the last
    Bytes stream;
    // Joined into one run of bytes before parsing, so that a frame spread over two notifications
    // is still read whole.
    for (auto& n : b.drain()) stream.insert(stream.end(), n.begin(), n.end());
    int emg_frames = 0, imu_frames = 0;
    for (size_t i = 0; i + 1 < stream.size();) {
        ASSERT_EQ(stream[i], 0x55);
        // A frame is 0x55, a length byte, a kind byte and then its body, with the length leaving
        // out three bytes of the total. A length of 10 therefore means a step of 13.
        size_t n = stream[i + 1];
        // An unfinished frame at the end is left uncounted. Passing this check also guarantees
        // that the kind byte at `i + 2` lies inside the stream.
        if (i + n + 3 > stream.size()) break;
        (stream[i + 2] == sim::kind::EMG ? emg_frames : imu_frames)++;
        i += n + 3;
    }
    EXPECT_EQ(emg_frames, 10);  // 15 rows at 500 Hz: every 30 ms
    EXPECT_EQ(imu_frames, 7);   // 2 frames at 50 Hz: every 40 ms
}

TEST(VorlixLink, LinkDropReachesTheDisconnectCallbackExactlyOnce) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    ble::GattClient* seen = nullptr;
    int calls = 0;
    run(b.io, b.client->connect([&](ble::GattClient* link) { seen = link, ++calls; }, b.queue));
    // The refused second connect must leave the first callback in force, since the checks below
    // still count calls to it.
    EXPECT_THROW(run(b.io, b.client->connect(nullptr, b.queue)), ble::BleError) << "one link per client";
    b.sensor->drop_link();
    // Dropping a link that is already down must not produce a second report.
    b.sensor->drop_link();
    settle(b.io);
    EXPECT_EQ(calls, 1);
    // The link object outlives the loss: `client()` still returns it, so the pointer given to the
    // callback can be compared and asked for its state.
    EXPECT_EQ(seen, b.client->client());
    EXPECT_FALSE(b.client->client()->is_connected());
    // Closing after a loss is allowed and stays silent, because this connection has been reported
    // already.
    run(b.io, b.client->disconnect());
    settle(b.io);
    EXPECT_EQ(calls, 1);
    // Without a link the battery query gives -1 instead of throwing, and the failure is noted just
    // like a timeout.
    EXPECT_EQ(run(b.io, b.client->get_battery_level()), -1);
    EXPECT_TRUE(b.client->last_command_failure_time().has_value());
}

TEST(VorlixLink, OwnDisconnectAlsoReportsOnceAndFreesTheSensor) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    run(b.io, b.client->disconnect());
    settle(b.io);
    EXPECT_EQ(b.disconnects, 1);
    // Advertising again means that a new scan can find the sensor and another client can connect.
    EXPECT_TRUE(b.sensor->advertising());
}

TEST(VorlixLink, PendingCommandEndsAtOnceWhenTheLinkDrops) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    // The first value limits the connect, the second each command.
    b.client->set_timings({2000ms, 60000ms});  // the drop, not the time limit, must end it
    b.sensor->set_command_silent(true);
    std::optional<int> level;
    // Spawned and not passed to `run`, because the test has to act while the command is still
    // waiting. `level` stays empty until the command ends.
    asio::co_spawn(b.io, b.client->get_battery_level(), [&](std::exception_ptr, int l) { level = l; });
    settle(b.io);
    EXPECT_FALSE(level);
    // The wait below turns the loop until the command completes. If the drop did not wake it, the
    // test would sit there for the full minute.
    b.sensor->drop_link();
    while (!level) b.io.run_one();
    EXPECT_EQ(*level, -1);
    EXPECT_EQ(b.disconnects, 1);
}

// The loop a command waits on is destroyed before the client: the link loss that follows
// must not try to wake the command on that loop.
TEST(VorlixLink, CommandWaitingOnALoopThatIsGoneIsLeftAlone) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    b.client->set_timings({2000ms, 60000ms});
    b.sensor->set_command_silent(true);
    // A loop of its own for the command, so it can be destroyed while the client and its loop
    // `b.io` live on.
    auto command_loop = std::make_unique<asio::io_context>();
    bool ended = false;
    asio::co_spawn(*command_loop, b.client->get_battery_level(), [&](std::exception_ptr, int) { ended = true; });
    // It takes three turns to get the request out: this poll starts the command, `settle` runs
    // what it handed to the client's loop, and the second poll brings it to its wait.
    command_loop->poll();
    settle(b.io);
    command_loop->poll();  // written; waiting for an answer that never comes
    ASSERT_FALSE(ended);
    // Destroying an io_context destroys the handlers it still holds without calling them. The
    // coroutine frame goes with them, so the completion handler that sets `ended` does not run.
    command_loop.reset();
    EXPECT_FALSE(ended) << "a destroyed loop ends its waiting command without running it on";
    b.sensor->drop_link();
    settle(b.io);
    EXPECT_EQ(b.disconnects, 1);
    // Done here and not left to Bench, so that the client's destructor is part of what is tested
    // after a command was lost with its loop.
    b.client.reset();
}

TEST(VorlixLink, ConnectFailuresRaise) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.sensor->set_refuse_connections(true);
    EXPECT_THROW(b.connect(), ble::BleError);
    // This device carries a null handle, so there is nothing to make a link from. The connect must
    // throw and leave `client()` null.
    Vorlix orphan(ble::BLEDevice{"00:00:00:00:00:01", "x", nullptr}, "a", "b", false, &b.io, &b.io,
                  v::BLEChipType::ZAQ);
    EXPECT_THROW(run(b.io, orphan.connect(nullptr, b.queue)), ble::BleError);
    EXPECT_EQ(orphan.client(), nullptr);
}

TEST(VorlixCommands, SilentChannelTimesOutAndIsRemembered) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    // A command limit of 20 ms keeps the test short, since every silent command below waits it out
    // in real time.
    b.client->set_timings({2000ms, 20ms});
    EXPECT_FALSE(b.client->last_command_failure_time());
    b.sensor->set_command_silent(true);
    // The same timeout looks different through each method: an empty optional here, -1 for the
    // battery, an exception for the name, false for the mode and an empty optional for the filter
    // switch. Callers depend on these forms.
    EXPECT_FALSE(run(b.io, b.client->_send_request({v::Command::GET_BATTERY_LEVEL, true, {}})).has_value());
    // The failure time is in seconds. Exact equality holds because the timeout passes in real time
    // while the simulation clock stands still.
    EXPECT_EQ(b.client->last_command_failure_time(), std::optional<double>(b.clock->wall_ms() / 1000.0));
    EXPECT_EQ(run(b.io, b.client->get_battery_level()), -1);
    EXPECT_THROW(run(b.io, b.client->get_device_name()), v::VorlixError);
    EXPECT_FALSE(run(b.io, b.client->set_pelmox_mode(1)));
    EXPECT_EQ(run(b.io, b.client->set_firmware_filter_switch(3)), std::nullopt);
    b.sensor->set_command_silent(false);
    EXPECT_EQ(run(b.io, b.client->get_battery_level()), 87) << "the channel recovers once the sensor answers again";
}

TEST(VorlixCommands, ErrorAnswersRaiseOrReportFailure) {
    Bench b(sim::SensorProfile::emg_armband());
    b.connect();
    auto& s = *b.sensor;
    // A fault holds a delay, the code to answer with and a flag. An empty code, as in later tests,
    // leaves the normal answer in place.
    s.set_command_fault(v::Command::GET_IMU_CONFIG, {0ns, v::ResponseCode::NOT_SUPPORT, false});
    s.set_command_fault(v::Command::SET_PACKAGE_ID, {0ns, v::ResponseCode::FAILED, false});
    s.set_command_fault(v::Command::SET_PELMOX_MODE, {0ns, v::ResponseCode::BUSY, false});
    s.set_command_fault(v::Command::SET_DATA_NOTIF_SWITCH, {0ns, v::ResponseCode::BAD_PARAM, false});
    // NOT_SUPPORT becomes an empty result for this getter, whereas the refused settings below
    // throw or return false depending on the method.
    EXPECT_EQ(run(b.io, b.client->get_imu_raw_data_config()), std::nullopt);
    EXPECT_THROW(run(b.io, b.client->set_package_id(true)), v::VorlixError);
    EXPECT_FALSE(run(b.io, b.client->set_pelmox_mode(1)));
    EXPECT_THROW(run(b.io, b.client->set_subscription(v::EMG_RAW)), v::VorlixError);
    EXPECT_TRUE(run(b.io, b.client->set_pelmox_app_control(true, false, true)));
    // The first and third flags are on and the middle one is off, giving 0b101, which is 5.
    EXPECT_EQ(s.pelmox_app_control(), 0b101);
    EXPECT_FALSE(b.client->last_command_failure_time()) << "an answer, even a refusal, is not a lost command";
}

TEST(VorlixCommands, DelayedAnswerArrivesWhenTheSensorGetsToIt) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    b.sensor->set_command_fault(v::Command::GET_MODEL_NUMBER, {300ms, std::nullopt, false});
    std::optional<std::string> model;
    asio::co_spawn(b.io, b.client->get_model_number(), [&](std::exception_ptr, std::string m) { model = m; });
    settle(b.io);
    // The answer is due 300 ms later on the simulation clock, and that clock has not moved,
    // however often the loop runs.
    EXPECT_FALSE(model);
    b.advance(300ms);
    while (!model) b.io.run_one();
    EXPECT_EQ(*model, "KH-8");
}

TEST(VorlixCommands, OutOfRangeConfigurationIsRefusedBeforeAnyWrite) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    // Taken after the connect, so that writes made while connecting do not count against the
    // cases.
    size_t writes = b.sensor->writes().size();
    // Starts from a valid configuration and changes one field, so each case can be refused for
    // that field alone.
    auto eeg = [](auto edit) {
        v::EegRawDataConfig c{250, 24, 8, 0xFF, 10, 1.0};
        edit(c);
        return c;
    };
    using Op = std::function<asio::awaitable<void>(Vorlix&)>;
    // Methods that return a value are wrapped in a coroutine that awaits and discards it, so all
    // cases share one signature. Those lambdas capture nothing, so the coroutine does not depend
    // on the lambda object staying alive.
    const struct {
        const char* name;
        Op op;
    } cases[] = {
        {"negative rate", [&](Vorlix& c) { return c.set_eeg_raw_data_config(eeg([](auto& r) { r.fs = -250; })); }},
        {"mask above 32 bits",
         [&](Vorlix& c) { return c.set_eeg_raw_data_config(eeg([](auto& r) { r.channel_mask = uint64_t{1} << 40; })); }},
        // Negative counts would otherwise go out as 0.
        {"negative resolution", [&](Vorlix& c) { return c.set_eeg_raw_data_config(eeg([](auto& r) { r.resolution = -1; })); }},
        {"negative batch length", [&](Vorlix& c) { return c.set_eeg_raw_data_config(eeg([](auto& r) { r.batch_len = -10; })); }},
        {"negative IMU channels",
         [](Vorlix& c) { return c.set_imu_raw_data_config(v::ImuRawDataConfig{-3, 50, 2, 1.0, 1.0}); }},
        // One-byte switches would otherwise be cut to their low byte: 257 sent as 1.
        {"function switch 257", [](Vorlix& c) { return c.set_function_switch(257); }},
        {"pelmox mode 257", [](Vorlix& c) -> asio::awaitable<void> { co_await c.set_pelmox_mode(257); }},
        {"pelmox mode -1", [](Vorlix& c) -> asio::awaitable<void> { co_await c.set_pelmox_mode(-1); }},
        {"filter bits 256", [](Vorlix& c) -> asio::awaitable<void> { co_await c.set_firmware_filter_switch(256); }},
    };
    // Each value would fit after being cut down and so reach the sensor as something else: a mask
    // of 1 << 40, for example, has 32 zero low bits and would switch every channel off.
    for (const auto& c : cases)
        EXPECT_THROW(run(b.io, c.op(*b.client)), std::invalid_argument) << c.name;
    // The write count shows that nothing was sent, and the mode that the sensor still has its
    // starting value.
    EXPECT_EQ(b.sensor->writes().size(), writes);
    EXPECT_EQ(b.sensor->pelmox_mode(), 0);
}

TEST(VorlixCapture, RecorderSeesCommandsResponsesDataEventsAndConfig) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    auto rec = std::make_shared<FakeRecorder>();
    std::optional<std::string> hint;
    // Has to be set before the writer is opened, because it is handed to the factory at that
    // moment.
    b.client->_bin_export_path_hint = "/tmp/cap.bin";
    b.client->set_capture_recorder_factory([&](const std::string&, const std::optional<std::string>& h) {
        hint = h;
        return rec;
    });
    b.connect();
    EXPECT_EQ(b.client->_bin_writer(), nullptr) << "opened with the first stream, not at connect";
    // Opens the writer ahead of the stream, so the subscription command that comes before the
    // start is captured too.
    b.client->_open_capture_writer();
    EXPECT_EQ(hint, std::optional<std::string>("/tmp/cap.bin"));
    run(b.io, b.client->set_subscription(v::DNF_EEG));
    run(b.io, b.client->start_streaming(b.queue));
    b.client->write_bin_config(nlohmann::ordered_json{{"version", 1}});
    // 40 ms is one package of 10 rows at 250 Hz, hence the single data record expected below.
    b.advance(40ms);
    b.client->log_bin_event("disconnect");
    b.client->switch_bin_export(std::nullopt);
    b.client->finalize_capture_writer("/tmp/final.bin");

    // The subscription is the one command recorded. The stream start does write to the sensor, but
    // it is not a command and shows up as an event instead.
    ASSERT_EQ(rec->sent.size(), 1u);
    // The mask bytes 00 00 01 00 read from the low end give 0x00010000, the value of DNF_EEG.
    EXPECT_EQ(rec->sent[0], (Bytes{0x10, 0x00, 0x00, 0x01, 0x00}));  // command code, then the mask LE
    EXPECT_EQ(static_cast<uint8_t>(v::Command::SET_DATA_NOTIF_SWITCH), rec->sent[0][0]);
    ASSERT_EQ(rec->received.size(), 1u);
    EXPECT_EQ(rec->received[0], (Bytes{0x10, 0x00}));
    ASSERT_EQ(rec->data.size(), 1u);
    EXPECT_EQ(rec->data[0].first, b.clock->wall_ms());
    ASSERT_EQ(rec->events.size(), 2u);
    // Logged by the client itself when the stream began; the second event is the one this test
    // logged by hand.
    EXPECT_EQ(rec->events[0].second, "stream_start");
    EXPECT_EQ(rec->events[1].second, "disconnect");
    EXPECT_EQ(rec->configs, (std::vector<std::string>{R"({"version":1})"}));
    EXPECT_EQ(rec->exports, (std::vector<std::string>{"<none>"}));
    EXPECT_EQ(rec->finalized, (std::vector<std::string>{"/tmp/final.bin"}));
    // Finalizing also lets go of the writer, so later traffic has no recorder to go to.
    EXPECT_EQ(b.client->_bin_writer(), nullptr);
}

TEST(VorlixCapture, NoFactoryMeansNothingIsRecordedAndNothingFails) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    // Every capture call has to do nothing when there is no recorder, because callers make them
    // without asking first.
    b.client->write_bin_config(nlohmann::ordered_json::object());
    b.client->log_bin_event("x");
    b.client->finalize_capture_writer(std::nullopt);
    run(b.io, b.client->start_streaming(b.queue));
    EXPECT_EQ(b.client->_bin_writer(), nullptr);
}

namespace {
// A gate that notes how many writes the sensor had seen when the client reached it.
class CountingGate : public v::WriteGate {
public:
    explicit CountingGate(std::shared_ptr<sim::SimSensor> s) : sensor(std::move(s)) {}
    // Finishes without suspending, so the number noted is the write count at the very moment the
    // client passes the gate.
    asio::awaitable<void> wait_release() override {
        writes_at_release.push_back(sensor->writes().size());
        co_return;
    }
    std::shared_ptr<sim::SimSensor> sensor;
    std::vector<size_t> writes_at_release;
};
}  // namespace

TEST(VorlixStreaming, WriteGateIsPassedRightBeforeTheStartAndStopWrites) {
    for (auto family : {sim::Family::ZAQ, sim::Family::RFSTAR}) {
        Bench b(sim::SensorProfile::eeg_headband(family));
        b.connect();
        // Declared after the Bench and therefore destroyed before it, as it refers to the Bench's
        // loop and client.
        std::unique_ptr<UniversalPump> pump;
        if (family == sim::Family::RFSTAR) pump = std::make_unique<UniversalPump>(b.io, *b.client, b.queue);
        auto gate = std::make_shared<CountingGate>(b.sensor);
        // The gate goes to whichever call writes the start and stop for the family: the streaming
        // calls for ZAQ, the subscription for RFSTAR.
        if (family == sim::Family::ZAQ) {
            run(b.io, b.client->start_streaming(b.queue, gate));
            run(b.io, b.client->stop_streaming(gate));
        } else {
            run(b.io, b.client->set_subscription(v::DNF_EEG, gate, true));
            run(b.io, b.client->set_subscription(0, gate));
        }
        auto writes = b.sensor->writes();
        ASSERT_EQ(gate->writes_at_release.size(), 2u);
        // Each release is followed at once by the write it guards.
        EXPECT_EQ(writes.size(), gate->writes_at_release[1] + 1);
        // If the first release saw 5 writes, the second must see 6 and the end 7. A larger step
        // would mean another write had slipped in between a gate and the write it guards.
        EXPECT_EQ(gate->writes_at_release[1], gate->writes_at_release[0] + 1);
    }
}

namespace {
// A gate that holds its party for a stretch of real time, as a multi-device start
// waits for the slowest device.
class HoldingGate : public v::WriteGate {
public:
    explicit HoldingGate(std::chrono::milliseconds hold) : _hold(hold) {}
    asio::awaitable<void> wait_release() override {
        // The timer uses the executor of the coroutine that waits, so the gate works on whichever
        // loop the client runs its command.
        asio::steady_timer t(co_await asio::this_coro::executor, _hold);
        co_await t.async_wait(asio::use_awaitable);
    }

private:
    std::chrono::milliseconds _hold;
};
}  // namespace

// The simulated link stamps its writes and notifications on the simulation clock; the
// client measures the first-packet delay between those stamps, so a client loop that only
// gets to the packet long after it came still reports the sensor's own delay.
TEST(VorlixStreaming, FirstPacketDelayIsTakenFromTheLinkStampsNotFromWhenTheClientRan) {
    for (auto family : {sim::Family::ZAQ, sim::Family::RFSTAR}) {
        Bench b(sim::SensorProfile::eeg_headband(family));
        b.connect();
        int64_t first_delay = -1;
        b.client->on_first_packet_delay = [&](int64_t d) { first_delay = d; };
        b.sensor->set_first_packet_delay(30ms);
        if (family == sim::Family::ZAQ) {
            run(b.io, b.client->set_subscription(v::DNF_EEG));
            run(b.io, b.client->start_streaming(b.queue));
        } else {
            // Needed here so that the subscription gets its answer, which on this family comes
            // through the queue.
            UniversalPump pump(b.io, *b.client, b.queue);
            run(b.io, b.client->set_subscription(v::DNF_EEG, nullptr, true));
        }
        // The clock has moved a full second by the time the client handles the first package. A
        // delay measured on arrival would come out near 1000, not 70.
        b.advance(1s);  // many packages before the client runs at all
        const auto& eeg = b.sensor->profile().eeg;
        // The cast to double prevents an integer division that would give 0. For 10 rows at 250 Hz
        // the period is 0.04 s, so 30 + 40 = 70 ms is expected.
        const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(eeg.batch_len / static_cast<double>(eeg.fs)));
        EXPECT_EQ(first_delay, (30ms + period).count()) << (family == sim::Family::ZAQ ? "zaq" : "rfstar");
    }
}

TEST(VorlixStreaming, CommandTimeLimitCountsFromTheWriteNotFromTheGate) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    b.client->set_timings({2000ms, 100ms});
    // The sensor answers 10 ms of simulation time after the write.
    b.sensor->set_command_fault(v::Command::SET_DATA_NOTIF_SWITCH, {10ms, std::nullopt, false});
    auto gate = std::make_shared<HoldingGate>(150ms);  // held past the command time limit
    // Two layers: an empty optional means the command is still running, a null pointer inside it
    // means it ended without an error.
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(b.io, b.client->set_subscription(v::DNF_EEG, gate), [&](std::exception_ptr e) { outcome = e; });
    const size_t before = b.sensor->writes().size();
    // An io_context that ran out of work stays stopped until it is restarted. Without this,
    // `run_one` would return at once and the loop below would spin for ever.
    b.io.restart();
    while (b.sensor->writes().size() == before) b.io.run_one();
    // By now some 170 ms have passed since the call, beyond the limit of 100, but only about 20
    // since the write. A limit counted from the call would have ended the request.
    b.io.run_for(20ms);
    EXPECT_FALSE(outcome) << "the request still waits for its answer after the gate";
    b.advance(10ms);
    while (!outcome) b.io.run_one();
    EXPECT_EQ(*outcome, nullptr);
    EXPECT_EQ(b.sensor->subscription(), v::DNF_EEG);
    EXPECT_FALSE(b.client->last_command_failure_time());
}

TEST(VorlixStreaming, ClientDroppedWhileAStartWaitsAtTheGateIsNotTouchedAfterwards) {
    // A clean-up may drop the client while a multi-device start holds its write.
    for (auto family : {sim::Family::ZAQ, sim::Family::RFSTAR}) {
        Bench b(sim::SensorProfile::eeg_headband(family));
        b.connect();
        int starts = 0;
        b.client->on_stream_start_ts = [&](int64_t, int64_t) { ++starts; };
        auto gate = std::make_shared<HoldingGate>(30ms);
        std::optional<std::exception_ptr> outcome;
        auto done = [&](std::exception_ptr e) { outcome = e; };
        if (family == sim::Family::ZAQ)
            asio::co_spawn(b.io, b.client->start_streaming(b.queue, gate), done);
        else
            asio::co_spawn(b.io, b.client->set_subscription(v::DNF_EEG, gate, true), done);
        // Brings the start as far as its gate, where it is suspended when the client goes away.
        settle(b.io);
        ASSERT_FALSE(outcome);
        const size_t writes = b.sensor->writes().size();
        // The suspended coroutine resumes about 30 ms later and has to find out that the client is
        // gone before it uses any of its members.
        b.client.reset();
        while (!outcome) b.io.run_one();
        EXPECT_NE(*outcome, nullptr) << "the start of a closed client fails";
        EXPECT_EQ(starts, 0);
        EXPECT_EQ(b.sensor->writes().size(), writes) << "nothing is written for a closed client";
    }
}

TEST(VorlixStreaming, FullRawQueueDropsAndCounts) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    // Replaced before the connect, since the connect is given this queue.
    b.queue = std::make_shared<Vorlix::RawQueue>(3);
    b.connect();
    run(b.io, b.client->set_subscription(v::DNF_EEG));
    run(b.io, b.client->start_streaming(b.queue));
    b.advance(200ms);  // five packages
    EXPECT_EQ(b.queue->size(), 3u);
    // 200 ms at 40 ms a package makes five. Three fill the queue, and the other two are counted as
    // dropped instead of blocking the link.
    EXPECT_EQ(b.client->dropped_notifications(), 2u);
}

TEST(VorlixStreaming, MinutesOfFullRateStreamingRunOnTheSimulationClock) {
    auto profile = sim::SensorProfile::eeg_headband(sim::Family::ZAQ);
    profile.eeg.fs = 1000;
    // The 16-bit index wraps after 65535, which is 5536 packages or about 55 seconds into the
    // stream.
    profile.initial_index = 60000;  // crosses the index wrap on the way
    Bench b(profile);
    b.connect();
    run(b.io, b.client->set_subscription(v::DNF_EEG | v::DNF_ECG | v::DNF_IMPEDANCE));
    run(b.io, b.client->start_streaming(b.queue));
    size_t eeg = 0;
    uint32_t last = 0;
    bool ordered = true;
    for (int second = 0; second < 180; ++second) {
        b.advance(1s);
        // Drained every second because the queue holds 2000 and three minutes bring 18000 EEG
        // packages alone.
        for (auto& n : b.drain()) {
            if (n[0] != sim::kind::EEG) continue;
            // Bytes 1 and 2 hold the package index, low byte first.
            uint32_t idx = n[1] | (n[2] << 8);
            // The first package has no predecessor and is let through. The mask makes 0 the right
            // successor of 65535.
            if (eeg && idx != ((last + 1) & 0xFFFF)) ordered = false;
            last = idx;
            ++eeg;
        }
    }
    EXPECT_EQ(eeg, 18000u);  // 100 packages a second for three minutes
    EXPECT_TRUE(ordered);
    // 60000 + 18000 - 1 is 77999, and less 65536 that leaves 12463.
    EXPECT_EQ(last, (60000u + 18000u - 1) & 0xFFFF);
}

TEST(VorlixTypes, CodeTablesAndRateMasks) {
    EXPECT_EQ(v::command_from_code(0x10), v::Command::SET_DATA_NOTIF_SWITCH);
    EXPECT_EQ(v::command_name(0x07), "GET_BATTERY_LEVEL");
    EXPECT_EQ(v::response_code_name(0x01), "NOT_SUPPORT");
    // The name lookup gives an empty string for an unknown code, so it can be used for logging,
    // while the conversion to a command throws.
    EXPECT_TRUE(v::command_name(0xEE).empty());
    EXPECT_THROW(v::command_from_code(0xEE), std::invalid_argument);
    // A negative code must be refused and not wrapped round to some high byte value.
    EXPECT_THROW(v::command_from_code(-1), std::invalid_argument);
    EXPECT_THROW(v::response_code_from_code(0x99), std::invalid_argument);
    EXPECT_EQ(v::decode_cap_fs_bitmask(0), std::vector<int>{});
    // Each bit stands for one rate: bit 0 is 125 Hz, bits 1 to 3 are 250, 500 and 1000, and bit 7
    // is 16000. Bits beyond the table are skipped, as the next check shows.
    EXPECT_EQ(v::decode_cap_fs_bitmask(0b10000001), (std::vector<int>{125, 16000}));
    EXPECT_EQ(v::decode_cap_fs_bitmask(uint64_t{1} << 40), std::vector<int>{});
    EXPECT_EQ(static_cast<double>(v::SamplingRate::HZ_500), 500.0);
}

TEST(VorlixTypes, WireRecordsKeepTheirDocumentedLayout) {
    // Command bodies end up in captures: their layouts are written out here by hand.
    const Bytes k_one = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};  // 1.0 as f64 LE
    // Appends the eight bytes of the factor 1.0 as often as the record holds one: once for a raw
    // config, twice for the IMU config.
    auto with_k = [&](Bytes b, int copies) {
        for (int i = 0; i < copies; ++i) b.insert(b.end(), k_one.begin(), k_one.end());
        return b;
    };
    // Multi-byte fields are little-endian: a rate of 500 is 0x01F4 and is written F4 01 00 00, and
    // the mask 0x1FF becomes FF 01 00 00. With its factor the raw config is 20 bytes long.
    const struct {
        const char* name;
        Bytes encoded;
        Bytes expected;
        std::function<Bytes(const Bytes&)> round_trip;  // decode, then encode again
    } cases[] = {
        {"raw config", v::encode(v::WireRawConfig{500, 24, 8, 0x1FF, 128, 1.0}),
         with_k({0xF4, 0x01, 0, 0, 24, 8, 0xFF, 0x01, 0, 0, 0x80, 0}, 1),
         [](const Bytes& b) { return v::encode(v::decode_raw_config(b)); }},
        {"capability", v::encode(v::WireCap{0b1110, 8}), {0x0E, 0, 0, 0, 8},
         [](const Bytes& b) { return v::encode(v::decode_cap(b)); }},
        {"IMU config", v::encode(v::WireImuConfig{7, 50, 2, 1.0, 1.0}), with_k({7, 50, 0, 2}, 2),
         [](const Bytes& b) { return v::encode(v::decode_imu_config(b)); }},
        {"IMU capability", v::encode(v::WireImuCap{3, 400, 2}), {3, 0x90, 0x01, 2},
         [](const Bytes& b) { return v::encode(v::decode_imu_cap(b)); }},
        {"PPG config", v::encode(v::WirePpgConfig{2, 1, 50, 5}), {2, 1, 0, 50, 0, 5},
         [](const Bytes& b) { return v::encode(v::decode_ppg_config(b)); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.encoded, c.expected) << c.name;
        // Starts from the handwritten bytes and not from the encoder's output, so an error made
        // alike in encoder and decoder cannot cancel out.
        EXPECT_EQ(c.round_trip(c.expected), c.expected) << c.name;
        const Bytes short_by_one(c.expected.begin(), c.expected.end() - 1);
        // A record cut by one byte must be refused, not filled up or read past its end.
        EXPECT_THROW(c.round_trip(short_by_one), std::out_of_range) << c.name;
    }
}

TEST(VorlixThreads, CommandLoopAndClientLoopOnTheirOwnThreads) {
    // As in the worker: commands run on the device's command loop, link callbacks on
    // the client loop, the simulation clock moves on a third thread.
    asio::io_context command_loop, client_loop;
    // Without work guards both `run` calls would return as soon as their loops were idle, and
    // later commands would wait on a loop no thread serves.
    auto guard1 = asio::make_work_guard(command_loop);
    auto guard2 = asio::make_work_guard(client_loop);
    std::thread t1([&] { command_loop.run(); });
    std::thread t2([&] { client_loop.run(); });

    auto clock = std::make_shared<sim::SimClock>();
    sim::SimRadio radio(clock);
    auto sensor = radio.add_sensor(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    auto client = std::make_unique<Vorlix>(sim::SimRadio::device_for(sensor), sensor->cmd_char(), sensor->data_char(),
                                           false, &command_loop, &client_loop, v::BLEChipType::ZAQ);
    // A capacity of 0 does not mean that nothing fits: the last check expects notifications in
    // this queue.
    auto queue = std::make_shared<Vorlix::RawQueue>(0);
    // Atomic because the callback runs on the client loop's thread while this thread polls the
    // value.
    std::atomic<int> disconnects{0};
    // Blocks this thread until the command is done and rethrows its exception through the future.
    // Calling it from the command loop's own thread would deadlock.
    auto on_cmd = [&](auto op) { return asio::co_spawn(command_loop, std::move(op), asio::use_future).get(); };

    on_cmd(client->connect([&](ble::GattClient*) { ++disconnects; }, queue));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(on_cmd(client->get_device_name()), "Kelvana-H1");
    on_cmd(client->set_subscription(v::DNF_EEG));
    on_cmd(client->start_streaming(queue));
    std::atomic<bool> stop{false};
    // Moves simulated time as fast as it can, so packages keep arriving while the battery queries
    // below are being answered.
    std::thread ticker([&] {
        while (!stop) clock->advance(40ms);
    });
    for (int i = 0; i < 50; ++i) EXPECT_EQ(on_cmd(client->get_battery_level()), 87);
    stop = true;
    // Joined before the stop, so no other thread moves the clock while the stream is taken down.
    ticker.join();
    on_cmd(client->stop_streaming());
    sensor->drop_link();
    while (disconnects == 0) std::this_thread::yield();

    // Dropping the guards lets both loops finish the work they have left and return. The threads
    // are joined before the client and the loops are destroyed.
    guard1.reset();
    guard2.reset();
    t1.join();
    t2.join();
    // Checked again after the joins, when no handler can run any more, so a second report would
    // have been seen.
    EXPECT_EQ(disconnects, 1);
    EXPECT_GT(queue->size(), 0u);
}

TEST(VorlixCommands, MalformedResponsesAreIgnoredOrRefusedNeverTrusted) {
    // Responses handed in by the data path are outside input: bodies too short, for
    // unknown commands, or with records too short for their type.
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::RFSTAR));
    b.connect();
    // Keeps the sensor's own answers out of the way. No pump is set up here because the test hands
    // over the responses itself.
    b.sensor->set_command_silent(true);
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(b.io, b.client->get_eeg_raw_data_config(),
                   [&](std::exception_ptr e, v::EegRawDataConfig) { outcome = e; });
    settle(b.io);
    // In turn: no bytes at all, a command code without a response code, and a full response for an
    // unknown command.
    for (Bytes body : {Bytes{}, Bytes{0x20}, Bytes{0x7F, 0x00, 1, 2, 3}})
        run(b.io, b.client->async_on_cmd_response(body));
    settle(b.io);
    EXPECT_FALSE(outcome) << "nothing above answers the request";
    // 0x20 and 0x00 match the waiting request and report success, so the body does get decoded.
    // The decoder's out-of-range error has to reach the caller as a VorlixError.
    run(b.io, b.client->async_on_cmd_response(Bytes{0x20, 0x00, 0xFA, 0x00}));  // a record of 2 of 20 bytes
    while (!outcome) b.io.run_one();
    ASSERT_TRUE(*outcome);
    EXPECT_THROW(std::rethrow_exception(*outcome), v::VorlixError);
    // An unknown response code counts as a failure.
    std::optional<int> level;
    asio::co_spawn(b.io, b.client->get_battery_level(), [&](std::exception_ptr, int l) { level = l; });
    settle(b.io);
    // 0x07 is the battery command and 0xEE no known response code. The level 50 in the body must
    // not be reported.
    run(b.io, b.client->async_on_cmd_response(Bytes{0x07, 0xEE, 50}));
    while (!level) b.io.run_one();
    EXPECT_EQ(*level, -1);
}

namespace {
// A link whose connect takes 100 ms of real time.
class SlowLink : public ble::GattClient {
public:
    explicit SlowLink(asio::io_context& io) : _io(io) {}
    const std::string& address() const override { return _address; }
    asio::awaitable<void> connect() override {
        // Nothing cancels this wait, so the link still becomes connected after 100 ms, even if the
        // caller has given up by then.
        asio::steady_timer t(_io, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        connected = true;
    }
    asio::awaitable<void> disconnect() override {
        connected = false;
        ++disconnects;
        // This makes the link report a loss during the client's own clean-up, which is the report
        // the test expects the client to hold back.
        if (on_disconnected) on_disconnected();  // as a real link reports its own close
        co_return;
    }
    bool is_connected() const override { return connected; }
    int mtu_size() const override { return 23; }
    std::optional<ble::ConnectionParameters> connection_parameters() const override { return std::nullopt; }
    asio::awaitable<std::vector<uint8_t>> read_gatt_char(std::string) override { co_return Bytes{}; }
    asio::awaitable<void> write_gatt_char(std::string, std::vector<uint8_t>, bool) override { co_return; }
    asio::awaitable<void> start_notify(std::string, ble::NotifyCallback) override { co_return; }
    asio::awaitable<void> stop_notify(std::string) override { co_return; }
    void set_disconnected_callback(std::function<void()> cb) override { on_disconnected = std::move(cb); }

    std::function<void()> on_disconnected;
    bool connected = false;
    int disconnects = 0;

private:
    asio::io_context& _io;
    std::string _address = "00:00:00:00:00:02";
};

struct SlowHandle : ble::DeviceHandle {
    std::unique_ptr<ble::GattClient> make_client(asio::io_context& io, const ble::ClientKwargs&) override {
        auto link = std::make_unique<SlowLink>(io);
        // The client takes ownership of the link. This plain pointer is for looking at it
        // afterwards and is valid just as long as the client keeps the link.
        made = link.get();
        return link;
    }
    SlowLink* made = nullptr;
};
}  // namespace

TEST(VorlixLink, ConnectPastItsTimeLimitRaisesAndTheLateLinkIsClosed) {
    asio::io_context io;
    auto handle = std::make_shared<SlowHandle>();
    Vorlix client(ble::BLEDevice{"00:00:00:00:00:02", "slow", handle}, "a", "b", false, &io, &io, v::BLEChipType::ZAQ);
    // The 20 ms limit runs out well before the link's 100 ms, so the connect fails while the link
    // is still being made.
    client.set_timings({20ms, 200ms});
    auto queue = std::make_shared<Vorlix::RawQueue>(10);
    int link_lost = 0;
    EXPECT_THROW(run(io, client.connect([&](ble::GattClient*) { ++link_lost; }, queue)), ble::BleError);
    ASSERT_NE(handle->made, nullptr);
    io.restart();
    // Runs long enough for the abandoned connect to finish at about 100 ms and for the client to
    // close the link that came too late.
    io.run_for(300ms);
    EXPECT_EQ(handle->made->disconnects, 1);
    EXPECT_FALSE(handle->made->is_connected());
    // The caller treats the connect as failed; a loss report now would have it clean up
    // whatever connection it has made for the device since.
    EXPECT_EQ(link_lost, 0);
}
