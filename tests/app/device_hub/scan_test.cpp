// One-shot and continuous scans: merging into the registry, time limits, the chain of rounds.
#include <thread>

#include "tests/app/device_hub/hub_test_support.h"

namespace sensor::testing {
namespace {

// A hub whose worker answers every one-shot scan with `answer` as soon as it is asked.
struct AnsweringHub : HubFixture {
    // The hook reads `answer` afresh at each request, so a test can change the reply between two
    // scans.
    AnsweringHub() {
        port->on_scan_once = [this] {
            if (!answer.is_null()) scan_once_result(answer);
        };
    }
    // A default Json is null, which the hook takes as no reply at all. An empty device list is a
    // different case: a round that ran and heard nothing.
    Json answer;
};

// The answer holds kA, kB, a broken kC, an entry without a MAC and kA again. Three records come
// back, in the order A, B, A, so a skipped entry must not end the merge of those after it.
TEST(HubScanOnce, ReturnsTheSessionsRecordsInAnswerOrderAndRegistersThem) {
    AnsweringHub f;
    // kB is registered before the scan under another name and at -90, so the scan has to refresh
    // an existing session's record instead of creating one.
    auto known = f.hub->requireSensor(BLEDevice("Known", kB, -90));
    Json missing_key = scanned(kC, "Bad", -10);
    // The entry keeps its valid MAC and name and lacks just one field, so the warning can say
    // which device was skipped and why.
    missing_key.erase("service_data");
    f.answer = devices_msg("scan_once_result", {scanned(kA, "", -40), scanned(kB, "Renamed", -30), missing_key,
                                                {{"name", "NoMac"}, {"rssi", -1}}, scanned(kA, "", -45)});
    const auto found = f.hub->scan(5000);
    ASSERT_EQ(found.size(), 3u) << "the entry without a MAC and the bad entry are skipped, the rest kept";
    EXPECT_EQ(found[0].Address, kA);
    EXPECT_EQ(found[0].Name, "") << "a nameless device counts in a one-shot scan";
    EXPECT_EQ(found[1].Address, kB);
    EXPECT_EQ(found[1].Name, "Known") << "a known device keeps the name it was registered with";
    EXPECT_EQ(found[1].RSSI, -30);
    EXPECT_EQ(found[2].RSSI, -45) << "a repeated MAC carries the later RSSI";
    EXPECT_EQ(found[0].RSSI, -45) << "one record refreshed in place: its earlier entry shows the newest RSSI too";
    EXPECT_EQ(f.hub->getSensor(kB), known);
    EXPECT_EQ(f.hub->getSensor(kB)->BLEDevice().RSSI, -30);
    EXPECT_NE(f.hub->getSensor(kA), nullptr);
    EXPECT_EQ(f.hub->getSensor(kC), nullptr);
    // One entry is kB from requireSensor and the other is kA, registered once although the answer
    // lists it twice.
    EXPECT_EQ(f.core().registry()->order.size(), 2u);
    const std::string warning = "skip invalid scan entry " + kC + ": serialized device record lacks 'service_data'";
    // The wait must succeed before the next line, which dereferences what find returns.
    ASSERT_TRUE(f.log.wait_for(warning, 1, "DeviceHub"));
    EXPECT_EQ(f.log.find(warning, "DeviceHub")->level, LEVEL_WARNING);
    EXPECT_EQ(f.port->count("scan_once 5000"), 1);
}

// Within one scan a repeated MAC shows its newest RSSI in both places, but a finished scan's list
// is detached from the registry. The second scan moves the device to -70 and the first list still
// reads -40.
TEST(HubScanOnce, ARecordAlreadyReturnedIsNotChangedByALaterScan) {
    AnsweringHub f;
    f.answer = devices_msg("scan_once_result", {scanned(kA, "A", -40)});
    const auto first = f.hub->scan(100);
    f.answer = devices_msg("scan_once_result", {scanned(kA, "A", -70)});
    const auto second = f.hub->scan(100);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].RSSI, -40);
    EXPECT_EQ(second[0].RSSI, -70);
}

