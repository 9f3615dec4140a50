// Starting and stopping the stream, parameters and the device-mode commands.
#include "session_test_support.h"

#include <latch>

#include "sensor/base/common_tools/call_bridge.h"

namespace sensor::testing {
namespace {

// Each successful start raises the data callback epoch by one, even when the stream already runs,
// so two starts leave it at 2. Transfer reports follow a change of state instead: the three
// commands here give two reports, one "on" and one "off".
TEST(SessionStream, StartAndStopRecordTheStreamAndItsEpoch) {
    Reports transfer;
    SessionFixture f;
    f.session->setOnDataTransferStateChange([&](DeviceSession&, bool on) { transfer.add(on ? "on" : "off"); });
    f.make_inited();
    // Set by hand so that the start below has a pending restore to clear. A start that succeeds
    // ends the restore, while a refused or failed one leaves the mark standing, as the next tests
    // check.
    f.core()._resume_pending.store(true);
    EXPECT_EQ(f.session->startDataNotification(), std::optional<bool>(true));
    EXPECT_TRUE(f.session->isDataTransfering());
    EXPECT_FALSE(f.core()._resume_pending.load());
    EXPECT_EQ(f.core()._data_callback_epoch.load(), 1);
    EXPECT_EQ(f.session->asyncStartDataNotification().get(), std::optional<bool>(true));  // again: no report
    EXPECT_EQ(f.core()._data_callback_epoch.load(), 2);
    EXPECT_EQ(f.session->asyncStopDataNotification().get(), std::optional<bool>(true));
    EXPECT_FALSE(f.session->isDataTransfering());
    EXPECT_EQ(f.core()._data_callback_epoch.load(), 2);  // a stop drops nothing already queued
    ASSERT_TRUE(transfer.wait_for(2));
    // One line for two successful starts: the second found the stream already running, so it
    // changed nothing that would be logged.
    EXPECT_EQ(f.log.count("onDataTransferStateChange triggered: " + kMac + " isTransferring=True"), 1);
    EXPECT_EQ(f.worker->types().back(), "stop_notification/async");
}

// Takes away one condition at a time. First the session counts as initialised but the device is
// just "Connected", then the device is "Ready" but the initialised flag is off. Either one is
// enough for a refusal, and the worker's count of 0 shows that the refusal comes before any
// command is sent.
TEST(SessionStream, RefusedWhenNotReadyOrNotInitialised) {
    SessionFixture f;
    f.deliver(state_msg("Connected"));
    f.core()._has_inited.store(true);
    f.core()._resume_pending.store(true);
    EXPECT_EQ(f.session->startDataNotification(), std::optional<bool>(false));
    EXPECT_TRUE(f.core()._resume_pending.load());  // a refused start leaves the mark and the link alone
    f.deliver(state_msg("Ready"));
    f.core()._has_inited.store(false);
    EXPECT_EQ(f.session->startDataNotification(), std::optional<bool>(false));
    EXPECT_EQ(f.session->stopDataNotification(), std::optional<bool>(false));
    EXPECT_FALSE(f.core()._resume_pending.load());  // a stop request ends the pending restore first
    EXPECT_EQ(f.worker->count(), 0u);
}

// A start or stop counts as done when the answer says success is true. A missing key is a failure
// even with a result of true beside it, and an empty object is how a command without an answer
// looks to the session.
TEST(SessionStream, FailedAnswers) {
    const std::vector<std::pair<std::string, Json>> answers = {
        {"refused", {{"success", false}, {"result", "Not initialized"}}},
        {"no success key", {{"result", true}}},
        {"empty answer", Json::object()}};
    for (const auto& [what, answer] : answers) {
        SCOPED_TRACE(what);
        // A fresh session for each answer, so the epoch check below can expect 0: a failed start
        // must not raise it, or data already queued could be taken for an older stream's.
        SessionFixture f;
        f.make_inited();
        // An answer set here stays in force for later commands of the same type, so the second
        // start below fails in the same way as the first.
        f.worker->answer("start_notification", answer);
        f.worker->answer("stop_notification", answer);
        EXPECT_EQ(f.session->startDataNotification(), std::optional<bool>(false));
        // Only a start with no answer may still happen in the worker: that one is stopped.
        EXPECT_EQ(f.worker->types().back() == "stop_notification/fire", what == "empty answer");
        EXPECT_EQ(f.session->stopDataNotification(), std::optional<bool>(false));
        EXPECT_EQ(f.core()._data_callback_epoch.load(), 0);
        EXPECT_EQ(f.worker->types().back(), "stop_notification/async");  // no link drop without a mark
        // The same failure during a pending restore goes further. Whichever answer came, the last
        // command is now a link drop, and the mark stays set, so the restore is still owed after
        // the drop.
        f.core()._resume_pending.store(true);
        EXPECT_EQ(f.session->startDataNotification(), std::optional<bool>(false));
        EXPECT_TRUE(f.core()._resume_pending.load());
        EXPECT_EQ(f.worker->types().back(), "force_link_drop/fire");
        EXPECT_TRUE(f.log.wait_for("autoReconnect: force link drop (startDataNotification failed during recovery) for " + kMac));
    }
}

// Starts and stops share one guard. While a start is held in the worker, a second start and a stop
// are both turned away with false, at once and without a command of their own.
TEST(SessionStream, OneStartOrStopAtATime) {
    std::atomic<int> refused{0};
    // Far longer than the test needs. With a short limit the held start could time out and clear
    // the guard, and later callers would then get through.
    SessionFixture f({.adjust = [](auto& o) { o.timing.bridge_limit = 30s; }});
    f.make_inited();
    f.worker->hold("start_notification");
    auto running = f.session->asyncStartDataNotification();
    ASSERT_TRUE(f.worker->wait_for_count(2));  // the held start has gone out
    // Many callers at once while it runs: none gets through.
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] {
            // Odd callers start and even ones stop, so four of each meet the guard through the
            // blocking calls. The async form is tried once after them.
            auto r = i % 2 ? f.session->startDataNotification() : f.session->stopDataNotification();
            refused += r == std::optional<bool>(false);
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(refused.load(), 8);
    EXPECT_EQ(f.session->asyncStopDataNotification().get(), std::optional<bool>(false));
    // Still the init and the held start: the nine refused calls sent nothing.
    EXPECT_EQ(f.worker->count(), 2u);
    f.worker->release("start_notification");
    EXPECT_EQ(running.get(), std::optional<bool>(true));
    EXPECT_FALSE(f.core()._is_starting.load());
    // The finished start has released the guard, so a stop is accepted again.
    EXPECT_EQ(f.session->stopDataNotification(), std::optional<bool>(true));
}

// The test before this one starts its callers once the guard is already taken. Here nobody holds
// it yet, so eight threads race for it, and checking and taking it must be one atomic step for
// exactly one to pass.
TEST(SessionStream, ConcurrentFirstCallersPassTheGuardOnce) {
    std::latch go(1);
    std::mutex m;
    SessionFixture f({.adjust = [](auto& o) { o.timing.bridge_limit = 30s; }});
    f.make_inited();
    f.worker->hold("start_notification");
    std::vector<std::future<std::optional<bool>>> starts;
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            go.wait();
            // Called outside the lock on purpose. The mutex protects just the vector; taking it
            // earlier would line the callers up one behind the other and remove the race being
            // tested.
            auto fut = f.session->asyncStartDataNotification();
            std::lock_guard lock(m);
            starts.push_back(std::move(fut));
        });
    go.count_down();
    // All eight calls are made before the start is released. Otherwise a late caller could find
    // the guard free again and pass rightly, and the count of one would no longer hold.
    for (auto& t : callers) t.join();
    ASSERT_TRUE(f.worker->wait_for_count(2));
    f.worker->release("start_notification");
    int passed = 0;
    for (auto& s : starts) passed += s.get() == std::optional<bool>(true);
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(f.worker->count(), 2u);  // init, and one start
}

