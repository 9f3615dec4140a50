// The worker's messages for a device: state, battery, errors, device information, data.
#include "session_test_support.h"
#include "stream_messages.h"

#include <latch>
#include <limits>
#include <utility>

#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/channel_message.h"
#include "sensor/channel/worker_queues/frame_buffers.h"
#include "tests/support/batch_fixtures.h"

namespace sensor::testing {
namespace {

TEST(SessionMessages, BatteryReadingsWithinTheBandKeepTheHeldLevel) {
    Reports seen;
    SessionFixture f;
    f.session->setOnPowerChanged([&](DeviceSession&, int power) { seen.add(std::to_string(power)); });
    const std::vector<std::pair<Json, std::string>> steps = {
        {80, "80"}, {78, "80"}, {77, "80"}, {76, "76"}, {79, "76"}, {72, "72"}, {-1, ""}, {0, "0"}};
    std::vector<std::string> expected;
    for (const auto& [reading, passed] : steps) {
        f.deliver({{"type", "power_changed"}, {"device_mac", kMac}, {"power", reading}});
        if (!passed.empty()) {
            expected.push_back(passed);
            ASSERT_TRUE(seen.wait_for(expected.size()));
        }
        EXPECT_EQ(f.session->getBatteryLevel(), std::stoi(expected.back())) << reading;
    }
    EXPECT_EQ(seen.items(), expected);

    f.deliver({{"type", "power_changed"}, {"device_mac", kMac}});  // no reading at all
    EXPECT_TRUE(f.log.wait_for("invalid battery reading ignored: " + kMac, 2));
    EXPECT_EQ(f.session->getBatteryLevel(), 0);
    EXPECT_TRUE(f.log.wait_for("onPowerChanged triggered: " + kMac + " power=80", 3));
}

TEST(SessionMessages, BatteryReadingsOutsideWhatTheLevelHoldsAreRefused) {
    Reports seen;
    SessionFixture f;
    f.session->setOnPowerChanged([&](DeviceSession&, int power) { seen.add(std::to_string(power)); });
    f.deliver({{"type", "power_changed"}, {"power", 50}});
    struct Case {
        Json power;
        bool malformed;  // else an invalid reading: ignored
    };
    const std::vector<Case> cases = {
        {1e300, true},
        {std::numeric_limits<double>::infinity(), true},
        {std::numeric_limits<double>::quiet_NaN(), true},
        {std::numeric_limits<uint64_t>::max(), true},
        {int64_t{1} << 31, true},
        {"80", true},
        {-1e300, false},
        {std::numeric_limits<int64_t>::min(), false},
    };
    for (const auto& c : cases) {
        const Json msg = {{"type", "power_changed"}, {"power", c.power}};
        if (c.malformed) EXPECT_ANY_THROW(f.deliver(msg)) << c.power;
        else EXPECT_NO_THROW(f.deliver(msg)) << c.power;
        EXPECT_EQ(f.session->getBatteryLevel(), 50) << c.power;
    }
    f.deliver({{"type", "power_changed"}, {"power", 87.9}});  // cut toward zero
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_EQ(seen.items(), (std::vector<std::string>{"50", "87"}));
}

TEST(SessionMessages, StateCallbackRunsOffTheDeliveringThreadAndMayCallTheBlockingBridge) {
    Reports seen;
    SessionFixture f;
    const auto delivering = std::this_thread::get_id();
    f.session->setOnStateChanged([&](DeviceSession& s, DeviceStateEx state) {
        std::string line = to_string(state);
        if (state == DeviceStateEx::Ready) {
            line += std::this_thread::get_id() == delivering ? " on the delivering thread" : "";
            line += s.init(16, 0) == std::optional<bool>(true) ? " init ok" : " init failed";
        }
        seen.add(line);
    });
    f.make_ready();
    ASSERT_TRUE(seen.wait_for(2));
    f.deliver(state_msg("Ready"));  // a repetition changes nothing
    for (const char* ignored : {"Invalid", "Bogus"}) f.deliver(state_msg(ignored));
    f.deliver({{"type", "state_changed"}, {"device_mac", kMac}});
    f.deliver(state_msg("Disconnected"));
    ASSERT_TRUE(seen.wait_for(3));
    EXPECT_EQ(seen.items(), (std::vector<std::string>{"DeviceStateEx.Connected", "DeviceStateEx.Ready init ok",
                                                      "DeviceStateEx.Disconnected"}));
    EXPECT_TRUE(f.log.wait_for("onStateChanged triggered: " + kMac + " state=DeviceStateEx.Ready"));
}

TEST(SessionMessages, MessagesThatChangeNothing) {
    Reports seen;
    SessionFixture f;
    f.session->setOnStateChanged([&](DeviceSession&, DeviceStateEx s) { seen.add(to_string(s)); });
    f.session->setOnErrorCallback([&](DeviceSession&, const std::string& m) { seen.add("error " + m); });
    f.session->setOnPowerChanged([&](DeviceSession&, int p) { seen.add("power"); });
    const std::vector<Json> messages = {
        {{"type", "chip_type"}, {"chip_type", 0}},
        {{"type", "devices"}, {"devices", Json::array()}},
        {{"device_mac", kMac}},
        {{"type", "device_info_update"}, {"fields", Json::object()}},
    };
    for (const auto& msg : messages) f.deliver(msg);
    f.deliver({{"type", "error"}, {"device_mac", kMac}});  // the marker: the last one queued
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.items(), std::vector<std::string>{"error "});  // no "message": the empty text
    EXPECT_EQ(f.session->deviceState(), DeviceStateEx::Disconnected);
    EXPECT_FALSE(f.core()._device_info.load());  // an empty update creates no record
    EXPECT_THROW(f.deliver(Json::array({"state_changed"})), std::invalid_argument);
}

TEST(SessionMessages, LinkLossWhileStreamingMarksTheStreamForRestoring) {
    struct Case {
        bool streaming, auto_reconnect, marked;
    };
    for (const auto& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(std::to_string(c.streaming) + std::to_string(c.auto_reconnect));
        Reports transfer;
        SessionFixture f;
        f.session->setOnDataTransferStateChange([&](DeviceSession&, bool on) { transfer.add(on ? "on" : "off"); });
        if (c.streaming) f.make_streaming();
        else f.make_inited();
        f.session->setAutoReconnect(c.auto_reconnect);
        f.deliver(state_msg("Disconnected"));
        EXPECT_EQ(f.core()._resume_pending.load(), c.marked);
        EXPECT_FALSE(f.session->hasInited());
        EXPECT_FALSE(f.session->isDataTransfering());
        EXPECT_FALSE(f.session->getDeviceInfo());
        if (c.streaming) {
            ASSERT_TRUE(transfer.wait_for(2));
            EXPECT_EQ(transfer.items(), (std::vector<std::string>{"on", "off"}));
        }
    }
}

TEST(SessionMessages, TransferFlagReportsOnlyRealChanges) {
    Reports seen;
    SessionFixture f;
    f.session->setOnDataTransferStateChange([&](DeviceSession&, bool on) { seen.add(on ? "on" : "off"); });
    f.core()._set_data_transfering(true);
    f.core()._set_data_transfering(true);
    f.core()._set_data_transfering(false);
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_TRUE(f.log.wait_for("onDataTransferStateChange triggered: " + kMac + " isTransferring=False"));
    EXPECT_EQ(f.log.count("onDataTransferStateChange triggered: " + kMac + " isTransferring=True"), 1);
    auto items = seen.items();
    std::sort(items.begin(), items.end());  // the pool of four may run them in either order
    EXPECT_EQ(items, (std::vector<std::string>{"off", "on"}));
}

TEST(SessionMessages, DeviceInfoUpdatesAccumulateInOneRecord) {
    Reports seen;
    SessionFixture f;
    f.session->setOnDeviceInfoUpdate([&](DeviceSession&, const DeviceInfo& info) {
        seen.add(info.DeviceName + "/" + std::to_string(info.MTUSize) + "/" + std::to_string(info.EegSampleRate));
    });
    f.deliver({{"type", "device_info_update"}, {"fields", {{"NoSuchName", 1}}}});
    ASSERT_TRUE(f.core()._device_info.load());  // created with defaults, but nothing to report
    f.deliver({{"type", "device_info_update"}, {"fields", {{"DeviceName", "X"}, {"MTUSize", 247}, {"Bogus", 1}}}});
    ASSERT_TRUE(seen.wait_for(1));
    f.deliver({{"type", "device_info_update"}, {"fields", {{"EegSampleRate", 500}}}});
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_EQ(seen.items(), (std::vector<std::string>{"X/247/0", "X/247/500"}));
    EXPECT_TRUE(f.log.wait_for("onDeviceInfoUpdate triggered: " + kMac + " {'DeviceName': 'X', 'MTUSize': 247}"));
    EXPECT_THROW(f.deliver({{"type", "device_info_update"}, {"fields", Json::array({1})}}), std::invalid_argument);
}

TEST(SessionMessages, FailingCallbacksAreLoggedWithTheirSiteText) {
    Reports after;
    SessionFixture f;
    f.session->setOnErrorCallback([](DeviceSession&, const std::string&) { throw std::runtime_error("boom"); });
    f.session->setOnPowerChanged([&](DeviceSession&, int) {
        after.add("power");
        throw std::runtime_error("quiet");
    });
    f.deliver({{"type", "error"}, {"device_mac", kMac}, {"message", "USB BLE dongle 1-2 unplugged"}});
    f.deliver({{"type", "power_changed"}, {"device_mac", kMac}, {"power", 50}});
    EXPECT_TRUE(f.log.wait_for("Error occurred while processing error message: boom"));
    EXPECT_EQ(f.log.level_of("Error occurred while processing error message: boom"), LEVEL_ERROR);
    ASSERT_TRUE(after.wait_for(1));
    EXPECT_TRUE(f.log.wait_for("onErrorCallback triggered: " + kMac + " message=USB BLE dongle 1-2 unplugged"));
    for (const auto& r : f.log.records()) EXPECT_EQ(r.message.find("quiet"), std::string::npos);
}

TEST(SessionMessages, SetterLogsTheRegistration) {
    SessionFixture f;
    f.session->setOnDataCallback(nullptr);
    f.session->setOnAutoReconnect(nullptr);
    f.session->setOnAutoReconnect([](DeviceSession&, bool) { return false; });
    EXPECT_TRUE(f.log.wait_for("onDataCallback registered"));
    EXPECT_TRUE(f.log.wait_for("onAutoReconnect cleared"));
    EXPECT_TRUE(f.log.wait_for("onAutoReconnect registered"));
    EXPECT_TRUE(std::holds_alternative<DeviceSession::AutoReconnectDecision>(f.session->onAutoReconnect()));
    EXPECT_FALSE(f.session->onDataCallback());
}

// Batches of one message, as the worker sends them.
Json batch_message(std::initializer_list<size_t> lengths) {
    auto batch = std::make_shared<SignalBatch>(batch_fixtures::configured_batch(lengths));
    std::vector<SignalBatchPtr> list{batch};
    return {{"type", "signal_batch"}, {"device_mac", kMac}, {"data", batches_to_wire(list)}};
}

TEST(SessionData, BatchesReachTheCallbackOnlyWhileTheStreamRuns) {
    Reports seen;
    SessionFixture f;
    f.session->setOnDataCallback([&](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
        std::string line;
        for (const auto& b : batches)
            line += b->getDeviceName() + ":" + std::to_string(b->channelSamples().at(2).size()) + ":" +
                    std::to_string(b->getChannelSample(2, 4)._sampleIndex);
        seen.add(line);
    });
    f.deliver(batch_message({1, 0, 5}));  // stream off: counted, dropped
    EXPECT_EQ(f.core()._received_signal_batch_msgs.load(), 1u);
    f.make_streaming();
    f.deliver(batch_message({1, 0, 5}));
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.items(), std::vector<std::string>{"Bänd 7:5:104"});
    EXPECT_EQ(f.core()._received_signal_batch_msgs.load(), 2u);
}

