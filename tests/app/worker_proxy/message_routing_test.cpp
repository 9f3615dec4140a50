// Reading the worker's messages and routing each one to its slot.
#include "tests/app/worker_proxy/proxy_test_support.h"

#include <sys/socket.h>

#include "sensor/app/worker_proxy/device_message.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/frame_codec.h"
#include "sensor/channel/worker_queues/socket_queue.h"

#include <span>
#include <sstream>

namespace sensor::testing {
namespace {

// Messages are put on the sending end of the proxy's result and data channels, and the tests check
// which callback slot each one reaches, with which MAC, in what order and on what thread. A
// recorder (Routed or DeviceSlots) is bound to the proxy, fills up on the proxy's own thread, and
// is polled from the test thread through locked snapshots. Where a test depends on what one pass
// of the loop takes, its messages are queued before start(), so that they all wait together. The
// channels are either in-process queues or, for data, a real socket pair opened by
// SocketDataLauncher.
void queue_result(const WorkerProxy& proxy, const Json& msg) {
    ASSERT_TRUE(in_process(proxy)->worker_ends().results->try_put(msg));
}
// Works only on a proxy with in-process channels: in_process() throws for another channel set,
// such as the one SocketDataLauncher opens. A failed ASSERT leaves just this helper, and the
// calling test runs on.
void queue_data(const WorkerProxy& proxy, const Json& msg) {
    ASSERT_TRUE(in_process(proxy)->worker_ends().data->try_put(msg));
}

// A valid backend_info message, so it does reach a slot, with an extra key that sets it apart from
// the other messages. Queued last, its arrival shows that everything before it on the result
// channel was handled, including the messages that call no slot and so leave nothing to wait for.
const Json kSentinel{{"type", "backend_info"}, {"sentinel", true}};

// Searches a copy taken under the recorder's lock, so it can be polled while the proxy is still
// adding calls.
bool sentinel_routed(const Routed& routed) {
    for (const auto& call : routed.snapshot())
        if (call.msg.value("sentinel", false)) return true;
    return false;
}

TEST(WorkerProxyRouting, EveryMessageTypeReachesItsSlot) {
    struct Case {
        Json msg;
        const char* slot;  // nullptr: nothing is called
        // Expected MAC: nullopt when the key is absent or null, and also for the scan and backend
        // slots, whose callbacks get no MAC.
        std::optional<std::string> mac;
    };
    // An "error" appears both with and without a device: with a MAC it goes to the device slot,
    // without one it calls nothing. An unknown type, a type that is not a string and a missing
    // type call nothing either, even with a MAC present.
    const std::vector<Case> cases = {
        {{{"type", "scan_once_result"}, {"devices", Json::array()}}, "scan_once_result", std::nullopt},
        {{{"type", "devices"}, {"devices", Json::array()}}, "scan_result", std::nullopt},
        {{{"type", "backend_info"}, {"backend", "bumble"}, {"transport", "usb:1-2"}}, "backend_info", std::nullopt},
        {{{"type", "state_changed"}, {"device_mac", "AA"}, {"state", "Ready"}}, "device_message", "AA"},
        {{{"type", "state_changed"}, {"state", "Ready"}}, "device_message", std::nullopt},
        {{{"type", "power_changed"}, {"device_mac", "AA"}, {"power", 80}}, "device_message", "AA"},
        {{{"type", "signal_batch"}, {"device_mac", "AA"}, {"data", Json::array()}}, "device_message", "AA"},
        {{{"type", "device_info_update"}, {"device_mac", nullptr}, {"fields", Json::object()}}, "device_message",
         std::nullopt},
        {{{"type", "error"}, {"device_mac", "AA"}, {"message", "decoder"}}, "device_message", "AA"},
        {{{"type", "error"}, {"message", "scan_once failed: boom"}}, nullptr, std::nullopt},
        {{{"type", "error"}}, nullptr, std::nullopt},
        {{{"type", "error"}, {"message", 7}}, nullptr, std::nullopt},
        {{{"type", "mystery"}, {"device_mac", "AA"}}, nullptr, std::nullopt},
        {{{"type", 5}, {"device_mac", "AA"}}, nullptr, std::nullopt},
        {{{"device_mac", "AA"}}, nullptr, std::nullopt},
    };
    // Declared before the proxy, so the log sink is in place when the proxy is built and is
    // removed only after the proxy is destroyed.
    LogLines logs;
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    Routed routed;
    routed.bind(*proxy);
    for (const auto& c : cases) queue_result(*proxy, c.msg);
    queue_result(*proxy, kSentinel);
    proxy->start();
    ASSERT_TRUE(wait_until([&] { return sentinel_routed(routed); }));
    proxy->stop();

    auto calls = routed.snapshot();
    calls.pop_back();  // the sentinel
    // Just the rows with a slot, 9 of the 15, in queue order, so that index i lines up with the
    // i-th recorded call. The pointers stay valid because cases is const.
    std::vector<const Case*> expected;
    for (const auto& c : cases)
        if (c.slot) expected.push_back(&c);
    // Has to stop the test on a mismatch, since the loop below uses one index for both vectors.
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(expected[i]->msg.dump());
        EXPECT_EQ(calls[i].slot, expected[i]->slot);
        EXPECT_EQ(calls[i].mac, expected[i]->mac);
        EXPECT_EQ(calls[i].msg, expected[i]->msg);  // as received, keys in their order
        EXPECT_EQ(calls[i].thread, "WorkerProxy result");
    }
    // Errors about no device are only logged, on the controller log.
    EXPECT_EQ(logs.proxy_lines(), (std::vector<std::string>{"error: scan_once failed: boom", "error: ", "error: 7"}));
    // find() compares the whole text, so "error: " picks the record of the error that had no
    // message at all, not the one about scan_once.
    EXPECT_NE(logs.find("error: ")->logger.find("controller"), std::string::npos);
}

// Routed binds no data slot, so the signal batches arrive through the device message slot and
// share one sequence with the results.
TEST(WorkerProxyRouting, OnePassTakesResultsBeforeData) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    Routed routed;
    routed.bind(*proxy);
    // Data goes in first on purpose: if the loop followed arrival order across channels, d0 and d1
    // would lead the list.
    for (int i = 0; i < 2; ++i) queue_data(*proxy, Json{{"type", "signal_batch"}, {"device_mac", "d" + std::to_string(i)}});
    for (int i = 0; i < 3; ++i) queue_result(*proxy, Json{{"type", "power_changed"}, {"device_mac", "r" + std::to_string(i)}});
    proxy->start();
    ASSERT_TRUE(wait_until([&] { return routed.size() == 5; }));
    std::vector<std::string> order;
    for (const auto& call : routed.snapshot()) order.push_back(call.mac.value_or("?"));
    EXPECT_EQ(order, (std::vector<std::string>{"r0", "r1", "r2", "d0", "d1"}));
}

