/*
 * Drives client coroutines to their end on the test's own thread, with the device, the radio and
 * the client sharing one io_context that runs only while a helper turns it. Bench owns that set:
 * connect() comes first, advance() then moves the simulation clock and polls the loop, and drain()
 * takes what reached the raw queue. For a universal-stream device a UniversalPump must also be
 * alive, because it is what cuts the queue's bytes into frames and passes responses back to the
 * client. StampedLink replaces the simulated radio where a test has to choose the write and
 * notification stamps itself.
 */
#pragma once
// Running the device client against the simulated radio on one io_context.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "ble/sim/sim_radio.h"
#include "sensor/data_path/vorlix/vorlix.h"

namespace vtest {

using Bytes = std::vector<uint8_t>;

// Runs `op` to its end on `io`, driving the loop; rethrows its error.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    // Stays empty when the coroutine throws, so the error has to be checked before it is
    // dereferenced.
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
    });
    // An io_context that ran out of work stays stopped, and run_one() would then return at once
    // without running anything, leaving the loop below spinning. restart() clears that state.
    io.restart();
    while (!done) io.run_one();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// A separate overload is needed because std::optional<void> does not exist and the completion
// handler of a void coroutine receives only the exception.
inline void run(asio::io_context& io, asio::awaitable<void> op) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (error) std::rethrow_exception(error);
}

inline void settle(asio::io_context& io) {
    io.restart();
    // Runs what is ready now and returns without waiting, so a timer that has not expired stays
    // pending.
    io.poll();
}

inline std::unique_ptr<sensor::vorlix::Vorlix> make_client(const std::shared_ptr<ble::sim::SimSensor>& s,
                                                           asio::io_context& io) {
    bool zaq = s->profile().family == ble::sim::Family::ZAQ;
    auto v = std::make_unique<sensor::vorlix::Vorlix>(
        ble::sim::SimRadio::device_for(s), s->cmd_char(), s->data_char(), !zaq, &io, &io,
        zaq ? sensor::vorlix::BLEChipType::ZAQ : sensor::vorlix::BLEChipType::RFSTAR, ble::ClientKwargs{},
        s->address());
    // The second value is the command time limit, kept at 200 ms so that an unanswered command
    // fails quickly in real time.
    v->set_timings({std::chrono::milliseconds(2000), std::chrono::milliseconds(200)});
    return v;
}

// What the data path does for a universal-stream device: cut frames out of the raw
// queue, hand response bodies to the client and keep the data payloads.
class UniversalPump {
public:
    // The client is held by reference and has to outlive the pump; the queue is shared. The loop
    // starts on the next turn of io and any error that ends it is discarded.
    UniversalPump(asio::io_context& io, sensor::vorlix::Vorlix& client,
                  std::shared_ptr<sensor::vorlix::Vorlix::RawQueue> queue)
        : _client(client), _queue(std::move(queue)) {
        asio::co_spawn(io, loop(), [](std::exception_ptr) {});
    }
    // Only raises the flag. The coroutine is still suspended at this point and ends by itself when
    // it is next resumed.
    ~UniversalPump() { *_stop = true; }

    std::vector<Bytes> data;
    int responses = 0;

private:
    // CRC-16 as Modbus defines it: start value 0xFFFF, bits taken lowest first, reflected
    // polynomial 0xA001.
    static uint16_t modbus(const uint8_t* p, size_t n) {
        uint16_t crc = 0xFFFF;
        for (size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
        return crc;
    }

    asio::awaitable<void> loop() {
        // The coroutine keeps its own share of the flag, since it may resume after the pump and
        // its members are gone.
        auto stop = _stop;
        asio::steady_timer idle(co_await asio::this_coro::executor);
        while (!*stop) {
            while (auto entry = _queue->try_get()) _buf.insert(_buf.end(), entry->begin(), entry->end());
            size_t i = 0;
            // Four bytes are the frame's overhead: header, length and two CRC bytes. A payload of
            // n bytes therefore makes a frame of n + 4, for example 9 bytes for n = 5.
            while (i + 4 <= _buf.size()) {
                uint8_t h = _buf[i];
                size_t n = _buf[i + 1];
                // On a wrong header, a too short length or a bad CRC the search moves on by a
                // single byte, so a real frame starting inside the rejected bytes is still found.
                if ((h != 0x55 && h != 0xAA) || n < 2) { ++i; continue; }
                // The frame is not complete yet: its bytes stay in the buffer until a later pass
                // has the rest.
                if (i + n + 4 > _buf.size()) break;
                uint16_t crc = modbus(&_buf[i + 2], n);
                // The CRC covers the payload alone and arrives high byte first.
                if (_buf[i + 2 + n] != (crc >> 8) || _buf[i + 3 + n] != (crc & 0xFF)) { ++i; continue; }
                Bytes payload(_buf.begin() + i + 2, _buf.begin() + i + 2 + n);
                if (h == 0xAA) {
                    ++responses;
                    co_await _client.async_on_cmd_response(payload);
                    // The pump may have been destroyed while the client handled the response, so
                    // the flag is read before any member is touched again.
                    if (*stop) co_return;
                } else {
                    data.push_back(std::move(payload));
                }
                i += n + 4;
            }
            // Drops what was consumed or skipped and keeps an unfinished tail for the next pass.
            _buf.erase(_buf.begin(), _buf.begin() + i);
            // This pause is real time, not simulation time, so moving the simulation clock does
            // not shorten it.
            idle.expires_after(std::chrono::milliseconds(1));
            co_await idle.async_wait(asio::use_awaitable);
        }
    }

    sensor::vorlix::Vorlix& _client;
    std::shared_ptr<sensor::vorlix::Vorlix::RawQueue> _queue;
    std::shared_ptr<bool> _stop = std::make_shared<bool>(false);
    Bytes _buf;
};

// One radio, one sensor, one client, all on one io_context; the client's wall clock
// follows the simulation clock.
struct Bench {
    explicit Bench(ble::sim::SensorProfile profile)
        : clock(std::make_shared<ble::sim::SimClock>(1'700'000'000'000)),
          radio(std::make_shared<ble::sim::SimRadio>(clock)) {
        sensor = radio->add_sensor(std::move(profile));
        client = make_client(sensor, io);
        // The lambda holds its own share of the clock and does not depend on the Bench.
        client->set_wall_clock([c = clock] { return c->wall_ms(); });
    }
    void connect() {
        // The callback captures this, so a connected Bench must stay where it is in memory.
        run(io, client->connect([this](ble::GattClient*) { ++disconnects; }, queue));
    }
    // Advances simulation time and lets the client take what arrived.
    void advance(ble::sim::SimClock::Duration d) {
        // The clock moves first, so what the step produces is already waiting when the loop is
        // polled.
        clock->advance(d);
        settle(io);
    }
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        while (auto e = queue->try_get()) out.push_back(std::move(*e));
        return out;
    }