// The pull buffer is fed by the data thread whether or not there is a callback, and ahead of
// it: a callback that reads the buffer finds its own batch there. Switched off, it takes nothing.
TEST(SessionData, ThePullBufferFillsWithoutACallbackAndAheadOfIt) {
    SessionFixture f;
    f.make_streaming();
    f.session->setSampleBufferSeconds(10);
    f.deliver(batch_message({3, 3}));
    SampleBlocks blocks;
    ASSERT_TRUE(wait_until([&] { return !(blocks = f.session->readSamples()).empty(); }));
    EXPECT_EQ(blocks.at(SignalKind::NTF_PPG).sampleCount, 3u);

    Reports held_in_callback;
    f.session->setOnDataCallback([&](DeviceSession& s, const std::vector<SignalBatchPtr>&) {
        const SampleBlocks now = s.readSamples();
        held_in_callback.add(now.empty() ? "none" : std::to_string(now.begin()->second.sampleCount));
    });
    f.deliver(batch_message({4, 4}));
    ASSERT_TRUE(held_in_callback.wait_for(1));
    f.session->setSampleBufferSeconds(0);
    f.deliver(batch_message({5, 5}));
    ASSERT_TRUE(held_in_callback.wait_for(2));
    EXPECT_EQ(held_in_callback.items(), (std::vector<std::string>{"4", "none"}));
    EXPECT_TRUE(f.session->readSamples().empty());
}

