// Restoring the stream after an automatic reconnect, the watchdog and the forced link drop.
#include "session_test_support.h"
#include "stream_messages.h"

#include <latch>

namespace sensor::testing {
namespace {

const std::string kRecovered = "autoReconnect: data stream recovered for " + kMac;

// A streaming session whose link the worker lost and got back.
void lose_and_regain_link(SessionFixture& f) {
    f.deliver(state_msg("Disconnected"));
    ASSERT_TRUE(f.core()._resume_pending.load());
    f.deliver(state_msg("Connected"));
    f.deliver(state_msg("Ready"));
}

// The recovery thread has ended and its last step (arming or disarming the watchdog) is done.
void wait_recovery_end(SessionFixture& f) {
    ASSERT_TRUE(wait_until([&] {
        auto& c = f.core();
        if (c._recovering.load()) return false;
        return c._resume_pending.load() ? c.watchdog_armed() : !c.watchdog_armed() && c._recovery_stuck_count.load() == 0;
    }));
}

TEST(SessionRecovery, ReplaysInitParametersAndStartInOrder) {
    SessionFixture f;
    f.make_inited(32, 500);
    f.worker->respond("set_param", [](const Json& cmd) {
        const std::string key = cmd["key"];
        return Json{{"success", true}, {"result", key == "B" ? "Error: Not supported" : key == "C" ? "ERROR: x" : "OK"}};
    });
    for (auto [key, value] : {std::pair{"A", "1"}, {"B", "2"}, {"C", "3"}, {"A", "4"}}) f.session->setParam(key, value);
    ASSERT_EQ(f.session->startDataNotification(), std::optional<bool>(true));
    f.core()._recovery_stuck_count.store(2);  // left over from earlier attempts
    f.worker->clear();

    lose_and_regain_link(f);
    ASSERT_TRUE(f.log.wait_for(kRecovered));
    wait_recovery_end(f);
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"init/async", "set_param/async", "set_param/async",
                                                           "start_notification/async"}));
    const auto sent = f.worker->sent();
    EXPECT_EQ(sent[0].cmd["package_sample_count"], 32);
    EXPECT_EQ(sent[0].cmd["power_refresh_interval"], 500);
    EXPECT_EQ(sent[1].cmd["key"], "A");  // first-set order, latest value
    EXPECT_EQ(sent[1].cmd["value"], "4");
    EXPECT_EQ(sent[2].cmd["key"], "C");  // B was never remembered
    EXPECT_EQ(f.log.find("autoReconnect: start data stream recovery for " + kMac)->level, LEVEL_INFO);
    for (const auto& r : f.log.records()) EXPECT_EQ(r.message.find("restore setParam"), std::string::npos);
    EXPECT_FALSE(f.core()._resume_pending.load());
    EXPECT_FALSE(f.core().watchdog_armed());
    EXPECT_EQ(f.core()._recovery_stuck_count.load(), 0);
    EXPECT_TRUE(f.session->isDataTransfering());
}

// The application's callbacks run on the session's data thread; one that does not return (a
// slow data callback, a state callback that waits) must not hold the restore back: the device
// would be connected and unrecorded. Once it returns, every report and batch follows in order.
TEST(SessionRecovery, ACallbackThatDoesNotReturnHoldsNothingBack) {
    for (const bool data_blocks : {true, false}) {
        SCOPED_TRACE(data_blocks ? "the data callback blocks" : "the state callback blocks at Disconnected");
        Reports seen;
        std::atomic<bool> blocked{false};
        std::latch release(1);
        bool first_data = true;  // data thread
        SessionFixture f;
        struct LetGo {
            std::latch& latch;
            ~LetGo() {
                if (!latch.try_wait()) latch.count_down();
            }
        } const let_go{release};
        const auto block = [&] {
            blocked.store(true);
            release.wait();
        };
        f.session->setOnDataCallback([&](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
            for (const auto& b : batches)
                seen.add(std::to_string(int(b->_startTimeSec)) + "#" +
                         std::to_string(b->channelSamples().at(0).at(0)._sampleIndex));
            if (data_blocks && std::exchange(first_data, false)) block();
        });
        f.session->setOnDataTransferStateChange([&](DeviceSession&, bool on) { seen.add(on ? "on" : "off"); });
        f.session->setOnStateChanged([&](DeviceSession&, DeviceStateEx state) {
            seen.add(to_string(state));
            if (!data_blocks && state == DeviceStateEx::Disconnected) block();
        });
        f.make_streaming();
        f.deliver(stream_message(1, 0, 1));
        f.worker->clear();
        f.deliver(state_msg("Disconnected"));
        f.deliver(state_msg("Connected"));
        f.deliver(state_msg("Ready"));
        ASSERT_TRUE(wait_until([&] { return blocked.load(); }));
        // Restored while the callback still waits: the commands reached the worker.
        ASSERT_TRUE(f.log.wait_for(kRecovered));
        EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"init/async", "start_notification/async"}));
        EXPECT_TRUE(f.session->isDataTransfering());
        f.deliver(stream_message(2, 1000, 1));
        release.count_down();
        f.settle();
        EXPECT_EQ(seen.items(), (std::vector<std::string>{"DeviceStateEx.Connected", "DeviceStateEx.Ready", "on", "1#0",
                                                          "off", "DeviceStateEx.Disconnected", "DeviceStateEx.Connected",
                                                          "DeviceStateEx.Ready", "on", "2#1000"}));
    }
}

