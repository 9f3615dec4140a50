// The hub's capture replay over a fake worker: file info, single and grouped replay,
// their time limits, the data-transfer flag, and pause, resume and stop.
#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include "sensor/base/common_tools/pyfmt.h"
#include "tests/app/device_hub/hub_test_support.h"
#include "tests/app/device_hub/replay_support.h"

namespace sensor::testing {
namespace {

using namespace capture_fixture;
using device_session::SessionAccess;

// The text of an address matters down to its case, because the hub files sessions under it as
// written. A test that compares against kMacA therefore needs a capture whose configuration
// carries the same upper-case form.
const std::string kMacA = "C4:64:E3:D8:E3:2A";
const std::string kMacB = "C4:64:E3:D8:E3:2B";

// Holds no samples: the tests built on it count how many data messages arrive and for which
// address, not what is in them.
Json batch_msg(const std::string& mac) { return {{"type", "signal_batch"}, {"device_mac", mac}}; }

// The members here are destroyed before those of HubFixture, so the capture folder is already gone
// while the hub is being torn down. Nothing that runs during that teardown may depend on the
// files.
struct ReplayHub : HubFixture {
    // A session registered for `mac` that reports its data and transfer-state callbacks.
    DeviceSessionPtr watched(const std::string& mac) {
        // Registers the session without starting the worker. A test can therefore still check
        // whether the replay itself starts it.
        auto s = hub->requireSensor(BLEDevice("Dev", mac, 0));
        // The callbacks hold the reports: a session torn down with the hub may still report.
        s->setOnDataCallback([r = reports, mac](DeviceSession&, const std::vector<SignalBatchPtr>&) { r->add("data " + mac); });
        s->setOnDataTransferStateChange(
            [r = reports, mac](DeviceSession&, bool on) { r->add(std::string(on ? "on " : "off ") + mac); });
        return s;
    }
    // Goes through the handlers that the hub handed over in bind(), so it is of use once the hub
    // has set up its worker. The tests call it from on_request, which runs inside the replay call,
    // after that set-up.
    void deliver(const std::string& mac, int n) {
        for (int i = 0; i < n; ++i) device_message(mac, batch_msg(mac));
    }
    // Sessions send their own commands through the same fake worker, so a plain count of
    // everything sent would mix those with replay requests. A command without a type compares as
    // empty text and is left out.
    std::vector<SentCommand> sent(const std::string& type) const {
        std::vector<SentCommand> out;
        for (const auto& c : port->worker.sent())
            if (c.cmd.value("type", "") == type) out.push_back(c);
        return out;
    }
    // Moves the hub's clock on by `by` once a wait is blocked on it (the data wait's limit).
    std::thread advance_when_waiting(std::chrono::nanoseconds by) {
        // The replay call blocks the test's own thread, so the manual clock has to be moved from
        // another one. If no wait shows up in time the clock stays where it is. The thread uses
        // the fixture through `this`, and a std::thread must be joined before it is destroyed, so
        // the caller joins it before the test ends.
        return std::thread([this, by] {
            if (wait_until([&] { return clock->waiters() > 0; })) clock->advance(by);
        });
    }