    // Declared first and so destroyed last: the client and the queue go while their io_context
    // still exists.
    asio::io_context io;
    std::shared_ptr<ble::sim::SimClock> clock;
    std::shared_ptr<ble::sim::SimRadio> radio;
    std::shared_ptr<ble::sim::SimSensor> sensor;
    // A test that wants another capacity replaces the queue before connect(), which hands it to
    // the client.
    std::shared_ptr<sensor::vorlix::Vorlix::RawQueue> queue =
        std::make_shared<sensor::vorlix::Vorlix::RawQueue>(2000);
    std::unique_ptr<sensor::vorlix::Vorlix> client;
    int disconnects = 0;
};

// A device handle that makes a link of the test's own and keeps a pointer to the last one made.
template <class Link>
struct TestLinkHandle : ble::DeviceHandle {
    std::unique_ptr<ble::GattClient> make_client(asio::io_context& io, const ble::ClientKwargs& kwargs) override {
        last_kwargs = kwargs;
        std::unique_ptr<Link> link;
        if constexpr (std::is_constructible_v<Link, asio::io_context&>)
            link = std::make_unique<Link>(io);
        else
            link = std::make_unique<Link>();
        // Ownership leaves with the return value, so this pointer is good only as long as the
        // client keeps the link.
        made = link.get();
        return link;
    }
    Link* made = nullptr;
    ble::ClientKwargs last_kwargs;
};

// A link whose stamps the test sets. Subscribing to the data stamps the start write, and lets
// the test deliver a packet first, as a late one of the stream before would arrive.
class StampedLink : public ble::GattClient {
public:
    const std::string& address() const override { return _address; }
    asio::awaitable<void> connect() override {
        connected = true;
        co_return;
    }
    asio::awaitable<void> disconnect() override {
        connected = false;
        co_return;
    }
    bool is_connected() const override { return connected; }
    int mtu_size() const override { return 247; }
    std::optional<ble::ConnectionParameters> connection_parameters() const override { return std::nullopt; }
    asio::awaitable<std::vector<uint8_t>> read_gatt_char(std::string) override { co_return std::vector<uint8_t>{}; }
    asio::awaitable<void> write_gatt_char(std::string, std::vector<uint8_t>, bool) override { co_return; }
    asio::awaitable<void> start_notify(std::string, ble::NotifyCallback callback) override {
        on_data = std::move(callback);
        // Delivered before the write stamp is set, so the client meets this packet while the start
        // write has not been stamped yet.
        if (before_the_write) deliver(*before_the_write);
        write_stamp = start_write_at;
        co_return;
    }
    asio::awaitable<void> stop_notify(std::string) override { co_return; }
    void set_disconnected_callback(std::function<void()>) override {}
    std::optional<int64_t> last_write_stamp_ns() const override { return write_stamp; }
    std::optional<int64_t> last_notify_stamp_ns() const override { return notify_stamp; }

    // Needs an earlier start_notify(), which stores the callback. The stamp is set before the call
    // so that the client finds it when it handles the packet. With a write at 5'000'000'000 ns, a
    // packet stamped 12'000'000 ns later gives a delay of 12 ms.
    void deliver(std::optional<int64_t> stamp_ns) {
        notify_stamp = stamp_ns;
        const std::vector<uint8_t> bytes(20, 0x01);
        on_data(bytes);
    }

    bool connected = false;
    int64_t start_write_at = 0;
    std::optional<int64_t> before_the_write;  // a packet stamped then is delivered at the subscribe
    std::optional<int64_t> write_stamp, notify_stamp;
    ble::NotifyCallback on_data;

private:
    std::string _address = "00:00:00:00:00:03";
};

using StampedHandle = TestLinkHandle<StampedLink>;

}  // namespace vtest