TEST(SessionRecovery, FailedParameterIsLoggedAndTheReplayGoesOn) {
    SessionFixture f;
    f.make_inited();
    f.session->setParam("A", "1");
    f.session->startDataNotification();
    f.worker->answer("set_param", {{"success", false}, {"result", "Error: Not initialized"}});
    lose_and_regain_link(f);
    ASSERT_TRUE(f.log.wait_for(kRecovered));
    EXPECT_TRUE(f.log.wait_for("autoReconnect: restore setParam(A, 1) failed: Error: Not initialized"));
    EXPECT_EQ(f.log.level_of("autoReconnect: restore setParam(A, 1) failed: Error: Not initialized"), LEVEL_WARNING);
}

TEST(SessionRecovery, InitFailureDropsTheLinkAndArmsTheWatchdog) {
    SessionFixture f;
    f.make_streaming();
    f.worker->answer("init", {{"success", false}, {"result", "boom"}});
    f.worker->clear();
    lose_and_regain_link(f);
    ASSERT_TRUE(f.log.wait_for("autoReconnect: init failed for " + kMac));
    wait_recovery_end(f);
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"init/async", "force_link_drop/fire"}));
    EXPECT_TRUE(f.log.wait_for("autoReconnect: force link drop (init failed during recovery) for " + kMac));
    EXPECT_TRUE(f.core()._resume_pending.load());
    EXPECT_TRUE(f.core().watchdog_armed());
}

TEST(SessionRecovery, TheApplicationMayTakeItOver) {
    Reports asked;
    SessionFixture f;
    f.make_streaming();
    f.session->setOnAutoReconnect([&](DeviceSession& s, bool restore) {
        asked.add(std::string(restore ? "restore" : "fresh") + (sensor::this_thread_name() == "AutoReconnect-" + kMac ? " on recovery thread" : ""));
        return true;
    });
    f.worker->clear();
    lose_and_regain_link(f);
    ASSERT_TRUE(f.log.wait_for("autoReconnect: handled by onAutoReconnect callback for " + kMac));
    wait_recovery_end(f);
    EXPECT_EQ(asked.items(), std::vector<std::string>{"restore on recovery thread"});
    EXPECT_EQ(f.worker->count(), 0u);
    EXPECT_TRUE(f.core()._resume_pending.load());  // until the application's own start succeeds
    EXPECT_TRUE(f.core().watchdog_armed());
    ASSERT_EQ(f.session->init(16, 0), std::optional<bool>(true));  // the application's own restore
    ASSERT_EQ(f.session->startDataNotification(), std::optional<bool>(true));
    EXPECT_FALSE(f.core()._resume_pending.load());
}