// No result (nullopt) is kept apart from a refusal (false): the caller ran into the time limit and
// can't know what the worker did. Such a start must leave the session as it was, with the guard
// open, no transfer, the epoch at 0 and the pending restore still marked.
TEST(SessionStream, BridgeLimitGivesNoResultAndClearsTheGuard) {
    SessionFixture f({.adjust = [](auto& o) { o.timing.bridge_limit = 200ms; }});
    f.make_inited();
    f.core()._resume_pending.store(true);
    f.worker->hold("start_notification");
    EXPECT_EQ(f.session->startDataNotification(), std::nullopt);
    // The caller gives up at the limit; the loop cancels the operation a moment later.
    ASSERT_TRUE(wait_until([] { return common_tools::shared_bridge().running_task_count() == 0; }));
    // The answer is let out after the operation was cancelled, so the checks below also show that
    // a late success doesn't turn the transfer on.
    f.worker->release("start_notification");
    EXPECT_FALSE(f.core()._is_starting.load());
    EXPECT_FALSE(f.session->isDataTransfering());
    EXPECT_EQ(f.core()._data_callback_epoch.load(), 0);
    EXPECT_TRUE(f.core()._resume_pending.load());
    // Cancelled: no link drop, but a stop, as the start may still happen in the worker.
    ASSERT_TRUE(wait_until([&] { return f.worker->types().back() == "stop_notification/fire"; }))
        << f.worker->types().back();
    // The exact count rules out a link drop as well, though the restore mark is set. In
    // FailedAnswers a start that failed with that mark did cause one.
    EXPECT_EQ(f.worker->count(), 3u);  // init, the start, its stop
}

