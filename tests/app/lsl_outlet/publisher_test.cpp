// One device's outlets against the stand-in liblsl: what each stream says about itself, how
// batches become chunks, how sample times map to LSL's clock, the marker stream, and an
// outlet the library refuses.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>

#include "sensor/app/lsl_outlet/session_publisher.h"
#include "tests/app/lsl_outlet/stub_lsl.h"

namespace sensor::lsl::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr double kKitNow = 1700000000.0;  // the kit's clock when publishing begins
constexpr double kLslNow = 1000.0;        // the library's
constexpr double kOffset = kLslNow - kKitNow;

struct PublisherFixture {
    explicit PublisherFixture(bool from_first_sample = false, DeviceStateEx state = DeviceStateEx::Disconnected,
                              std::vector<std::vector<CaptureEvent>> capture_events = {}) {
        stub.set_clock(kLslNow);
        PublisherSetup setup;
        setup.library = stub.load();
        setup.device_name = "Band";
        setup.mac = "AA:BB:CC:DD:EE:01";
        setup.from_first_sample = from_first_sample;
        setup.state = state;
        setup.capture_events = std::move(capture_events);
        setup.kit_now = [this] { return kit_now; };
        std::string error;
        publisher = SessionPublisher::open(std::move(setup), error);
        EXPECT_TRUE(publisher) << error;
    }
    void send(SignalBatchPtr batch) { publisher->on_batches({std::move(batch)}); }
    int64_t outlet_of(const std::string& type, size_t n = 0) const {
        const auto outlets = stub.outlets_of_type(type);
        return outlets.size() > n ? outlets[n]["outlet"].get<int64_t>() : -1;
    }

    StubLsl stub;
    double kit_now = kKitNow;
    std::shared_ptr<SessionPublisher> publisher;
};

Json channel(const std::string& label, const std::string& unit, const std::string& type) {
    Json children = Json::array({{{"name", "label"}, {"value", label}}});
    if (!unit.empty()) children.push_back({{"name", "unit"}, {"value", unit}});
    children.push_back({{"name", "type"}, {"value", type}});
    return {{"name", "channel"}, {"children", children}};
}

Json desc_of(std::vector<Json> channels) {
    return {{"name", "desc"}, {"children", Json::array({{{"name", "channels"}, {"children", channels}}})}};
}

TEST(LslStreams, EachKindIsDescribedWithItsChannels) {
    PublisherFixture f;
    f.send(make_batch(SignalKind::NTF_EEG, 2, 0, 4, 500.0));
    f.send(make_batch(SignalKind::NTF_ACC, 3, 0, 1, 50.0));
    f.send(make_batch(SignalKind::NTF_IMU, 13, 0, 1, 100.0));

    const Json eeg = f.stub.outlets_of_type("EEG").at(0)["info"];
    EXPECT_EQ(eeg["name"], "Band EEG");
    EXPECT_EQ(eeg["source_id"], "AA:BB:CC:DD:EE:01/NTF_EEG");
    EXPECT_EQ(eeg["nominal_srate"], 500.0);
    EXPECT_EQ(eeg["channel_count"], 2);
    EXPECT_EQ(eeg["channel_format"], int(cft_double64));
    EXPECT_EQ(eeg["desc"], desc_of({channel("EEG 1", "microvolts", "EEG"), channel("EEG 2", "microvolts", "EEG")}));

    const Json acc = f.stub.outlets_of_type("Accelerometer").at(0)["info"];
    EXPECT_EQ(acc["name"], "Band Accelerometer");
    EXPECT_EQ(acc["source_id"], "AA:BB:CC:DD:EE:01/NTF_ACC");
    EXPECT_EQ(acc["desc"], desc_of({channel("ACC X", "g", "Accelerometer"), channel("ACC Y", "g", "Accelerometer"),
                                    channel("ACC Z", "g", "Accelerometer")}));

    // The combined motion stream names and types each block's channels after it.
    const Json imu = f.stub.outlets_of_type("IMU").at(0)["info"]["desc"]["children"][0]["children"];
    ASSERT_EQ(imu.size(), 13u);
    EXPECT_EQ(imu[3], channel("GYRO X", "degrees per second", "Gyroscope"));
    EXPECT_EQ(imu[6], channel("EUL Roll", "degrees", "Orientation"));
    EXPECT_EQ(imu[12], channel("QUAT Z", "", "Quaternion"));

    const Json markers = f.stub.outlets_of_type("Markers").at(0)["info"];
    EXPECT_EQ(markers["name"], "Band Markers");
    EXPECT_EQ(markers["source_id"], "AA:BB:CC:DD:EE:01/Markers");
    EXPECT_EQ(markers["nominal_srate"], 0.0);
    EXPECT_EQ(markers["channel_format"], int(cft_string));
    EXPECT_EQ(markers["channel_count"], 1);
    // The library's stream infos are all given back.
    EXPECT_EQ(f.stub.calls("lsl_create_streaminfo").size(), f.stub.calls("lsl_destroy_streaminfo").size());
}

