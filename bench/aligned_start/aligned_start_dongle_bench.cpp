// How closely several devices start together over USB dongles, each device on a dongle of its
// own (the kit's host over a simulated controller, one loop per dongle, as in the worker). Two
// ways of holding the start writes at the gate are compared in the same run:
//   BM_GateOnClientLoop  the device client waits at the gate on the loop all device clients
//                        share, then hands each write to its dongle's loop (the baseline);
//   BM_GateOnDongleLoop  the gate is armed on the link: each write waits on its own dongle's
//                        loop and is sent from there once released.
// release_us is the spread (largest minus smallest) of the moments the writes were handed to
// the host, read from the links' own write stamps; arrival_us and delay_ms as in
// aligned_start_bench. Percentiles over the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "bench/aligned_start/start_spreads.h"
#include "ble/hci/transport/h4_transport.h"
#include "ble/sim/sim_sensor.h"
#include "ble/sim_controller/controller_link.h"
#include "ble/sim_controller/sim_advertiser.h"
#include "ble/sim_controller/sim_gatt_server.h"
#include "sensor/dongle/bumble_client/bumble_device_handle.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/data_path/sync_write_gate/sync_write_gate.h"
#include "sensor/data_path/vorlix/vorlix.h"

namespace {

using namespace std::chrono_literals;
namespace sim = ble::sim;
namespace v = sensor::vorlix;
namespace rb = sensor::rudiz_bumble;
using Clock = std::chrono::steady_clock;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The gate as a device client that cannot hand it to its link sees it: it waits itself.
class ClientSideGate : public v::WriteGate {
public:
    explicit ClientSideGate(std::shared_ptr<sensor::SyncWriteGate> inner) : _inner(std::move(inner)) {}
    asio::awaitable<void> wait_release() override { co_await _inner->arrive_and_wait(); }

private:
    std::shared_ptr<sensor::SyncWriteGate> _inner;
};

struct LoopOnThread {
    explicit LoopOnThread(const std::string& name)
        : loop(sensor::EventLoop::create(name)), thread(sensor::start_loop_thread(loop, name)) {
        loop->wait_until_running(10s);
    }
    ~LoopOnThread() {
        loop->stop();
        thread.join_for(5s);
    }
    template <typename T>
    T run(asio::awaitable<T> op) {
        return loop->spawn(std::move(op)).get(30s);
    }
    std::shared_ptr<sensor::EventLoop> loop;
    sensor::DaemonThread thread;
};

// One dongle: its loop, a simulated controller with one headband's GATT server, the H4
// transport; and the device's command loop.
struct Dongle {
    Dongle(int i, std::shared_ptr<sim::SimClock> clock)
        : dongle_loop("dongle_event_" + std::to_string(i)), commands("device_cmd_" + std::to_string(i)) {
        auto [controller_link, host_fd] = sim::controller_on_socketpair({});
        link = std::move(controller_link);
        sensor = std::make_shared<sim::SimSensor>(sim::SensorProfile::eeg_headband(sim::Family::ZAQ, uint8_t(i + 1)), clock);
        link->controller().add_advertiser(sim::advertiser_for(sensor->profile()));
        server = std::make_unique<sim::SimGattServer>(link->controller());
        server->add_sensor(sensor);
        transport = ble::hci::H4Transport::adopt(dongle_loop.loop, host_fd, {});
    }
    ~Dongle() {
        try {
            dongle_loop.run(transport->close());
        } catch (...) {
        }
    }
    LoopOnThread dongle_loop;
    LoopOnThread commands;
    std::unique_ptr<sim::ControllerLink> link;
    std::shared_ptr<sim::SimSensor> sensor;
    std::unique_ptr<sim::SimGattServer> server;
    std::shared_ptr<ble::hci::H4Transport> transport;
};

class Rig {
public:
    explicit Rig(int n) : clock(std::make_shared<sim::SimClock>()) {
        clock->start_realtime(1ms);
        for (int i = 0; i < n; ++i) {
            dongles.push_back(std::make_unique<Dongle>(i, clock));
            auto& d = *dongles.back();
            rb::BumbleClientOptions options;
            options.cfg = rb::BumbleTransportCfg::from_spec("usb:1-" + std::to_string(i + 1));
            options.transport = d.transport;
            options.discovery_pause = 0ms;
            const std::string address = d.sensor->address() + "/P";
            ble::BLEDevice device{address, d.sensor->profile().name, std::make_shared<rb::BumbleDeviceHandle>(address, options)};
            queues.push_back(std::make_shared<v::Vorlix::RawQueue>(20000));
            auto c = std::make_shared<v::Vorlix>(device, d.sensor->cmd_char(), d.sensor->data_char(), false,
                                                 &d.commands.loop->context(), &client_loop.loop->context(),
                                                 v::BLEChipType::ZAQ, ble::ClientKwargs{}, d.sensor->address());
            c->on_first_packet_delay = [this, i](int64_t delay) {
                delays[i].store(delay);
                arrivals[i].store(now_ns());
            };
            clients.push_back(c);
            d.commands.run(c->connect([](ble::GattClient*) {}, queues.back()));
            d.commands.run(c->set_subscription(v::DNF_EEG));
        }
    }
    ~Rig() {
        for (size_t i = 0; i < clients.size(); ++i) dongles[i]->commands.run(clients[i]->disconnect());
        clients.clear();
        clock->stop_realtime();
    }