// The data callback is still busy with a stream's first batch (the first callback of a process
// may import a module) while the rest of that stream queues, the stream stops and the next
// starts: nothing is lost, and every stream reaches the callback and the pull buffer whole, in
// order, before the next one, with the transfer reports between them.
TEST(SessionData, AStartDeliversWhatTheStreamBeforeQueuedAheadOfItsOwn) {
    struct Step {
        enum { Data, Stop, Start, StartAnsweredLate } what;
        double stream = 0;   // Data: the stream's start time; StartAnsweredLate: the new stream's
        int64_t first = 0;   // Data: the first stream index, then `count` samples
        size_t count = 0;
    };
    using S = Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after the first batch of stream 1, which holds the data thread
        std::vector<std::string> seen;
    };
    const std::vector<std::string> kSwitch{"off", "on"};
    const Case cases[] = {
        {"stop, then a start",
         {{S::Data, 1, 1, 3}, {S::Data, 1, 4, 4}, {S::Stop}, {S::Start}, {S::Data, 2, 1000, 3}},
         join({samples(1, 0, 8), kSwitch, samples(2, 1000, 1003)})},
        {"a start while the stream runs",
         {{S::Data, 1, 1, 3}, {S::Start}, {S::Data, 1, 4, 2}},
         samples(1, 0, 6)},
        {"three streams, the second answered after its first batches",
         {{S::Data, 1, 1, 3}, {S::Stop}, {S::StartAnsweredLate, 2, 1000, 2}, {S::Data, 2, 1002, 3}, {S::Stop},
          {S::Start}, {S::Data, 3, 2000, 2}},
         join({samples(1, 0, 4), kSwitch, samples(2, 1000, 1005), kSwitch, samples(3, 2000, 2002)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldDataThread held;
        auto& f = held.f;
        ASSERT_TRUE(held.start());
        for (const auto& step : c.steps) {
            switch (step.what) {
                case S::Data: f.deliver(stream_message(step.stream, step.first, step.count)); break;
                case S::Stop: ASSERT_EQ(f.session->stopDataNotification(), std::optional<bool>(true)); break;
                case S::Start: ASSERT_EQ(f.session->startDataNotification(), std::optional<bool>(true)); break;
                case S::StartAnsweredLate: {
                    f.worker->hold("start_notification");
                    const size_t sent_before = f.worker->count();
                    auto started = f.session->asyncStartDataNotification();
                    ASSERT_TRUE(f.worker->wait_for_count(sent_before + 1));
                    f.deliver(stream_message(step.stream, step.first, step.count));
                    f.worker->release("start_notification");
                    ASSERT_EQ(started.get(), std::optional<bool>(true));
                    break;
                }
            }
        }
        held.let_go();
        f.settle();
        auto items = held.seen.items();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.front(), "on");
        items.erase(items.begin());
        EXPECT_EQ(items, c.seen);

        expect_pull_buffer_holds(*f.session, c.seen);
    }
}

// The worker's data runs ahead of its start answer: a batch the proxy routes while the
// session is still recording the start belongs to the new stream and reaches the callback.
TEST(SessionData, BatchRoutedWhileTheStartIsRecordedIsDelivered) {
    Reports seen;
    std::atomic<bool> routed{false};  // outlives the fixture, whose log ends the sink below
    SessionFixture f;
    f.session->setOnDataCallback([&](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches) seen.add(std::to_string(b->channelSamples().at(0).size()));
    });
    f.make_inited();
    // The data thread is held, so each batch is looked at only after the start is recorded.
    std::latch data_thread_held(1), release(1);
    f.core()._submit_callback(
        [&](DeviceSession&) {
            data_thread_held.count_down();
            release.wait();
        },
        f.core()._data_callback_executor);
    data_thread_held.wait();
    // Routed from inside the start's own report of the stream going on, as the proxy's
    // thread may do at that moment.
    TraceLog::set_application_sink([&](const LogRecord& r) {
        if (r.message == "[DeviceSession] onDataTransferStateChange triggered: " + kMac + " isTransferring=True" &&
            !routed.exchange(true))
            f.deliver(batch_message({1}));
    });
    ASSERT_EQ(f.session->startDataNotification(), std::optional<bool>(true));
    ASSERT_TRUE(routed.load());
    f.deliver(batch_message({2}));
    release.count_down();
    ASSERT_TRUE(wait_until([&] {
        const auto items = seen.items();
        return !items.empty() && items.back() == "2";
    }));
    EXPECT_EQ(seen.items(), (std::vector<std::string>{"1", "2"}));
}