// What reaches the device slots, in one sequence: "msg:<mac>" for one message, "run:<mac>,<mac>"
// for a run of data messages ("-" for a message without a MAC).
struct DeviceSlots {
    // inside_run is called on the thread that delivers the run, before the slot returns, which
    // lets a test queue more data while a run is still being routed.
    void bind(WorkerProxy& proxy, std::function<void()> inside_run = nullptr) {
        proxy.set_on_device_message([this](const std::optional<std::string>& mac, const Json&) {
            add("msg:" + mac.value_or("-"));
        });
        proxy.set_on_device_data([this, inside_run](std::span<DeviceMessage> run) {
            // The prefix has four characters, so a longer line already holds an entry and needs a
            // comma first: "run:", "run:A", "run:A,B". "msg:" is as long, so readers can strip
            // either with substr(4).
            std::string line = "run:";
            for (auto& item : run) {
                // "*": kept as its bytes, for the data thread to read.
                line += (line.size() > 4 ? "," : "") + item.device_mac.value_or("-") + (item.msg.frame ? "*" : "");
                // An item decodes to the full message whether it came parsed or was kept as bytes,
                // so the same checks fit both.
                const Json taken = item.msg.decoded();
                EXPECT_EQ(taken.value("type", ""), "signal_batch");
                EXPECT_TRUE(taken.contains("data"));
            }
            // Recorded before inside_run is called, and add() has released the lock by then, so
            // the callback may take a snapshot without a deadlock.
            add(line);
            if (inside_run) inside_run();
        });
    }
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> snapshot() const {
        std::lock_guard lock(mutex);
        return lines;
    }
    // Guards lines, which the proxy's thread appends to while the test thread copies it; mutable
    // so that the const snapshot() can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

// Without a MAC the key is left out, not set to null. The "data" array has to be there because
// DeviceSlots checks for it in each run item.
Json batch_for(const std::optional<std::string>& mac) {
    Json msg{{"type", "signal_batch"}, {"data", Json::array({1, 2})}};
    if (mac) msg["device_mac"] = *mac;
    return msg;
}

// A run keeps arrival order and does not group by device, hence "A,B,A". The error for B goes to
// the message slot and splits the data into two runs, and the batch without a MAC stays in its run
// as "-".
TEST(WorkerProxyRouting, DataTakenTogetherGoesToTheDataSlotAsOneRunInOrder) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    DeviceSlots slots;
    slots.bind(*proxy);
    queue_result(*proxy, Json{{"type", "power_changed"}, {"device_mac", "r0"}});
    queue_data(*proxy, batch_for("A"));
    queue_data(*proxy, batch_for("B"));
    queue_data(*proxy, batch_for("A"));
    // Anything else on the data channel keeps its place between the runs.
    queue_data(*proxy, Json{{"type", "error"}, {"device_mac", "B"}, {"message", "x"}});
    queue_data(*proxy, batch_for(std::nullopt));
    queue_data(*proxy, batch_for("B"));
    proxy->start();
    const std::vector<std::string> expected = {"msg:r0", "run:A,B,A", "msg:B", "run:-,B"};
    ASSERT_TRUE(wait_until([&] { return slots.snapshot().size() == expected.size(); }));
    proxy->stop();
    EXPECT_EQ(slots.snapshot(), expected);
}