TEST(HubScanOnce, NoAnswerGivesAnEmptyListAfterTheLimitNotThePreviousList) {
    AnsweringHub f;
    f.answer = devices_msg("scan_once_result", {scanned(kA, "A", -40)});
    ASSERT_EQ(f.hub->scan(1500).size(), 1u);
    f.answer = Json();  // the worker stays silent from now on
    // The list starts with a dummy entry, so finding it empty at the end proves that scan()
    // assigned its result.
    std::vector<BLEDevice> late{BLEDevice("x", "y", 0)};
    std::atomic<bool> done{false};
    // scan() blocks its caller, so it runs on a thread of its own while this one moves the clock.
    std::thread waiter([&] {
        late = f.hub->scan(1500);
        done = true;
    });
    // The clock may move only once the scan is waiting on it. Advanced earlier, the time would
    // pass before the limit was set, and the scan would wait on with nobody to wake it.
    ASSERT_TRUE(wait_until([&] { return f.clock->waiters() >= 1; }));
    // The limit is 10000 ms plus the scan's 1500 ms, so 11500 ms. This step stops 1 ms short of it
    // and the next one, of 2 ms, passes it.
    f.clock->advance(std::chrono::milliseconds(11499));
    EXPECT_EQ(f.clock->waiters(), 1) << "still waiting just short of 10 s + 1.5 s";
    EXPECT_FALSE(done.load());
    f.clock->advance(std::chrono::milliseconds(2));
    waiter.join();
    EXPECT_TRUE(late.empty());

    // The async twin behaves the same.
    auto pending = f.hub->asyncScan(0);
    ASSERT_TRUE(wait_until([&] { return f.clock->waiters() >= 1; }));
    // A scan of 0 ms leaves just the fixed 10 s of the limit, and reaching it exactly is enough to
    // end the wait.
    f.clock->advance(std::chrono::seconds(10));
    EXPECT_TRUE(pending.get().empty());
}

TEST(HubScanOnce, TerminateEndsAScanStillWaitingForItsAnswer) {
    AnsweringHub f;  // no answer set: the worker stays silent
    auto pending = f.hub->asyncScan(1000);
    ASSERT_TRUE(wait_until([&] { return f.clock->waiters() >= 1; }));
    // Nothing advances the clock in this test, so get() below would block if terminate() left the
    // scan waiting.
    f.hub->terminate();
    EXPECT_TRUE(pending.get().empty()) << "answered without the clock reaching the limit";
}

// A scan that comes back empty says why it failed: the radio's reason from the worker, no
// answer at all, the worker gone. A scan whose round ran clears it, finding nothing or not.
TEST(HubScanOnce, LastScanErrorSaysWhyTheLatestScanFailed) {
    AnsweringHub f;
    EXPECT_EQ(f.hub->lastScanError(), std::nullopt) << "before any scan";
    const std::string refused = "scan_once failed: connect /missing.sock: No such file or directory";
    // A refused scan is an ordinary scan_once_result with an empty list and an extra `error` text.
    // The list alone cannot tell it from a quiet round, which is why lastScanError exists beside
    // it.
    Json failed = devices_msg("scan_once_result", Json::array());
    failed["error"] = refused;

    f.answer = failed;
    EXPECT_TRUE(f.hub->scan(1000).empty());
    EXPECT_EQ(f.hub->lastScanError(), std::optional<std::string>(refused));

    // The same empty list without `error` must also remove the text left by the scan before.
    f.answer = devices_msg("scan_once_result", Json::array());
    EXPECT_TRUE(f.hub->scan(1000).empty());
    EXPECT_EQ(f.hub->lastScanError(), std::nullopt) << "a round that ran and heard nothing is no failure";

    f.answer = Json();  // silent from now on
    auto silent = f.hub->asyncScan(1500);
    ASSERT_TRUE(wait_until([&] { return f.clock->waiters() >= 1; }));
    // 10 s plus 1.5 s is the limit, and the same 11.5 s appears in the error text.
    f.clock->advance(std::chrono::milliseconds(11500));
    EXPECT_TRUE(silent.get().empty());
    EXPECT_EQ(f.hub->lastScanError(), std::optional<std::string>("no answer from the worker within 11.5 s"));

    auto lost = f.hub->asyncScan(1000);
    ASSERT_TRUE(wait_until([&] { return f.clock->waiters() >= 1; }));
    // The reason given here is put after "Worker process ended: ".
    f.port->handlers().on_worker_lost("killed by signal 9");
    EXPECT_TRUE(lost.get().empty());
    EXPECT_EQ(f.hub->lastScanError(), std::optional<std::string>("Worker process ended: killed by signal 9"));

    auto not_started = f.hub->asyncScan(1000);
    ASSERT_TRUE(wait_until([&] { return f.clock->waiters() >= 1; }));
    // A reason that begins with "could not be started" follows "Worker process " directly, without
    // "ended: ", since that worker never ran.
    f.port->handlers().on_worker_lost("could not be started: exit status 127 (the system could not run it)");
    EXPECT_TRUE(not_started.get().empty());
    EXPECT_EQ(f.hub->lastScanError(),
              std::optional<std::string>("Worker process could not be started: exit status 127 (the system could not run it)"));
}