// A start of a stream that already runs, left without an answer, stops nothing.
TEST(SessionStream, UnansweredStartLeavesARunningStreamAlone) {
    SessionFixture f;
    f.make_inited();
    EXPECT_EQ(f.session->startDataNotification(), std::optional<bool>(true));
    f.worker->answer("start_notification", Json::object());
    EXPECT_EQ(f.session->startDataNotification(), std::optional<bool>(false));
    // The start itself is still the last command. In FailedAnswers the same empty answer drew a
    // "stop_notification/fire", but no stream was running there; here such a stop would end a
    // stream the application is using.
    EXPECT_EQ(f.worker->types().back(), "start_notification/async");
    EXPECT_TRUE(f.session->isDataTransfering());
}

// Parameters need a connected device but no init: make_ready() is enough for the commands below to
// go out. Errors come back as text in the same optional string that carries a good result.
TEST(SessionParams, ResultTextsAndWhatIsRemembered) {
    SessionFixture f;
    EXPECT_EQ(f.session->setParam("FILTER_50HZ", "ON"), std::optional<std::string>("Error: Please connect first"));
    EXPECT_EQ(f.session->getParam("FILTER"), std::optional<std::string>("Error: Please connect first"));
    EXPECT_EQ(f.worker->count(), 0u);
    f.make_ready();

    struct Case {
        const char* key;
        const char* value;
        Json answer;
        std::string result;
        bool remembered;
    };
    // The returned text and what is remembered are decided separately. B is remembered although
    // its text reads like an error, because success is true; C has a text but no success. D
    // succeeds without a result, so it counts as an unknown error and is not kept. The second A
    // replaces the value of the first.
    const std::vector<Case> cases = {
        {"A", "1", {{"success", true}, {"result", "OK"}}, "OK", true},
        {"B", "2", {{"success", true}, {"result", "ERROR: write failed"}}, "ERROR: write failed", true},
        {"C", "3", {{"success", false}, {"result", "Error: Not supported"}}, "Error: Not supported", false},
        {"D", "4", {{"success", true}}, "Error: Unknown error", false},
        {"E", "5", Json::object(), "Error: Timeout", false},
        {"A", "9", {{"success", true}, {"result", "OK"}}, "OK", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        f.worker->answer("set_param", c.answer);
        EXPECT_EQ(f.session->setParam(c.key, c.value), std::optional<std::string>(c.result));
        // The value reaches the worker unchanged in every case, including those whose answer then
        // counts as an error.
        EXPECT_EQ(f.worker->sent().back().cmd["value"], c.value);
    }
    // First-set order, latest values.
    EXPECT_EQ(f.core().saved_params(), (std::vector<std::pair<std::string, std::string>>{{"A", "9"}, {"B", "2"}}));

    f.worker->answer("set_param", {{"success", true}, {"result", "OK"}});
    // A bool is turned into the text "True" before it is sent, so the worker sees the same kind of
    // value as for a string parameter.
    EXPECT_EQ(f.session->asyncSetParam("NTF_EEG", true).get(), std::optional<std::string>("OK"));
    EXPECT_EQ(f.worker->sent().back().cmd["value"], "True");
    EXPECT_TRUE(f.log.wait_for("asyncSetParam called: " + kMac + " key=NTF_EEG value=True"));

    // The worker may answer with a JSON number; the caller gets it as text, 250 as "250". An empty
    // answer and one without a result give the same two error texts as for a set.
    f.worker->answer("get_param", {{"success", true}, {"result", 250}});
    EXPECT_EQ(f.session->getParam("EEG_SAMPLE_RATE"), std::optional<std::string>("250"));
    f.worker->answer("get_param", Json::object());
    EXPECT_EQ(f.session->asyncGetParam("NTF").get(), std::optional<std::string>("Error: Timeout"));
    f.worker->answer("get_param", {{"success", true}});
    EXPECT_EQ(f.session->getParam("NTF"), std::optional<std::string>("Error: Unknown error"));
}

// The set guard covers sets alone. A read made while a set is held goes to the worker and returns
// its answer, while a second set gets the busy text in both the blocking and the async form.
TEST(SessionParams, OneSetAtATimeButReadsAreNotRefused) {
    SessionFixture f({.adjust = [](auto& o) { o.timing.bridge_limit = 30s; }});
    f.make_ready();
    f.worker->hold("set_param");
    auto running = f.session->asyncSetParam("A", "1");
    ASSERT_TRUE(f.worker->wait_for_count(1));
    const std::string busy = "Error: Please wait for the previous operation to complete";
    EXPECT_EQ(f.session->setParam("B", "2"), std::optional<std::string>(busy));
    EXPECT_EQ(f.session->asyncSetParam("B", false).get(), std::optional<std::string>(busy));
    f.worker->answer("get_param", {{"success", true}, {"result", "ON"}});
    EXPECT_EQ(f.session->getParam("NTF_EEG"), std::optional<std::string>("ON"));
    f.worker->release("set_param");
    EXPECT_EQ(running.get(), std::optional<std::string>("True"));
    EXPECT_FALSE(f.core()._is_setting_param.load());
    // One set and one read in all: neither attempt to set B got as far as the worker.
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"set_param/async", "get_param/async"}));
}

