#pragma once
// One-shot rendezvous for the stream start or stop writes of several devices: each
// device's write arrives here on its own loop and waits, without blocking that loop,
// until every party has arrived; then all are let through together. A device that never
// arrives holds the others back for at most the time-out, after which each waiter warns
// and goes ahead on its own.
#include "sensor/data_path/vorlix/write_gate.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sensor {

class SyncWriteGate : public vorlix::WriteGate, public std::enable_shared_from_this<SyncWriteGate> {
public:
    static constexpr std::chrono::duration<double> DEFAULT_TIMEOUT{5.0};
    static constexpr const char* TAG = "UsbRadioPool";

    static std::shared_ptr<SyncWriteGate> create(int parties,
                                                 std::chrono::duration<double> timeout = DEFAULT_TIMEOUT);

    int parties() const { return _parties; }
    std::chrono::duration<double> timeout() const { return _timeout; }
    int ready() const;
    bool released() const;

    // Counts this arrival and completes when the gate is released or this arrival's own
    // time-out expires (then with a warning). Runs on the awaiting coroutine's executor.
    asio::awaitable<void> arrive_and_wait();
    asio::awaitable<void> wait_release() override { return arrive_and_wait(); }
    // Arms this gate on a link whose client can hold it (the dongle backend's).
    bool arm_on(ble::GattClient& link, vorlix::GatedWrite write, uint8_t command,
                std::function<void()> on_release) override;
    // Counts an arrival without waiting: for a party that will never reach its write (its
    // operation ended before it, or had nothing to send), so the others are not held for
    // the whole time-out. Callable from any thread.
    void arrive();

private:
    SyncWriteGate(int parties, std::chrono::duration<double> timeout);
    struct Waiter;
    // Counts one arrival; true when the gate is released (then every earlier waiter has
    // been woken), else `waiter`, when given, is queued for the release.
    bool count_arrival(const std::shared_ptr<Waiter>& waiter);

    const int _parties;
    const std::chrono::duration<double> _timeout;
    mutable std::mutex _lock;
    int _ready = 0;   // only grows
    bool _go = false; // set once at release, never cleared
    std::vector<std::weak_ptr<Waiter>> _waiters;
};

}  // namespace sensor