TEST(LslStreams, StreamTypesOfTheBodyKinds) {
    const std::vector<std::pair<SignalKind, std::string>> cases = {
        {SignalKind::NTF_EEG, "EEG"},           {SignalKind::NTF_ECG, "ECG"},
        {SignalKind::NTF_EMG, "EMG"},           {SignalKind::NTF_ACC, "Accelerometer"},
        {SignalKind::NTF_GYRO, "Gyroscope"},    {SignalKind::NTF_PPG, "PPG"},
        {SignalKind::NTF_IMPEDANCE, "Impedance"}, {SignalKind::NTF_EULER_DATA, "Orientation"},
    };
    for (const auto& [kind, type] : cases) {
        const auto d = describe_data_stream("Band", "AA", kind, 1, 250.0);
        EXPECT_EQ(d.type, type) << to_string(kind);
        EXPECT_EQ(d.name, "Band " + type);
        EXPECT_EQ(d.source_id, "AA/" + std::string(signal_kind_name(kind)));
    }
    // A device without a name is named by its MAC; a kind without a rate is irregular.
    const auto unnamed = describe_data_stream("", "AA:BB", SignalKind::NTF_GEST, 1, 0.0);
    EXPECT_EQ(unnamed.name, "AA:BB Gesture");
    EXPECT_EQ(unnamed.nominal_rate, LSL_IRREGULAR_RATE);
    // An advertised name's control characters (C1 and the bidirectional ones too) and bytes
    // that are not UTF-8 cannot go into the stream's XML; other letters stay.
    EXPECT_EQ(describe_marker_stream("Band\x01\n7\x7F", "AA").name, "Band??7? Markers");
    EXPECT_EQ(describe_data_stream("B\u00e4nd\u202e\u0085\xff", "AA", SignalKind::NTF_EEG, 1, 250.0).name,
              "B\u00e4nd??? EEG");
}

TEST(LslChunks, EachBatchIsOneChunkOfInterleavedSamplesWithATimeEach) {
    PublisherFixture f;
    f.send(make_batch(SignalKind::NTF_EEG, 3, 10, 2));
    f.send(make_batch(SignalKind::NTF_EEG, 3, 12, 1));
    const auto pushes = f.stub.pushes_to(f.outlet_of("EEG"));
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0]["data"], Json::array({10.0, 1010.0, 2010.0, 11.0, 1011.0, 2011.0}));
    EXPECT_EQ(pushes[0]["timestamps"].size(), 2u);
    EXPECT_EQ(pushes[0]["pushthrough"], 1);
    EXPECT_EQ(pushes[1]["data"], Json::array({12.0, 1012.0, 2012.0}));
    // One outlet for the kind, however many batches.
    EXPECT_EQ(f.stub.outlets_of_type("EEG").size(), 1u);
}