// Entries that arrive while a run is being routed are all delivered, in order, none twice.
TEST(WorkerProxyRouting, DataArrivingWhileARunIsRoutedFollowsInOrder) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    const auto data = in_process(*proxy)->worker_ends().data;
    constexpr int kTotal = 40;
    int next = 0;  // result thread only, once started
    // Called by the test thread before start() and from inside each run afterwards. The first call
    // queues 2 entries and each run adds 3, making 38 after twelve runs; the thirteenth adds the
    // last 2, and later calls add nothing.
    auto put_some = [&](int count) {
        for (int i = 0; i < count && next < kTotal; ++i, ++next) ASSERT_TRUE(data->try_put(batch_for(std::to_string(next))));
    };
    DeviceSlots slots;
    slots.bind(*proxy, [&] { put_some(3); });
    put_some(2);
    proxy->start();
    std::vector<std::string> macs;
    ASSERT_TRUE(wait_until([&] {
        // Each poll rebuilds the list from a full snapshot; without the clear, entries seen in an
        // earlier poll would be counted again.
        macs.clear();
        for (const auto& line : slots.snapshot()) {
            std::stringstream run(line.substr(4));
            for (std::string mac; std::getline(run, mac, ',');) macs.push_back(mac);
        }
        return macs.size() >= kTotal;
    }));
    proxy->stop();
    // The wait also accepts more than 40, so an entry delivered twice would show here.
    ASSERT_EQ(macs.size(), static_cast<std::size_t>(kTotal));
    for (int i = 0; i < kTotal; ++i) EXPECT_EQ(macs[i], std::to_string(i));
}

