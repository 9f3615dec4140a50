// The data context against simulated sensors through the kit's device client: the
// device traffic of initialisation, streaming, sample-rate and filter changes as the
// sensor receives it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <optional>

#include "ble/sim/sim_radio.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/vorlix_device_client.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "tests/data_path/stream_decoder/support/ctx_harness.h"

namespace sensor::test {
namespace {

namespace sim = ble::sim;
namespace v = sensor::vorlix;
using namespace std::chrono_literals;

// Owns a simulated sensor, the real client connected to it and the data context under test, all
// served by one io_context that the test thread pumps. Work on that loop moves on only inside
// run() and drive(), so a test has to go through one of them before it checks an effect that needs
// the loop.
class SimDevice {
public:
    explicit SimDevice(sim::SensorProfile profile, DataCtxLimits limits = test_limits())
        : _sim_clock(std::make_shared<sim::SimClock>(1'700'000'000'000)),
          _radio(std::make_shared<sim::SimRadio>(_sim_clock)) {
        sensor = _radio->add_sensor(std::move(profile));
        // The family picks the chip type and, negated, the client's universal-stream flag; it also
        // decides below whether a consumer coroutine is needed before any command can be answered.
        const bool zaq = sensor->profile().family == sim::Family::ZAQ;
        client = std::make_shared<v::Vorlix>(sim::SimRadio::device_for(sensor), sensor->cmd_char(),
                                             sensor->data_char(), !zaq, &io, &io,
                                             zaq ? BLEChipType::ZAQ : BLEChipType::RFSTAR, ble::ClientKwargs{},
                                             sensor->address());
        client->set_timings({2000ms, 300ms});
        // The connection is complete before the context exists. The client gets the same raw queue
        // as the context below, which is what joins received packets to the code that drains them.
        run(client->connect([](ble::GattClient*) {}, raw));
        log = std::make_unique<LogCapture>(sensor->address());
        // The reconnect callable just counts, so a test sees the request without a new connection
        // being made. It captures this, so the object must stay where it was built.
        ctx = DeviceSessionDataCtx::create(std::make_shared<VorlixDeviceClient>(client), sensor->address(), raw,
                                           [this] { ++reconnects; }, clock.make(limits));
        if (!zaq) {
            // The universal stream carries the command responses: its consumer must run.
            asio::co_spawn(io, ctx->_processUniversalData(std::make_shared<ParsedQueue>(2000), nullptr, nullptr),
                           [](std::exception_ptr) {});
        }
    }
    // The context is closed while the loop, client and sensor are still alive. Members then go in
    // reverse order of declaration, which destroys the context and the client before the loop they
    // were given.
    ~SimDevice() {
        ctx->close();
        io.stop();
    }

    template <typename T>
    T run(asio::awaitable<T> op) {
        // An optional holds the result because T need not be default-constructible here, and
        // because an operation that throws leaves no value to keep.
        std::optional<T> result;
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
            error = e;
            // The handler is passed a T even when the coroutine threw, so the value is kept only
            // when there is no exception.
            if (!e) result.emplace(std::move(value));
            done = true;
        });
        drive([&] { return done; });
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
    // Separate overload because the completion handler of an awaitable<void> receives the
    // exception alone, with no value to store.
    void run(asio::awaitable<void> op) {
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        drive([&] { return done; });
        if (error) std::rethrow_exception(error);
    }

    // Command bytes of the sensor's command-characteristic writes, in order.
    std::vector<v::Command> commands() const {
        std::vector<v::Command> out;
        // Descriptor writes and writes to other characteristics are skipped, so subscriptions do
        // not show up among the commands. The emptiness test has to come before w.data[0] is read.
        for (const auto& w : sensor->writes())
            if (!w.cccd && w.uuid == sensor->cmd_char() && !w.data.empty())
                out.push_back(static_cast<v::Command>(w.data[0]));
        return out;
    }
    // Moves the simulated radio's time. The context runs on the separate `clock` member, which a
    // test advances by itself.
    void advance(std::chrono::milliseconds by) { _sim_clock->advance(by); }

    // Declared first, so it is destroyed after the client and the context that hold pointers to it
    // or work on it.
    asio::io_context io;
    // Like the kit's loops, this one never runs out of work: a stopped loop is a closed one.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    TestClock clock;
    std::shared_ptr<RawQueue> raw = std::make_shared<RawQueue>();
    std::shared_ptr<sim::SimSensor> sensor;
    std::shared_ptr<v::Vorlix> client;
    std::unique_ptr<LogCapture> log;
    std::shared_ptr<DeviceSessionDataCtx> ctx;
    int reconnects = 0;

    // Runs the loop until `done()` holds (fails the test after a few seconds).
    template <typename Done>
    void drive(Done done) {
        // Real time, not either of the test clocks: it bounds how long a stuck operation can hold
        // up the test run.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "operation did not complete";
            // Clears a stopped state, without which run_for would return at once and handle
            // nothing.
            io.restart();
            // Short slices let the predicate be checked again soon, even when the loop has nothing
            // to do.
            io.run_for(2ms);
        }
    }

private:

    // Must stay ahead of _radio: members are initialised in declaration order and the radio is
    // built from this clock.
    std::shared_ptr<sim::SimClock> _sim_clock;
    std::shared_ptr<sim::SimRadio> _radio;
};

// Gives the position of the first occurrence. A missing command gets SIZE_MAX, past any real
// index, so an EXPECT_LT with it on the left fails. For {SET_EEG_CONFIG, SET_ECG_CONFIG} the two
// positions are 0 and 1.
size_t index_of(const std::vector<v::Command>& cmds, v::Command c) {
    auto it = std::find(cmds.begin(), cmds.end(), c);
    return it == cmds.end() ? SIZE_MAX : static_cast<size_t>(it - cmds.begin());
}

// One ZAQ headband goes through initialisation, start, stop and two rate changes; each part builds
// on the state the part before it left.
TEST(SimDevice, HeadbandInitialisesStreamsAndChangesItsRate) {
    SimDevice d(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    auto& ctx = *d.ctx;
    ASSERT_TRUE(d.run(ctx.init(16)));

    const auto info = ctx.device_info();
    EXPECT_EQ(info->DeviceName, "Kelvana-H1");
    EXPECT_EQ(info->ModelName, "KH-8");
    EXPECT_EQ(info->EegChannelCount, 8);
    EXPECT_EQ(info->EegSampleRate, 250);
    EXPECT_EQ(info->EegMaxSampleRate, 1000);
    EXPECT_EQ(info->ImpeChannelCount, 9);
    EXPECT_EQ(ctx.get_eeg_sample_rate_options(), (std::vector<int>{250, 500, 1000}));
    // On this family the subscription is already in place after init, before streaming starts; the
    // universal headband below still has 0 at this point.
    EXPECT_EQ(d.sensor->subscription(), ctx.notifyDataFlag.load());
    EXPECT_EQ(ctx.notifyDataFlag.load(), uint64_t{v::DNF_EEG | v::DNF_ECG | v::DNF_IMPEDANCE | v::DNF_BRTH});

    // Start: the sensor streams and the start anchor arrives through the client.
    ASSERT_TRUE(d.run(ctx.start_streaming()));
    EXPECT_TRUE(d.sensor->streaming());
    EXPECT_GT(ctx._stream_start_ts_sec.load(), 0.0);
    // Simulated time has to pass for the sensor to produce data: at 250 samples per second, 200 ms
    // is worth 50 samples.
    d.advance(200ms);
    // The empty coroutine gives the loop a turn, so work queued by the clock's advance can be
    // handled before the queue is checked.
    d.run([&]() -> asio::awaitable<void> { co_return; }());
    EXPECT_GT(d.raw->size(), 0u);

    // Stop with nobody draining: the wait gives up with its warning and the stop succeeds.
    ASSERT_TRUE(d.run(ctx.stop_streaming()));
    EXPECT_FALSE(d.sensor->streaming());
    EXPECT_FALSE(ctx.isDataTransfering());
    EXPECT_EQ(d.log->matching("stop_streaming: raw buffer drain timed out, ").size(), 1u);

    // A rate change goes to EEG then ECG; a refused one changes nothing here.
    EXPECT_EQ(d.run(ctx.set_eeg_sample_rate(500)), "OK");
    EXPECT_EQ(d.sensor->config_of(v::Command::GET_EEG_CONFIG).fs, 500u);
    EXPECT_EQ(d.sensor->config_of(v::Command::GET_ECG_CONFIG).fs, 500u);
    EXPECT_EQ(ctx.get_eeg_sample_rate(), 500);
    const auto cmds = d.commands();
    EXPECT_LT(index_of(cmds, v::Command::SET_EEG_CONFIG), index_of(cmds, v::Command::SET_ECG_CONFIG));

    // The fault sits on the ECG half, which is sent after the EEG half, so the change fails
    // midway. Both cached rates must then still read 500, the last rate that was fully accepted.
    d.sensor->set_command_fault(v::Command::SET_ECG_CONFIG, sim::CommandFault{.code = v::ResponseCode::BAD_PARAM});
    const auto answer = d.run(ctx.set_eeg_sample_rate(1000));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(answer.rfind("ERROR: ", 0), 0u) << answer;
    EXPECT_EQ(ctx.get_eeg_sample_rate(), 500);
    EXPECT_EQ(ctx.device_info()->EcgSampleRate, 500);
}

TEST(SimDevice, ArmbandWithConcatenationConfiguresEmgAndFilters) {
    SimDevice d(sim::SensorProfile::emg_armband());
    auto& ctx = *d.ctx;
    ASSERT_TRUE(d.run(ctx.init(16)));
    EXPECT_TRUE(ctx.isNewEMG.load());
    EXPECT_TRUE(ctx.hasConcatBLE());
    EXPECT_EQ(d.sensor->function_switch(), 3);
    EXPECT_TRUE(d.sensor->package_id_on());
    const auto emg = d.sensor->config_of(v::Command::GET_EMG_CONFIG);
    EXPECT_EQ(emg.fs, 500u);
    EXPECT_EQ(emg.resolution, 8);
    // 255 has its eight low bits set.
    EXPECT_EQ(emg.channel_mask, 255u);
    EXPECT_EQ(emg.batch_len, 128);
    const auto cmds = d.commands();
    // Together the two checks fix one order: function switch, then EMG configuration, then package
    // id.
    EXPECT_LT(index_of(cmds, v::Command::SET_FUNCTION_SWITCH), index_of(cmds, v::Command::SET_EMG_CONFIG));
    EXPECT_LT(index_of(cmds, v::Command::SET_EMG_CONFIG), index_of(cmds, v::Command::SET_PACKAGE_ID));

    auto emg_slot = ctx.slot(SIGNAL_KIND_EMG);
    EXPECT_EQ(emg_slot->_packageSampleCount, 15);
    EXPECT_EQ(emg_slot->_resolutionBits, 0);
    EXPECT_EQ(ctx.device_info()->EmgMaxSampleRate, 1000);
    EXPECT_EQ(ctx.device_info()->ImuChannelCount, 13);
    EXPECT_EQ(d.sensor->subscription(), ctx.notifyDataFlag.load());
    EXPECT_NE(ctx.notifyDataFlag.load() & v::DNF_CONCAT_BLE, 0u);

    EXPECT_EQ(d.run(ctx.setFilter("FILTER_HPF", "OFF")), "OK");
    // 11 is binary 1011: bit 2 is clear and the other three low bits are set.
    EXPECT_EQ(d.sensor->filter_bits(), 11);
}

TEST(SimDevice, HalfDeadLinkIsProbedAndDisconnected) {
    // The probe's answer is not raced against a short limit: a loaded machine may take longer
    // than one to hand it over. A silent link's probes end at the client's short command limit.
    DataCtxLimits limits = test_limits();
    limits.liveness_probe_timeout = 60.0;
    SimDevice d(sim::SensorProfile::eeg_headband(sim::Family::ZAQ), limits);
    auto& ctx = *d.ctx;
    ASSERT_TRUE(d.run(ctx.init(16)));
    ASSERT_TRUE(d.run(ctx.start_streaming()));

    // A live but silent link answers the probe.
    d.client->set_timings({2000ms, 60s});
    // Called directly, so the test does not depend on when a watchdog cycle happens to run.
    ctx._check_liveness_probe(10);
    // The answer travels through the loop, so the flag can clear only while drive() is pumping it.
    d.drive([&] { return !ctx._liveness_probe_in_flight.load(); });
    EXPECT_EQ(ctx._liveness_probe_failures.load(), 0);
    EXPECT_EQ(d.log->matching("Liveness probe ok for ").size(), 1u);

    // The attribute protocol stops answering while the radio link stays up.
    d.client->set_timings({2000ms, 300ms});
    d.sensor->set_command_silent(true);
    // Two failures in a row are needed, as the 2/2 in the log line shows. Each probe is allowed to
    // finish before the next begins, so that both are counted.
    for (int probe = 1; probe <= 2; ++probe) {
        d.clock.advance(31);
        ctx._check_liveness_probe(40);
        d.drive([&] { return !ctx._liveness_probe_in_flight.load(); });
    }
    // The disconnect and the reconnect request may still be under way when the last probe's flag
    // clears, so both are waited for rather than checked at once.
    d.drive([&] { return !d.sensor->connected(); });
    EXPECT_EQ(d.log->matching("Liveness probe failed (2/2)").size(), 1u);
    EXPECT_EQ(d.log->matching("(data silence + probe failures), force disconnect and reconnect").size(), 1u);
    d.drive([&] { return d.reconnects == 1; });
}

// Here init depends on the consumer coroutine that the SimDevice constructor spawns, as command
// responses arrive on the universal stream. The subscription stays 0 through init and takes the
// value of notifyDataFlag with the start.
TEST(SimDevice, UniversalHeadbandSubscribesOnlyWhenStreamingStarts) {
    SimDevice d(sim::SensorProfile::eeg_headband(sim::Family::RFSTAR));
    auto& ctx = *d.ctx;
    ASSERT_TRUE(d.run(ctx.init(16)));
    EXPECT_TRUE(ctx.isUniversalStream.load());
    EXPECT_EQ(d.sensor->subscription(), 0u);
    ASSERT_TRUE(d.run(ctx.start_streaming()));
    EXPECT_TRUE(d.sensor->streaming());
    EXPECT_EQ(d.sensor->subscription(), ctx.notifyDataFlag.load());
    EXPECT_GT(ctx._stream_start_ts_sec.load(), 0.0);
    ASSERT_TRUE(d.run(ctx.stop_streaming()));
    EXPECT_FALSE(d.sensor->streaming());
}

}  // namespace
}  // namespace sensor::test