// The worker publishes a stream's first batches before it answers the start (an aligned start
// of several devices answers only once every first packet has arrived). They belong to the
// stream the answer reports: delivered first if it started, dropped if it did not.
TEST(SessionData, BatchesBeforeTheStartAnswerFollowItsOutcome) {
    struct Case {
        const char* name;
        Json answer;
        std::vector<std::string> delivered;
    };
    const Case cases[] = {
        {"started", Json{{"success", true}, {"result", true}}, {"1", "2", "3"}},
        {"refused", Json{{"success", false}, {"result", false}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reports seen;
        SessionFixture f;
        f.session->setOnDataCallback([&](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
            for (const auto& b : batches) seen.add(std::to_string(b->channelSamples().at(0).size()));
        });
        f.make_inited();
        f.worker->answer("start_notification", c.answer);
        f.worker->hold("start_notification");
        const size_t sent_before = f.worker->count();
        auto started = f.session->asyncStartDataNotification();
        ASSERT_TRUE(f.worker->wait_for_count(sent_before + 1));
        f.deliver(batch_message({1}));
        f.deliver(batch_message({2}));
        f.worker->release("start_notification");
        ASSERT_EQ(started.get(), std::optional<bool>(!c.delivered.empty()));
        f.deliver(batch_message({3}));
        f.settle();
        EXPECT_EQ(seen.items(), c.delivered);
        // A start that failed holds nothing back for a later one.
        if (c.delivered.empty()) {
            f.worker->answer("start_notification", Json{{"success", true}, {"result", true}});
            ASSERT_EQ(f.session->startDataNotification(), std::optional<bool>(true));
            f.deliver(batch_message({4}));
            f.settle();
            EXPECT_EQ(seen.items(), std::vector<std::string>{"4"});
        }
    }
}

// The hold keeps a bounded number of messages: what a start unanswered for longer sends beyond
// them is dropped, said in one warning naming how many messages and samples of which kinds, and
// counted where the pull buffer reports its losses.
TEST(SessionData, WhatTheStartHoldHasNoRoomForIsSaidAndCounted) {
    SessionFixture f;
    f.session->setSampleBufferSeconds(60);
    f.make_inited();
    f.worker->hold("start_notification");
    auto started = f.session->asyncStartDataNotification();
    ASSERT_TRUE(f.worker->wait_for_count(2));
    constexpr int64_t kHeld = 2000, kBeyond = 3;
    for (int64_t i = 0; i < kHeld + kBeyond; ++i) f.deliver(stream_message(1, 2 * i, 2));
    f.worker->release("start_notification");
    ASSERT_EQ(started.get(), std::optional<bool>(true));
    f.settle();
    EXPECT_TRUE(f.log.wait_for("data routed before the start's answer, beyond the 2000 messages held, dropped: 3 messages, 6 "
                               "NTF_PPG samples: " + kMac));
    const auto block = f.session->readSamples(SignalKind::NTF_PPG);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->sampleCount, size_t(2 * kHeld));
    EXPECT_EQ(block->droppedSamples, uint64_t(2 * kBeyond));
    EXPECT_EQ(block->timestamps.back(), batch_fixtures::sample(0, 2 * kHeld - 1)._absTimeStampInSec);
}

// A run of messages routed together is submitted whole at its end; a start's hold handed on
// meanwhile must not overtake what the run routed before the hold caught the rest.
TEST(SessionData, WhatARunRoutedBeforeAStartsHoldStaysAheadOfWhatItHeld) {
    Reports seen;
    SessionFixture f;
    f.session->setOnDataCallback([&](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches) seen.add(std::to_string(b->channelSamples().at(0).size()));
    });
    f.make_streaming();
    device_session::DataRun run;
    // Routed into the run while the stream runs; the run is still unsubmitted when the stop
    // (which names no mark here: nothing more of the stream comes) lets the next start go out.
    device_session::route_worker_message(*f.session, *take_channel_message(Json::to_msgpack(batch_message({1})), nullptr), run);
    ASSERT_EQ(f.session->stopDataNotification(), std::optional<bool>(true));
    f.worker->hold("start_notification");
    const size_t sent_before = f.worker->count();
    auto started = f.session->asyncStartDataNotification();
    ASSERT_TRUE(f.worker->wait_for_count(sent_before + 1));
    // Read once the start went out: held; the start's answer hands the hold on at once.
    device_session::route_worker_message(*f.session, *take_channel_message(Json::to_msgpack(batch_message({2})), nullptr), run);
    f.worker->release("start_notification");
    ASSERT_EQ(started.get(), std::optional<bool>(true));
    device_session::submit_data_run(*f.session, run);
    f.settle();
    EXPECT_EQ(seen.items(), (std::vector<std::string>{"1", "2"}));
}

