// Starting and stopping several devices with one worker request.
#include "tests/app/device_hub/hub_test_support.h"

#include <map>

#include "sensor/channel/worker_queues/batch_wire.h"
#include "tests/support/batch_fixtures.h"

namespace sensor::testing {
namespace {

using device_session::SessionAccess;

bool busy(const DeviceSessionPtr& s) { return SessionAccess::core(*s)._is_starting.load(); }

std::vector<SentCommand> group_commands(FakeHubPort& port) {
    std::vector<SentCommand> out;
    for (const auto& s : port.worker.sent())
        if (s.cmd.value("type", "").rfind("multi_", 0) == 0) out.push_back(s);
    return out;
}

TEST(HubGroup, OnlyEligibleSessionsTakePartAndTheCommandNamesThemOnce) {
    HubFixture f;
    auto a = f.ready_session(kA);
    auto b = f.ready_session(kB, /*inited=*/false);
    auto c = f.ready_session(kC);
    SessionAccess::core(*c)._is_starting.store(true);  // its own start runs
    auto stranger = f.hub->requireSensor(BLEDevice("X", "AA:00:00:00:00:0D", 0));
    f.port->worker.respond("multi_start_notification", [&](const Json& cmd) {
        Json result = Json::object();
        for (const auto& mac : cmd["device_macs"]) result[mac.get<std::string>()] = true;
        return Json{{"success", true}, {"result", result}};
    });

    const auto results = f.hub->multiStartDataNotification({a, nullptr, b, a, c, stranger});
    EXPECT_EQ(results, (DeviceHub::GroupResult{{kA, true}, {kB, false}, {kC, false}, {"AA:00:00:00:00:0D", false}}));
    const auto sent = group_commands(*f.port);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd["device_macs"], Json::array({kA}));
    EXPECT_EQ(sent[0].cmd["max_delay_dispersion_ms"], 5);
    EXPECT_EQ(sent[0].cmd["max_attempts"], 3);
    EXPECT_EQ(sent[0].timeout, 30.0);
    EXPECT_TRUE(a->isDataTransfering());
    EXPECT_FALSE(busy(a));
    EXPECT_TRUE(busy(c)) << "a refused session's own mark is left alone";
    EXPECT_TRUE(f.log.wait_for("multiStartDataNotification called: ['" + kA + "', '" + kB + "', '" + kA + "', '" + kC +
                                   "', 'AA:00:00:00:00:0D']",
                               1, "DeviceHub"));
    EXPECT_EQ(f.log.count("multiStartDataNotification: not ready or not inited " + kB, "DeviceHub"), 1);
    EXPECT_EQ(f.log.count("multiStartDataNotification: already starting " + kC, "DeviceHub"), 1);
    EXPECT_EQ(f.log.count("multiStartDataNotification: unregistered sensor AA:00:00:00:00:0D", "DeviceHub"), 0);
    EXPECT_EQ(f.log.count("multiStartDataNotification: not ready or not inited AA:00:00:00:00:0D", "DeviceHub"), 1);
}

TEST(HubGroup, NoParticipantSendsNothingAndStartsNoWorker) {
    HubFixture f;
    auto idle = f.hub->requireSensor(BLEDevice("X", kA, 0));
    EXPECT_TRUE(f.hub->multiStartDataNotification({}).empty());
    EXPECT_TRUE(f.hub->multiStopDataNotification({nullptr}).empty());
    EXPECT_EQ(f.hub->multiStartDataNotification({idle}), (DeviceHub::GroupResult{{kA, false}}));
    // Another object under a registered MAC is refused; the registered one listed after it
    // is a repeat of that MAC and adds nothing.
    device_session::SessionIdentity id;
    id.address = id.mac = kA;
    auto impostor = SessionAccess::create(id, f.port);
    EXPECT_EQ(f.hub->multiStopDataNotification({impostor, idle}), (DeviceHub::GroupResult{{kA, false}}));
    EXPECT_TRUE(f.log.wait_for("multiStopDataNotification: unregistered sensor " + kA, 1, "DeviceHub"));
    EXPECT_EQ(f.port->count("start"), 0);
    EXPECT_TRUE(f.port->worker.sent().empty());
    EXPECT_TRUE(f.log.wait_for("multiStartDataNotification called: []", 1, "DeviceHub"));
}

// What one answer does to two participants: the per-device outcome and the transfer flag.
TEST(HubGroup, OnlyTheBooleanTrueCountsAndAGroupFailureTextFailsEveryone) {
    struct Case {
        const char* name;
        Json answer;  // the answer's own keys
        bool a_ok;
        std::string a_line;
    };
    const std::vector<Case> cases = {
        {"map", {{"success", false}, {"result", {{kA, true}, {kB, "Not initialized"}}}}, true, ""},
        {"one and text", {{"success", false}, {"result", {{kA, 1}, {kB, "True"}}}}, false,
         "multiStartDataNotification failed: " + kA + ": 1"},
        {"missing mac", {{"success", false}, {"result", {{kB, true}}}}, false,
         "multiStartDataNotification failed: " + kA + ": None"},
        {"text for a map", {{"success", false}, {"result", "worker handler crashed"}}, false,
         "multiStartDataNotification failed: " + kA + ": worker handler crashed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubFixture f;
        auto a = f.ready_session(kA);
        auto b = f.ready_session(kB);
        SessionAccess::core(*a)._set_data_transfering(true);
        f.port->worker.answer("multi_start_notification", c.answer);
        const auto results = f.hub->multiStartDataNotification({a, b});
        EXPECT_EQ(results.at(kA), c.a_ok);
        EXPECT_EQ(results.at(kB), c.answer["result"].is_object() && c.answer["result"].value(kB, Json()) == true);
        EXPECT_EQ(a->isDataTransfering(), c.a_ok) << "a failed start clears the transfer flag";
        if (!c.a_line.empty()) {
            EXPECT_TRUE(f.log.wait_for(c.a_line, 1, "DeviceHub"));
        }
        EXPECT_FALSE(busy(a));
        EXPECT_FALSE(busy(b));
    }
}

TEST(HubGroup, AnUnansweredStartStopsTheGroupAndClearsTheBusyMarks) {
    HubFixture f;
    auto a = f.ready_session(kA);
    auto b = f.ready_session(kB);
    f.port->worker.answer("multi_start_notification", Json::object());
    const auto results = f.hub->multiStartDataNotification({a, b}, 0.5, -1, 4);
    EXPECT_EQ(results, (DeviceHub::GroupResult{{kA, false}, {kB, false}}));
    const auto sent = group_commands(*f.port);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].cmd["max_delay_dispersion_ms"], -1);
    EXPECT_EQ(sent[0].cmd["max_attempts"], 4);
    EXPECT_EQ(sent[0].timeout, 0.5);
    EXPECT_EQ(sent[1].cmd["type"], "multi_stop_notification");
    EXPECT_EQ(sent[1].cmd["device_macs"], Json::array({kA, kB}));
    EXPECT_TRUE(f.log.wait_for("multiStartDataNotification: no result within timeout, " + kA + " may still be starting",
                               1, "DeviceHub"));
    EXPECT_FALSE(busy(a));
    EXPECT_FALSE(busy(b));
    // The session's own start is not refused as busy afterwards.
    EXPECT_EQ(a->startDataNotification(), std::optional<bool>(true));
}

