#pragma once
// A host-side loop on its own thread and a simulated controller on a socketpair, with
// the host's H4 transport over the other end.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ble/hci/transport/h4_transport.h"
#include "ble/sim_controller/controller_link.h"
#include "sensor/base/common_tools/event_loop.h"

namespace hcitest {

using namespace std::chrono_literals;

// Generous: the tests wait on events, and this only bounds a broken run.
inline constexpr auto EVENT_LIMIT = 60s;

// Polls `done` until it holds (for state that offers no notification, such as the simulated
// controller's); the bound only ends a broken run.
template <typename Pred>
bool eventually(Pred done) {
    const auto until = std::chrono::steady_clock::now() + EVENT_LIMIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct LoopThread {
    std::shared_ptr<sensor::EventLoop> loop;
    sensor::DaemonThread thread;
    explicit LoopThread(std::string name = "hci test loop")
        : loop(sensor::EventLoop::create(name)), thread(sensor::start_loop_thread(loop, name)) {
        loop->wait_until_running(EVENT_LIMIT);
    }
    ~LoopThread() {
        loop->stop();
        thread.join_for(10s);
    }
    template <typename T>
    T run(asio::awaitable<T> op) {
        auto done = loop->spawn(std::move(op));
        // One turn of the loop after the end: the loop has let go of the task, and of the error
        // it may carry, before that error is read here (its reference count is the standard
        // library's, which the thread checker cannot see).
        if (done.wait_for(EVENT_LIMIT)) on_loop([] {});
        return done.get(EVENT_LIMIT);
    }
    // Runs `fn` on the loop, as everything bound to a transport must be.
    template <typename F>
    auto on_loop(F fn) {
        return loop->submit(std::move(fn)).get(EVENT_LIMIT);
    }
};

// A transport's close, as a task of its own (awaited from any loop).
inline asio::awaitable<void> close(std::shared_ptr<ble::hci::Transport> transport) { co_await transport->close(); }

struct HciRig {
    explicit HciRig(ble::sim::SimControllerOptions options = {}, ble::hci::HciMetadata metadata = {},
                    std::string_view scenario = "mixed") {
        auto [controller_link, host_fd] = ble::sim::controller_on_socketpair(std::move(options));
        link = std::move(controller_link);
        for (const auto& a : ble::sim::scenario_advertisers(scenario)) link->controller().add_advertiser(a);
        transport = ble::hci::H4Transport::adopt(host.loop, host_fd, metadata);
    }
    ~HciRig() {
        try {
            host.run(transport->close());
        } catch (...) {
        }
    }
    ble::sim::SimController& controller() { return link->controller(); }

    LoopThread host;
    std::unique_ptr<ble::sim::ControllerLink> link;
    std::shared_ptr<ble::hci::H4Transport> transport;
};

// Waits until `done()` holds, re-checked whenever notify() is called.
class Waiter {
public:
    void notify() {
        std::lock_guard lock(_mu);
        _cv.notify_all();
    }
    template <typename Pred>
    bool wait(Pred done) {
        std::unique_lock lock(_mu);
        return _cv.wait_for(lock, EVENT_LIMIT, done);
    }
    std::mutex& mutex() { return _mu; }

private:
    std::mutex _mu;
    std::condition_variable _cv;
};

}  // namespace hcitest