// The worker a scan starts may end before the scan's round reached it: during its start, or
// as the round is placed (its channel found closed). The scan answers at once with that end,
// and places no round that would start a new worker.
TEST(HubScanOnce, AWorkerEndedBeforeTheRoundReachedItAnswersTheScanAtOnce) {
    for (const bool during_start : {true, false}) {
        SCOPED_TRACE(during_start ? "during its start" : "as the round is placed");
        AnsweringHub f;  // no answer set: only the worker's end can end the scan
        if (during_start) {
            // An unfinished gate holds the worker's start open, so the loss can be reported while
            // the scan still waits for that start.
            f.port->start_gate = Future<void>::create();
        } else {
            f.port->on_scan_once = [&] {
                // The loss is reported before the throw, so the scan must keep the worker's end as
                // its error and not the text of the closed queue.
                f.port->handlers().on_worker_lost("signal 9");
                throw std::runtime_error("command queue is closed");
            };
        }
        // Ten minutes, on a clock that nobody advances, so the round's own limit cannot be what
        // ends the scan.
        auto pending = f.hub->asyncScan(600000);
        if (during_start) {
            ASSERT_TRUE(f.port->wait_for_count("start", 1));
            f.port->handlers().on_worker_lost("signal 9");
            // The gate opens only after the loss: the start then completes for a worker that is
            // already gone, and the scan must notice that before it places its round.
            f.port->start_gate.set_result();
        }
        const bool answered = pending.wait_for(kEventLimit) == std::future_status::ready;
        // A scan that was not answered has to be released before the failing assertion leaves the
        // loop body, or it would still be waiting while the fixture is destroyed.
        if (!answered) f.hub->terminate();
        ASSERT_TRUE(answered) << "the scan waited for its round's limit";
        EXPECT_TRUE(pending.get().empty());
        EXPECT_EQ(f.hub->lastScanError(), std::optional<std::string>("Worker process ended: signal 9"));
        // In the second case the one count is the attempt that threw. A count of two would mean
        // the scan had tried again, and a retry could start a new worker.
        EXPECT_EQ(f.port->count("scan_once 600000"), during_start ? 0 : 1);
    }
}

TEST(HubScanOnce, AnAnswerFromAnotherThreadWakesTheScan) {
    HubFixture f;
    std::thread worker;
    f.port->on_scan_once = [&] {
        // The answer may arrive before or after the scan has begun to wait, and it must be seen in
        // both orders.
        worker = std::thread([&] { f.scan_once_result(devices_msg("scan_once_result", {scanned(kA, "A", -1)})); });
    };
    const auto found = f.hub->scan(5000);
    // The hook has set `worker` by the time the answer can end scan(), so there is a thread to
    // join.
    worker.join();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Address, kA);
}

TEST(HubScan, EachAnswerRequestsTheNextRoundWithTheFirstPeriod) {
    HubFixture f;
    EXPECT_TRUE(f.hub->startScan(5000));
    // A second start while scanning succeeds, but it neither sends a round nor changes the period.
    EXPECT_TRUE(f.hub->startScan(2000));
    EXPECT_TRUE(f.hub->isScanning());
    f.scan_result(devices_msg("devices", Json::array()));
    f.scan_result(devices_msg("devices", Json::array()));
    // One round from the first start and one for each of the two answers make three.
    EXPECT_EQ(f.port->count("start_scan 5000"), 3);
    EXPECT_EQ(f.port->count("start_scan 2000"), 0);

    f.hub->stopScan();
    f.hub->stopScan();
    EXPECT_FALSE(f.hub->isScanning());
    EXPECT_EQ(f.port->count("stop_scan"), 1) << "a stop while idle sends nothing";
    f.scan_result(devices_msg("devices", Json::array()));
    EXPECT_EQ(f.port->count("start_scan 5000"), 3) << "the answer after a stop requests no round";
}

// Rounds of no length would run back to back as fast as both processes go: refused.
TEST(HubScan, APeriodOfZeroOrLessIsRefused) {
    HubFixture f;
    for (const int period : {0, -1, INT32_MIN}) {
        EXPECT_FALSE(f.hub->startScan(period)) << period;
        EXPECT_TRUE(f.log.wait_for("startScan refused: periodMs " + std::to_string(period) + " is not above 0", 1,
                                   "DeviceHub"))
            << period;
    }
    EXPECT_FALSE(f.hub->isScanning());
    // The period is checked before the worker is needed, so a refused call does not start one.
    EXPECT_FALSE(f.core().worker_started());
    // 1 ms is the smallest period accepted.
    EXPECT_TRUE(f.hub->startScan(1));
    EXPECT_EQ(f.port->count("start_scan 1"), 1);
}