TEST(LslTimes, SampleTimesMapToTheLibraryClockByOneOffset) {
    PublisherFixture f;
    f.send(make_batch(SignalKind::NTF_EEG, 1, 0, 3, 250.0, kKitNow + 0.5));
    f.send(make_batch(SignalKind::NTF_EEG, 1, 3, 2, 250.0, kKitNow + 0.5));
    std::vector<double> times;
    for (const auto& push : f.stub.pushes_to(f.outlet_of("EEG")))
        for (double t : push["timestamps"]) times.push_back(t);
    ASSERT_EQ(times.size(), 5u);
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(times[i], kKitNow + 0.5 + double(i) / 250.0 + kOffset, 1e-6) << i;
}

TEST(LslTimes, StampsNeverGoBackAndTheOffsetIsMeasuredAgainAtAStart) {
    PublisherFixture f;
    f.send(make_batch(SignalKind::NTF_EEG, 1, 100, 2, 250.0, kKitNow));
    // A batch stamped earlier than the last (the wall clock was set back): held at the last time.
    f.send(make_batch(SignalKind::NTF_EEG, 1, 0, 2, 250.0, kKitNow));
    // A new stream after the library's clock moved on by 10 s and the kit's by 5 s.
    f.stub.set_clock(kLslNow + 10);
    f.kit_now = kKitNow + 5;
    f.publisher->on_transfer(true);
    f.send(make_batch(SignalKind::NTF_EEG, 1, 0, 1, 250.0, kKitNow + 6));

    const auto pushes = f.stub.pushes_to(f.outlet_of("EEG"));
    ASSERT_EQ(pushes.size(), 3u);
    const double last_of_first = kKitNow + 101.0 / 250.0 + kOffset;
    EXPECT_NEAR(pushes[0]["timestamps"][1].get<double>(), last_of_first, 1e-6);
    EXPECT_EQ(pushes[1]["timestamps"], Json::array({pushes[0]["timestamps"][1], pushes[0]["timestamps"][1]}));
    EXPECT_NEAR(pushes[2]["timestamps"][0].get<double>(), kLslNow + 10 + 1.0, 1e-6);
}

TEST(LslTimes, UnanchoredSamplesAreStampedBackFromNowByTheRate) {
    PublisherFixture f;
    f.send(make_batch(SignalKind::NTF_EEG, 1, 0, 3, 100.0, 0.0));
    const auto push = f.stub.pushes_to(f.outlet_of("EEG")).at(0);
    EXPECT_NEAR(push["timestamps"][0].get<double>(), kLslNow - 0.02, 1e-9);
    EXPECT_NEAR(push["timestamps"][2].get<double>(), kLslNow, 1e-9);
}

TEST(LslTimes, RecordedTimesStartAtTheMomentOfTheFirstSample) {
    PublisherFixture f(/*from_first_sample=*/true);
    const double recorded = 1600000000.0;  // a capture made long ago
    f.send(make_batch(SignalKind::NTF_EEG, 1, 0, 2, 250.0, recorded));
    f.send(make_batch(SignalKind::NTF_ACC, 1, 0, 1, 50.0, recorded + 0.1));
    EXPECT_NEAR(f.stub.pushes_to(f.outlet_of("EEG")).at(0)["timestamps"][1].get<double>(), kLslNow + 1.0 / 250, 1e-6);
    // The kinds of a device keep their recorded spacing.
    EXPECT_NEAR(f.stub.pushes_to(f.outlet_of("Accelerometer")).at(0)["timestamps"][0].get<double>(), kLslNow + 0.1,
                1e-6);
}