TEST(SessionRecovery, AnswerFormAnswers) {
    struct Case {
        const char* what;
        std::function<void(DeviceSession::AutoReconnectAnswer)> app;
        bool default_restore;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"answers true before returning", [](auto answer) { answer(true); }, false, nullptr},
        {"answers true later from another thread",
         [](auto answer) { std::thread([answer] { answer(true); answer(false); }).detach(); }, false, nullptr},
        {"answers false", [](auto answer) { answer(false); }, true, nullptr},
        {"fails without answering", [](auto) { throw std::runtime_error("boom"); }, true,
         "autoReconnect: onAutoReconnect callback failed: boom"},
        {"answers true, then fails",
         [](auto answer) {
             answer(true);
             throw std::runtime_error("late");
         },
         false, "autoReconnect: onAutoReconnect callback failed: late"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionFixture f;
        f.make_streaming();
        f.session->setOnAutoReconnect([&](DeviceSession&, bool, DeviceSession::AutoReconnectAnswer answer) { c.app(answer); });
        f.worker->clear();
        lose_and_regain_link(f);
        if (c.default_restore) {
            ASSERT_TRUE(f.log.wait_for(kRecovered));
        } else {
            ASSERT_TRUE(f.log.wait_for("autoReconnect: handled by onAutoReconnect callback for " + kMac));
        }
        wait_recovery_end(f);
        EXPECT_EQ(f.worker->count() > 0, c.default_restore);
        if (c.line) {
            EXPECT_TRUE(f.log.wait_for(c.line));
        }
    }
}

TEST(SessionRecovery, NoAnswerInTimeMeansTheDefaultRestore) {
    DeviceSession::AutoReconnectAnswer kept;
    std::mutex m;
    SessionFixture f;
    f.make_streaming();
    f.session->setOnAutoReconnect([&](DeviceSession&, bool, DeviceSession::AutoReconnectAnswer answer) {
        std::lock_guard lock(m);
        kept = answer;  // the application keeps it and never calls it in time
    });
    lose_and_regain_link(f);
    const std::string timed_out = "autoReconnect: onAutoReconnect answer timed out, default recovery for " + kMac;
    // The application's time is counted on the session's clock, from its callback's return.
    ASSERT_TRUE(wait_until([&] {
        f.clock->advance(1s);
        return f.log.count(timed_out) > 0;
    }));
    ASSERT_TRUE(f.log.wait_for(kRecovered));
    std::lock_guard lock(m);
    kept(true);  // too late: changes nothing
}

TEST(SessionRecovery, UserDisconnectWhileWaitingCancelsIt) {
    Reports asked;
    SessionFixture f;
    f.make_streaming();
    f.session->setOnAutoReconnect([&](DeviceSession&, bool, DeviceSession::AutoReconnectAnswer) { asked.add("asked"); });
    lose_and_regain_link(f);
    ASSERT_TRUE(asked.wait_for(1));
    f.worker->clear();
    f.session->disconnect();
    ASSERT_TRUE(f.log.wait_for("autoReconnect: recovery cancelled while waiting onAutoReconnect answer for " + kMac));
    wait_recovery_end(f);
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"cancel_reconnect/fire", "disconnect/async"}));
    EXPECT_FALSE(f.core().watchdog_armed());
}

TEST(SessionRecovery, NothingStartsWithoutSomethingToRestore) {
    {
        SessionFixture f;  // never initialised, nobody to ask: the mark goes quietly
        f.make_ready();
        f.core()._is_data_transfering.store(true);
        lose_and_regain_link(f);
        f.settle();
        EXPECT_FALSE(f.core()._resume_pending.load());
        EXPECT_EQ(f.log.count("autoReconnect: start data stream recovery for " + kMac), 0);
    }
    {
        SessionFixture f;  // switched off: the mark is cleared at once
        f.make_streaming();
        f.deliver(state_msg("Disconnected"));
        f.session->setAutoReconnect(false);
        EXPECT_FALSE(f.core()._resume_pending.load());
        f.make_ready();
        EXPECT_EQ(f.log.count("autoReconnect: start data stream recovery for " + kMac), 0);
        EXPECT_TRUE(f.log.wait_for("autoReconnect set: " + kMac + " enabled=False"));
    }
}