TEST(SessionParams, LogAndCaptureFileKeysActInThisProcessToo) {
    SessionFixture f({.file_output = true});
    f.make_ready();
    f.worker->answer("set_param", {{"success", true}, {"result", "OK"}});
    // "True" asks for a default file. The session replaces it with a path it makes up itself, and
    // that path, not the word, is sent to the worker, opened as this process's device log and
    // remembered.
    ASSERT_EQ(f.session->setParam("DEBUG_LOG_PATH", "True"), std::optional<std::string>("OK"));
    const std::string opened = f.worker->sent().back().cmd["value"];
    // With a start position of 0, rfind can match just at the beginning, so a result of 0 means
    // the file name starts with this prefix.
    EXPECT_EQ(std::filesystem::path(opened).filename().string().rfind("Dev_log_", 0), 0u);
    EXPECT_EQ(TraceLog::get_profile_log_path(kMac), std::optional<std::string>(opened));
    EXPECT_EQ(f.core().saved_param("DEBUG_LOG_PATH"), std::optional<std::string>(opened));
    const size_t sent = f.worker->count();
    EXPECT_EQ(f.session->getParam("DEBUG_LOG_PATH"), std::optional<std::string>(opened));  // answered here
    EXPECT_EQ(f.worker->count(), sent);

    // Switching off clears the path in this process too. Reading the key afterwards gives an empty
    // text, not "False".
    ASSERT_EQ(f.session->setParam("DEBUG_LOG_PATH", false), std::optional<std::string>("OK"));
    EXPECT_EQ(TraceLog::get_profile_log_path(kMac), std::nullopt);
    EXPECT_EQ(f.session->getParam("DEBUG_LOG_PATH"), std::optional<std::string>(""));

    // A value that is a path of its own is used as given, with no generated name.
    const std::string explicit_path = (f.log.dir() / "mine.txt").string();
    ASSERT_EQ(f.session->setParam("DEBUG_LOG_PATH", explicit_path), std::optional<std::string>("OK"));
    EXPECT_EQ(TraceLog::get_profile_log_path(kMac), std::optional<std::string>(explicit_path));

    ASSERT_EQ(f.session->setParam("DEBUG_BLE_DATA_PATH", "True"), std::optional<std::string>("OK"));
    const std::string capture = f.worker->sent().back().cmd["value"];
    EXPECT_EQ(std::filesystem::path(capture).filename().string().rfind("Dev_data_", 0), 0u);
    EXPECT_EQ(f.core().saved_param("DEBUG_BLE_DATA_PATH"), std::optional<std::string>(capture));
    // The default capture is claimed as it is named, so a second recording asked for within the
    // same second gets a file of its own instead of appending to this one.
    EXPECT_TRUE(std::filesystem::exists(capture));
    ASSERT_EQ(f.session->setParam("DEBUG_BLE_DATA_PATH", "True"), std::optional<std::string>("OK"));
    const std::string second = f.worker->sent().back().cmd["value"];
    EXPECT_NE(second, capture);
    EXPECT_TRUE(std::filesystem::exists(second));
}