// The result keeps its false; the session's error callback says why that device was left out.
class ErrorTexts {
public:
    void listen(const DeviceSessionPtr& s) {
        s->setOnErrorCallback([this, mac = s->BLEDevice().Address](DeviceSession&, const std::string& text) {
            std::lock_guard lock(_mutex);
            _texts[mac].push_back(text);
        });
    }
    // Waits for `count` texts of `mac`, then gives them all.
    std::vector<std::string> of(const std::string& mac, size_t count = 1) {
        wait_until([&] {
            std::lock_guard lock(_mutex);
            return _texts[mac].size() >= count;
        });
        std::lock_guard lock(_mutex);
        return _texts[mac];
    }

private:
    std::mutex _mutex;
    std::map<std::string, std::vector<std::string>> _texts;
};

TEST(HubGroup, EveryDeviceLeftOutHearsWhyThroughItsErrorCallback) {
    HubFixture f;
    ErrorTexts errors;
    auto failed = f.ready_session(kA);
    auto refused = f.ready_session(kB, /*inited=*/false);
    auto started = f.ready_session(kC);
    for (const auto& s : {failed, refused, started}) errors.listen(s);
    const std::string reason = "first packet delay dispersion 13ms > 5ms";
    f.port->worker.answer("multi_start_notification", {{"success", false}, {"result", {{kA, reason}, {kC, true}}}});

    EXPECT_EQ(f.hub->multiStartDataNotification({failed, refused, started}),
              (DeviceHub::GroupResult{{kA, false}, {kB, false}, {kC, true}}));
    EXPECT_EQ(errors.of(kA), std::vector<std::string>{"multiStartDataNotification failed: " + reason});
    EXPECT_EQ(errors.of(kB),
              std::vector<std::string>{"multiStartDataNotification failed: not ready or not initialised"});

    // A stop without an answer says so; the one that started, stopped, heard nothing at all.
    f.port->worker.answer("multi_stop_notification", Json::object());
    EXPECT_EQ(f.hub->multiStopDataNotification({failed}, 0.5), (DeviceHub::GroupResult{{kA, false}}));
    EXPECT_EQ(errors.of(kA, 2).back(), "multiStopDataNotification failed: no answer within the time limit");
    f.port->worker.answer("multi_stop_notification", {{"success", true}, {"result", {{kC, true}}}});
    EXPECT_EQ(f.hub->multiStopDataNotification({started}), (DeviceHub::GroupResult{{kC, true}}));
    // Log lines keep their order: once the last report is in, any for the started device would be.
    const std::string last = "onErrorCallback triggered: " + kA +
                             " message=multiStopDataNotification failed: no answer within the time limit";
    ASSERT_TRUE(f.log.wait_for(last));
    EXPECT_TRUE(errors.of(kC, 0).empty());
    for (const auto& r : f.log.records("DeviceSession"))
        EXPECT_EQ(r.message.find("onErrorCallback triggered: " + kC), std::string::npos) << r.message;
}