// The data channel over a real socket that the result loop reads itself; the test is the
// worker, writing to the socket's other end.
class SocketDataLauncher final : public WorkerLauncher {
public:
    // A handle for a worker that has already ended: it is never alive and a join succeeds at once.
    // Its exit description is the text expected in the "Worker process lost" log line.
    struct Ended final : WorkerHandle {
        bool alive() override { return false; }
        bool join(std::chrono::milliseconds) override { return true; }
        void terminate() override {}
        void release() override {}
        void abandon() override {}
        std::string exit_description() override { return "exit status 0"; }
    };
    // Starts no worker body; what arrives on the channels comes from the test itself.
    struct Set final : WorkerChannelSet {
        std::shared_ptr<WorkerHandle> start_worker(const WorkerLogSettings&) override { return std::make_shared<Ended>(); }
    };
    std::unique_ptr<WorkerChannelSet> open_channels(const ChannelBounds& bounds) override {
        int fds[2];
        // A stream socket keeps no message boundaries, so entries have to be framed. Close-on-exec
        // keeps child programs from inheriting a copy of the writing end, which would hold back
        // the end of file after the writer closes.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        auto set = std::make_unique<Set>();
        set->commands = std::make_shared<InMemoryQueue>(bounds.commands);
        set->results = std::make_shared<InMemoryQueue>(bounds.results);
        // The proxy gets the reading end fds[1], while the test keeps the writing end fds[0]. With
        // ReaderDrive::by_owner the reading is left to the loop that holds this queue.
        set->data = std::make_shared<SocketQueueReader>(fds[1], bounds.data, kDefaultMaxFrameBytes, "data_reader",
                                                        kDefaultMaxBufferedBytes, ReaderDrive::by_owner);
        data_writer = std::make_shared<SocketQueueWriter>(fds[0], bounds.data);
        return set;
    }
    // Null until open_channels has run and replaced by each further call, so tests use it only
    // once the proxy exists.
    std::shared_ptr<SocketQueueWriter> data_writer;
};

// More than the socket holds, in runs of varied length while the loop is draining: the loop
// keeps reading, and every entry arrives once, in order. With reads this long, only the
// socket turning readable can wake the loop.
TEST(WorkerProxyRouting, DataReadOffTheSocketByTheLoopArrivesWholeAndInOrder) {
    LogLines logs;
    auto launcher = std::make_shared<SocketDataLauncher>();
    WorkerProxy::Options options;
    options.launcher = launcher;
    options.timing = fast_timing();
    // A missed wake-up then runs into the 30 s limit of wait_until and fails the test, where a
    // short read timeout would hide it.
    options.timing.read_timeout = std::chrono::hours(1);
    auto proxy = std::make_unique<WorkerProxy>(options);
    // Makes sure the data channel really offers a descriptor to wait on; otherwise the test would
    // not cover the socket path.
    ASSERT_GE(proxy->channels()->data->readable_descriptor(), 0);
    DeviceSlots slots;
    slots.bind(*proxy);
    proxy->start();
    constexpr int kTotal = 600;
    const std::string payload(2048, 'p');  // 1.2 MB in all
    std::vector<std::string> macs;
    // Leaves the MACs of the last poll in macs, which the checks after the final wait read.
    auto delivered = [&](std::size_t count) {
        return wait_until([&] {
            macs.clear();
            for (const auto& line : slots.snapshot()) {
                std::stringstream run(line.substr(4));
                for (std::string mac; std::getline(run, mac, ',');) macs.push_back(mac);
            }
            return macs.size() >= count;
        });
    };
    // One at a time first: the second arrives once the loop has drained and waits.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(launcher->data_writer->put(batch_for(std::to_string(i)), 30s));
        // Holding back the next put until this entry has arrived gives the loop time to empty the
        // socket and go back to waiting.
        ASSERT_TRUE(delivered(i + 1));
    }
    // The run length cycles from 1 to 7, since 7 % 7 + 1 is 1 again. One cycle sends 28 entries,
    // so the remaining 598 take 21 cycles (588) and then runs of 1, 2, 3 and 4.
    for (int next = 2, run = 1; next < kTotal; run = run % 7 + 1) {
        std::vector<Json> batch;
        for (; static_cast<int>(batch.size()) < run && next < kTotal; ++next) {
            Json msg = batch_for(std::to_string(next));
            msg["payload"] = payload;
            batch.push_back(std::move(msg));
        }
        // put_many returns how many entries it took; fewer than the whole batch would mean that
        // some were not accepted within the limit.
        ASSERT_EQ(launcher->data_writer->put_many(batch, 30s), batch.size());
    }
    ASSERT_TRUE(delivered(kTotal));
    ASSERT_EQ(macs.size(), static_cast<std::size_t>(kTotal));
    for (int i = 0; i < kTotal; ++i) ASSERT_EQ(macs[i], std::to_string(i));

    // The worker's end: the result channel first, then the socket, whose end of file must
    // reach the loop without any other ring.
    proxy->channels()->results->close();
    launcher->data_writer->close();
    EXPECT_TRUE(wait_until([&] { return !proxy->consuming(); }));
    // Checked after consuming() has turned false, so the loss must be logged by the time the loop
    // reports its end, and only once.
    EXPECT_EQ(logs.count("Worker process lost: exit status 0"), 1);
    proxy->stop();
}