TEST(LslMarkers, StreamAndLinkEventsInOrder) {
    PublisherFixture f;
    f.publisher->on_state(DeviceStateEx::Connected);
    f.publisher->on_state(DeviceStateEx::Ready);
    f.publisher->on_transfer(true);
    f.publisher->on_transfer(false);  // the link drops: the stream ends first
    f.publisher->on_state(DeviceStateEx::Disconnected);
    f.publisher->on_state(DeviceStateEx::Connecting);
    f.publisher->on_state(DeviceStateEx::Connected);
    f.publisher->on_state(DeviceStateEx::Ready);
    f.publisher->on_transfer(true);
    f.publisher->on_transfer(false);
    // A disconnect asked for is no lost link.
    f.publisher->on_state(DeviceStateEx::Disconnecting);
    f.publisher->on_state(DeviceStateEx::Disconnected);
    EXPECT_THAT(f.stub.markers(), ElementsAre("stream started", "stream stopped", "link lost", "link restored",
                                              "stream started", "stream stopped"));
    for (const auto& marker : f.stub.calls("lsl_push_sample_strt")) EXPECT_EQ(marker["timestamp"], kLslNow);
}

// Published once the device is up (as the tool does): its first loss is told like any other.
TEST(LslMarkers, ALinkUpWhenPublishingBeganIsToldLostAndRestored) {
    for (const auto state : {DeviceStateEx::Connected, DeviceStateEx::Ready}) {
        PublisherFixture f(false, state);
        f.publisher->on_state(DeviceStateEx::Disconnected);
        f.publisher->on_state(DeviceStateEx::Connected);
        EXPECT_THAT(f.stub.markers(), ElementsAre("link lost", "link restored"));
    }
}

// A replayed capture's link and stream events are its markers, told as the replay's data
// passes them and stamped at their recorded times; the replay's own start and end tell none.
TEST(LslMarkers, AReplaysCaptureEventsAreItsMarkers) {
    const double t0 = kKitNow - 3600.0;  // recorded an hour ago
    PublisherFixture f(true, DeviceStateEx::Disconnected,
                       {{{t0 - 0.010, "stream_start"},
                         {t0 + 0.100, "disconnect"},
                         {t0 + 2.000, "connect"},
                         {t0 + 2.005, "stream_start"},
                         {t0 + 2.500, "stream_stop"}}});
    f.publisher->on_transfer(true);
    EXPECT_TRUE(f.stub.markers().empty());
    f.send(make_batch(SignalKind::NTF_EEG, 1, 0, 10, 250.0, t0));
    EXPECT_THAT(f.stub.markers(), ElementsAre("stream started"));
    f.stub.set_clock(kLslNow + 5.0);  // the link was lost for a while: the next stream is restamped
    f.send(make_batch(SignalKind::NTF_EEG, 1, 0, 10, 250.0, t0 + 2.020));
    f.publisher->on_transfer(false);
    EXPECT_THAT(f.stub.markers(), ElementsAre("stream started", "stream stopped", "link lost", "link restored",
                                              "stream started", "stream stopped"));
    const auto stamps = f.stub.calls("lsl_push_sample_strt");
    ASSERT_EQ(stamps.size(), 6u);
    // Each stream's events on the time line of its samples (its first sample sent at the clock's now).
    EXPECT_NEAR(stamps[0]["timestamp"].get<double>(), kLslNow - 0.010, 1e-6);
    EXPECT_NEAR(stamps[2]["timestamp"].get<double>(), kLslNow + 0.100, 1e-6);
    EXPECT_NEAR(stamps[4]["timestamp"].get<double>(), kLslNow + 5.0 - 0.015, 1e-6);
    EXPECT_NEAR(stamps[5]["timestamp"].get<double>(), kLslNow + 5.0 + 0.480, 1e-6);
}