// With file output off, asking for a default path is refused before anything is sent or
// remembered, so neither process is told of a file.
TEST(SessionParams, FileKeysNeedFileOutputForTheDefaultPaths) {
    SessionFixture f;  // file output off
    f.make_ready();
    for (const char* key : {"DEBUG_LOG_PATH", "DEBUG_BLE_DATA_PATH"}) {
        EXPECT_EQ(f.session->setParam(key, "True"), std::optional<std::string>("Error: SDK file output disabled"));
    }
    EXPECT_EQ(f.worker->count(), 0u);
    EXPECT_TRUE(f.core().saved_params().empty());
}

// These commands have two conditions, checked in turn: a connected device, then an init. Unlike
// setParam, they return a plain string, so each outcome, refusals included, has a text.
TEST(SessionDeviceMode, ResultTexts) {
    SessionFixture f;
    EXPECT_EQ(f.session->_asyncSet_pelmox_mode(1).get(), "Error: Please connect first");
    f.make_ready();
    EXPECT_EQ(f.session->_asyncSet_pelmox_app_control(true, false, false).get(), "Error: Not initialized");
    EXPECT_EQ(f.worker->count(), 0u);
    f.session->init(16, 0);
    // The answers are read differently from setParam's. Success without a result is "OK" here but
    // an unknown error there, and an empty answer is "Error: Unknown error" here but "Error:
    // Timeout" there. A result text, where present, is passed on whether or not the command
    // succeeded.
    const std::vector<std::pair<Json, std::string>> answers = {
        {{{"success", true}}, "OK"},
        {{{"success", true}, {"result", "done"}}, "done"},
        {{{"success", false}}, "Error: Unknown error"},
        {{{"success", false}, {"result", "Not connected"}}, "Not connected"},
        {Json::object(), "Error: Unknown error"}};
    for (const auto& [answer, text] : answers) {
        f.worker->answer("set_pelmox_mode", answer);
        f.worker->answer("set_pelmox_app_control", answer);
        EXPECT_EQ(f.session->_asyncSet_pelmox_mode(2).get(), text);
        EXPECT_EQ(f.session->_asyncSet_pelmox_app_control(false, true, false).get(), text);
    }
    // The app control call comes second in each round, so it is the last command sent. Its
    // arguments false, true, false must arrive as open, close and stop in that order; a swap of
    // the first two would show.
    const Json app = f.worker->sent().back().cmd;
    EXPECT_EQ(app["open"], false);
    EXPECT_EQ(app["close"], true);
    EXPECT_EQ(app["stop"], false);
}

}  // namespace
}  // namespace sensor::testing