// Batch messages the reader keeps as bytes are routed by their MAC and keep their place among
// the data channel's other messages: those of other shapes, and those of another kind.
TEST(WorkerProxyRouting, BatchMessagesKeptAsBytesKeepTheirPlaceOnTheDataSocket) {
    auto launcher = std::make_shared<SocketDataLauncher>();
    WorkerProxy::Options options;
    options.launcher = launcher;
    options.timing = fast_timing();
    auto proxy = std::make_unique<WorkerProxy>(options);
    DeviceSlots slots;
    slots.bind(*proxy);
    proxy->start();
    const std::vector<SignalBatchPtr> batches{std::make_shared<SignalBatch>()};
    // Frames 0, 3 and 4 are written in the batch shape that the reader keeps as bytes; 1 and 2 are
    // ordinary encoded messages placed between them.
    std::vector<EncodedFrame> frames(5);
    append_batches_frame(frames[0].bytes, "signal_batch", "A", batches);
    encode_message(batch_for("B"), frames[1]);  // not of the kept shape
    encode_message(Json{{"type", "error"}, {"device_mac", "X"}, {"message", "m"}}, frames[2]);
    append_batches_frame(frames[3].bytes, "signal_batch", "C", batches);
    // An empty MAC is still a MAC: it shows as "*" alone, while a missing one would show as "-*".
    append_batches_frame(frames[4].bytes, "signal_batch", "", batches);
    ASSERT_EQ(launcher->data_writer->put_frames(frames, 30s), frames.size());
    // How the five frames are split into runs depends on how the socket is read, so the runs are
    // flattened and only the order of entries is compared.
    std::vector<std::string> seen;  // the runs' messages and the others, in order
    ASSERT_TRUE(wait_until([&] {
        seen.clear();
        for (const auto& line : slots.snapshot()) {
            // A message line is kept whole, so "msg:X" shows that the error took the message slot
            // and not a data run.
            if (line.rfind("msg:", 0) == 0) {
                seen.push_back(line);
                continue;
            }
            std::stringstream run(line.substr(4));
            for (std::string mac; std::getline(run, mac, ',');) seen.push_back(mac);
        }
        return seen.size() >= 5;
    }));
    proxy->stop();
    EXPECT_EQ(seen, (std::vector<std::string>{"A*", "B", "msg:X", "C*", "*"}));
}

