// How fast the simulated radio produces streams: one simulated minute of a full-rate
// headband (EEG at 1000 Hz, ECG, impedance) and of the concatenated armband, straight
// off the sensor and through the device client into its raw queue. The baseline copies
// the same number of bytes with memcpy.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstring>

#include "bench/support/ratio_reporter.h"
#include "ble/sim/sim_radio.h"
#include "sensor/data_path/vorlix/vorlix.h"

namespace {

using namespace std::chrono_literals;
namespace sim = ble::sim;
namespace v = sensor::vorlix;

// Adds up sizes and drops the bytes, so that storing them does not weigh on the time measured for
// the sensor.
struct CountingLink : sim::SensorLink {
    void on_notify(const std::string&, std::vector<uint8_t> bytes) override { total += bytes.size(); }
    void on_link_lost() override {}
    size_t total = 0;
};

// The benchmark argument selects the device: 0 is the headband, anything else the armband. mask()
// must branch on the same value, or a device would be asked for the other one's streams.
sim::SensorProfile profile(int which) {
    if (which == 0) {
        auto p = sim::SensorProfile::eeg_headband(sim::Family::ZAQ);
        p.eeg.fs = 1000;
        return p;
    }
    return sim::SensorProfile::emg_armband();
}

uint32_t mask(int which) {
    return which == 0 ? v::DNF_EEG | v::DNF_ECG | v::DNF_IMPEDANCE : v::EMG_RAW | v::DNF_CONCAT_BLE | v::DNF_IMU;
}

void write_command(sim::SimSensor& s, const sim::SensorLink* link, uint32_t m) {
    // The command byte is followed by the mask, least significant byte first: m = 0x00010203 is
    // sent as 03 02 01 00.
    std::vector<uint8_t> req{static_cast<uint8_t>(v::Command::SET_DATA_NOTIF_SWITCH), uint8_t(m), uint8_t(m >> 8),
                             uint8_t(m >> 16), uint8_t(m >> 24)};
    s.write(link, s.cmd_char(), req, true);
}

void BM_SensorMinute(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto clock = std::make_shared<sim::SimClock>();
        sim::SimSensor sensor(profile(static_cast<int>(state.range(0))), clock);
        auto link = std::make_shared<CountingLink>();
        sensor.connect(link);
        write_command(sensor, link.get(), mask(static_cast<int>(state.range(0))));
        sensor.set_notify(link.get(), sensor.data_char(), true);
        // Only simulated time passes here, so the minute costs just the work of producing its
        // notifications.
        clock->advance(60s);
        // Overwritten in each iteration; the total below multiplies the last run's bytes by the
        // iterations, which holds as long as each simulated minute yields the same amount.
        bytes = link->total;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["sim_seconds_per_run"] = 60;
}
BENCHMARK(BM_SensorMinute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ClientMinute(benchmark::State& state) {
    size_t notes = 0, bytes = 0;
    for (auto _ : state) {
        asio::io_context io;
        auto clock = std::make_shared<sim::SimClock>();
        sim::SimRadio radio(clock);
        auto s = radio.add_sensor(profile(static_cast<int>(state.range(0))));
        v::Vorlix client(sim::SimRadio::device_for(s), s->cmd_char(), s->data_char(), false, &io, &io,
                         v::BLEChipType::ZAQ);
        auto queue = std::make_shared<v::Vorlix::RawQueue>(0);
        // The coroutine uses the client, queue and state by reference; they outlive it because
        // io.run() below drives it within the same scope.
        auto started = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await client.connect(nullptr, queue);
                co_await client.set_subscription(mask(static_cast<int>(state.range(0))));
                co_await client.start_streaming(queue);
            },
            asio::use_future);
        io.run();
        // Rethrows anything the set-up coroutine threw, so a failed connection is not measured as
        // a stream.
        started.get();
        for (int second = 0; second < 60; ++second) {
            clock->advance(1s);
            // An io_context that has run out of work stays stopped, and poll() would then return
            // without running a handler; restart() clears that before each simulated second.
            io.restart();
            io.poll();
        }
        // Emptying the queue only serves the figures and is kept out of the time. The size is read
        // first, since try_get() removes what it returns.
        state.PauseTiming();
        notes = queue->size();
        bytes = 0;
        while (auto n = queue->try_get()) bytes += n->size();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["notifications_per_run"] = static_cast<double>(notes);
}
BENCHMARK(BM_ClientMinute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Baseline: copying one simulated minute's worth of headband bytes.
void BM_MemcpyMinuteOfBytes(benchmark::State& state) {
    // 60 * 25,209 = 1,512,540 bytes. The loop copies whole 244-byte blocks, so it makes 6199
    // copies and ends 16 bytes past that total.
    const size_t total = 60 * (100 * 243 + 25 * 33 + 84);
    std::vector<uint8_t> src(244, 0x5A), dst(244);
    for (auto _ : state) {
        for (size_t done = 0; done < total; done += src.size()) {
            std::memcpy(dst.data(), src.data(), src.size());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(total * state.iterations()));
}
BENCHMARK(BM_MemcpyMinuteOfBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    using sensor::bench::RatioOptions;
    // The baseline takes no argument, so its single run serves as the reference for both device
    // groups.
    return sensor::bench::run_with_ratios(
        argc, argv, RatioOptions::per_byte("BM_MemcpyMinuteOfBytes").show("notifications_per_run"));
}