// An inlet gets only what is sent after it opened, and a receiver opens one a while after the
// streams appear (the first "stream started" was usually missed): the markers wait for the
// marker outlet's first consumer, kReceiverGraceSeconds at most after it opened on the
// library's clock, then go out in order with their own stamps. Nothing sleeps: the stand-in's
// clock and consumers are set.
TEST(LslMarkers, TheFirstMarkersWaitForAReceiverForAWhileAtMost) {
    struct Case {
        const char* what;
        std::function<void(PublisherFixture&)> meanwhile;  // after the first markers were held
        std::size_t sent;                                 // markers sent then, of the 2 held
    };
    const auto batch = [](PublisherFixture& f) { f.send(make_batch(SignalKind::NTF_EEG, 1, 0, 1)); };
    const Case cases[] = {
        {"no receiver yet",
         [&](PublisherFixture& f) {
             f.stub.set_clock(kLslNow + kReceiverGraceSeconds - 0.01);
             batch(f);
         },
         0},
        {"a receiver's inlet opened",
         [&](PublisherFixture& f) {
             f.stub.set_consumers(1);
             batch(f);
         },
         2},
        {"none came in time",
         [&](PublisherFixture& f) {
             f.stub.set_clock(kLslNow + kReceiverGraceSeconds);
             batch(f);
         },
         2},
        {"the publisher closed", [](PublisherFixture& f) { f.publisher->close(); }, 2},
        {"more markers than are held",
         [](PublisherFixture& f) {
             for (std::size_t i = 0; i < kMaxHeldMarkers; ++i) f.publisher->on_transfer(i % 2 == 0);
         },
         kMaxHeldMarkers + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PublisherFixture f;
        f.stub.set_consumers(0);
        f.publisher->on_transfer(true);
        f.stub.set_clock(kLslNow + 1.0);
        f.publisher->on_transfer(false);
        EXPECT_TRUE(f.stub.markers().empty());
        c.meanwhile(f);
        const auto sent = f.stub.calls("lsl_push_sample_strt");
        ASSERT_EQ(sent.size(), c.sent);
        if (c.sent == 0) continue;
        EXPECT_EQ(sent[0]["data"], "stream started");
        EXPECT_EQ(sent[0]["timestamp"], kLslNow);
        EXPECT_EQ(sent[1]["data"], "stream stopped");
        EXPECT_EQ(sent[1]["timestamp"], kLslNow + 1.0);
        // Once the wait is over, markers go out at once.
        if (c.sent > 2 || f.publisher->closed()) continue;
        f.publisher->on_transfer(true);
        EXPECT_EQ(f.stub.markers().size(), 3u);
    }

    // A library without lsl_have_consumers: no wait.
    StubLsl without(LSL_STUB_WITHOUT_CONSUMERS_PATH);
    PublisherSetup setup;
    setup.library = without.load();
    setup.mac = "AA";
    std::string error;
    const auto publisher = SessionPublisher::open(std::move(setup), error);
    ASSERT_TRUE(publisher) << error;
    publisher->on_transfer(true);
    EXPECT_THAT(without.markers(), ElementsAre("stream started"));
}

TEST(LslMarkers, RunsOfLostSamplesAreToldOnceAndNotSent) {
    PublisherFixture f;
    f.publisher->on_transfer(true);
    // Indexes 2-3 lost in the first batch, 5 at the end of the second and 6 in the third: two runs.
    f.send(make_batch(SignalKind::NTF_EEG, 2, 0, 5, 250.0, kKitNow, {2, 3}));
    f.send(make_batch(SignalKind::NTF_EEG, 2, 5, 1, 250.0, kKitNow, {5}));
    f.send(make_batch(SignalKind::NTF_EEG, 2, 6, 2, 250.0, kKitNow, {6}));
    // A run still open when the stream stops is told before the stop.
    f.send(make_batch(SignalKind::NTF_EEG, 2, 8, 1, 250.0, kKitNow, {8}));
    f.publisher->on_transfer(false);
    EXPECT_THAT(f.stub.markers(),
                ElementsAre("stream started", "lost 2 EEG samples (stream index 2 to 3)",
                            "lost 2 EEG samples (stream index 5 to 6)", "lost 1 EEG samples (stream index 8 to 8)",
                            "stream stopped"));
    const auto lost_markers = f.stub.calls("lsl_push_sample_strt");
    EXPECT_NEAR(lost_markers[1]["timestamp"].get<double>(), kKitNow + 2.0 / 250 + kOffset, 1e-6);

    std::vector<double> sent;
    for (const auto& push : f.stub.pushes_to(f.outlet_of("EEG")))
        for (double v : push["data"]) sent.push_back(v);
    EXPECT_EQ(sent, (std::vector<double>{0, 1000, 1, 1001, 4, 1004, 7, 1007}));
    // The batches of placeholders alone sent nothing.
    EXPECT_EQ(f.stub.pushes_to(f.outlet_of("EEG")).size(), 2u);
}

TEST(LslOutlets, ARefusedOutletIsReportedOnceAndTheOthersGoOn) {
    PublisherFixture f;
    f.stub.refuse_outlets("EEG");
    f.send(make_batch(SignalKind::NTF_EEG, 2, 0, 2));
    f.send(make_batch(SignalKind::NTF_ACC, 3, 0, 1, 50.0));
    f.send(make_batch(SignalKind::NTF_EEG, 2, 2, 2));
    EXPECT_EQ(f.stub.outlets_of_type("EEG").size(), 1u);  // not asked again for every batch
    EXPECT_EQ(f.outlet_of("EEG"), 0);
    EXPECT_THAT(f.publisher->last_error(),
                HasSubstr("LSL: could not open the outlet \"Band EEG\" (no outlet: the stub refuses outlets of type EEG)"));
    EXPECT_EQ(f.stub.pushes_to(f.outlet_of("Accelerometer")).size(), 1u);
    EXPECT_TRUE(f.stub.pushes_to(0).empty());

    // The next stream tries again.
    f.stub.refuse_outlets("");
    f.publisher->on_transfer(true);
    f.send(make_batch(SignalKind::NTF_EEG, 2, 0, 2));
    EXPECT_GT(f.outlet_of("EEG", 1), 0);
    EXPECT_EQ(f.stub.pushes_to(f.outlet_of("EEG", 1)).size(), 1u);
}

TEST(LslOutlets, ARefusedMarkerOutletRefusesThePublisher) {
    StubLsl stub;
    stub.refuse_outlets("Markers");
    PublisherSetup setup;
    setup.library = stub.load();
    setup.device_name = "Band";
    setup.mac = "AA";
    std::string error;
    EXPECT_FALSE(SessionPublisher::open(std::move(setup), error));
    EXPECT_THAT(error, HasSubstr("could not open the outlet \"Band Markers\""));
}

TEST(LslOutlets, ANewShapeReopensUnderTheSameSourceIdAndCloseEndsEverything) {
    PublisherFixture f;
    f.send(make_batch(SignalKind::NTF_EEG, 2, 0, 1, 250.0));
    f.send(make_batch(SignalKind::NTF_EEG, 2, 0, 1, 500.0));  // initialised again at another rate
    const auto outlets = f.stub.outlets_of_type("EEG");
    ASSERT_EQ(outlets.size(), 2u);
    EXPECT_EQ(outlets[0]["info"]["source_id"], outlets[1]["info"]["source_id"]);
    EXPECT_EQ(outlets[1]["info"]["nominal_srate"], 500.0);
    auto destroyed = [&] {
        std::vector<int64_t> ids;
        for (const auto& call : f.stub.calls("lsl_destroy_outlet")) ids.push_back(call["outlet"]);
        return ids;
    };
    EXPECT_EQ(destroyed(), (std::vector<int64_t>{outlets[0]["outlet"]}));

    f.publisher->close();
    EXPECT_EQ(destroyed().size(), 3u);  // the second EEG outlet and the markers' too
    const size_t calls = f.stub.journal().size();
    f.send(make_batch(SignalKind::NTF_EEG, 2, 1, 1, 500.0));
    f.publisher->on_transfer(false);
    EXPECT_EQ(f.stub.journal().size(), calls);
}

}  // namespace
}  // namespace sensor::lsl::testing
