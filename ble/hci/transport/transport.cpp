#include "ble/hci/transport/transport.h"

#include <utility>

#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/run_on_loop.h"

namespace ble::hci {

Transport::Transport(std::shared_ptr<sensor::EventLoop> loop) : _loop(std::move(loop)) {}
Transport::~Transport() = default;

namespace {
// Keeps the transport alive for as long as its close runs on the owner loop.
asio::awaitable<void> close_keeping(std::shared_ptr<Transport> self, asio::awaitable<void> op) {
    co_await std::move(op);
}
}  // namespace

void Transport::deliver(Packet packet) {
    if (_handler && !_closed.load()) _handler(std::move(packet));
}

void Transport::report_lost(std::string why) {
    if (_lost_reason) return;
    _lost_reason = why;
    _lost_flag = true;
    if (auto lost = std::exchange(_lost, nullptr)) lost(std::move(why));
}

void Transport::set_lost_handler(std::function<void(std::string)> handler) {
    // A host built later on a transport whose stream already ended hears of it too.
    if (_lost_reason) {
        if (handler) handler(*_lost_reason);
        _lost = nullptr;
        return;
    }
    _lost = std::move(handler);
}

asio::awaitable<void> Transport::close() {
    if (_close_started.exchange(true)) co_return;
    auto self = shared_from_this();
    if (_loop->in_loop_thread()) {
        co_await finish_close(true);
        co_return;
    }
    if (!_loop->is_running() || _loop->is_closed()) {
        co_await finish_close(false);
        co_return;
    }
    // Packets are still dispatched on the owner loop: tearing the transport down from
    // here would race with them.
    try {
        co_await sensor::run_on_loop(_loop, close_keeping(self, finish_close(true)), _cross_loop_limit);
    } catch (...) {
        _closed = true;  // given up on: nothing more is sent or delivered
        throw;
    }
}

asio::awaitable<void> Transport::finish_close(bool on_owner) {
    if (auto step = std::exchange(_before_close, nullptr); step && on_owner) {
        try {
            co_await step();
        } catch (...) {
            // The close goes on whatever the step met.
        }
    }
    _closed = true;
    co_await close_on_owner();
}

void Transport::record_owner(std::shared_ptr<sensor::EventLoop> loop, std::string thread_name) {
    std::lock_guard lock(_owner_mu);
    if (_owner_recorded) return;
    _owner_recorded = true;
    _owner_loop = loop;
    _owner_thread = std::move(thread_name);
}

std::shared_ptr<sensor::EventLoop> Transport::owner_loop() const {
    std::lock_guard lock(_owner_mu);
    return _owner_loop.lock();
}

std::optional<std::string> Transport::owner_thread() const {
    std::lock_guard lock(_owner_mu);
    if (!_owner_recorded) return std::nullopt;
    return _owner_thread;
}

}  // namespace ble::hci
