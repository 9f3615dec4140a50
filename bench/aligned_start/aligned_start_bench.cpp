// How closely several devices start together. Each round starts N simulated headbands at
// once, each from its own loop thread as the worker's device loops do, and stops them
// again once every first packet has come. Figures, as percentiles over the rounds:
//   release_us   spread (largest minus smallest) of the moments the start writes left their
//                gate and went to the stack;
//   arrival_us   spread of the moments the first packets reached the device clients;
//   delay_ms     spread of the first-packet delays the device clients measured (the value
//                the aligned start checks against its limit).
// The baseline runs the same rounds without a gate: each write leaves when its loop gets
// to it. The rate (rounds/s) is compared; the spreads are printed per case.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "bench/aligned_start/start_spreads.h"
#include "ble/sim/sim_radio.h"
#include "sensor/data_path/sync_write_gate/sync_write_gate.h"
#include "sensor/data_path/vorlix/vorlix.h"

namespace {

using namespace std::chrono_literals;
namespace sim = ble::sim;
namespace v = sensor::vorlix;
using Clock = std::chrono::steady_clock;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Notes when its party went on to its write; waits at the shared gate first when there is one.
class RecordingGate : public v::WriteGate {
public:
    RecordingGate(std::shared_ptr<sensor::SyncWriteGate> inner, std::atomic<int64_t>* released)
        : _inner(std::move(inner)), _released(released) {}
    asio::awaitable<void> wait_release() override {
        if (_inner) co_await _inner->arrive_and_wait();
        _released->store(now_ns());
    }

private:
    std::shared_ptr<sensor::SyncWriteGate> _inner;
    std::atomic<int64_t>* _released;
};

struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// N connected headbands, each with a device loop of its own and one shared client loop.
class Rig {
public:
    explicit Rig(int n) : clock(std::make_shared<sim::SimClock>()), radio(std::make_shared<sim::SimRadio>(clock)) {
        clock->start_realtime(1ms);
        for (int i = 0; i < n; ++i) {
            auto profile = sim::SensorProfile::eeg_headband(sim::Family::ZAQ, static_cast<uint8_t>(i + 1));
            auto s = radio->add_sensor(profile);
            device_loops.push_back(std::make_unique<Loop>());
            queues.push_back(std::make_shared<v::Vorlix::RawQueue>(20000));
            auto c = std::make_shared<v::Vorlix>(sim::SimRadio::device_for(s), s->cmd_char(), s->data_char(), false,
                                                 &device_loops.back()->io, &client_loop.io, v::BLEChipType::ZAQ,
                                                 ble::ClientKwargs{}, s->address());
            c->on_first_packet_delay = [this, i](int64_t d) {
                delays[i].store(d);
                arrivals[i].store(now_ns());
            };
            clients.push_back(c);
            on(i, c->connect([](ble::GattClient*) {}, queues.back()));
            on(i, c->set_subscription(v::DNF_EEG));
        }
    }
    ~Rig() {
        clients.clear();
        clock->stop_realtime();
    }

    void on(int i, asio::awaitable<void> op) { asio::co_spawn(device_loops[i]->io, std::move(op), asio::use_future).get(); }

    sensor::bench::StartSpreads round(bool gated) {
        const int n = static_cast<int>(clients.size());
        auto shared = gated ? sensor::SyncWriteGate::create(n) : nullptr;
        for (int i = 0; i < n; ++i) {
            delays[i] = -1;
            arrivals[i] = 0;
            released[i] = 0;
        }
        std::vector<std::future<void>> started;
        for (int i = 0; i < n; ++i) {
            auto gate = std::make_shared<RecordingGate>(shared, &released[i]);
            started.push_back(asio::co_spawn(device_loops[i]->io, clients[i]->start_streaming(queues[i], gate),
                                             asio::use_future));
        }
        for (auto& f : started) f.get();
        const auto give_up = Clock::now() + 10s;
        while (std::any_of(delays, delays + n, [](const auto& d) { return d.load() < 0; }) && Clock::now() < give_up)
            std::this_thread::sleep_for(100us);
        for (int i = 0; i < n; ++i) on(i, clients[i]->stop_streaming());
        for (auto& q : queues) q->clear();
        auto spread = [n](auto* values) {
            auto [lo, hi] = std::minmax_element(values, values + n, [](const auto& a, const auto& b) { return a.load() < b.load(); });
            return static_cast<double>(hi->load() - lo->load());
        };
        return {spread(released) / 1e3, spread(arrivals) / 1e3, spread(delays)};
    }

    std::shared_ptr<sim::SimClock> clock;
    std::shared_ptr<sim::SimRadio> radio;
    Loop client_loop;
    std::vector<std::unique_ptr<Loop>> device_loops;
    std::vector<std::shared_ptr<v::Vorlix::RawQueue>> queues;
    std::vector<std::shared_ptr<v::Vorlix>> clients;
    std::atomic<int64_t> delays[8];
    std::atomic<int64_t> arrivals[8];
    std::atomic<int64_t> released[8];
};

void rounds(benchmark::State& state, bool gated) {
    Rig rig(static_cast<int>(state.range(0)));
    sensor::bench::report_start_rounds(state, [&] { return rig.round(gated); });
}

void BM_UngatedStart(benchmark::State& state) { rounds(state, false); }
void BM_GatedStart(benchmark::State& state) { rounds(state, true); }

BENCHMARK(BM_UngatedStart)->Arg(2)->Arg(4)->Arg(8)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatedStart)->Arg(2)->Arg(4)->Arg(8)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    auto options = sensor::bench::RatioOptions::per_item("BM_UngatedStart", "rounds");
    sensor::bench::show_start_spreads(options);
    options.name_arg("2", "2 sensors").name_arg("4", "4 sensors").name_arg("8", "8 sensors");
    return sensor::bench::run_with_ratios(argc, argv, std::move(options));
}
