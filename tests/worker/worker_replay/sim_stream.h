#pragma once
// A simulated EEG headband streaming live, on a simulation clock the test moves: the kit's
// device client records each stream's capture, and a data context decodes the notifications
// and delivers them through its consumer routine, as the worker's data loop does.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ble/sim/sim_radio.h"
#include "kelvana/signal_batch.h"
#include "sensor/capture/capture_recording/capture_recording.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/vorlix_device_client.h"
#include "tests/data_path/vorlix/vorlix_test_support.h"

namespace sensor::testing {

// Channel 0 of every sample a path delivered: its index and time, by kind, in order.
struct Delivered {
    std::map<SignalKind, std::vector<std::pair<int64_t, double>>> kinds;

    void take(const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches)
            if (!b->_channelSamples.empty())
                for (const Sample& s : b->_channelSamples[0])
                    kinds[b->_signalKind].emplace_back(s._sampleIndex, s._absTimeStampInSec);
    }
    size_t count(SignalKind kind) const {
        const auto it = kinds.find(kind);
        return it == kinds.end() ? 0 : it->second.size();
    }
};

// Where the data context's consumer runs: on the client's loop, after the handler that queued
// a notification, or on a loop of its own that takes each notification the moment it is queued,
// inside that handler, as a consumer thread that is awake may (the universal stream's consumer
// never waits for the client's turn).
enum class ConsumerLoop { Client, OwnAtOnce };

class SimStream {
public:
    static constexpr int64_t kEpochMs = 1'700'000'000'000;
    static constexpr auto kNotification = std::chrono::milliseconds(40);  // an EEG package: 10 rows at 250 Hz

    SimStream(ble::sim::Family family, std::filesystem::path dir)
        : SimStream(ble::sim::SensorProfile::eeg_headband(family), std::move(dir)) {}
    SimStream(ble::sim::SensorProfile profile, std::filesystem::path dir, ConsumerLoop where = ConsumerLoop::Client)
        : _dir(std::move(dir)),
          _where(where),
          clock(std::make_shared<ble::sim::SimClock>(kEpochMs)),
          radio(std::make_shared<ble::sim::SimRadio>(clock)) {
        sensor = radio->add_sensor(std::move(profile));
        // Counts the samples the sensor puts in its packages, by package kind (channel 0).
        sensor->set_sample_source([made = _made](uint8_t kind, int channel, uint64_t sample) {
            if (channel == 0) ++(*made)[kind];
            return static_cast<int64_t>(sample % 1000);
        });
        auto owned = std::shared_ptr<vorlix::Vorlix>(vtest::make_client(sensor, io));
        client = owned.get();
        client->set_wall_clock([c = clock] { return c->wall_ms(); });
        capture_recording::CaptureRecordingOptions options;
        options.temp_root = (_dir / "tmp").string();
        capture_recording::install_capture_recording(*client, options);
        vtest::run(io, client->connect([](ble::GattClient*) {}, raw));
        DataCtxClock ctx_clock;
        ctx_clock.limits.watchdog_interval = 0;  // no link to watch here
        ctx = DeviceSessionDataCtx::create(std::make_shared<VorlixDeviceClient>(std::move(owned)), sensor->address(),
                                           raw, {}, ctx_clock);
        auto parsed = std::make_shared<ParsedQueue>(2000);
        DataCallback on_data = [this](const std::vector<SignalBatchPtr>& b) {
            live.take(b);
            if (on_live) on_live(b);
        };
        asio::co_spawn(_where == ConsumerLoop::Client ? io : consumer_io,
                       ctx->isUniversalStream.load() ? ctx->_processUniversalData(parsed, on_data, nullptr)
                                                     : ctx->_process_data(parsed, on_data, nullptr),
                       [](std::exception_ptr) {});
        if (_where == ConsumerLoop::OwnAtOnce) {
            raw->set_put_listener([this] {
                ctx->_on_arrival();
                run_consumer();
            });
        }
    }
    ~SimStream() {
        ctx->close();
        io.restart();
        io.run_for(std::chrono::milliseconds(20));  // lets the consumer see the close
        consumer_io.restart();
        consumer_io.run_for(std::chrono::milliseconds(20));
    }

