// Commands: time limits, error answers, delayed and malformed responses, refused values.
#include <gtest/gtest.h>

#include "sensor/data_path/vorlix/vorlix.h"
#include "tests/data_path/vorlix/vorlix_test_support.h"

using namespace vtest;
using namespace std::chrono_literals;
namespace v = sensor::vorlix;
namespace sim = ble::sim;
using v::Vorlix;

// Each wrapper reports the same lost answer in its own way: -1, an exception, false or an empty
// optional. Callers depend on these differences.
TEST(VorlixCommands, SilentChannelTimesOutAndIsRemembered) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    // The second value is the time limit for a command. At 20 ms the five unanswered requests
    // below end quickly.
    b.client->set_timings({2000ms, 20ms});
    EXPECT_FALSE(b.client->last_command_failure_time());
    b.sensor->set_command_silent(true);
    EXPECT_FALSE(run(b.io, b.client->_send_request({v::Command::GET_BATTERY_LEVEL, true, {}})).has_value());
    // The failure time is wall-clock milliseconds turned into seconds. Nothing advances the
    // simulated clock here, so an exact comparison holds.
    EXPECT_EQ(b.client->last_command_failure_time(), std::optional<double>(b.clock->wall_ms() / 1000.0));
    EXPECT_EQ(run(b.io, b.client->get_battery_level()), -1);
    EXPECT_THROW(run(b.io, b.client->get_device_name()), v::VorlixError);
    EXPECT_FALSE(run(b.io, b.client->set_pelmox_mode(1)));
    EXPECT_EQ(run(b.io, b.client->set_firmware_filter_switch(3)), std::nullopt);
    b.sensor->set_command_silent(false);
    EXPECT_EQ(run(b.io, b.client->get_battery_level()), 87) << "the channel recovers once the sensor answers again";
}

// The sensor does answer here, but with a refusal. The getter for the IMU returns an empty
// optional, the package id and subscription calls throw, and the pelmox mode call returns false.
TEST(VorlixCommands, ErrorAnswersRaiseOrReportFailure) {
    Bench b(sim::SensorProfile::emg_armband());
    b.connect();
    auto& s = *b.sensor;
    s.set_command_fault(v::Command::GET_IMU_CONFIG, {0ns, v::ResponseCode::NOT_SUPPORT, false});
    s.set_command_fault(v::Command::SET_PACKAGE_ID, {0ns, v::ResponseCode::FAILED, false});
    s.set_command_fault(v::Command::SET_PELMOX_MODE, {0ns, v::ResponseCode::BUSY, false});
    s.set_command_fault(v::Command::SET_DATA_NOTIF_SWITCH, {0ns, v::ResponseCode::BAD_PARAM, false});
    EXPECT_EQ(run(b.io, b.client->get_imu_raw_data_config()), std::nullopt);
    EXPECT_THROW(run(b.io, b.client->set_package_id(true)), v::VorlixError);
    EXPECT_FALSE(run(b.io, b.client->set_pelmox_mode(1)));
    EXPECT_THROW(run(b.io, b.client->set_subscription(v::EMG_RAW)), v::VorlixError);
    EXPECT_TRUE(run(b.io, b.client->set_pelmox_app_control(true, false, true)));
    // The three flags become three bits: true, false, true sets bits 0 and 2 and leaves bit 1
    // clear, giving 5.
    EXPECT_EQ(s.pelmox_app_control(), 0b101);
    EXPECT_FALSE(b.client->last_command_failure_time()) << "an answer, even a refusal, is not a lost command";
}