TEST(SessionRecovery, AThreadThatCannotStartDoesNotBlockLaterRecoveries) {
    std::atomic<int> attempts{0};
    SessionFixture f({.adjust = [&](auto& o) {
        o.start_thread = [&](std::string name, std::function<void()> body) {
            if (attempts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            DaemonThread(std::move(name), std::move(body));
        };
    }});
    f.make_streaming();
    lose_and_regain_link(f);
    f.settle();
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_FALSE(f.core()._recovering.load());
    EXPECT_TRUE(f.core()._resume_pending.load());
    lose_and_regain_link(f);  // the next reconnect tries again
    ASSERT_TRUE(f.log.wait_for(kRecovered));
    EXPECT_EQ(attempts.load(), 2);
}

// An initialised session comes back from the kit's own reconnect initialised, with its
// parameters set again, whether or not its stream is started again: only a stream that ran
// and that the application did not stop (on its own or by a stop during the question) is.
TEST(SessionRecovery, AnInitialisedSessionIsSetUpAgainAndItsStreamOnlyWhereOneWasLeftRunning) {
    struct Case {
        const char* what;
        bool streaming;
        bool stop_while_reconnecting;
        bool ask;  // an onAutoReconnect that does not answer; the stop comes during the question
        std::vector<std::string> sent;
    };
    const std::vector<std::string> setup = {"init/async", "set_param/async"};
    const std::vector<Case> cases = {
        {"link lost while idle", false, false, false, setup},
        {"link lost while streaming", true, false, false,
         {"init/async", "set_param/async", "start_notification/async"}},
        {"stopped while the kit reconnects", true, true, false, setup},
        {"stopped while the application is asked", true, true, true, setup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reports errors;
        SessionFixture f;
        f.session->setOnErrorCallback([&](DeviceSession&, const std::string& m) { errors.add(m); });
        f.make_inited(25, 0);
        ASSERT_EQ(f.session->setParam("DEBUG_BLE_DATA_PATH", "/tmp/cap.bin"), std::optional<std::string>("True"));
        if (c.streaming) ASSERT_EQ(f.session->startDataNotification(), std::optional<bool>(true));
        std::atomic<bool> asked{false};
        if (c.ask) f.session->setOnAutoReconnect([&](DeviceSession&, bool, DeviceSession::AutoReconnectAnswer) { asked = true; });
        f.worker->clear();

        f.deliver(state_msg("Disconnected"));
        EXPECT_FALSE(f.session->hasInited());
        if (c.stop_while_reconnecting && !c.ask) EXPECT_EQ(f.session->stopDataNotification(), std::optional<bool>(false));
        f.deliver(state_msg("Connected"));
        f.deliver(state_msg("Ready"));
        if (c.ask) {
            ASSERT_TRUE(wait_until([&] { return asked.load(); }));
            EXPECT_EQ(f.session->stopDataNotification(), std::optional<bool>(false));
            ASSERT_TRUE(f.log.wait_for("autoReconnect: recovery cancelled while waiting onAutoReconnect answer for " + kMac));
        }
        ASSERT_TRUE(wait_until([&] { return f.session->hasInited(); }));
        wait_recovery_end(f);
        EXPECT_EQ(f.worker->types(), c.sent);
        const auto sent = f.worker->sent();
        EXPECT_EQ(sent[0].cmd["package_sample_count"], 25);
        EXPECT_EQ(sent[1].cmd["key"], "DEBUG_BLE_DATA_PATH");
        EXPECT_EQ(sent[1].cmd["value"], "/tmp/cap.bin");
        EXPECT_EQ(f.session->isDataTransfering(), c.streaming && !c.stop_while_reconnecting);
        EXPECT_FALSE(f.core()._reinit_pending.load());
        EXPECT_FALSE(f.core().watchdog_armed());
        // The application's next start runs as it would have before the loss.
        if (!f.session->isDataTransfering()) EXPECT_EQ(f.session->startDataNotification(), std::optional<bool>(true));
        EXPECT_TRUE(errors.items().empty());
    }
}

// What the restore cannot set up again reaches the error callback with the reason; a failed
// init leaves the session uninitialised, and the next reconnect of the kit's tries again.
TEST(SessionRecovery, ARestoreThatFailsIsReportedAndTriedAgainAtTheNextReconnect) {
    Reports errors;
    SessionFixture f;
    f.session->setOnErrorCallback([&](DeviceSession&, const std::string& m) { errors.add(m); });
    f.make_inited();
    f.session->setParam("EEG_SAMPLE_RATE", "500");
    f.worker->answer("init", {{"success", false}, {"result", "Not connected"}});
    f.worker->clear();
    f.deliver(state_msg("Disconnected"));
    f.make_ready();
    ASSERT_TRUE(errors.wait_for(1));
    wait_recovery_end(f);
    EXPECT_EQ(errors.items()[0], "restore after reconnect failed: init: Not connected");
    EXPECT_FALSE(f.session->hasInited());
    EXPECT_EQ(f.session->startDataNotification(), std::optional<bool>(false));
    EXPECT_EQ(f.worker->types(), std::vector<std::string>{"init/async"});  // no link drop for an idle session
    EXPECT_TRUE(f.core()._reinit_pending.load());

    // Next time the init goes through but the device refuses the parameter: said, and the
    // session is initialised all the same.
    f.worker->answer("init", {{"success", true}, {"result", true}});
    f.worker->answer("set_param", {{"success", false}, {"result", "Error: unsupported sample rate 500, valid: 250"}});
    f.deliver(state_msg("Disconnected"));
    f.make_ready();
    ASSERT_TRUE(errors.wait_for(2));
    ASSERT_TRUE(wait_until([&] { return f.session->hasInited(); }));
    EXPECT_EQ(errors.items()[1],
              "restore after reconnect failed: setParam(EEG_SAMPLE_RATE, 500): Error: unsupported sample rate 500, valid: 250");
}

// The link goes again while the restore's init waits for its answer, and comes back: that
// init fails (said), and once the first restore has ended the new link is set up too.
TEST(SessionRecovery, ALinkLostAgainDuringTheRestoreIsSetUpOnceItIsBack) {
    Reports errors;
    SessionFixture f;
    f.session->setOnErrorCallback([&](DeviceSession&, const std::string& m) { errors.add(m); });
    f.make_inited();
    f.session->setParam("A", "1");
    std::atomic<int> inits{0};
    f.worker->respond("init", [&](const Json&) {
        return inits++ == 0 ? Json{{"success", false}, {"result", "Not connected"}} : Json{{"success", true}, {"result", true}};
    });
    f.worker->hold("init");
    f.worker->clear();
    f.deliver(state_msg("Disconnected"));
    f.make_ready();
    ASSERT_TRUE(f.worker->wait_for_count(1));  // the restore's init, unanswered
    f.deliver(state_msg("Disconnected"));
    f.make_ready();
    f.worker->release("init");
    ASSERT_TRUE(wait_until([&] { return f.session->hasInited(); }));
    wait_recovery_end(f);
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"init/async", "init/async", "set_param/async"}));
    EXPECT_EQ(errors.items(), std::vector<std::string>{"restore after reconnect failed: init: Not connected"});
    EXPECT_EQ(f.session->startDataNotification(), std::optional<bool>(true));
}