// An aligned start is answered once every device's first packet has arrived, so the first
// batches reach the sessions before the answer: a device that started gets them, one whose
// start failed does not.
TEST(HubGroup, BatchesBeforeTheAnswerReachOnlyTheDevicesThatStarted) {
    HubFixture f;
    auto started = f.ready_session(kA);
    auto failed = f.ready_session(kB);
    Reports seen;
    for (const auto& s : {started, failed})
        s->setOnDataCallback([&](DeviceSession& session, const std::vector<SignalBatchPtr>& batches) {
            seen.add(session.BLEDevice().Address + ":" + std::to_string(batches.size()));
        });
    const auto first_batch = [](const std::string& mac) {
        std::vector<SignalBatchPtr> list{std::make_shared<SignalBatch>(batch_fixtures::configured_batch({2}))};
        return Json{{"type", "signal_batch"}, {"device_mac", mac}, {"data", batches_to_wire(list)}};
    };
    f.port->worker.respond("multi_start_notification", [&](const Json&) {
        f.device_message(kA, first_batch(kA));
        f.device_message(kB, first_batch(kB));
        return Json{{"success", false}, {"result", {{kA, true}, {kB, "no first packet within 2.0s"}}}};
    });
    EXPECT_EQ(f.hub->multiStartDataNotification({started, failed}), (DeviceHub::GroupResult{{kA, true}, {kB, false}}));
    f.device_message(kA, first_batch(kA));
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_EQ(seen.items(), (std::vector<std::string>{kA + ":1", kA + ":1"}));
    // Whatever B's data thread still had queued has run by now: nothing of B's came through.
    f.device_message(kB, first_batch(kB));
    auto& b = SessionAccess::core(*failed);
    auto done = Future<void>::create();
    b._submit_callback([done](DeviceSession&) mutable { done.set_result(); }, b._data_callback_executor);
    ASSERT_TRUE(done.wait_for(kEventLimit));
    EXPECT_EQ(seen.items().size(), 2u);
}

// A group stop names, per device stopped, the worker's mark behind that device's last batches:
// the batches read after the answer are still the device's stream, ahead of its "off".
TEST(HubGroup, AStopsLastBatchesReadAfterItsAnswerComeBeforeEachDevicesOff) {
    HubFixture f;
    std::map<std::string, std::unique_ptr<Reports>> seen;
    std::vector<DeviceSessionPtr> sessions;
    for (const auto& mac : {kA, kB}) {
        auto& reports = *(seen[mac] = std::make_unique<Reports>());
        auto s = f.ready_session(mac);
        s->setOnDataCallback([&reports](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
            reports.add(std::to_string(batches.at(0)->channelSamples().at(0).size()));
        });
        s->setOnDataTransferStateChange([&reports](DeviceSession&, bool on) { reports.add(on ? "on" : "off"); });
        SessionAccess::core(*s)._set_data_transfering(true);
        sessions.push_back(s);
    }
    const auto batch = [](const std::string& mac, size_t samples) {
        std::vector<SignalBatchPtr> list{std::make_shared<SignalBatch>(batch_fixtures::configured_batch({samples}))};
        return Json{{"type", "signal_batch"}, {"device_mac", mac}, {"data", batches_to_wire(list)}};
    };
    f.port->worker.answer("multi_stop_notification", {{"success", true},
                                                      {"result", {{kA, true}, {kB, true}}},
                                                      {"stream_ends", {{kA, 4}, {kB, 5}}}});
    EXPECT_EQ(f.hub->multiStopDataNotification(sessions), (DeviceHub::GroupResult{{kA, true}, {kB, true}}));
    for (const auto& mac : {kA, kB}) f.device_message(mac, batch(mac, 1));
    f.device_message(kA, {{"type", "stream_end"}, {"device_mac", kA}, {"end", 4}});
    f.device_message(kB, batch(kB, 2));
    f.device_message(kB, {{"type", "stream_end"}, {"device_mac", kB}, {"end", 5}});
    ASSERT_TRUE(seen[kA]->wait_for(3));
    ASSERT_TRUE(seen[kB]->wait_for(4));
    EXPECT_EQ(seen[kA]->items(), (std::vector<std::string>{"on", "1", "off"}));
    EXPECT_EQ(seen[kB]->items(), (std::vector<std::string>{"on", "1", "2", "off"}));
}

