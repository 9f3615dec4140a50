/*
 * Runs the real DongleHotplugMonitor on its own thread against scripted USB events and
 * enumerations. The fakes write each step into one Journal: a requested pause, an enumeration, a
 * report, or idle once the event script is used up. A test fills the scripts, starts the monitor,
 * waits on the journal, then stops and joins the thread before it reads the plain fields. Rig ties
 * these parts together. The cases cover the environment switch, the comparison of lists, failed
 * enumerations, the fallback to polling and the rules for start and stop.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "sensor/dongle/usb_radio_pool/hotplug_monitor.h"
#include "tests/dongle/usb_radio_pool/log_capture.h"

namespace sensor::usb_radio_pool {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Specs = std::vector<std::string>;

// Everything the monitor thread does, as one ordered list the test waits on.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(_mu);
        _entries.push_back(std::move(entry));
        _cv.notify_all();
    }
    // Waits until `n` entries are there (generous limit), then returns them all.
    std::vector<std::string> await(size_t n) {
        std::unique_lock lock(_mu);
        // The predicate is tested before waiting, so entries added earlier are not missed. After
        // 30 seconds the wait ends anyway and the result may hold fewer than n entries.
        _cv.wait_for(lock, 30s, [&] { return _entries.size() >= n; });
        return _entries;
    }
    // Returns a copy made under the lock, since the monitor thread may append at the same time.
    std::vector<std::string> now() {
        std::lock_guard lock(_mu);
        return _entries;
    }

private:
    std::mutex _mu;
    std::condition_variable _cv;
    std::vector<std::string> _entries;
};

// One scripted event-handling call: how many hot-plug events it delivers.
struct FakeHotplugUsb : HotplugUsb {
    bool binding = true;
    bool open_fails = false;
    bool register_fails = false;
    bool capability = true;
    // Must be set before the monitor starts, because the event call writes to it without a check.
    Journal* journal = nullptr;
    std::deque<int> events_per_call;  // the calls after the script just time out

    struct Context : HotplugContext {
        FakeHotplugUsb* owner;
        std::function<void()> on_event;
        explicit Context(FakeHotplugUsb* u) : owner(u) {}
        void register_hotplug(std::function<void()> cb) override {
            // Throws before the callback is stored, so after a failed registration there is no
            // callback to deliver events to.
            if (owner->register_fails) throw UsbError("LIBUSB_ERROR_NOT_SUPPORTED");
            on_event = std::move(cb);
        }
        void handle_events_timeout(std::chrono::nanoseconds) override {
            int n = 0;
            {
                std::lock_guard lock(owner->mu);
                if (owner->events_per_call.empty()) {
                    // Written only when the script is used up. A scripted 0 is a quiet call that
                    // leaves no entry, so tests can tell it from the end of the script.
                    owner->journal->add("idle");
                } else {
                    n = owner->events_per_call.front();
                    owner->events_per_call.pop_front();
                }
            }
            if (n == 0) std::this_thread::sleep_for(1ms);  // a quiet bus: the real call waits here
            // Events are delivered after the lock is released. Several in one call stand for a
            // burst, such as one dongle bringing up more than one device.
            for (int i = 0; i < n; ++i) on_event();
        }
        struct NoDevices : UsbContext {
            std::vector<std::unique_ptr<UsbDevice>> devices() override { return {}; }
        } enumeration;  // handed to the (scripted) enumeration, which never reads it
        UsbContext& usb() override { return enumeration; }
    };

    // Guards events_per_call, which the monitor thread takes from.
    std::mutex mu;
    bool binding_available() const override { return binding; }
    void load_library() override {}
    std::unique_ptr<HotplugContext> open_context() override {
        // Throws before a context exists, which drives the monitor into polling without one.
        if (open_fails) throw UsbError("LIBUSB_ERROR_NO_MEM");
        return std::make_unique<Context>(this);
    }
    bool has_hotplug_capability() const override { return capability; }
};

struct Enumerations {
    std::mutex mu;
    std::deque<DongleDetection> script;  // the last answer repeats once the script runs out
    // Starts as an empty, successful detection, which is the answer if a test never fills the
    // script.
    DongleDetection last;
    std::vector<bool> with_context;
    Journal* journal = nullptr;

    DongleDetection next(UsbContext* context) {
        std::lock_guard lock(mu);
        // Notes whether a context was passed in, so a test can tell enumeration through the
        // monitor's context from enumeration without one.
        with_context.push_back(context != nullptr);
        if (!script.empty()) {
            last = script.front();
            script.pop_front();
        }
        journal->add("enumerate");
        return last;
    }
};

DongleDetection found(Specs specs) {
    DongleDetection d;
    // The map is filled first, because the move on the next line takes the list away.
    for (const auto& s : specs) d.topo_map[s] = "topo of " + s;
    d.specs = std::move(specs);
    return d;
}

DongleDetection failed_enumeration() {
    DongleDetection d;
    // The list is empty as well, so the flag is all that sets this apart from a bus without
    // dongles.
    d.failed = true;
    return d;
}

// Holds one monitor and the fakes it points to. The monitor is declared last, so the rig lets go
// of it before the fakes are destroyed.
struct Rig {
    Journal journal;
    FakeHotplugUsb usb;
    Enumerations enumerations;
    // Has no lock: the monitor thread appends, and a test may read it only after stop_and_join.
    std::vector<Specs> reports;
    bool fail_callback = false;
    std::shared_ptr<DongleHotplugMonitor> monitor;

    explicit Rig(Specs initial) {
        usb.journal = &journal;
        enumerations.journal = &journal;
        HotplugDeps deps;
        deps.usb = &usb;
        deps.detect = [this](UsbContext* c) { return enumerations.next(c); };
        deps.sleep = [this](std::chrono::nanoseconds d) {
            // Nothing really sleeps. The pause is written down in milliseconds and returns at
            // once, so tests check the length asked for without waiting for it.
            journal.add("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        };
        monitor = std::make_shared<DongleHotplugMonitor>(
            [this](const Specs& specs, const std::map<std::string, std::string>&) {
                reports.push_back(specs);  // monitor thread only; read after the thread ended
                journal.add("report");
                // Thrown after the list was recorded, so a failing callback still counts as one
                // report.
                if (fail_callback) throw std::runtime_error("main loop gone");
            },
            std::move(initial), HotplugTiming{}, deps);
    }
    void stop_and_join() {
        monitor->stop();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(monitor->join_for(30s));
    }
    // Entries up to (not including) the first "idle" after `from`.
    std::vector<std::string> until_idle() {
        auto all = journal.await(1);
        for (;;) {
            all = journal.now();
            if (std::find(all.begin(), all.end(), "idle") != all.end()) break;
            std::this_thread::sleep_for(1ms);
        }
        // Cuts off the first idle and what follows, as the number of idle entries depends on
        // timing.
        all.resize(std::find(all.begin(), all.end(), "idle") - all.begin());
        return all;
    }
};

TEST(HotplugMonitor, FactoryFollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> backend, transport;
        bool binding;
        bool monitor;
    };
    // Blanks and letter case do not matter in the backend name, and a misspelt name still gives a
    // monitor. An empty or blank value counts as unset. A named transport or a missing binding
    // means no monitor.
    const Case cases[] = {
        {" RUDIZ ", std::nullopt, true, false}, {"bumble", std::nullopt, true, true}, {"bumbel", std::nullopt, true, true},
        {"", std::nullopt, true, true},         {std::nullopt, "   ", true, true},   {"bumble", "usb:0", true, false},
        {std::nullopt, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        BackendEnvironment env;
        env.getenv = [&](const char* name) -> std::optional<std::string> {
            // One function answers for both variables: the backend name gets c.backend and any
            // other name gets c.transport.
            return std::string(name) == BACKEND_ENV ? c.backend : c.transport;
        };
        FakeHotplugUsb usb;
        usb.binding = c.binding;
        HotplugDeps deps;
        deps.usb = &usb;
        auto monitor = create_hotplug_monitor([](const Specs&, const std::map<std::string, std::string>&) {}, {}, env, {}, deps);
        EXPECT_EQ(monitor != nullptr, c.monitor) << c.backend.value_or("<unset>") << " / " << c.transport.value_or("<unset>");
        // The misspelt backend must not cause a warning here either.
        EXPECT_TRUE(logs.warnings().empty());
    }
}

TEST(HotplugMonitor, OneEnumerationPerWakeUpAfterTheSettlingPause) {
    LogCapture logs;
    Specs initial{"usb:1-1"};
    Rig rig(initial);
    initial.push_back("usb:1-9");  // the caller's list changing later does not reach the monitor
    // Three calls: a burst of three events, a quiet one, and a burst of two.
    rig.usb.events_per_call = {3, 0, 2};
    // The second enumeration brings the same list as the first, so it is compared with the list
    // last reported and gives no second report.
    rig.enumerations.script = {found({"usb:1-1", "usb:1-2"}), found({"usb:1-1", "usb:1-2"})};
    rig.monitor->start();
    const auto seen = rig.until_idle();
    rig.stop_and_join();
    // Three events in one call: one pause, one enumeration; a quiet call: nothing; two more: one more.
    EXPECT_EQ(seen, (std::vector<std::string>{"sleep 400", "enumerate", "report", "sleep 400", "enumerate"}));
    EXPECT_EQ(rig.reports, (std::vector<Specs>{{"usb:1-1", "usb:1-2"}}));
    EXPECT_EQ(logs.lines().front().second, "Dongle hotplug monitor started (hotplug, initial=['usb:1-1'])");
}

TEST(HotplugMonitor, SameListWithOtherTopologyIsNotReported) {
    Rig rig({"usb:1-1"});
    rig.usb.events_per_call = {1};
    DongleDetection other_model = found({"usb:1-1"});
    // Another model now sits in the same port: the topology text changes while the spec stays the
    // same. Only the list of specs decides whether to report.
    other_model.topo_map["usb:1-1"] = "usb:10d7:b012@1:1";
    rig.enumerations.script = {other_model};
    rig.monitor->start();
    rig.until_idle();
    rig.stop_and_join();
    EXPECT_TRUE(rig.reports.empty());
}

TEST(HotplugMonitor, FailedEnumerationIsNeitherComparedNorReported) {
    LogCapture logs;
    Rig rig({"usb:1-1", "usb:1-2"});
    // A transient error between two good enumerations of the same dongles: nothing is gone.
    rig.usb.events_per_call = {1};
    // If the failed answer were compared, both dongles would seem to have gone and an empty list
    // would be reported, followed by a second report when they came back.
    rig.enumerations.script = {failed_enumeration(), found({"usb:1-1", "usb:1-2"})};
    rig.monitor->start();
    rig.journal.await(4);  // the failed try, then the retry on the next pass
    rig.until_idle();
    rig.stop_and_join();
    EXPECT_TRUE(rig.reports.empty());
    EXPECT_EQ(rig.enumerations.with_context.size(), 2u);  // tried again without waiting for another event
}

TEST(HotplugMonitor, PollingModesAndTheirContexts) {
    struct Case {
        const char* what;
        // Each row reaches polling by another route: no capability, a context that cannot
        // register, or no context at all.
        bool capability, register_fails, open_fails;
        const char* warning;  // none when empty
        // Without hot-plug support the enumeration is given a context. After a failed registration
        // or a failed open it is called with none.
        bool own_context;
    };
    const Case cases[] = {
        {"no hot-plug support", false, false, false, "", true},
        {"registration fails", true, true, false, "USB hotplug unavailable, fallback to polling: LIBUSB_ERROR_NOT_SUPPORTED",
         false},
        {"context fails", true, false, true, "USB hotplug unavailable, fallback to polling: LIBUSB_ERROR_NO_MEM", false},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        Rig rig({});
        rig.usb.capability = c.capability;
        rig.usb.register_fails = c.register_fails;
        rig.usb.open_fails = c.open_fails;
        rig.enumerations.script = {found({"usb:2-1"})};
        rig.monitor->start();
        // Three entries make up one full polling pass. The thread goes on polling meanwhile, so
        // later entries may follow and the comparison takes just the first three.
        const auto seen = rig.journal.await(3);
        rig.stop_and_join();
        // The first enumeration comes one poll interval after the start.
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
                  (std::vector<std::string>{"sleep 2000", "enumerate", "report"}))
            << c.what;
        EXPECT_EQ(rig.reports.front(), Specs{"usb:2-1"}) << c.what;
        EXPECT_EQ(rig.enumerations.with_context.front(), c.own_context) << c.what;
        // Lacking the capability is a normal state and logs no warning; only the two failures do.
        EXPECT_EQ(logs.warnings(), std::string(c.warning).empty() ? Specs{} : Specs{c.warning}) << c.what;
        bool polling_line = false;
        // The list is searched as a whole, since a fallback warning may be logged as well.
        for (const auto& [level, text] : logs.lines())
            polling_line |= text == "Dongle hotplug monitor started (polling, initial=[])";
        EXPECT_TRUE(polling_line) << c.what;
    }
}

TEST(HotplugMonitor, FailedCallbackIsLoggedAndNotRepeatedForTheSameList) {
    LogCapture logs;
    Rig rig({});
    rig.fail_callback = true;
    // Two separate calls with one event each, so the monitor wakes twice and enumerates twice.
    rig.usb.events_per_call = {1, 1};
    rig.enumerations.script = {found({"usb:1-1"}), found({"usb:1-1"})};
    rig.monitor->start();
    rig.until_idle();
    rig.stop_and_join();
    // The list is remembered even though the callback threw, so the same list found again is not
    // offered a second time. Reaching idle also shows that the exception did not end the thread.
    EXPECT_EQ(rig.reports.size(), 1u);
    EXPECT_EQ(logs.warnings(), Specs{"Dongle hotplug on_change failed: main loop gone"});
}

TEST(HotplugMonitor, StopBeforeStartEndsWithoutEnumerating) {
    LogCapture logs;
    Rig rig({"usb:1-1"});
    // The stop is remembered: the thread started afterwards logs its start and ends before it
    // handles events, pauses or enumerates.
    rig.monitor->stop();
    rig.monitor->start();
    ASSERT_TRUE(rig.monitor->join_for(30s));
    EXPECT_TRUE(rig.journal.now().empty());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].second, "Dongle hotplug monitor started (hotplug, initial=['usb:1-1'])");
    // A monitor can be started once; a second start throws even though the first thread has ended.
    EXPECT_THROW(rig.monitor->start(), std::logic_error);
}

}  // namespace
}  // namespace sensor::usb_radio_pool