// The link goes again while the restore's parameters are being set (after its init went
// through), or the application disconnects then: the next link starts blank, so the session does
// not come out of that restore initialised; a link the kit gets back is set up again, ahead of a
// start the application makes as soon as it hears that Ready.
TEST(SessionRecovery, ALinkLostDuringTheRestoresParametersIsInitialisedAgainOnceBack) {
    for (const bool by_application : {true, false}) {
        SCOPED_TRACE(by_application ? "the application disconnects" : "the link is lost again");
        SessionFixture f;
        f.make_inited(25, 0);
        f.session->setParam("A", "1");
        f.worker->hold("set_param");
        f.worker->clear();
        f.deliver(state_msg("Disconnected"));
        f.make_ready();
        ASSERT_TRUE(f.worker->wait_for_count(2));  // the restore's init, then its held parameter
        if (by_application) {
            auto gone = f.session->asyncDisconnect();
            ASSERT_TRUE(f.worker->wait_for_count(4));  // its intent and its command
            EXPECT_EQ(gone.get(), std::optional<bool>(true));
        }
        f.deliver(state_msg("Disconnected"));
        f.settle();
        f.worker->release("set_param");
        wait_recovery_end(f);
        EXPECT_FALSE(f.session->hasInited());
        {
            // Open for the next Ready after a loss: a start from its callback waits for the restore.
            std::lock_guard lock(f.core()._restore_gate_mutex);
            EXPECT_EQ(f.core()._restore_gate.valid(), !by_application);
        }
        if (by_application) continue;
        std::future<std::optional<bool>> started;  // set on the data thread, read once it has settled
        f.session->setOnStateChanged([&](DeviceSession& s, DeviceStateEx state) {
            if (state == DeviceStateEx::Ready) started = s.asyncStartDataNotification();
        });
        f.make_ready();
        ASSERT_TRUE(started.valid());
        EXPECT_EQ(started.get(), std::optional<bool>(true));
        wait_recovery_end(f);
        EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"init/async", "set_param/async", "init/async",
                                                               "set_param/async", "start_notification/async"}));
        EXPECT_TRUE(f.session->hasInited());
    }
}