TEST(HubGroup, BusyMarksAreClearedWhenTheWorkerCannotStartOrTheRequestFails) {
    for (const bool start_fails : {true, false}) {
        SCOPED_TRACE(start_fails ? "start fails" : "request fails");
        HubFixture f;
        auto a = f.ready_session(kA);
        // A fresh hub core whose worker is not started yet sees the start failure.
        if (start_fails) {
            f.core()._worker_proxy_started.store(false);
            f.port->fail_start = true;
        } else {
            f.port->fail_send = true;
        }
        EXPECT_THROW(f.hub->multiStopDataNotification({a}), std::runtime_error);
        EXPECT_FALSE(busy(a));
    }
}

TEST(HubGroup, AStopSendsOnlyTheMacsAndCancelsAPendingResume) {
    HubFixture f;
    auto a = f.ready_session(kA);
    SessionAccess::core(*a)._set_data_transfering(true);
    SessionAccess::core(*a)._resume_pending.store(true);
    f.port->worker.answer("multi_stop_notification", {{"success", true}, {"result", {{kA, true}}}});
    auto pending = f.hub->asyncMultiStopDataNotification({a});
    EXPECT_EQ(pending.get(), (DeviceHub::GroupResult{{kA, true}}));
    const auto sent = group_commands(*f.port);
    ASSERT_EQ(sent.size(), 1u);
    Json keys = sent[0].cmd;
    keys.erase("cmd_id");
    EXPECT_EQ(keys, (Json{{"type", "multi_stop_notification"}, {"device_macs", {kA}}}));
    EXPECT_EQ(sent[0].timeout, 10.0);
    EXPECT_FALSE(a->isDataTransfering());
    EXPECT_FALSE(SessionAccess::core(*a)._resume_pending.load());
    EXPECT_TRUE(f.log.wait_for("asyncMultiStopDataNotification called: ['" + kA + "']", 1, "DeviceHub"));
}

// The application stops the group while one device's link is down and the worker is
// reconnecting it: that device cannot take part, but the stop still ends the restoring of its
// stream, or the device would stream again on its own once it is back.
TEST(HubGroup, AStopRefusedForADeviceBeingReconnectedStillCancelsItsResume) {
    HubFixture f;
    auto a = f.ready_session(kA);
    SessionAccess::core(*a)._set_data_transfering(true);
    f.device_message(kA, {{"type", "state_changed"}, {"device_mac", kA}, {"state", "Disconnected"}});
    ASSERT_TRUE(SessionAccess::core(*a)._resume_pending.load()) << "a lost stream is to be restored";

    EXPECT_EQ(f.hub->multiStopDataNotification({a}), (DeviceHub::GroupResult{{kA, false}}));
    EXPECT_TRUE(group_commands(*f.port).empty());
    EXPECT_FALSE(SessionAccess::core(*a)._resume_pending.load());
}


// The link is lost while the group's stop waits for its answer: the stop was the application's
// last word, so the stream is not started again once the device is back.
TEST(HubGroup, AStopWaitingForItsAnswerAsTheLinkIsLostKeepsTheStreamFromStartingAgain) {
    HubFixture f;
    auto a = f.ready_session(kA);
    SessionAccess::core(*a)._set_data_transfering(true);
    f.port->worker.answer("multi_stop_notification", {{"success", false}, {"result", "Not connected"}});
    f.port->worker.hold("multi_stop_notification");
    auto pending = f.hub->asyncMultiStopDataNotification({a});
    ASSERT_TRUE(wait_until([&] { return group_commands(*f.port).size() == 1; }));
    f.device_message(kA, {{"type", "state_changed"}, {"device_mac", kA}, {"state", "Disconnected"}});
    f.port->worker.release("multi_stop_notification");
    EXPECT_EQ(pending.get(), (DeviceHub::GroupResult{{kA, false}}));
    EXPECT_FALSE(SessionAccess::core(*a)._resume_pending.load());
}

}  // namespace
}  // namespace sensor::testing