    sensor::bench::StartSpreads round(bool on_link) {
        const int n = static_cast<int>(clients.size());
        auto gate = sensor::SyncWriteGate::create(n);
        for (int i = 0; i < n; ++i) {
            delays[i] = -1;
            arrivals[i] = 0;
        }
        std::vector<sensor::Future<void>> started;
        for (int i = 0; i < n; ++i) {
            std::shared_ptr<v::WriteGate> held = on_link ? std::shared_ptr<v::WriteGate>(gate)
                                                         : std::make_shared<ClientSideGate>(gate);
            started.push_back(dongles[i]->commands.loop->spawn(clients[i]->start_streaming(queues[i], held)));
        }
        for (auto& f : started) f.get(30s);
        const auto give_up = Clock::now() + 10s;
        while (std::any_of(delays, delays + n, [](const auto& d) { return d.load() < 0; }) && Clock::now() < give_up)
            std::this_thread::sleep_for(100us);
        std::vector<int64_t> released;
        for (auto& c : clients) released.push_back(c->client()->last_write_stamp_ns().value_or(0));
        for (int i = 0; i < n; ++i) dongles[i]->commands.run(clients[i]->stop_streaming());
        for (auto& q : queues) q->clear();
        auto spread = [n](auto* values) {
            auto [lo, hi] = std::minmax_element(values, values + n, [](const auto& a, const auto& b) { return a.load() < b.load(); });
            return static_cast<double>(hi->load() - lo->load());
        };
        const auto [lo, hi] = std::minmax_element(released.begin(), released.end());
        return {static_cast<double>(*hi - *lo) / 1e3, spread(arrivals) / 1e3, spread(delays)};
    }

    std::shared_ptr<sim::SimClock> clock;
    LoopOnThread client_loop{"vorlix_event"};
    std::vector<std::unique_ptr<Dongle>> dongles;
    std::vector<std::shared_ptr<v::Vorlix::RawQueue>> queues;
    std::vector<std::shared_ptr<v::Vorlix>> clients;
    std::atomic<int64_t> delays[8];
    std::atomic<int64_t> arrivals[8];
};

void rounds(benchmark::State& state, bool on_link) {
    Rig rig(static_cast<int>(state.range(0)));
    sensor::bench::report_start_rounds(state, [&] { return rig.round(on_link); });
}

void BM_GateOnClientLoop(benchmark::State& state) { rounds(state, false); }
void BM_GateOnDongleLoop(benchmark::State& state) { rounds(state, true); }

BENCHMARK(BM_GateOnClientLoop)->Arg(2)->Arg(4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GateOnDongleLoop)->Arg(2)->Arg(4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    auto options = sensor::bench::RatioOptions::per_item("BM_GateOnClientLoop", "rounds");
    sensor::bench::show_start_spreads(options);
    options.name_arg("2", "2 dongles").name_arg("4", "4 dongles");
    return sensor::bench::run_with_ratios(argc, argv, std::move(options));
}