    ReplayFolder files;
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
};

// ---- file info ---------------------------------------------------------------------------

// A damaged header (a timestamp overwritten) claimed 18446744073709552 s: its span counts only
// where the data records agree with it, and the application is told when it did not.
TEST(HubBinFileInfo, DurationFromHeaderOrDataSpanAndAbsentForWhatIsNoCapture) {
    ReplayHub f;
    struct Case {
        const char* name;
        CaptureBuilder capture;
        std::optional<double> duration;  // absent: no info
        bool header_disagrees = false;
    };
    // The arguments of header() after the first are the first and last data times. A closed header
    // gives 11000 - 1000 = 10000 ms, so 10.0 s. Without usable header times the records decide:
    // 7500 - 5000 gives 2.5 s. Timestamps that run backwards, 9000 then 4000, give 0.0 and not a
    // negative span. A missing configuration leaves no info at all, even though that header spans
    // 5 s.
    const Case cases[] = {
        {"closed header", capture_of(kMacA, {1000, 11000}).header(kT0, kT0 + 1000, kT0 + 11000), 10.0},
        {"damaged header", capture_of(kMacA, {1000, 11000}).header(kT0, kT0 + 1000, ~std::uint64_t{0}), 10.0, true},
        {"zero header, data span", capture_of(kMacA, {5000, 6000, 7500}).header(kT0), 2.5},
        {"decreasing data timestamps", capture_of(kMacA, {9000, 4000}), 0.0},
        {"no data", capture_of(kMacA, {}), 0.0},
        {"no configuration", CaptureBuilder().header(kT0, kT0, kT0 + 5000).data(kT0, {0x10, 0, 0}), std::nullopt},
    };
    // Every case rewrites the same info.bin, so one expected text serves the whole loop. Its 10.0
    // s is the span of the data records in the damaged case.
    const std::string warning = "getBinFileInfo: the span in the header of " + f.files.path("info.bin") +
                                " does not fit its data records; the duration comes from them: 10.0 s";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing across the cases, so the count before the call is subtracted from
        // the count after it.
        const int warned = f.log.count(warning, "DeviceHub");
        const auto info = f.hub->getBinFileInfo(f.files.write("info.bin", c.capture));
        // Read without waiting, so the warning has to be in the log by the time getBinFileInfo()
        // returns.
        EXPECT_EQ(f.log.count(warning, "DeviceHub") - warned, c.header_disagrees ? 1 : 0);
        // Ends the test on a mismatch, so past the `continue` below both the info and the expected
        // duration are known to be present and may be dereferenced.
        ASSERT_EQ(info.has_value(), c.duration.has_value());
        if (!info) continue;
        EXPECT_DOUBLE_EQ(info->replay_duration, *c.duration);
        EXPECT_EQ(info->device_mac, kMacA);
        EXPECT_EQ(info->device_name, "Headband-01");
        ASSERT_EQ(info->signals.size(), 1u);
        EXPECT_EQ(info->signals[0].signal_kind, to_int(SignalKind::NTF_EEG));
        EXPECT_EQ(info->signals[0].channel_count, 2);
        // The JSON text must agree with the struct field. The default of -1.0 makes a missing key
        // fail, since no case expects a negative duration.
        EXPECT_EQ(Json::parse(info->config_json).value("replay_duration", -1.0), *c.duration);
    }
    EXPECT_FALSE(f.hub->getBinFileInfo(""));
    EXPECT_FALSE(f.hub->getBinFileInfo(f.files.dir().string()));
    EXPECT_FALSE(f.hub->getBinFileInfo(f.files.path("missing.bin")));
    // Covers all the calls above: information is read from the file alone, without starting the
    // worker, whether or not the file is usable.
    EXPECT_EQ(f.port->count("start"), 0);
}

// A capture written before stored the electrode kinds' rate for impedance: its information
// gives the rate impedance samples arrive at, as its replay times them.
TEST(HubBinFileInfo, ImpedanceIsListedAtTheRateItsSamplesArriveAt) {
    ReplayHub f;
    const SlotConfig eeg;
    SlotConfig impedance;
    impedance.type_index = 12;
    impedance.signal_kind = to_int(SignalKind::NTF_IMPEDANCE);
    // The configuration stores 500.0 for this slot, while the information is expected to give
    // IMPEDANCE_SAMPLE_RATE. The EEG slot beside it, left at its defaults, must still be listed at
    // 250.0, so the replacement may not spread to other kinds.
    impedance.sample_rate = 500.0;
    impedance.channel_count = 3;
    // A configuration record is enough here: the list of signals comes from the configuration and
    // needs no data records.
    const auto path = f.files.write("impedance.bin", CaptureBuilder().config(kT0, replay_config(kMacA, {eeg, impedance})));
    const auto info = f.hub->getBinFileInfo(path);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->signals.size(), 2u);
    EXPECT_EQ(info->signals[0].sample_rate, 250.0);
    EXPECT_EQ(info->signals[1].signal_kind, to_int(SignalKind::NTF_IMPEDANCE));
    EXPECT_EQ(info->signals[1].sample_rate, IMPEDANCE_SAMPLE_RATE);
    EXPECT_EQ(info->signals[1].channel_count, 3);
}

// ---- single-file replay ------------------------------------------------------------------