// The loop that waits in its read of the data socket is woken by a result as well, and
// reads the socket again afterwards; with reads this long, nothing else could wake it.
TEST(WorkerProxyRouting, AResultWakesTheLoopWaitingOnTheDataSocket) {
    auto launcher = std::make_shared<SocketDataLauncher>();
    WorkerProxy::Options options;
    options.launcher = launcher;
    options.timing = fast_timing();
    options.timing.read_timeout = std::chrono::hours(1);
    auto proxy = std::make_unique<WorkerProxy>(options);
    Routed routed;
    routed.bind(*proxy);
    proxy->start();
    // queue_result() cannot be used here because the set is not an in-process one; the launcher
    // made the result channel an InMemoryQueue, so the cast reaches it directly.
    auto results = std::dynamic_pointer_cast<InMemoryQueue>(proxy->channels()->results);
    ASSERT_TRUE(results);
    // Each round sends one data message and then one result, waiting for each, so the totals are 1
    // and 2, then 3 and 4, then 5 and 6. The data of rounds 1 and 2 shows that the socket is read
    // again after a result woke the loop.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(launcher->data_writer->put(batch_for("d" + std::to_string(round)), 30s));
        ASSERT_TRUE(wait_until([&] { return routed.size() == std::size_t(2 * round + 1); }, 30s)) << round;
        ASSERT_TRUE(results->try_put(Json{{"type", "power_changed"}, {"device_mac", "r" + std::to_string(round)}}));
        ASSERT_TRUE(wait_until([&] { return routed.size() == std::size_t(2 * round + 2); }, 30s)) << round;
    }
    const auto calls = routed.snapshot();
    // The calls run d0, r0, d1, r1, d2, r2, so index 1 is the first result and index 4 the last
    // data message.
    EXPECT_EQ(calls[1].mac, "r0");
    EXPECT_EQ(calls[4].mac, "d2");
    proxy->stop();
}

TEST(WorkerProxyRouting, DataFlowsWhileTheResultChannelIsIdle) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    Routed routed;
    routed.bind(*proxy);
    proxy->start();
    const auto& data = in_process(*proxy)->worker_ends().data;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(data->put(Json{{"type", "signal_batch"}, {"device_mac", "AA"}, {"seq", i}}, 1s));
        // Six short pauses, at 0, 50 and so on up to 250, let the loop catch up, so that data also
        // arrives after a gap.
        if (i % 50 == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(wait_until([&] { return routed.size() == 300; }));
    const auto calls = routed.snapshot();
    // The default of -1 matches no index, so a message without "seq" fails too.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(calls[i].msg.value("seq", -1), i);
}

// A data message is routed when it arrives, not when a timed read of the idle result
// channel ends: with reads this long, only an arrival can get either message through.
TEST(WorkerProxyRouting, AnArrivalOnEitherChannelEndsTheWait) {
    ScriptedWorker worker;
    WorkerProxyTiming timing = fast_timing();
    // Both arrivals below come after start() and one at a time, so each has to end a wait by
    // itself.
    timing.read_timeout = std::chrono::hours(1);
    auto proxy = make_proxy(worker, timing);
    Routed routed;
    routed.bind(*proxy);
    proxy->start();
    queue_data(*proxy, Json{{"type", "signal_batch"}, {"device_mac", "d0"}});
    ASSERT_TRUE(wait_until([&] { return routed.size() == 1; }, 30s));
    queue_result(*proxy, Json{{"type", "power_changed"}, {"device_mac", "r0"}});
    ASSERT_TRUE(wait_until([&] { return routed.size() == 2; }, 30s));
    EXPECT_EQ(routed.snapshot()[1].mac, "r0");
    proxy->stop();
}