TEST(VorlixCommands, DelayedAnswerArrivesWhenTheSensorGetsToIt) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    // The fault holds a delay but no response code, so the usual answer still comes, 300 ms of
    // simulated time later.
    b.sensor->set_command_fault(v::Command::GET_MODEL_NUMBER, {300ms, std::nullopt, false});
    std::optional<std::string> model;
    // Spawned instead of passed to run, because the test itself must move the clock while the
    // request is still waiting.
    asio::co_spawn(b.io, b.client->get_model_number(), [&](std::exception_ptr, std::string m) { model = m; });
    settle(b.io);
    EXPECT_FALSE(model);
    // Moves the clock by exactly the delay. The answer still has to travel through the loop, hence
    // the handlers run one by one below until the callback has set the model.
    b.advance(300ms);
    while (!model) b.io.run_one();
    EXPECT_EQ(*model, "KH-8");
}

TEST(VorlixCommands, OutOfRangeConfigurationIsRefusedBeforeAnyWrite) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    // Counted after the connect, so that writes made while connecting do not enter the comparison
    // at the end.
    size_t writes = b.sensor->writes().size();
    // Starts from a valid configuration and lets the case change one field, so a refusal can be
    // due to that field alone.
    auto eeg = [](auto edit) {
        v::EegRawDataConfig c{250, 24, 8, 0xFF, 10, 1.0};
        edit(c);
        return c;
    };
    using Op = std::function<asio::awaitable<void>(Vorlix&)>;
    // An Op returns no value, so cases whose method returns a result wrap it in a small coroutine
    // that awaits and discards it. The table outlives the loop below, and with it the lambdas
    // whose coroutines are running.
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
    // std::invalid_argument marks a refusal made by the client. A refusal sent back by the sensor
    // would surface as VorlixError instead.
    for (const auto& c : cases)
        EXPECT_THROW(run(b.io, c.op(*b.client)), std::invalid_argument) << c.name;
    EXPECT_EQ(b.sensor->writes().size(), writes);
    // Neither 257 cut to 1 nor -1 cut to 255 has reached the sensor.
    EXPECT_EQ(b.sensor->pelmox_mode(), 0);
}

TEST(VorlixCommands, MalformedResponsesAreIgnoredOrRefusedNeverTrusted) {
    // Responses handed in by the data path are outside input: bodies too short, for
    // unknown commands, or with records too short for their type.
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::RFSTAR));
    b.connect();
    // With the simulated sensor silent, the bodies handed in below are the only answers the client
    // can get.
    b.sensor->set_command_silent(true);
    // Two levels: an empty optional means the request is still waiting, while a null exception_ptr
    // inside it would mean that it had succeeded.
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(b.io, b.client->get_eeg_raw_data_config(),
                   [&](std::exception_ptr e, v::EegRawDataConfig) { outcome = e; });
    settle(b.io);
    // In turn: no command code, a code without a result byte, and a command code that nobody is
    // waiting on. The pending request must outlast all three.
    for (Bytes body : {Bytes{}, Bytes{0x20}, Bytes{0x7F, 0x00, 1, 2, 3}})
        run(b.io, b.client->async_on_cmd_response(body));
    settle(b.io);
    EXPECT_FALSE(outcome) << "nothing above answers the request";
    // This body matches the waiting command and reports success, so it does end the request, but
    // with an error because the record cannot be decoded.
    run(b.io, b.client->async_on_cmd_response(Bytes{0x20, 0x00, 0xFA, 0x00}));  // a record of 2 of 20 bytes
    while (!outcome) b.io.run_one();
    // Checked first because std::rethrow_exception must not be given a null pointer.
    ASSERT_TRUE(*outcome);
    EXPECT_THROW(std::rethrow_exception(*outcome), v::VorlixError);
    // An unknown response code counts as a failure.
    std::optional<int> level;
    asio::co_spawn(b.io, b.client->get_battery_level(), [&](std::exception_ptr, int l) { level = l; });
    // Lets the request reach its waiting state before the answer is handed in.
    settle(b.io);
    // Command 0x07, the unknown code 0xEE, then a level of 50. The result must be -1 and not 50:
    // the payload of a failed answer is not used.
    run(b.io, b.client->async_on_cmd_response(Bytes{0x07, 0xEE, 50}));
    while (!level) b.io.run_one();
    EXPECT_EQ(*level, -1);
}