TEST(HubReplay, DeliversThePublishedDataToTheSessionAndReportsTheFlagOnThenOff) {
    ReplayHub f;
    auto s = f.watched(kMacA);
    const auto path = f.files.write("a.bin", capture_of(kMacA, {10, 20}));
    // Runs on the replaying thread before the answer is returned. Both messages are thus handed in
    // before the hub learns that two were published, and its wait for data can end without the
    // manual clock moving.
    f.port->on_request = [&](const Json&) { f.deliver(kMacA, 2); };
    f.port->worker.answer("replay_bin", {{"success", true},
                                         {"result", "OK: replayed 2 packets (skipped 0)"},
                                         {"published_data_msgs", 2}});

    EXPECT_EQ(f.hub->replayBinFile(path, s, false), s);
    // Four reports are one "on", two data messages and one "off". The exact order checked next
    // shows that the flag is cleared after the last data message, not as soon as the worker
    // answers.
    ASSERT_TRUE(f.reports->wait_for(4));
    EXPECT_EQ(f.reports->items(), (std::vector<std::string>{"on " + kMacA, "data " + kMacA, "data " + kMacA, "off " + kMacA}));
    EXPECT_FALSE(s->isDataTransfering());

    const auto sent = f.sent("replay_bin");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd["device_mac"], kMacA);
    // The worker gets an absolute, normalised path, so the request does not depend on the form in
    // which the application wrote it.
    EXPECT_EQ(sent[0].cmd["path"], std::filesystem::absolute(path).lexically_normal().string());
    EXPECT_EQ(sent[0].cmd["realtime"], false);
    EXPECT_TRUE(f.log.wait_for("replayBinFile finished: OK: replayed 2 packets (skipped 0)", 1, "DeviceHub"));
}