// The link is lost while the application's stop waits for its answer: the stop fails with the
// link, but the application stopped the stream, so the kit's reconnect sets the session up again
// without starting it.
TEST(SessionRecovery, AStreamStoppedAsTheLinkIsLostIsNotStartedAgain) {
    SessionFixture f;
    f.make_streaming();
    f.worker->answer("stop_notification", {{"success", false}, {"result", "Not connected"}});
    f.worker->hold("stop_notification");
    f.worker->clear();
    auto stopped = f.session->asyncStopDataNotification();
    ASSERT_TRUE(f.worker->wait_for_count(1));  // the stop, unanswered
    f.deliver(state_msg("Disconnected"));
    f.settle();
    f.worker->release("stop_notification");
    EXPECT_NE(stopped.get(), std::optional<bool>(true));
    f.make_ready();
    ASSERT_TRUE(wait_until([&] { return f.session->hasInited(); }));
    wait_recovery_end(f);
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"stop_notification/async", "init/async"}));
    EXPECT_FALSE(f.session->isDataTransfering());
}

// The application sets a parameter of its own while the restore's init runs: the restore still
// sets the saved ones again once that one is answered, rather than giving them up as busy. It waits
// no longer than the bridge limit (on the session's clock): then it says the parameter busy.
TEST(SessionRecovery, AParameterTheApplicationSetsDuringTheRestoreKeepsNoSavedOneOff) {
    for (const bool past_the_limit : {false, true}) {
        SCOPED_TRACE(past_the_limit ? "the application's call outlasts the limit" : "answered in time");
        Reports errors;
        SessionFixture f;
        f.session->setOnErrorCallback([&](DeviceSession&, const std::string& m) { errors.add(m); });
        f.make_inited();
        f.session->setParam("A", "1");
        f.worker->hold("init");
        f.worker->clear();
        f.deliver(state_msg("Disconnected"));
        f.make_ready();
        ASSERT_TRUE(f.worker->wait_for_count(1));  // the restore's init, unanswered
        f.worker->hold("set_param");
        auto own = f.session->asyncSetParam("B", "2");
        ASSERT_TRUE(f.worker->wait_for_count(2));  // the application's parameter, unanswered
        f.worker->release("init");
        // The restore's step (the application's own call, before the loss, said the first).
        ASSERT_TRUE(f.log.wait_for("setParam called: " + kMac + " key=A value=1", 2));
        if (past_the_limit) {
            f.clock->advance(f.options.timing.bridge_limit);
            ASSERT_TRUE(errors.wait_for(1));
        }
        f.worker->release("set_param");
        EXPECT_EQ(own.get(), std::optional<std::string>("True"));
        wait_recovery_end(f);
        const auto sent = f.worker->sent();
        EXPECT_EQ(std::any_of(sent.begin(), sent.end(),
                              [](const auto& s) {
                                  return s.cmd.value("type", "") == "set_param" && s.cmd.value("key", "") == "A";
                              }),
                  !past_the_limit);
        EXPECT_EQ(errors.items(),
                  past_the_limit ? std::vector<std::string>{"restore after reconnect failed: setParam(A, 1): Error: "
                                                            "Please wait for the previous operation to complete"}
                                 : std::vector<std::string>{});
        EXPECT_TRUE(f.session->hasInited());
    }
}