// Data messages routed together reach the data thread as one task, yet each list is its own
// call, in the order of arrival, and a message of another kind keeps its place between them;
// alike whether the batch messages come decoded or kept as their bytes, a malformed or damaged
// one logged in its place.
TEST(SessionData, ARunOfMessagesKeepsEachListAndTheOrderOfArrival) {
    Json damaged = batch_message({4});
    damaged["data"][0]["fb"] = Json::binary({1, 2, 3, 4, 5, 6, 7, 8});  // fails verification
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept as bytes" : "decoded");
        Reports seen;
        SessionFixture f;
        f.session->setOnDataCallback([&](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
            std::string line = "data";
            for (const auto& b : batches) line += " " + std::to_string(b->channelSamples().at(0).size());
            seen.add(line);
        });
        f.make_streaming();
        f.session->setOnStateChanged([&](DeviceSession&, DeviceStateEx state) { seen.add(to_string(state)); });
        const std::vector<Json> messages = {batch_message({1}),
                                            batch_message({2}),
                                            state_msg("Connected"),
                                            batch_message({3}),
                                            {{"type", "signal_batch"}, {"device_mac", kMac}, {"data", Json::array({{{"fb", 1}}})}},
                                            damaged,
                                            batch_message({5})};
        const auto storage = std::make_shared<FrameBuffers>();
        std::vector<ChannelMessage> run;
        for (const auto& msg : messages) run.push_back(*take_channel_message(Json::to_msgpack(msg), kept ? storage : nullptr));
        EXPECT_EQ(run[0].frame ? 1 : 0, kept ? 1 : 0);
        EXPECT_EQ(run[5].frame ? 1 : 0, kept ? 1 : 0);
        device_session::DataRun held;
        for (auto& msg : run) device_session::route_worker_message(*f.session, std::move(msg), held);
        EXPECT_TRUE(kept ? !run[0].frame : run[0].json["data"].is_null()) << "moved to the data thread, not copied";
        device_session::submit_data_run(*f.session, held);
        ASSERT_TRUE(seen.wait_for(5));
        EXPECT_EQ(seen.items(), (std::vector<std::string>{"data 1", "data 2", "DeviceStateEx.Connected", "data 3", "data 5"}));
        EXPECT_EQ(f.core()._received_signal_batch_msgs.load(), 6u);
        EXPECT_TRUE(wait_until([&] {
            int errors = 0;
            for (const auto& r : f.log.records())
                errors += r.message.rfind("Error occurred while processing sensor data: ", 0) == 0 ? 1 : 0;
            return errors == 2;
        }));
    }
}

TEST(SessionData, MalformedBatchesAreLoggedAndLaterOnesStillArrive) {
    Reports seen;
    SessionFixture f;
    f.session->setOnDataCallback([&](DeviceSession&, const std::vector<SignalBatchPtr>& b) {
        seen.add(std::to_string(b.size()));
    });
    f.make_streaming();
    f.deliver({{"type", "signal_batch"}, {"device_mac", kMac}, {"data", Json::array({{{"fb", "not bytes"}}})}});
    f.deliver({{"type", "signal_batch"}, {"device_mac", kMac}});  // no list: an empty one
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.items(), std::vector<std::string>{"0"});
    ASSERT_TRUE(wait_until([&] {
        for (const auto& r : f.log.records())
            if (r.message.rfind("Error occurred while processing sensor data: ", 0) == 0) return true;
        return false;
    }));
}

}  // namespace
}  // namespace sensor::testing
