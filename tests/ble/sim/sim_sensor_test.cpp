/*
 * Drives a simulated sensor through the calls a central would make and checks the bytes it sends
 * back. Rig joins a SimClock, a RecordingLink and a SimSensor: writes go in through cmd(),
 * subscribe() and notify(), advancing the clock makes packages fall due, and data() returns what
 * the link has recorded since the rig was made. Streams need both a subscription mask and
 * notifications on the data characteristic. Expected counts and bytes follow from rate, rows per
 * package and a sample source with known values, so most checks can be worked out on paper. The
 * last test instead runs the clock on a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "ble/central/gatt_client.h"
#include "ble/sim/packages.h"
#include "ble/sim/sim_sensor.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "tests/ble/sim/sim_test_support.h"

using namespace ble::sim;
using namespace simtest;
using namespace std::chrono_literals;
namespace v = sensor::vorlix;

namespace {

// Builds a command write: the command's byte first, then its parameters unchanged.
Bytes request(v::Command cmd, Bytes params = {}) {
    Bytes r{static_cast<uint8_t>(cmd)};
    r.insert(r.end(), params.begin(), params.end());
    return r;
}

// Least significant byte first, the order in which the subscription mask travels: 0x00010000
// becomes 00 00 01 00.
Bytes u32(uint32_t x) { return {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)}; }

// A sensor with a recording link, driven by hand through the central's calls.
struct Rig {
    // Wall time starts at 1'000'000 ms, which the recorded write times build on. The link has a
    // default initializer and is declared before the sensor, so it exists by the time the body
    // connects it.
    explicit Rig(SensorProfile p) : clock(std::make_shared<SimClock>(1'000'000)), sensor(p, clock) {
        EXPECT_TRUE(sensor.connect(link));
    }
    void cmd(v::Command c, Bytes params = {}) { sensor.write(link.get(), sensor.cmd_char(), request(c, params), true); }
    void subscribe(uint32_t mask) { cmd(v::Command::SET_DATA_NOTIF_SWITCH, u32(mask)); }
    void notify(const std::string& uuid, bool on) { sensor.set_notify(link.get(), uuid, on); }
    std::vector<Bytes> data() { return link->on(sensor.data_char()); }

    // Shared, so a test can keep the clock and advance it after the rig and its sensor are gone.
    std::shared_ptr<SimClock> clock;
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    SimSensor sensor;
};

// Headband with a tiny EEG layout so packages can be written out by hand.
SensorProfile tiny_headband() {
    auto p = SensorProfile::eeg_headband(Family::ZAQ);
    // 100 Hz, 24-bit samples, two channels and two rows a package: 3 header bytes plus 2 * 2 * 3
    // sample bytes make 15 bytes every 20 ms.
    p.eeg = {100, 24, 2, 0b11, 2, 1.0};
    p.eeg_cap_channels = 2;
    return p;
}

// Gives each sample a value that tells where it belongs: channel 1 of row 2 is 1002. A swapped
// channel or a skipped row then shows up in the bytes. The first argument is ignored, so every
// kind of package gets the same numbers.
int64_t channel_sample(uint8_t, int channel, uint64_t sample) { return channel * 1000 + static_cast<int64_t>(sample); }

}  // namespace

TEST(SimSensorAdvertising, MacRidesInServiceDataReversedForRfstar) {
    auto clock = std::make_shared<SimClock>();
    auto zaq = SensorProfile::eeg_headband(Family::ZAQ);
    zaq.mac = {0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D};
    auto rf = zaq;
    // The copy keeps the same MAC, so the two advertisements differ in family alone.
    rf.family = Family::RFSTAR;
    SimSensor a(zaq, clock), b(rf, clock);

    auto adv_a = a.advertisement();
    ASSERT_NE(adv_a.find_service_data(v::gatt::SERVICE_GUID), nullptr);
    EXPECT_EQ(*adv_a.find_service_data(v::gatt::SERVICE_GUID), (Bytes{0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(adv_a.find_service_data(v::gatt::RFSTAR_SERVICE_GUID), nullptr);

    auto adv_b = b.advertisement();
    EXPECT_EQ(adv_b.find_service_data(v::gatt::SERVICE_GUID), nullptr);
    ASSERT_NE(adv_b.find_service_data(v::gatt::RFSTAR_SERVICE_GUID), nullptr);
    EXPECT_EQ(*adv_b.find_service_data(v::gatt::RFSTAR_SERVICE_GUID), (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 0x02, 0x01}));
    for (const auto* adv : {&adv_a, &adv_b}) {
        // Both families list the same service UUID first, so it cannot tell them apart; the key of
        // the service data can.
        EXPECT_EQ(adv->service_uuids.front(), v::gatt::SERVICE_GUID);
        EXPECT_TRUE(adv->local_name.has_value());
    }
    EXPECT_EQ(a.address(), "01:02:0A:0B:0C:0D");
}

TEST(SimSensorAdvertising, OneConnectionAtATimeAndNoAdvertisingWhileConnected) {
    Rig rig(SensorProfile::eeg_headband(Family::ZAQ));
    EXPECT_FALSE(rig.sensor.advertising());
    // The rig already holds the link, so a second central is refused and the first one is not
    // pushed out.
    EXPECT_FALSE(rig.sensor.connect(std::make_shared<RecordingLink>()));
    rig.sensor.drop_link();
    EXPECT_EQ(rig.link->lost, 1);
    EXPECT_TRUE(rig.sensor.advertising());
    // Without a link a write throws instead of being dropped quietly.
    EXPECT_THROW(rig.cmd(v::Command::GET_FEATURE_MAP), ble::BleError);
}

TEST(SimSensorCommands, ZaqAnswersOnTheCommandCharacteristicOnceItsNotificationsAreOn) {
    Rig rig(SensorProfile::eeg_headband(Family::ZAQ));
    rig.cmd(v::Command::GET_BATTERY_LEVEL);  // notifications still off: the answer is lost
    EXPECT_TRUE(rig.link->notes.empty());
    rig.notify(rig.sensor.cmd_char(), true);
    rig.cmd(v::Command::GET_FEATURE_MAP);
    rig.cmd(static_cast<v::Command>(0x7E));
    rig.cmd(v::Command::SET_DATA_NOTIF_SWITCH, {0x01});  // mask needs four bytes
    // Three answers for four commands, since the first was sent while notifications were off and
    // is not delivered later.
    auto answers = rig.link->on(rig.sensor.cmd_char());
    ASSERT_EQ(answers.size(), 3u);
    uint32_t f = rig.sensor.profile().features;
    // An answer repeats the command byte, then gives a response code with 0 for success, then the
    // result; here the feature bits, least significant byte first.
    EXPECT_EQ(answers[0], (Bytes{0x02, 0x00, uint8_t(f), uint8_t(f >> 8), uint8_t(f >> 16), uint8_t(f >> 24)}));
    EXPECT_EQ(answers[1], (Bytes{0x7E, 0x01}));  // NOT_SUPPORT
    EXPECT_EQ(answers[2], (Bytes{0x10, 0x02}));  // BAD_PARAM
}

TEST(SimSensorCommands, RfstarAnswersInResponseFramesOfTheDataStream) {
    Rig rig(SensorProfile::eeg_headband(Family::RFSTAR));
    // This family sends its answers on the data characteristic, so that is the one to switch on,
    // even with no stream subscribed.
    rig.notify(rig.sensor.data_char(), true);
    rig.cmd(v::Command::GET_BATTERY_LEVEL);
    auto frames = split_frames(joined(rig.data()), true);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, 0xAA);
    EXPECT_TRUE(frames[0].check_ok);
    // Inside the frame the answer has the usual form: command 0x07, code 0, then the battery level
    // of 87.
    EXPECT_EQ(frames[0].payload, (Bytes{0x07, 0x00, 87}));
}

TEST(SimSensorCommands, ConfigurationWritesAreKeptAndBadOnesRefused) {
    Rig rig(SensorProfile::emg_armband());
    rig.notify(rig.sensor.cmd_char(), true);
    rig.cmd(v::Command::SET_EMG_CONFIG, v::encode(v::WireRawConfig{500, 8, 8, 255, 128, 1.0}));
    // Identical to the write before except for a rate of 0, so the rate is what gets it refused.
    rig.cmd(v::Command::SET_EMG_CONFIG, v::encode(v::WireRawConfig{0, 8, 8, 255, 128, 1.0}));
    rig.cmd(v::Command::GET_ECG_CAP);  // an armband has no ECG
    auto answers = rig.link->on(rig.sensor.cmd_char());
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0][1], 0x00);
    EXPECT_EQ(answers[1][1], 0x02);
    EXPECT_EQ(answers[2][1], 0x01);
    // Still the 500 Hz of the first write: the refused one changed nothing.
    EXPECT_EQ(rig.sensor.config_of(v::Command::GET_EMG_CONFIG).fs, 500u);
}

TEST(SimSensorStreaming, PlainEegPackagesMatchTheHandWrittenLayout) {
    Rig rig(tiny_headband());
    rig.sensor.set_sample_source(channel_sample);
    rig.subscribe(v::DNF_EEG);
    rig.notify(rig.sensor.data_char(), true);
    rig.clock->advance(19ms);
    EXPECT_TRUE(rig.data().empty());  // 2 rows at 100 Hz: the first package is due at 20 ms
    rig.clock->advance(21ms);
    auto notes = rig.data();
    ASSERT_EQ(notes.size(), 2u);
    // A sample is sent as 24 bits, most significant byte first, with 0x800000 added: 0 becomes 80
    // 00 00, and 1000, which is 0x3E8, becomes 80 03 E8. The rows of the second package carry on
    // at sample 2.
    EXPECT_EQ(notes[0], (Bytes{0x10, 0x00, 0x00,                    // kind, index 0
                               0x80, 0x00, 0x00, 0x80, 0x03, 0xE8,  // row 0: 0, 1000
                               0x80, 0x00, 0x01, 0x80, 0x03, 0xE9}));  // row 1: 1, 1001
    EXPECT_EQ(notes[1], (Bytes{0x10, 0x01, 0x00,                    //
                               0x80, 0x00, 0x02, 0x80, 0x03, 0xEA,  //
                               0x80, 0x00, 0x03, 0x80, 0x03, 0xEB}));
}

TEST(SimSensorStreaming, RateWrittenWhileStreamingTakesEffectFromTheNextPackage) {
    Rig rig(tiny_headband());
    rig.subscribe(v::DNF_EEG);
    rig.notify(rig.sensor.data_char(), true);
    rig.clock->advance(20ms);  // package 0; package 1 is already due at 40 ms
    rig.cmd(v::Command::SET_EEG_CONFIG, v::encode(v::WireRawConfig{250, 24, 2, 0b11, 2, 1.0}));  // 8 ms a package
    rig.clock->advance(40ms);
    // Package 1 keeps the due time it got under the old rate. After it the gap is 2 rows / 250 Hz
    // = 8 ms, so 48 and 56 ms fit into the 60 ms that have passed and 64 ms does not.
    EXPECT_EQ(rig.data().size(), 4u);  // at 20, 40, 48 and 56 ms
}

TEST(SimSensorStreaming, EventsDueAfterTheSensorIsGoneDoNothing) {
    std::shared_ptr<SimClock> clock;
    {
        Rig rig(tiny_headband());
        // The clock has to outlive the rig, or the events would disappear with it and nothing
        // would be tested.
        clock = rig.clock;
        rig.notify(rig.sensor.cmd_char(), true);
        rig.sensor.set_command_fault(v::Command::GET_BATTERY_LEVEL, {5ms, std::nullopt, false});
        rig.cmd(v::Command::GET_BATTERY_LEVEL);  // answer due in 5 ms
        rig.subscribe(v::DNF_EEG);
        rig.notify(rig.sensor.data_char(), true);  // packages due every 20 ms
        // Makes sure something really is waiting when the sensor goes away; otherwise the checks
        // below would pass without proving anything.
        ASSERT_GT(clock->pending_events(), 0u);
    }
    clock->advance(1s);  // the sensor's memory is gone: nothing may touch it
    // A package event that still found its sensor would have scheduled the next one, so an empty
    // queue shows that the chain has ended.
    EXPECT_EQ(clock->pending_events(), 0u);
}

TEST(SimSensorStreaming, DefaultHeadbandEegIsOne243BytePackagePerNotification) {
    Rig rig(SensorProfile::eeg_headband(Family::ZAQ));
    rig.subscribe(v::DNF_EEG | v::DNF_ECG);
    rig.notify(rig.sensor.data_char(), true);
    rig.clock->advance(1s);
    int eeg = 0, ecg = 0;
    for (const auto& n : rig.data()) {
        if (n[0] == kind::EEG) {
            EXPECT_EQ(n.size(), 243u) << "3 + 3 * 8 * 10";
        } else {
            EXPECT_EQ(n.size(), 33u) << "3 + 3 * 1 * 10";
        }
        (n[0] == kind::EEG ? eeg : ecg)++;
    }
    EXPECT_EQ(eeg, 25);  // 250 Hz / 10 rows
    EXPECT_EQ(ecg, 25);
    rig.notify(rig.sensor.data_char(), false);  // CCCD off stops a ZAQ stream
    EXPECT_FALSE(rig.sensor.streaming());
}

TEST(SimSensorStreaming, ArmbandConcatenatesCrc8FramesAcrossMtuSizedNotifications) {
    auto profile = SensorProfile::emg_armband();
    Rig rig(profile);
    rig.sensor.set_sample_source(channel_sample);
    // The second flag asks for the concatenated form, in which packages are wrapped in frames and
    // the frames are cut into notifications without regard to where they end.
    rig.subscribe(v::EMG_RAW | v::DNF_CONCAT_BLE);
    rig.notify(rig.sensor.data_char(), true);
    rig.clock->advance(1s);
    auto notes = rig.data();
    ASSERT_FALSE(notes.empty());
    for (const auto& n : notes) EXPECT_LE(n.size(), 244u);  // MTU 247 - 3
    auto frames = split_frames(joined(notes), false);
    // 15 rows at 1000 Hz: one package every 15 ms.
    ASSERT_EQ(frames.size(), 66u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].header, 0x55);
        EXPECT_TRUE(frames[i].check_ok);
        ASSERT_EQ(frames[i].payload.size(), 243u);  // 3 + 2 * 8 * 15
        EXPECT_EQ(index_of(frames[i].payload), i);
    }
    // Resolution 0: mantissa 0 and 1000 in the upper twelve bits.
    EXPECT_EQ(Bytes(frames[0].payload.begin(), frames[0].payload.begin() + 7),
              (Bytes{0x08, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3E}));
    EXPECT_NE(notes.size(), frames.size()) << "frames must span notifications";
}

TEST(SimSensorStreaming, RfstarStreamStartsAndStopsWithItsSubscription) {
    auto p = tiny_headband();
    p.family = Family::RFSTAR;
    Rig rig(p);
    // Switched on before the subscription, because the answer to the subscription comes over this
    // characteristic too.
    rig.notify(rig.sensor.data_char(), true);
    rig.subscribe(v::DNF_EEG);
    EXPECT_TRUE(rig.sensor.streaming());
    rig.clock->advance(100ms);
    rig.subscribe(0);
    EXPECT_FALSE(rig.sensor.streaming());
    // Time goes on after the stop, so a package sent late would land behind the stop's answer and
    // break the check on the last frame.
    rig.clock->advance(100ms);
    auto frames = split_frames(joined(rig.data()), true);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front().header, 0xAA);  // the subscription's answer comes first
    EXPECT_EQ(frames.front().payload, (Bytes{0x10, 0x00}));
    EXPECT_EQ(frames.back().header, 0xAA);  // and the stop's answer last
    size_t data = 0;
    for (const auto& f : frames) {
        EXPECT_TRUE(f.check_ok);
        if (f.header == 0x55) {
            // Data frames carry their own unbroken count; the answer frames between them do not
            // use up an index.
            EXPECT_EQ(index_of(f.payload), data);
            ++data;
        }
    }
    EXPECT_EQ(data, 5u);  // 20 ms per package for 100 ms
}

TEST(SimSensorStreaming, PackageIndicesWrapAtTheirWidth) {
    for (int len : {2, 1}) {
        auto p = SensorProfile::emg_armband();
        p.emg_index_len = len;
        p.emg.batch_len = 8;  // rows of an old-family (one-byte index) package
        // Two packages short of the wrap, so the four sent in 32 ms fall on both sides of it: 254,
        // 255, 0, 1 for one byte.
        p.initial_index = len == 2 ? 65534 : 254;
        Rig rig(p);
        rig.subscribe(v::EMG_RAW);
        rig.notify(rig.sensor.data_char(), true);
        rig.clock->advance(32ms);  // plain framing: 8 rows at 1000 Hz
        std::vector<uint32_t> seen;
        for (const auto& n : rig.data()) seen.push_back(index_of(n, len));
        auto expected = len == 2 ? std::vector<uint32_t>{65534, 65535, 0, 1} : std::vector<uint32_t>{254, 255, 0, 1};
        EXPECT_EQ(seen, expected);
    }
}

TEST(SimSensorStreaming, OldFamilyEmgKeepsTheBatchLengthItReports) {
    // What the decoder expects of a device outside the new EMG family.
    auto p = SensorProfile::emg_armband();
    p.features &= ~v::feature::CONCAT_BLE;
    p.emg_index_len = 1;
    p.emg.batch_len = 16;
    Rig rig(p);
    rig.sensor.set_sample_source(channel_sample);
    // Asks for 128 rows a package. The sensor takes the new rate but stays at 16 rows, as the next
    // two checks show.
    rig.cmd(v::Command::SET_EMG_CONFIG, v::encode(v::WireRawConfig{500, 8, 8, 255, 128, 1.0}));
    EXPECT_EQ(rig.sensor.config_of(v::Command::GET_EMG_CONFIG).batch_len, 16u);
    EXPECT_EQ(rig.sensor.config_of(v::Command::GET_EMG_CONFIG).fs, 500u);
    rig.subscribe(v::EMG_RAW);
    rig.notify(rig.sensor.data_char(), true);
    rig.clock->advance(32ms);  // 16 rows at 500 Hz
    auto notes = rig.data();
    ASSERT_EQ(notes.size(), 1u);
    // 130 bytes in all. The samples start at byte 2 and a row is eight bytes long, so row 1 begins
    // at byte 10.
    ASSERT_EQ(notes[0].size(), 2u + 16 * 8);  // kind, one-byte index, one byte per sample
    EXPECT_EQ(notes[0][1], 0x00);
    EXPECT_EQ(notes[0][2], 0 + 119);      // row 0, channel 0: value + 119
    EXPECT_EQ(notes[0][2 + 8], 1 + 119);  // row 1, channel 0
}

TEST(SimSensorStreaming, FirstPacketDelayHoldsTheStreamBack) {
    Rig rig(tiny_headband());
    rig.sensor.set_first_packet_delay(500ms);
    rig.subscribe(v::DNF_EEG);
    rig.notify(rig.sensor.data_char(), true);
    // The delay comes on top of the first package's own 20 ms, so it is due at 520 ms, one
    // millisecond after this.
    rig.clock->advance(519ms);
    EXPECT_TRUE(rig.data().empty());
    rig.clock->advance(1ms);
    EXPECT_EQ(rig.data().size(), 1u);
}

TEST(SimSensorStreaming, ImuFramesFollowTheWrittenBatchLengthAndQuaternionBit) {
    Rig rig(SensorProfile::emg_armband());
    // The written 50 Hz and 2 rows make one package every 40 ms.
    rig.cmd(v::Command::SET_IMU_CONFIG, v::encode(v::WireImuConfig{7, 50, 2, 0, 0}));
    rig.subscribe(v::DNF_IMU);
    rig.notify(rig.sensor.data_char(), true);
    rig.clock->advance(40ms);
    auto notes = rig.data();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].size(), 51u);  // 3 + 2 * 24
}

TEST(SimSensorStreaming, ImpedanceCoversEveryElectrode) {
    Rig rig(SensorProfile::eeg_headband(Family::ZAQ));
    rig.subscribe(v::DNF_IMPEDANCE);
    rig.notify(rig.sensor.data_char(), true);
    rig.clock->advance(1s);
    auto notes = rig.data();
    ASSERT_EQ(notes.size(), 1u);
    // Eight bytes for each of the nine electrodes after the 3 header bytes, 75 in all.
    EXPECT_EQ(notes[0].size(), 3u + 8 * 9);  // 8 EEG + 1 ECG channels
}

TEST(SimSensorStreaming, SeparateMotionMagAngleAndPpgPackagesFollowTheirLayouts) {
    auto p = SensorProfile::emg_armband();
    p.features |= v::feature::ACC | v::feature::EULER | v::feature::MAGANG | v::feature::PPG;
    Rig rig(p);
    rig.sensor.set_sample_source(channel_sample);
    rig.subscribe(v::ACCELERATE | v::EULERANGLE | v::DNF_MAG_ANGLE_EXT | v::DNF_PPG);
    rig.notify(rig.sensor.data_char(), true);
    rig.clock->advance(100ms);
    std::map<uint8_t, std::vector<Bytes>> by_kind;
    // The streams are mixed in one list, so they are sorted by their first byte, the kind, keeping
    // the order within each.
    for (auto& n : rig.data()) by_kind[n[0]].push_back(n);
    // 40 Hz, one-byte index, x y z as int32 LE.
    ASSERT_EQ(by_kind[kind::ACC].size(), 4u);
    // The second package holds sample 1: x, y and z are 1, 1001 and 2001, and 1001 is 0x3E9, sent
    // as E9 03 00 00.
    EXPECT_EQ(by_kind[kind::ACC][1], (Bytes{0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0xE9, 0x03, 0x00, 0x00,
                                            0xD1, 0x07, 0x00, 0x00}));
    // Euler angles as floats: 0.002, 1.002, 2.002 for sample 2.
    ASSERT_EQ(by_kind[kind::EULER].size(), 4u);
    ASSERT_EQ(by_kind[kind::EULER][2].size(), 14u);
    float roll;
    // Copied out because the float starts at byte 2, where it need not be aligned for a direct
    // read.
    std::memcpy(&roll, by_kind[kind::EULER][2].data() + 2, 4);
    EXPECT_FLOAT_EQ(roll, 0.002f);
    // Magnetic angle at 40 Hz: samples begin at byte 4.
    ASSERT_EQ(by_kind[kind::MAG_ANGLE].size(), 4u);
    EXPECT_EQ(by_kind[kind::MAG_ANGLE][3], (Bytes{0x0D, 0x03, 0x00, 0x00, 0x03}));
    // PPG: 5 rows of two unsigned 24-bit channels every 100 ms at 50 Hz; SpO2 at 1 Hz not yet.
    ASSERT_EQ(by_kind[kind::PPG].size(), 1u);
    EXPECT_EQ(by_kind[kind::PPG][0].size(), 3u + 5 * 2 * 3);
    // Row 0 holds 0 and 1000. Unlike EEG samples, these have no offset added, so 0 is sent as 00
    // 00 00.
    EXPECT_EQ(Bytes(by_kind[kind::PPG][0].begin() + 3, by_kind[kind::PPG][0].begin() + 9),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x03, 0xE8}));
    EXPECT_TRUE(by_kind[kind::SPO2].empty());
    // Brings the total to one second, when the first SpO2 package is due. data() still includes
    // everything sent before.
    rig.clock->advance(900ms);
    std::vector<Bytes> spo2;
    for (auto& n : rig.data())
        if (n[0] == kind::SPO2) spo2.push_back(n);
    ASSERT_EQ(spo2.size(), 1u);
    EXPECT_EQ(spo2[0], (Bytes{0x17, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8}));  // two channels, int16 BE
}

// One row of the fault table: the action put on a single package, its argument, and the package
// indices the central should then see.
struct FaultCase {
    const char* name;
    PackageAction action;
    int arg;
    std::vector<uint32_t> indices;
};

class SimSensorPackageFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimSensorPackageFaults, ShapeTheIndexSequence) {
    const auto& c = GetParam();
    Rig rig(tiny_headband());
    rig.subscribe(v::DNF_EEG);
    rig.notify(rig.sensor.data_char(), true);
    rig.clock->advance(20ms);  // package 0 goes out clean
    // Applies to the next EEG package, which is package 1. The 60 ms that follow cover packages 1
    // to 3.
    rig.sensor.inject({c.action, kind::EEG, c.arg});
    rig.clock->advance(60ms);
    std::vector<uint32_t> seen;
    for (const auto& n : rig.data()) seen.push_back(index_of(n));
    EXPECT_EQ(seen, c.indices);
}

// Without a fault the indices would be 0, 1, 2, 3. Drop loses 1, Duplicate sends it twice, and
// Swap lets 2 go ahead of it. Jump adds 200 to 1, giving 201, and the packages after it count on
// from there instead of returning to 2.
INSTANTIATE_TEST_SUITE_P(
    Table, SimSensorPackageFaults,
    ::testing::Values(FaultCase{"Drop", PackageAction::Drop, 0, {0, 2, 3}},
                      FaultCase{"Duplicate", PackageAction::Duplicate, 0, {0, 1, 1, 2, 3}},
                      FaultCase{"Swap", PackageAction::SwapWithNext, 0, {0, 2, 1, 3}},
                      FaultCase{"Jump", PackageAction::IndexJump, 200, {0, 201, 202, 203}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimSensorFaults, CorruptAndShortPackagesInEachFraming) {
    {  // plain: a flipped sample byte and a package five bytes short
        Rig rig(tiny_headband());
        rig.sensor.set_sample_source(channel_sample);
        rig.subscribe(v::DNF_EEG);
        rig.notify(rig.sensor.data_char(), true);
        // Faults queue up in the order they are injected: this one takes the first package, the
        // next one the second.
        rig.sensor.inject({PackageAction::Corrupt, kind::EEG, 0});
        rig.sensor.inject({PackageAction::Truncate, kind::EEG, 5});
        rig.clock->advance(40ms);
        auto notes = rig.data();
        ASSERT_EQ(notes.size(), 2u);
        // The last byte belongs to row 1, channel 1, whose value 1001 ends in 0xE9; the fault
        // flips all eight bits of it.
        EXPECT_EQ(notes[0].back(), 0xE9 ^ 0xFF);
        EXPECT_EQ(notes[1].size(), 15u - 5u);
    }
    {  // concatenated: a bad checksum, then a valid frame around a short package
        Rig rig(SensorProfile::emg_armband());
        rig.subscribe(v::EMG_RAW | v::DNF_CONCAT_BLE);
        rig.notify(rig.sensor.data_char(), true);
        rig.sensor.inject({PackageAction::Corrupt, kind::EMG, 0});
        rig.sensor.inject({PackageAction::Truncate, kind::EMG, 3});
        rig.clock->advance(55ms);  // three packages and the flush of the last one
        auto frames = split_frames(joined(rig.data()), false);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_FALSE(frames[0].check_ok);
        EXPECT_TRUE(frames[1].check_ok);
        // Three bytes shorter than the usual 243. The checksum still matches because it covers the
        // shortened package, so only the length gives the fault away.
        EXPECT_EQ(frames[1].payload.size(), 240u);
        EXPECT_TRUE(frames[2].check_ok);
    }
}

TEST(SimSensorFaults, MtuCutsPlainNotifications) {
    Rig rig(SensorProfile::eeg_headband(Family::ZAQ));
    rig.sensor.set_mtu(100);
    rig.subscribe(v::DNF_EEG);
    rig.notify(rig.sensor.data_char(), true);
    rig.clock->advance(40ms);
    auto notes = rig.data();
    // Of the 243 bytes, 97 arrive, which is the MTU less 3. The rest is lost rather than sent in a
    // second notification.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].size(), 97u);
}

TEST(SimSensorFaults, SilentDataKeepsCountingIndices) {
    Rig rig(tiny_headband());
    rig.subscribe(v::DNF_EEG);
    rig.notify(rig.sensor.data_char(), true);
    rig.sensor.set_data_silent(true);
    rig.clock->advance(60ms);
    EXPECT_TRUE(rig.data().empty());
    rig.sensor.set_data_silent(false);
    rig.clock->advance(20ms);
    auto notes = rig.data();
    ASSERT_EQ(notes.size(), 1u);
    // Packages 0, 1 and 2 fell due at 20, 40 and 60 ms and were counted though not sent, so the
    // central sees a gap, as it would after real losses.
    EXPECT_EQ(index_of(notes[0]), 3u);
}

// The link drops right after the Nth data notification, and only once: the next link's
// notifications count on from there and never reach N again.
TEST(SimSensorFaults, TheLinkDropsOnceRightAfterAChosenDataNotification) {
    Rig rig(SensorProfile::eeg_headband(Family::ZAQ));
    rig.sensor.set_link_faults({.drop_on_notification = 30});
    const auto stream = [&] {
        rig.subscribe(v::DNF_EEG);
        rig.notify(rig.sensor.data_char(), true);
    };
    stream();
    rig.clock->advance(5s);
    // At 40 ms a package the 30th goes out at 1.2 s; the remaining 3.8 s add nothing because the
    // link is down.
    EXPECT_EQ(rig.data().size(), 30u);
    EXPECT_EQ(rig.link->lost, 1);
    EXPECT_FALSE(rig.sensor.connected());

    // The same recording link is used again, so data() goes on growing from the 30 notifications
    // of the first connection.
    ASSERT_TRUE(rig.sensor.connect(rig.link));
    stream();
    rig.clock->advance(5s);
    // 5 s would bring about 125 more. If the count began afresh with each link, it would drop
    // after another 30 and the total would stop at 60.
    EXPECT_GT(rig.data().size(), 60u);
    EXPECT_EQ(rig.link->lost, 1);
    EXPECT_TRUE(rig.sensor.connected());
}

TEST(SimSensorFaults, CommandFaultsSilenceDelayOrFailAnswers) {
    Rig rig(SensorProfile::eeg_headband(Family::ZAQ));
    rig.notify(rig.sensor.cmd_char(), true);
    // The three values are a delay, a response code to send in place of the real one, and whether
    // to send no answer at all.
    rig.sensor.set_command_fault(v::Command::GET_DEVICE_NAME, {0ns, std::nullopt, true});
    rig.sensor.set_command_fault(v::Command::GET_FEATURE_MAP, {0ns, v::ResponseCode::BUSY, false});
    rig.sensor.set_command_fault(v::Command::GET_BATTERY_LEVEL, {250ms, std::nullopt, false});
    rig.cmd(v::Command::GET_DEVICE_NAME);
    rig.cmd(v::Command::GET_FEATURE_MAP);
    rig.cmd(v::Command::GET_BATTERY_LEVEL);
    auto answers = rig.link->on(rig.sensor.cmd_char());
    // At time zero only the BUSY answer is there: the device name is silenced and the battery
    // level waits for its 250 ms.
    ASSERT_EQ(answers.size(), 1u);
    // A failed command sends its code and no result, so the feature bits are missing.
    EXPECT_EQ(answers[0], (Bytes{0x02, 0x04}));
    rig.clock->advance(250ms);
    answers = rig.link->on(rig.sensor.cmd_char());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], (Bytes{0x07, 0x00, 87}));

    rig.sensor.set_command_silent(true);
    rig.cmd(v::Command::GET_MODEL_NUMBER);
    // Still the two from before: this switch silences a command that has no fault of its own.
    EXPECT_EQ(rig.link->on(rig.sensor.cmd_char()).size(), 2u);
}

TEST(SimSensorFaults, RandomFaultsRepeatForTheSameSeed) {
    // Every run builds a new rig, so the seed is the only thing that can make two runs differ.
    auto run = [](uint32_t seed) {
        Rig rig(tiny_headband());
        rig.sensor.set_random_faults({0.2, 0.1, 0.1, 0.1, seed});
        rig.subscribe(v::DNF_EEG);
        rig.notify(rig.sensor.data_char(), true);
        rig.clock->advance(2s);
        return rig.data();
    };
    auto a = run(7);
    EXPECT_EQ(a, run(7));
    EXPECT_NE(a, run(8));
    EXPECT_LT(a.size(), 100u);  // some of the 100 packages were lost
}

TEST(SimSensorWrites, EveryWriteIsRecordedInOrderWithItsTime) {
    Rig rig(SensorProfile::eeg_headband(Family::ZAQ));
    rig.notify(rig.sensor.cmd_char(), true);
    rig.clock->advance(5ms);
    rig.subscribe(v::DNF_EEG);
    rig.notify(rig.sensor.data_char(), true);
    auto w = rig.sensor.writes();
    // Switching notifications on counts as a write too, so two calls to notify() and one
    // subscription make three.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(w[0].cccd);
    EXPECT_EQ(w[0].uuid, rig.sensor.cmd_char());
    EXPECT_EQ(w[0].data, (Bytes{0x01, 0x00}));
    // Command 0x10 with the EEG mask, least significant byte first.
    EXPECT_EQ(w[1].data, (Bytes{0x10, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_TRUE(w[1].with_response);
    EXPECT_FALSE(w[1].cccd);
    EXPECT_EQ(w[1].at, SimClock::Duration(5ms));
    // The wall time the rig starts with plus the 5 ms advanced; `at` counts simulated time from
    // zero.
    EXPECT_EQ(w[1].wall_ms, 1'000'005);
    EXPECT_TRUE(w[2].cccd);
    EXPECT_EQ(w[2].uuid, rig.sensor.data_char());
}

// A universal stream's frames span notifications, and its command answers ride in the same
// stream: an answer written on the central's thread while the clock's thread sends packages
// must not overtake the stream bytes a package took out before it, or the frame they split
// is lost. Both threads at full speed; every frame must arrive whole and in its place.
TEST(SimSensorStreaming, RfstarAnswersWrittenWhileItStreamsKeepTheStreamInOrder) {
    auto p = tiny_headband();
    p.family = Family::RFSTAR;
    p.eeg = {1000, 24, 2, 0b11, 2, 1.0};  // a package every 2 ms
    Rig rig(p);
    rig.sensor.set_mtu(23);  // 20-byte notifications: most frames end in the stream's buffer
    rig.notify(rig.sensor.data_char(), true);
    rig.subscribe(v::DNF_EEG);
    constexpr int kSteps = 1500;
    // Atomic because the ticking thread sets it while this one polls it.
    std::atomic<bool> done{false};
    std::thread ticks([&] {
        for (int i = 0; i < kSteps; ++i) rig.clock->advance(2ms);
        done = true;
    });
    int answers_asked = 1;  // the subscription's
    // Writes without pause for as long as the stream runs, so the number of answers differs from
    // run to run and has to be counted.
    while (!done) {
        rig.cmd(v::Command::GET_BATTERY_LEVEL);
        ++answers_asked;
    }
    // All stepping has ended after this, so the stream read below no longer grows.
    ticks.join();
    const auto frames = split_frames(joined(rig.data()), true);
    size_t data = 0;
    int answers = 0;
    for (const auto& f : frames) {
        // Bytes out of order would spoil the frame they land in, and its checksum would fail here.
        ASSERT_TRUE(f.check_ok) << "after " << data << " packages";
        if (f.header == 0xAA) {
            ++answers;
            continue;
        }
        // An index that does not match means that a whole package was lost or came out of turn,
        // which checksums alone would not reveal.
        ASSERT_EQ(index_of(f.payload), data);
        ++data;
    }
    EXPECT_EQ(answers, answers_asked);
    // 1500 steps of 2 ms make 1500 packages due; the bound accepts one fewer as a whole frame.
    EXPECT_GE(data, static_cast<size_t>(kSteps - 1));
}