TEST(HubScan, NamelessNewDevicesAreSkippedAndCallbacksRunOffTheDeliveringThread) {
    HubFixture f;
    Reports reports;
    // Written on the callback's thread and read on the test's, hence atomic.
    std::atomic<std::thread::id> callback_thread;
    f.hub->setOnDeviceFoundCallback([&](const std::vector<BLEDevice>& devices) {
        callback_thread = std::this_thread::get_id();
        std::string line;
        for (const auto& d : devices) line += d.Address + "/" + std::to_string(d.RSSI) + " ";
        reports.add(line);
    });
    // Registering kB first lets its nameless entry pass in the second round, while the
    // unregistered kA is dropped in the first.
    f.hub->requireSensor(BLEDevice("Known", kB, -90));
    f.hub->startScan(1000);
    f.scan_result(devices_msg("devices", {scanned(kA, "", -40)}));
    EXPECT_TRUE(f.log.wait_for("skip nameless device: " + kA, 1, "DeviceHub"));
    EXPECT_EQ(f.hub->getSensor(kA), nullptr);
    EXPECT_EQ(f.port->count("start_scan 1000"), 2) << "an empty round still requests the next";

    f.scan_result(devices_msg("devices", {scanned(kB, "", -20), scanned(kC, "C", -30)}));
    ASSERT_TRUE(reports.wait_for(1));
    EXPECT_EQ(reports.items()[0], kB + "/-20 " + kC + "/-30 ");
    // scan_result runs on the test's thread, so a callback made directly from it would show the
    // same id.
    EXPECT_NE(callback_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(f.log.count("onDeviceFoundCallback triggered with 2 devices", "DeviceHub"), 1);
    EXPECT_EQ(reports.items().size(), 1u) << "the skipped round reached no callback";
}

// Sending a second round at the restart would leave two in the worker. Each answer asks for one
// more, so two chains would then run side by side for good.
TEST(HubScan, ARestartWhileARoundRunsKeepsOneChain) {
    HubFixture f;
    f.hub->startScan(1000);
    f.hub->stopScan();
    f.hub->startScan(1000);
    EXPECT_EQ(f.port->count("start_scan 1000"), 1) << "the round still in the worker continues the new chain";
    // One round in the worker at any time: each answer asks for exactly one more.
    for (int answered = 1; answered <= 3; ++answered) {
        f.scan_result(devices_msg("devices", Json::array()));
        EXPECT_EQ(f.port->count("start_scan 1000"), 1 + answered);
    }
}

TEST(HubScan, ARoundWithoutAnswerIsSentAgainAfterPeriodAndGrace) {
    HubFixture f;
    f.hub->startScan(1000);
    ASSERT_TRUE(wait_until([&] { return f.clock->waiters() >= 1; }));
    // Stops 1 ms before the period plus the grace, where the round must not yet be sent again.
    f.clock->advance(std::chrono::milliseconds(1000) + device_hub::SCAN_ROUND_GRACE - std::chrono::milliseconds(1));
    EXPECT_EQ(f.port->count("start_scan 1000"), 1);
    f.clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(f.port->wait_for_count("start_scan 1000", 2));
    EXPECT_TRUE(f.log.wait_for("scan round got no answer, sending it again", 1, "DeviceHub"));
    // The re-sent round's answer continues the chain as usual.
    f.scan_result(devices_msg("devices", Json::array()));
    // The first round, the one sent again and the one its answer asked for.
    EXPECT_EQ(f.port->count("start_scan 1000"), 3);
}

TEST(HubScan, AfterShutDownBeganRoundsAreMergedButNeitherReportedNorContinued) {
    HubFixture f;
    std::atomic<int> calls{0};
    f.hub->setOnDeviceFoundCallback([&](const std::vector<BLEDevice>&) { ++calls; });
    f.hub->startScan(1000);
    // Only the flag is set and terminate() is not called, so the answer meets a hub whose
    // shut-down has begun but whose scan was never stopped.
    f.terminated = true;
    f.scan_result(devices_msg("devices", {scanned(kA, "A", -40)}));
    EXPECT_NE(f.hub->getSensor(kA), nullptr);
    EXPECT_EQ(f.port->count("start_scan 1000"), 1);
    EXPECT_EQ(f.log.count("onDeviceFoundCallback triggered with 1 devices", "DeviceHub"), 0);
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace sensor::testing
