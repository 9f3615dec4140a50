#include "sensor/data_path/sync_write_gate/sync_write_gate.h"

#include "kelvana/trace_log.h"

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>

namespace sensor {

// One suspended arrival: its timer runs on the waiter's own executor, and the release
// cancels it there, so no loop thread ever blocks.
struct SyncWriteGate::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::atomic<bool> released{false};
};

std::shared_ptr<SyncWriteGate> SyncWriteGate::create(int parties, std::chrono::duration<double> timeout) {
    return std::shared_ptr<SyncWriteGate>(new SyncWriteGate(parties, timeout));
}

SyncWriteGate::SyncWriteGate(int parties, std::chrono::duration<double> timeout)
    : _parties(parties), _timeout(timeout) {}

int SyncWriteGate::ready() const {
    std::lock_guard lock(_lock);
    return _ready;
}

bool SyncWriteGate::released() const {
    std::lock_guard lock(_lock);
    return _go;
}

bool SyncWriteGate::count_arrival(const std::shared_ptr<Waiter>& waiter) {
    std::vector<std::shared_ptr<Waiter>> to_release;
    {
        std::lock_guard lock(_lock);
        ++_ready;
        if (_ready >= _parties) _go = true;
        if (!_go) {
            if (waiter) _waiters.push_back(waiter);
            return false;
        }
        for (auto& weak : _waiters)
            if (auto w = weak.lock()) to_release.push_back(std::move(w));
        _waiters.clear();
    }
    // Each earlier arrival is woken on its own executor, where its timer lives.
    for (auto& w : to_release)
        asio::post(w->timer.get_executor(), [w] {
            w->released.store(true);
            w->timer.cancel();
        });
    return true;
}

void SyncWriteGate::arrive() { count_arrival(nullptr); }

asio::awaitable<void> SyncWriteGate::arrive_and_wait() {
    auto self = shared_from_this();  // a waiter keeps the gate alive until it returns
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    if (count_arrival(waiter)) co_return;

    waiter->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(_timeout));
    std::error_code ec;
    // A release posted before this wait starts still lands first: the waiter's executor
    // runs it only after this coroutine has suspended, and the flag is checked after.
    while (!waiter->released.load()) {
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec || waiter->released.load()) break;  // time-out, or released
    }
    if (waiter->released.load()) co_return;
    TraceLog::w(TAG, fmt::format("SyncWriteGate: released on timeout ({}/{} arrived)", ready(), _parties));
}

}  // namespace sensor