TEST(WorkerProxyRouting, ABadMessageIsLoggedAndDeliveryGoesOn) {
    LogLines logs;
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    Routed routed;
    routed.bind(*proxy);
    int failures_left = 1;
    // Replaces the device slot that bind() set; the other slots stay. It records into the same
    // list under the same lock, so size() and snapshot() still work.
    proxy->set_on_device_message([&](const std::optional<std::string>& mac, const Json& msg) {
        // The counter is touched only for power_changed: the first one sees 1 and throws, the
        // second sees 0 and is recorded.
        if (msg.value("type", "") == "power_changed" && failures_left-- > 0) throw std::runtime_error("handler broke");
        std::lock_guard lock(routed.mutex);
        routed.calls.push_back({"device_message", mac, msg, this_thread_name()});
    });
    // All wait before the start, so one drain takes them: the bad first ones must not end it.
    queue_result(*proxy, Json::array({1, 2}));
    queue_result(*proxy, Json{{"type", "power_changed"}, {"device_mac", "AA"}, {"power", 1}});
    queue_result(*proxy, Json{{"type", "power_changed"}, {"device_mac", "AA"}, {"power", 2}});
    queue_data(*proxy, Json{{"type", "signal_batch"}, {"device_mac", "AA"}});
    proxy->start();

    ASSERT_TRUE(wait_until([&] { return routed.size() == 2; }));
    // Sent after the failures were dealt with, to show that the loop still takes new messages and
    // did not just finish its first drain.
    queue_result(*proxy, Json{{"type", "state_changed"}, {"device_mac", "AA"}, {"state", "Disconnected"}});
    ASSERT_TRUE(wait_until([&] { return routed.size() == 3; }));
    const auto calls = routed.snapshot();
    // Power 2 comes first: the message whose handler threw is dropped, not delivered again.
    EXPECT_EQ(calls[0].msg.value("power", 0), 2);
    EXPECT_EQ(calls[1].msg.value("type", ""), "signal_batch");
    EXPECT_EQ(calls[2].msg.value("state", ""), "Disconnected");
    EXPECT_EQ(logs.proxy_lines(), (std::vector<std::string>{"Unexpected error", "Unexpected error"}));
    EXPECT_TRUE(proxy->consuming());
}

// The scripted worker runs on_terminate when the command arrives and before it ends, so its
// state_changed is published while stop() is under way.
TEST(WorkerProxyRouting, NothingIsRoutedOnceStopHasBegun) {
    ScriptedWorker worker({.on_terminate = [](const WorkerEndpoints& ends) {
        // What a worker publishes during its own shut-down.
        ends.results->put(Json{{"type", "state_changed"}, {"device_mac", "AA"}, {"state", "Disconnected"}}, 1s);
    }});
    auto proxy = make_proxy(worker);
    Routed routed;
    routed.bind(*proxy);
    proxy->start();
    proxy->stop();
    // Shows that the worker did get the command, so the hook ran and the zero below is not due to
    // a message that was never sent.
    EXPECT_EQ(worker.command_types(), std::vector<std::string>{"terminate"});
    EXPECT_EQ(routed.size(), 0u);
}

TEST(WorkerProxyRouting, SlotBoundLaterDoesNotReceiveEarlierMessages) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    std::atomic<int> scan_results{0};
    queue_result(*proxy, Json{{"type", "scan_once_result"}, {"devices", Json::array()}});
    // Follows the scan result on the same channel, so once it arrives the scan result has been
    // handled with no slot bound.
    queue_result(*proxy, kSentinel);
    // Set on the proxy's thread and read by the polling test thread, hence atomic, as is
    // scan_results.
    std::atomic<bool> sentinel{false};
    proxy->set_on_backend_info([&](const Json&) { sentinel = true; });
    proxy->start();
    ASSERT_TRUE(wait_until([&] { return sentinel.load(); }));
    // Bound while the proxy is running. Had the first scan result been held for a later slot, the
    // count would reach 2.
    proxy->set_on_scan_once_result([&](const Json&) { scan_results++; });
    queue_result(*proxy, Json{{"type", "scan_once_result"}, {"devices", Json::array()}});
    ASSERT_TRUE(wait_until([&] { return scan_results.load() == 1; }));
    proxy->stop();
    EXPECT_EQ(scan_results.load(), 1);
}

}  // namespace
}  // namespace sensor::testing