TEST(HubReplay, DefaultTimeLimitsFollowTheRecordingAndAnUnansweredReplayKeepsItsSession) {
    ReplayHub f;
    f.port->worker.answer("replay_bin", Json::object());  // no answer within the limit
    struct Case {
        const char* name;
        std::uint64_t header_span_ms;
        bool realtime;
        std::optional<double> given;
        double limit;
        const char* limit_text;
    };
    // Without a given limit, a realtime replay gets the recording's length plus 30 s, but at least
    // 60 s: 10 + 30 = 40 is raised to 60.0, while 45.5 + 30 gives 75.5. At full speed the length
    // plays no part and the limit is 600.0. A given limit is taken as it is, even below the 60 s
    // floor.
    const Case cases[] = {
        {"10 s recording", 10'000, true, std::nullopt, 60.0, "60.0"},
        {"45.5 s recording", 45'500, true, std::nullopt, 75.5, "75.5"},
        {"full speed", 45'500, false, std::nullopt, 600.0, "600.0"},
        {"given 5", 45'500, true, 5, 5.0, "5.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the requests of the earlier cases, so that the single request expected below is
        // this case's own.
        f.port->worker.clear();
        const auto path =
            f.files.write("t.bin", capture_of(kMacA, {0, c.header_span_ms}).header(kT0, kT0, kT0 + c.header_span_ms));
        auto s = f.hub->replayBinFile(path, nullptr, c.realtime, c.given);
        // No answer in time is not a failure: the caller gets the session back, because the worker
        // may still be replaying into it.
        EXPECT_EQ(s, f.hub->getSensor(kMacA));
        ASSERT_EQ(f.sent("replay_bin").size(), 1u);
        EXPECT_DOUBLE_EQ(f.sent("replay_bin")[0].timeout, c.limit);
        EXPECT_TRUE(f.log.wait_for(std::string("replayBinFile: no result within timeout=") + c.limit_text +
                                       "s, replay may still be running",
                                   1, "DeviceHub"));
    }
}

TEST(HubReplay, FindsOrCreatesTheSessionOfTheFilesMacOnce) {
    ReplayHub f;
    const std::string kMacC = "C4:64:E3:D8:E3:2C";
    const auto path = f.files.write("a.bin", capture_of(kMacC, {10}));
    auto first = f.hub->replayBinFile(path, nullptr, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->BLEDevice().Address, kMacC);
    EXPECT_EQ(first->BLEDevice().Name, "Headband-01");
    // The second replay of the file must find the session made by the first. A new one would leave
    // the application holding a session that the hub no longer feeds.
    EXPECT_EQ(f.hub->replayBinFile(path, nullptr, false), first);
    EXPECT_EQ(f.hub->getSensor(kMacC), first);
    EXPECT_EQ(f.core().registry()->order.size(), 1u);

    // A writer that kept the MAC in lower case: the session is keyed by exactly that text.
    auto payload = sensor::capture_writer::encode_bin_config(replay_config(kMacC));
    // The address text takes 17 characters (six pairs and five colons) and starts at byte 8 of the
    // encoded payload. Lower-casing in place keeps the length, and tolower() leaves digits and
    // colons alone, so the rest of the record stays valid. If the encoding changes, this offset
    // has to follow.
    for (std::size_t i = 8; i < 8 + 17; ++i) payload[i] = std::uint8_t(std::tolower(payload[i]));
    const auto lower_path = f.files.write("lower.bin", CaptureBuilder().record(REC_CONFIG, kT0, Bytes(payload.begin(), payload.end())));
    auto lower = f.hub->replayBinFile(lower_path, nullptr, false);
    ASSERT_TRUE(lower);
    // Two spellings of one address give two sessions. Folding the case in the lookup would merge
    // them and break this.
    EXPECT_NE(lower, first);
    EXPECT_EQ(f.hub->getSensor("c4:64:e3:d8:e3:2c"), lower);
}

TEST(HubReplay, FilesThatNameNoDeviceAreRefusedBeforeAnyRequest) {
    ReplayFolder files;
    struct Refusal {
        const char* name;
        std::string path;
        std::string line;
        bool starts_worker;
    };
    const auto no_config = files.write("none.bin", CaptureBuilder().data(kT0, {0x10, 0, 0}));
    const auto no_mac = files.write("nomac.bin", capture_of("", {10}));
    // The last column shows the order of the checks. The path is tested before the worker is
    // started, the configuration after it, so a bad path costs no start while a readable file
    // without an address does. In none of the cases does a request go out.
    const Refusal refusals[] = {
        {"empty path", "", "replayBinFile: file not found: ", false},
        {"folder", files.dir().string(), "replayBinFile: file not found: " + files.dir().string(), false},
        {"no configuration", no_config, "replayBinFile: no config record in " + no_config, true},
        {"no MAC", no_mac, "replayBinFile: config record missing device_mac", true},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        // A new hub for each case keeps the start count and the log free of what earlier cases
        // did.
        ReplayHub g;
        EXPECT_EQ(g.hub->replayBinFile(r.path), nullptr);
        EXPECT_TRUE(g.log.wait_for(r.line, 1, "DeviceHub"));
        EXPECT_EQ(g.port->count("start"), r.starts_worker ? 1 : 0);
        EXPECT_TRUE(g.sent("replay_bin").empty());
    }
}

TEST(HubReplay, AWorkerRefusalIsAbsentAndAGivenSessionIsSentEvenWithoutConfiguration) {
    ReplayHub f;
    auto s = f.watched(kMacA);
    // The given session already supplies the address, so the hub does not need the file's
    // configuration and leaves the verdict to the worker. Without a session the same kind of file
    // is refused before any request.
    const auto no_config = f.files.write("none.bin", CaptureBuilder().data(kT0, {0x10, 0, 0}));
    f.port->worker.answer("replay_bin", {{"success", false},
                                         {"result", "Error: no config record found in bin file"},
                                         {"published_data_msgs", 0}});
    EXPECT_EQ(f.hub->replayBinFile(no_config, s, false), nullptr);
    EXPECT_TRUE(f.log.wait_for("replayBinFile failed: Error: no config record found in bin file", 1, "DeviceHub"));
    EXPECT_EQ(f.sent("replay_bin").size(), 1u);
    // A refused replay still reports both changes: the flag is raised before the request and must
    // come down again on failure.
    ASSERT_TRUE(f.reports->wait_for(2));
    EXPECT_EQ(f.reports->items(), (std::vector<std::string>{"on " + kMacA, "off " + kMacA}));
}

TEST(HubReplay, FewerDataMessagesThanPublishedEndTheWaitAtItsLimitWithAWarning) {
    ReplayHub f;
    auto s = f.watched(kMacA);
    const auto path = f.files.write("a.bin", capture_of(kMacA, {10}));
    // Ten messages fewer than the answer claims, so the hub is left waiting for data after the
    // answer has arrived.
    f.port->on_request = [&](const Json&) { f.deliver(kMacA, 90); };
    f.port->worker.answer("replay_bin", {{"success", true}, {"result", "OK: replayed 1 packets (skipped 0)"},
                                         {"published_data_msgs", 100}});
    // Has to be running before the replay call, which would otherwise block with nobody to move
    // the clock. The 30 s equal the limit of the data wait, as the warning below shows.
    auto mover = f.advance_when_waiting(std::chrono::seconds(30));
    // Missing data messages cost a warning and not the result: the worker said the replay
    // succeeded, so the session is returned and the finish is logged as well.
    EXPECT_EQ(f.hub->replayBinFile(path, s, false), s);
    mover.join();
    EXPECT_TRUE(f.log.wait_for("replayBinFile: replay published 100 data messages but only 90 arrived within 30.0s", 1,
                               "DeviceHub"));
    EXPECT_TRUE(f.log.wait_for("replayBinFile finished: OK: replayed 1 packets (skipped 0)", 1, "DeviceHub"));
}

TEST(HubReplay, ACommandThatNeverReachedTheWorkerIsNoRunningReplay) {
    ReplayHub f;
    auto s = f.watched(kMacA);
    const auto path = f.files.write("a.bin", capture_of(kMacA, {10}));
    // A full queue yields an empty answer, just as a timeout does. The delivery mark that comes
    // with it tells them apart: unsent means no replay can be running, so the result is null here
    // and not the session.
    f.port->queue_full = true;
    EXPECT_EQ(f.hub->replayBinFile(path, s, false), nullptr);
    EXPECT_TRUE(f.log.wait_for("replayBinFile: the request never reached the worker (command queue full or closed)", 1,
                               "DeviceHub"));
    // Checked after the other line has been seen, so the attempt has already been logged. The
    // 600.0 is the default limit at full speed.
    EXPECT_EQ(f.log.count("replayBinFile: no result within timeout=600.0s, replay may still be running", "DeviceHub"), 0);
    EXPECT_FALSE(s->isDataTransfering());
}

TEST(HubReplay, AStreamStartedDuringTheReplayKeepsItsFlag) {
    ReplayHub f;
    auto s = f.ready_session(kMacA);
    const auto path = f.files.write("a.bin", capture_of(kMacA, {10}));
    // While the replay runs through the connected device, the application starts its stream.
    f.port->on_request = [&](const Json&) { EXPECT_EQ(s->startDataNotification(), std::optional<bool>(true)); };
    f.port->worker.answer("replay_bin", {{"success", true}, {"result", "OK: replayed 1 packets (skipped 0)"},
                                         {"published_data_msgs", 0}});
    EXPECT_EQ(f.hub->replayBinFile(path, s, false), s);
    // The replay may take back the flag it raised itself, but not one that a stream started
    // meanwhile now relies on. Clearing it regardless would show a live stream as stopped.
    EXPECT_TRUE(s->isDataTransfering());

    // Without a start in between, the flag goes back to what it was.
    f.port->on_request = nullptr;
    // The stream has to be stopped first. Otherwise the flag would be up before the second replay,
    // and going back to its earlier state would prove nothing.
    EXPECT_EQ(s->stopDataNotification(), std::optional<bool>(true));
    EXPECT_EQ(f.hub->replayBinFile(path, s, false), s);
    EXPECT_FALSE(s->isDataTransfering());
}

TEST(HubReplay, AGivenSessionTheRegistryLacksIsRegisteredAndAnotherHolderIsWarnedAbout) {
    ReplayHub f;
    f.start_worker();
    const auto path = f.files.write("a.bin", capture_of(kMacA, {10}));
    // Created directly on the port, past the hub, so the registry knows nothing of this session
    // until the replay is asked for.
    auto stray = SessionAccess::create(device_session::IdentitySources{.device = BLEDevice("Dev", kMacA, 0)}, f.port);
    EXPECT_EQ(f.hub->replayBinFile(path, stray, false), stray);
    EXPECT_EQ(f.hub->getSensor(kMacA), stray);

    auto other = SessionAccess::create(device_session::IdentitySources{.device = BLEDevice("Dev", kMacA, 0)}, f.port);
    // The session passed in is returned although the registry keeps the first one. Messages are
    // routed by address through the registry, so the data reaches `stray`, which is what the
    // warning tells the application.
    EXPECT_EQ(f.hub->replayBinFile(path, other, false), other);
    EXPECT_EQ(f.hub->getSensor(kMacA), stray);
    EXPECT_TRUE(f.log.wait_for("replayBinFile: another session is registered for " + kMacA +
                                   "; the replayed data goes to that one",
                               1, "DeviceHub"));
}

// ---- pause, resume and stop ------------------------------------------------------------------

TEST(HubReplayControl, TextsForNoSessionNoWorkerAndEachKindOfAnswer) {
    ReplayHub f;
    auto s = f.hub->requireSensor(BLEDevice("Dev", kMacA, 0));
    EXPECT_EQ(f.hub->pauseBinReplay(nullptr), "Error: no sensor");
    EXPECT_TRUE(f.log.wait_for("setBinReplayPaused: True None", 1, "DeviceHub"));
    EXPECT_EQ(f.hub->stopBinReplay(nullptr), "Error: no sensor");
    EXPECT_TRUE(f.log.wait_for("stopBinReplay: None", 1, "DeviceHub"));
    EXPECT_EQ(f.hub->stopBinReplay(s), "Error: BLE host not started");
    EXPECT_EQ(f.hub->resumeBinReplay(s), "Error: BLE host not started");
    // Pause, resume and stop do not start a worker: if none is running there is no replay to
    // control, so they answer with a text and send nothing.
    EXPECT_EQ(f.port->count("start"), 0);
    EXPECT_EQ(f.port->worker.count(), 0u);

    f.start_worker();
    struct Case {
        Json answer;  // own keys; empty: no answer
        std::string text;
    };
    // The worker's own text is passed on for success and refusal alike. The two texts made up by
    // the hub stand for different gaps: an empty answer reads as a timeout, an answer without a
    // result as an unknown error.
    const Case cases[] = {
        {{{"success", true}, {"result", "OK"}}, "OK"},
        {{{"success", false}, {"result", "Error: no replay running"}}, "Error: no replay running"},
        {Json::object(), "Error: Timeout"},
        {{{"success", true}}, "Error: Unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        f.port->worker.clear();
        f.port->worker.answer("pause_replay_bin", c.answer);
        f.port->worker.answer("stop_replay_bin", c.answer);
        EXPECT_EQ(f.hub->pauseBinReplay(s), c.text);
        EXPECT_EQ(f.hub->resumeBinReplay(s), c.text);
        EXPECT_EQ(f.hub->stopBinReplay(s), c.text);
        const auto sent = f.port->worker.sent();
        ASSERT_EQ(sent.size(), 3u);
        // Pause and resume share one command type and differ in this field alone, which is why a
        // single prepared answer serves both.
        EXPECT_EQ(sent[0].cmd["paused"], true);
        EXPECT_EQ(sent[1].cmd["paused"], false);
        EXPECT_EQ(sent[2].cmd["type"], "stop_replay_bin");
        for (const auto& one : sent) {
            EXPECT_EQ(one.cmd["device_mac"], kMacA);
            EXPECT_DOUBLE_EQ(one.timeout, 10.0);
        }
    }
    EXPECT_TRUE(f.log.wait_for("setBinReplayPaused: False " + kMacA, 4, "DeviceHub"));
}

// ---- grouped replay -------------------------------------------------------------------------

TEST(HubMultiReplay, OneRequestForTheGroupDeliversEachMembersDataAndClearsTheFlags) {
    ReplayHub f;
    auto a = f.watched(kMacA);
    auto b = f.watched(kMacB);
    const auto pa = f.files.write("a.bin", capture_of(kMacA, {10}));
    const auto pb = f.files.write("b.bin", capture_of(kMacB, {10}));
    // The amounts differ on purpose of the check: two for one member and one for the other, so
    // messages credited to the wrong address would show up in the counts below.
    f.port->on_request = [&](const Json&) {
        f.deliver(kMacA, 2);
        f.deliver(kMacB, 1);
    };
    f.port->worker.answer("multi_replay_bin",
                          {{"success", true},
                           {"result", {{kMacA, "OK: replayed 1 packets (skipped 0)"}, {kMacB, "OK: replay stopped after 0 packets (skipped 0)"}}},
                           {"published_data_msgs", {{kMacA, 2}, {kMacB, 1}}}});

    EXPECT_EQ(f.hub->multiReplayBinFile({pa, pb}, std::nullopt, false), (std::vector<DeviceSessionPtr>{a, b}));
    const auto sent = f.sent("multi_replay_bin");
    ASSERT_EQ(sent.size(), 1u);
    // A group request carries its addresses in `members`, in the order of the files. A single
    // address at the top would tie the whole group to one device.
    EXPECT_FALSE(sent[0].cmd.contains("device_mac"));
    EXPECT_EQ(sent[0].cmd["realtime"], false);
    EXPECT_EQ(sent[0].cmd["members"], (Json::array({{{"device_mac", kMacA}, {"path", pa}}, {{"device_mac", kMacB}, {"path", pb}}})));
    EXPECT_DOUBLE_EQ(sent[0].timeout, 600.0);
    // Seven reports are two "on", three data messages and two "off". They are counted and not
    // compared as a sequence, since the order between the two sessions is not fixed by this test.
    ASSERT_TRUE(f.reports->wait_for(7));
    const auto items = f.reports->items();
    EXPECT_EQ(std::count(items.begin(), items.end(), "data " + kMacA), 2);
    EXPECT_EQ(std::count(items.begin(), items.end(), "data " + kMacB), 1);
    EXPECT_EQ(std::count(items.begin(), items.end(), "on " + kMacA), 1);
    EXPECT_EQ(std::count(items.begin(), items.end(), "off " + kMacA), 1);
    EXPECT_EQ(std::count(items.begin(), items.end(), "off " + kMacB), 1);
    EXPECT_FALSE(a->isDataTransfering());
    EXPECT_FALSE(b->isDataTransfering());
    // A member stopped before its first packet still counts as ok, because its text begins with
    // "OK" like that of a full replay.
    EXPECT_TRUE(f.log.wait_for("multiReplayBinFile finished: 2/2 ok", 1, "DeviceHub"));
}

TEST(HubMultiReplay, MembersAreRefusedOneByOneAndAMissingAnswerFailsOnlyItsMember) {
    ReplayHub f;
    auto streaming = f.ready_session(kMacB);
    ASSERT_EQ(streaming->startDataNotification(), std::optional<bool>(true));
    const auto pa = f.files.write("a.bin", capture_of(kMacA, {10}));
    const auto pb = f.files.write("b.bin", capture_of(kMacB, {10}));
    const std::string kMacC = "C4:64:E3:D8:E3:2C";
    const auto pc = f.files.write("c.bin", capture_of(kMacC, {10}));
    const auto missing = f.files.path("missing.bin");
    f.port->worker.answer("multi_replay_bin",
                          {{"success", true}, {"result", {{kMacA, "OK: replayed 1 packets (skipped 0)"}}},
                           {"published_data_msgs", {{kMacA, 0}}}});

    // Traced by position: 0 is accepted, 1 does not exist, 2 repeats the first address, 3 belongs
    // to a streaming device, 4 repeats that address although its first use was refused, and 5 is
    // sent but missing from the answer. The result keeps one entry per file, so a refusal leaves a
    // null in its place and does not shift the others.
    const auto result = f.hub->multiReplayBinFile({pa, missing, pa, pb, pb, pc}, std::nullopt, false);
    ASSERT_EQ(result.size(), 6u);
    EXPECT_EQ(result[0], f.hub->getSensor(kMacA));
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(result[i], nullptr) << i;
    // Copied out with `auto`, because sent() returns a temporary and a reference into it would
    // dangle.
    const auto members = f.sent("multi_replay_bin").at(0).cmd["members"];
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1]["device_mac"], kMacC);
    for (const auto& line : {"multiReplayBinFile: file not found: " + missing, "multiReplayBinFile: duplicate mac " + kMacA,
                             "multiReplayBinFile: device is streaming or replaying " + kMacB,
                             "multiReplayBinFile: duplicate mac " + kMacB, "multiReplayBinFile failed: " + kMacC + ": None",
                             std::string("multiReplayBinFile finished: 1/6 ok")})
        EXPECT_TRUE(f.log.wait_for(line, 1, "DeviceHub")) << line;
    // Being refused must leave the member's own stream untouched, so its flag is not cleared along
    // with those of the replayed members.
    EXPECT_TRUE(streaming->isDataTransfering());

    // Two paths against one session cannot be matched by position, so the call throws. The inner
    // catch checks the text and rethrows, which lets the outer macro check the type as well.
    EXPECT_THROW(
        {
            try {
                f.hub->multiReplayBinFile({pa, pb}, std::vector<DeviceSessionPtr>{nullptr});
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "sensors must align with file_paths");
                throw;
            }
        },
        std::invalid_argument);
}

TEST(HubMultiReplay, NothingToReplayStartsNoWorkerOnlyForAnEmptyList) {
    ReplayHub f;
    EXPECT_TRUE(f.hub->multiReplayBinFile({}).empty());
    EXPECT_EQ(f.port->count("start"), 0);
    // Unlike the single replay, which turns down a bad path before starting the worker, the group
    // call starts it first and then looks at its files. With no member left, no request is sent.
    EXPECT_EQ(f.hub->multiReplayBinFile({f.files.path("missing.bin")}), (std::vector<DeviceSessionPtr>{nullptr}));
    EXPECT_EQ(f.port->count("start"), 1);
    EXPECT_TRUE(f.port->worker.sent().empty());
}

TEST(HubMultiReplay, DefaultLimitFollowsTheGroupsSpanFromItsEarliestRecord) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> a, b;  // data record offsets, ms
        bool realtime;
        std::optional<double> given;
        double limit;
    };
    // The span runs from the earliest data record of the group to the latest, then gets the same
    // 30 s and 60 s floor as a single replay. For the first case that is 101 - 1 = 100, so 130.0.
    // Recordings far apart keep their distance: 3640 - 1 = 3639, so 3669.0. An empty group has a
    // span of 0 and lands on the floor.
    const Case cases[] = {
        {"A 1..101 s, B 6..46 s", {1000, 101000}, {6000, 46000}, true, std::nullopt, 130.0},
        {"group ends at 21 s", {1000, 21000}, {6000, 16000}, true, std::nullopt, 60.0},
        {"B recorded an hour later", {1000, 2000}, {3'601'000, 3'640'000}, true, std::nullopt, 3669.0},
        {"no data records", {}, {}, true, std::nullopt, 60.0},
        {"full speed", {1000, 101000}, {6000, 46000}, false, std::nullopt, 600.0},
        {"given", {1000, 101000}, {6000, 46000}, true, 5, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayHub f;
        f.port->worker.answer("multi_replay_bin", Json::object());
        // Both captures hold a configuration record at kT0 itself. The expected 130.0 shows that
        // it does not count towards the span, since measuring from there would give 131.0.
        CaptureBuilder ca = capture_of(kMacA, {}), cb = capture_of(kMacB, {});
        for (auto at : c.a) ca.data(kT0 + at, {0x10, 0, 0});
        for (auto at : c.b) cb.data(kT0 + at, {0x10, 0, 0});
        const auto result =
            f.hub->multiReplayBinFile({f.files.write("a.bin", ca), f.files.write("b.bin", cb)}, std::nullopt, c.realtime, c.given);
        // No answer: every participant is returned, the replay may still run.
        EXPECT_EQ(result, (std::vector<DeviceSessionPtr>{f.hub->getSensor(kMacA), f.hub->getSensor(kMacB)}));
        ASSERT_EQ(f.sent("multi_replay_bin").size(), 1u);
        EXPECT_DOUBLE_EQ(f.sent("multi_replay_bin")[0].timeout, c.limit);
        EXPECT_TRUE(f.log.wait_for("multiReplayBinFile: no result within timeout=" + py_float_repr(c.limit) +
                                       "s, replay may still be running",
                                   1, "DeviceHub"));
    }
}

TEST(HubMultiReplay, ACommandThatNeverReachedTheWorkerLeavesEveryEntryAbsent) {
    ReplayHub f;
    auto a = f.watched(kMacA);
    f.port->queue_full = true;
    // The null entry is what sets this apart from a request that was sent but not answered, where
    // the participants are returned.
    EXPECT_EQ(f.hub->multiReplayBinFile({f.files.write("a.bin", capture_of(kMacA, {10}))}, std::vector{a}, false),
              (std::vector<DeviceSessionPtr>{nullptr}));
    EXPECT_TRUE(f.log.wait_for("multiReplayBinFile: the request never reached the worker (command queue full or closed)",
                               1, "DeviceHub"));
    EXPECT_FALSE(a->isDataTransfering());
}

TEST(HubMultiReplay, AGivenSessionTheRegistryLacksIsRegisteredAndReceivesItsData) {
    ReplayHub f;
    f.start_worker();
    auto stray = SessionAccess::create(device_session::IdentitySources{.device = BLEDevice("Dev", kMacA, 0)}, f.port);
    std::atomic<int> batches{0};
    stray->setOnDataCallback([&](DeviceSession&, const std::vector<SignalBatchPtr>&) { ++batches; });
    f.port->on_request = [&](const Json&) { f.deliver(kMacA, 3); };
    // There is no overall `success` here, so the member's own text decides whether it counts as
    // replayed.
    f.port->worker.answer("multi_replay_bin", {{"result", {{kMacA, "OK: replayed 1 packets (skipped 0)"}}},
                                               {"published_data_msgs", {{kMacA, 3}}}});
    const auto path = f.files.write("a.bin", capture_of(kMacA, {10}));
    EXPECT_EQ(f.hub->multiReplayBinFile({path}, std::vector{stray}, false), std::vector{stray});
    EXPECT_EQ(f.hub->getSensor(kMacA), stray);
    // The callback may run after the replay has returned, so the count is waited for. It reaches 3
    // only if the session was registered before the messages came in.
    EXPECT_TRUE(wait_until([&] { return batches.load() == 3; }));

    auto other = SessionAccess::create(device_session::IdentitySources{.device = BLEDevice("Dev", kMacA, 0)}, f.port);
    f.port->on_request = nullptr;
    // Without a published count there is nothing to wait for, so this replay ends without any data
    // being delivered or the clock being moved.
    f.port->worker.answer("multi_replay_bin", {{"result", {{kMacA, "OK: replayed 1 packets (skipped 0)"}}}});
    EXPECT_EQ(f.hub->multiReplayBinFile({path}, std::vector{other}, false), std::vector{other});
    EXPECT_TRUE(f.log.wait_for("multiReplayBinFile: another session is registered for " + kMacA +
                                   "; the replayed data goes to that one",
                               1, "DeviceHub"));
}

}  // namespace
}  // namespace sensor::testing