// The application starts as soon as it hears Ready: the start waits for the restore's init
// and parameters (here a parameter the worker has not answered yet) and runs after them.
TEST(SessionRecovery, AStartOnReadyRunsOnceTheParametersAreBack) {
    SessionFixture f;
    f.make_inited();
    f.session->setParam("DEBUG_BLE_DATA_PATH", "/tmp/cap.bin");
    f.worker->hold("set_param");
    f.worker->clear();
    f.deliver(state_msg("Disconnected"));
    f.deliver(state_msg("Connected"));
    f.deliver(state_msg("Ready"));
    auto started = f.session->asyncStartDataNotification();
    ASSERT_TRUE(f.worker->wait_for_count(2));  // init, then the held parameter
    f.worker->release("set_param");
    EXPECT_EQ(started.get(), std::optional<bool>(true));
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"init/async", "set_param/async", "start_notification/async"}));
}

TEST(SessionWatchdog, ThreeStuckChecksForceTheLinkDown) {
    SessionFixture f;
    f.make_ready();
    f.core()._is_data_transfering.store(true);
    f.session->setOnAutoReconnect([](DeviceSession&, bool) { return false; });
    f.worker->clear();
    lose_and_regain_link(f);
    ASSERT_TRUE(f.log.wait_for("autoReconnect: no previous session to restore for " + kMac));
    wait_recovery_end(f);
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(wait_until([&] { return f.core().watchdog_armed(); }));
        f.clock->advance(39s);
        f.clock->advance(1s);
        const std::string line = "autoReconnect: recovery stuck (" + std::to_string(n) + "/3) for " + kMac +
                                 ": link up but stream not restored";
        ASSERT_TRUE(f.log.wait_for(line));
        EXPECT_EQ(f.log.level_of(line), LEVEL_WARNING);
    }
    ASSERT_TRUE(f.log.wait_for("autoReconnect: force link drop (recovery stuck) for " + kMac));
    ASSERT_TRUE(f.worker->wait_for_count(1));
    EXPECT_EQ(f.worker->sent()[0].cmd, (Json{{"type", "force_link_drop"}, {"device_mac", kMac}}));
    EXPECT_EQ(f.core()._recovery_stuck_count.load(), 0);
    EXPECT_FALSE(f.core().watchdog_armed());
}

TEST(SessionWatchdog, WhatOneCheckDoes) {
    struct Case {
        const char* what;
        std::function<void(SessionFixture&)> arrange;
        int count_after;
        bool rearmed;
    };
    const std::vector<Case> cases = {
        {"kit terminated", [](auto& f) { f.terminated = true; }, 0, false},
        {"mark cleared", [](auto& f) { f.core()._resume_pending.store(false); }, 0, false},
        {"recovery running", [](auto& f) { f.core()._recovering.store(true); }, 2, true},
        {"link down", [](auto& f) { f.deliver(state_msg("Connecting")); }, 2, false},
        {"link up", [](auto&) {}, 3, false},  // the third: drop, count back to 0 next
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionFixture f;
        f.make_ready();
        f.core()._resume_pending.store(true);
        f.core()._recovery_stuck_count.store(2);
        c.arrange(f);
        f.core()._on_recovery_stuck_check();
        EXPECT_EQ(f.core().watchdog_armed(), c.rearmed);
        if (std::string(c.what) == "link up") {
            EXPECT_EQ(f.core()._recovery_stuck_count.load(), 0);
            EXPECT_EQ(f.worker->types(), std::vector<std::string>{"force_link_drop/fire"});
        } else {
            EXPECT_EQ(f.core()._recovery_stuck_count.load(), c.count_after);
            EXPECT_EQ(f.worker->count(), 0u);
        }
        f.core()._recovering.store(false);
    }
}

TEST(SessionWatchdog, LinkDropOnlyWhileTheLinkIsUp) {
    SessionFixture f;
    f.deliver(state_msg("Connecting"));
    f.core()._force_recovery_link_drop("recovery stuck");
    EXPECT_EQ(f.worker->count(), 0u);
    f.deliver(state_msg("Connected"));
    f.core()._force_recovery_link_drop("recovery stuck");
    EXPECT_EQ(f.worker->types(), std::vector<std::string>{"force_link_drop/fire"});
    f.core()._schedule_recovery_stuck_check();
    f.core()._schedule_recovery_stuck_check();
    EXPECT_TRUE(f.core().watchdog_armed());
    f.core()._cancel_recovery_stuck_check();
    EXPECT_FALSE(f.core().watchdog_armed());
}

}  // namespace
}  // namespace sensor::testing