    bool init(int package_samples) { return drive(ctx->init(package_samples)); }
    // Every kind the device has, subscribed to (each switch of the context's notify map on): the
    // universal stream's start subscribes, the other stream asks its sensor now.
    bool subscribe_every_kind() {
        for (const auto& [key, on] : ctx->notify_map.items()) ctx->notify_map.set(key, "ON");
        ctx->_buildNotifyDataFlag();
        return ctx->isUniversalStream.load() || drive(ctx->initDataTransfer(false));
    }
    // One stream of `notifications` EEG packages, every byte sent (the universal stream's last
    // bytes leave at the next connection event) and decoded before its stop; its capture lands
    // at `capture`. `each_step`, when given, runs before each 10 ms the sensor is let on.
    bool stream(int notifications, const std::string& capture, const std::function<void()>& each_step = {}) {
        client->switch_bin_export(capture);  // the recording may have begun with the initialisation
        if (!drive(ctx->start_streaming())) return false;
        const auto length = notifications * kNotification + kNotification / 2;
        for (auto t = std::chrono::milliseconds(0); t < length; t += std::chrono::milliseconds(10)) {
            if (each_step) each_step();
            clock->advance(std::chrono::milliseconds(10));
            settle();
        }
        if (held_stop.count() == 0) return drive(ctx->stop_streaming());
        // The stop waits at a gate (as an aligned stop does for the other devices) while the sensor
        // streams on and its notifications are decoded.
        auto gate = std::make_shared<HeldGate>(io);
        bool done = false;
        bool ok = false;
        asio::co_spawn(io, ctx->stop_streaming(gate), [&](std::exception_ptr e, bool value) {
            done = true;
            ok = !e && value;
        });
        for (auto t = std::chrono::milliseconds(0); t < held_stop; t += std::chrono::milliseconds(10)) {
            clock->advance(std::chrono::milliseconds(10));
            settle();
        }
        gate->release();
        return drive_until([&] { return done; }) && ok;
    }
    // Samples the sensor put in its packages of `kind` (its package kind byte).
    uint64_t made(uint8_t kind) const { return (*_made)[kind].load(); }

private:
    void run_consumer() {
        consumer_io.restart();
        consumer_io.poll();
    }
    void settle() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            io.restart();
            io.run_for(std::chrono::milliseconds(1));
            run_consumer();
        } while (!raw->empty() && std::chrono::steady_clock::now() < give_up);
    }
    // A write gate that holds its party until released.
    class HeldGate : public vorlix::WriteGate {
    public:
        explicit HeldGate(asio::io_context& io) : _timer(io, asio::steady_timer::time_point::max()) {}
        asio::awaitable<void> wait_release() override {
            if (_released) co_return;
            asio::error_code ec;
            co_await _timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        void release() {
            _released = true;
            _timer.cancel();
        }

    private:
        asio::steady_timer _timer;
        bool _released = false;
    };
    bool drive_until(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            io.restart();
            io.run_for(std::chrono::milliseconds(2));
        }
        return done();
    }
    template <typename T>
    bool drive(asio::awaitable<T> op) {
        bool done = false;
        bool ok = false;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
            done = true;
            ok = !e && static_cast<bool>(value);
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < give_up) {
            io.restart();
            io.run_for(std::chrono::milliseconds(2));
            run_consumer();
        }
        return ok;
    }

    std::filesystem::path _dir;
    ConsumerLoop _where;
    std::shared_ptr<std::array<std::atomic<uint64_t>, 256>> _made = std::make_shared<std::array<std::atomic<uint64_t>, 256>>();

public:
    asio::io_context io;
    asio::io_context consumer_io;  // the consumer's, when it has a loop of its own
    std::shared_ptr<ble::sim::SimClock> clock;
    std::shared_ptr<ble::sim::SimRadio> radio;
    std::shared_ptr<ble::sim::SimSensor> sensor;
    std::shared_ptr<RawQueue> raw = std::make_shared<RawQueue>(20000);
    vorlix::Vorlix* client = nullptr;  // the context's
    std::shared_ptr<DeviceSessionDataCtx> ctx;
    Delivered live;
    // Set: each stop is held at a gate this long of the sensor's time before it goes out.
    std::chrono::milliseconds held_stop{0};
    // Also given every batch delivered live, when set.
    std::function<void(const std::vector<SignalBatchPtr>&)> on_live;
};

}  // namespace sensor::testing
