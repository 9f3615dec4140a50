/*
 * Checks the order in which a USB transport shuts down: endpoints first, then the event thread,
 * then the device and its context. Fake endpoints and a fake device write down each call, and
 * CloseRig joins them to a real UsbTransport on its own loop. The tests make one step hang or fail
 * and compare the recorded calls and log lines. The device's event handling runs on another
 * thread, so its call list and state flags share one mutex.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/hci/usb/usb_transport.h"
#include "tests/ble/hci/hci_rig.h"
#include "tests/worker/radio_worker/log_capture.h"

using namespace ble::hci;
using namespace hcitest;

namespace {
// Records what the close does to it, and whether libusb would have been inside event
// handling at the time.
class FakeDevice : public UsbDevice {
public:
    // This and release_fails have no lock, so a test sets them through CloseRig's setup, before
    // the transport exists.
    std::optional<std::pair<uint16_t, uint16_t>> ids = std::make_pair(0x10d7, 0xb012);
    bool release_fails = false;

    uint16_t vendor_id() override { return id().first; }
    uint16_t product_id() override { return id().second; }
    void release_interface(int n) override {
        // Recorded before the throw, so a failed release still shows in the call list.
        record("release " + std::to_string(n));
        if (release_fails) throw std::runtime_error("release failed");
    }
    void close() override { record("close"); }
    void close_context() override { record("close_context"); }
    void interrupt_event_handler() override {
        // record takes _mu itself and the mutex is not recursive, so this must come before the
        // lock below.
        record("interrupt");
        std::lock_guard lock(_mu);
        // The flag stays set until handle_events clears it, so an interrupt that arrives between
        // two calls ends the next one at once.
        _interrupted = true;
        _cv.notify_all();
    }
    void handle_events(std::chrono::milliseconds limit) override {
        std::unique_lock lock(_mu);
        // Stays above zero while the thread waits, although waiting frees the mutex; that is how
        // record and wait_caught can see that the thread is inside.
        ++_handling;
        _cv.wait_for(lock, limit, [&] { return _interrupted || _stuck; });
        _cv.notify_all();  // for wait_caught
        while (_stuck) _cv.wait(lock);  // deaf to interrupts, as a thread caught inside libusb
        _interrupted = false;
        --_handling;
    }
    void stick() {
        std::lock_guard lock(_mu);
        _stuck = true;
        _cv.notify_all();
    }
    // Waits until the event thread is caught inside event handling.
    bool wait_caught() {
        std::unique_lock lock(_mu);
        // Once both hold, the thread can't leave before unstick: even if its timed wait runs out,
        // it goes on into the stuck loop.
        return _cv.wait_for(lock, EVENT_LIMIT, [&] { return _handling > 0 && _stuck; });
    }
    void unstick() {
        std::lock_guard lock(_mu);
        _stuck = false;
        _cv.notify_all();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(_mu);
        return _calls;
    }

private:
    std::pair<uint16_t, uint16_t> id() {
        if (!ids) throw std::runtime_error("no descriptor");
        return *ids;
    }
    void record(std::string what) {
        std::lock_guard lock(_mu);
        // An interrupt is meant to arrive during event handling. Any other call made then gets the
        // suffix, which breaks the exact comparisons in the tests.
        if (_handling > 0 && what != "interrupt") what += " while handling events";
        _calls.push_back(std::move(what));
    }
    std::mutex _mu;
    std::condition_variable _cv;
    std::vector<std::string> _calls;
    int _handling = 0;
    bool _interrupted = false;
    bool _stuck = false;
};

enum class Terminate { done, never, fails };

class FakeEndpoint : public UsbSink {
public:
    FakeEndpoint(std::string name, std::shared_ptr<std::vector<std::string>> calls, Terminate how)
        : _name(std::move(name)), _calls(std::move(calls)), _how(how) {}
    void send(const Packet&) override {}
    void close() override { _calls->push_back(_name + ".close"); }
    asio::awaitable<void> terminate() override {
        _calls->push_back(_name + ".terminate");
        if (_how == Terminate::fails) throw std::runtime_error("boom");
        if (_how == Terminate::never) {
            // An hour is far beyond the close limits the tests set. The wait suspends the
            // coroutine without blocking the loop, so a time-out can still fire there.
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
        }
    }

private:
    std::string _name;
    std::shared_ptr<std::vector<std::string>> _calls;
    Terminate _how;
};

struct CloseRig {
    explicit CloseRig(UsbCloseLimits limits = {}, Terminate source_how = Terminate::done, Terminate sink_how = Terminate::done,
                      std::function<void(FakeDevice&)> setup = nullptr) {
        // Runs before create, so the device is already in its failing state when the transport
        // first touches it.
        if (setup) setup(*device);
        auto source = std::make_shared<FakeEndpoint>("source", endpoint_calls, source_how);
        auto sink = std::make_shared<FakeEndpoint>("sink", endpoint_calls, sink_how);
        transport = UsbTransport::create(
            owner.loop, device, [source](UsbSourceHandlers) { return source; }, sink, 0, std::nullopt, limits);
    }
    void close_from(LoopThread& loop) { loop.run(close(transport)); }

    // Members go in reverse order: the rig drops its transport first, while the owner loop still
    // exists, and the log capture ends last.
    sensor::testing::LogCapture log;
    LoopThread owner{"close test loop"};
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::shared_ptr<std::vector<std::string>> endpoint_calls = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<UsbTransport> transport;
};

// Keeps the lines holding the text and drops what the logger put before "bumble USB close". A
// matching line must contain that marker, or substr throws.
std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find("bumble USB close")));
    return out;
}
}  // namespace

TEST(UsbOrderedClose, ReleasesTheDeviceOnlyAfterTheEventThreadHasLeft) {
    CloseRig rig;
    rig.close_from(rig.owner);
    // Both endpoints are closed before either is terminated.
    EXPECT_EQ(*rig.endpoint_calls, (std::vector<std::string>{"source.close", "sink.close", "source.terminate", "sink.terminate"}));
    // No entry ends in "while handling events", so the thread was out of the device before the
    // release.
    EXPECT_EQ(rig.device->calls(), (std::vector<std::string>{"interrupt", "release 0", "close", "close_context"}));
    EXPECT_FALSE(rig.transport->event_thread_alive());

    const auto lines = rig.log.lines();
    auto start = with(lines, "close start");
    ASSERT_EQ(start.size(), 1u);
    const std::string loop_id = std::to_string(reinterpret_cast<uintptr_t>(rig.owner.loop.get()));
    // The owner fields are None because this test does not call record_owner.
    EXPECT_EQ(start[0], "bumble USB close start: usb:10d7:b012, cross_loop=False, loop=" + loop_id +
                            ", owner_loop=None, owner_thread=None, thread=close test loop");
    EXPECT_EQ(with(lines, "terminate done in").size(), 2u);
    auto done = with(lines, "close done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].rfind("bumble USB close done: usb:10d7:b012, total ", 0), 0u);
}

TEST(UsbOrderedClose, AnEventThreadThatDoesNotLeaveKeepsTheDeviceAndContextOpen) {
    UsbCloseLimits limits;
    // Shortened so that the test does not sit through the default wait for a thread that will not
    // come.
    limits.event_thread_join = std::chrono::milliseconds(200);
    CloseRig rig(limits);
    rig.device->stick();
    // Without this wait the close could interrupt the thread before it is stuck, and the join
    // would succeed.
    ASSERT_TRUE(rig.device->wait_caught());
    rig.close_from(rig.owner);
    EXPECT_EQ(with(rig.log.lines(), "event thread still alive").size(), 1u);
    EXPECT_TRUE(rig.transport->event_thread_alive());
    EXPECT_EQ(rig.device->calls(), (std::vector<std::string>{"interrupt"})) << "nothing released under the thread";

    // The thread leaves later on its own and finds everything it holds still there.
    rig.device->unstick();
    const auto end = std::chrono::steady_clock::now() + EVENT_LIMIT;
    while (rig.transport->event_thread_alive() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(rig.transport->event_thread_alive());
    // The late exit does not bring the skipped release and closes back.
    EXPECT_EQ(rig.device->calls(), (std::vector<std::string>{"interrupt"}));
}

TEST(UsbOrderedClose, EndpointsThatHangOrFailDoNotStopTheClose) {
    UsbCloseLimits limits;
    limits.endpoint_terminate = std::chrono::milliseconds(200);
    // The source becomes endpoint[0] and hangs; the sink becomes endpoint[1] and throws.
    CloseRig rig(limits, Terminate::never, Terminate::fails);
    rig.close_from(rig.owner);
    const auto lines = rig.log.lines();
    EXPECT_EQ(with(lines, "endpoint[0]"), (std::vector<std::string>{"bumble USB close: endpoint[0] terminate timeout (1s), continuing close"}));
    EXPECT_EQ(with(lines, "endpoint[1]"), (std::vector<std::string>{"bumble USB close: endpoint[1] terminate failed fast: boom"}));
    // The device is still released in full, in the same order as after a clean terminate.
    EXPECT_EQ(rig.device->calls(), (std::vector<std::string>{"interrupt", "release 0", "close", "close_context"}));
}

TEST(UsbOrderedClose, ACleanupErrorSkipsTheRestAndTheCloseStillReturns) {
    CloseRig rig({}, Terminate::done, Terminate::done, [](FakeDevice& d) {
        d.release_fails = true;
        d.ids.reset();
    });
    rig.close_from(rig.owner);
    // The failed release ends the cleanup, so neither close nor close_context follows.
    EXPECT_EQ(rig.device->calls(), (std::vector<std::string>{"interrupt", "release 0"}));
    const auto lines = rig.log.lines();
    EXPECT_EQ(with(lines, "cleanup failed"), (std::vector<std::string>{"bumble USB close cleanup failed: release failed"}));
    auto start = with(lines, "close start");
    ASSERT_EQ(start.size(), 1u);
    // With ids empty the fake throws when asked for its vendor or product, and the name falls back
    // to "?".
    EXPECT_NE(start[0].find("usb:?, cross_loop=False"), std::string::npos);
}

TEST(UsbOrderedClose, ACloseFromAnotherLoopRunsOnTheOwnerLoop) {
    CloseRig rig;
    rig.transport->record_owner(rig.owner.loop, "close test loop");
    LoopThread other("worker main loop");
    rig.close_from(other);
    auto start = with(rig.log.lines(), "close start");
    ASSERT_EQ(start.size(), 1u);
    const std::string loop_id = std::to_string(reinterpret_cast<uintptr_t>(rig.owner.loop.get()));
    // The request came from the other loop, but the line is written after the move to the owner,
    // hence cross_loop=False and the owner's thread name.
    EXPECT_EQ(start[0], "bumble USB close start: usb:10d7:b012, cross_loop=False, loop=" + loop_id + ", owner_loop=" +
                            loop_id + ", owner_thread=close test loop, thread=close test loop");
    EXPECT_EQ(rig.device->calls().back(), "close_context");
}
