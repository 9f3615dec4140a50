// The kind readers that decode packages themselves: impedance, gesture and IMU
// (separate streams and the aggregate stream, with and without a quaternion).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace sensor::test {
namespace {

// Builds impedance, gesture and IMU packages byte by byte, hands them to the context's readers and
// checks the samples that come out of the parse-result queue. The put_ helpers append
// little-endian fields behind the header that package() makes, and each fixture's read() passes
// the package on together with on_error, which gathers the messages in reported. A reader answers
// false for a package it refuses; true also covers repeats and packages that wait, so the tests
// look at delivered, the queue or the slot's counter as well. Slots must be configured before a
// package is read, and the stream is marked stopped before its tail is delivered.
void put_f32(Bytes& b, float v) {
    const uint32_t u = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
}
// Appends the low `width` bytes of `v`, lowest first. The cast to unsigned comes before the shift
// so that negative numbers keep their two's-complement bytes: -4 with width 2 becomes FC FF.
void put_le(Bytes& b, int64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

class ReaderTest : public DataPathTest {
protected:
    std::vector<std::string> reported;
    // Holds `this`, so messages go into this fixture's own list; tests that read several packages
    // compare or clear it.
    ErrorCallback on_error = [this](const std::string& e) { reported.push_back(e); };
};

// ---------------------------------------------------------------- impedance

class ImpedanceReaderTest : public ReaderTest {
protected:
    // The device information counts 2 + 1 + 1 = 4 channels, in agreement with the slot's 4
    // channels and its mask 0xF. The package lengths checked below rest on that number.
    ImpedanceReaderTest() {
        auto info = std::make_shared<DeviceInfo>();
        info->EegChannelCount = 2;
        info->EcgChannelCount = 1;
        info->EmgChannelCount = 1;
        ctx._device_info.store(info);
        configure(SIGNAL_KIND_IMPEDANCE, SlotSpec{.kind = SignalKind::NTF_IMPEDANCE, .channels = 4, .mask = 0xF,
                                                  .index_length = 2});
    }
    // Lays out a 3-byte header, all impedances as 32-bit floats and then all saturations, which
    // are 16-bit integers in the NTF_IMPEDANCE_EXT form and floats otherwise. Four channels give 3
    // + 16 + 16 = 35 bytes, or 3 + 16 + 8 = 27 in the extended form.
    static Bytes impedance(SignalKind kind, int index, std::vector<float> imp, std::vector<double> sat) {
        Bytes p = package(kind, index, 2);
        for (float v : imp) put_f32(p, v);
        for (double v : sat) {
            if (kind == SignalKind::NTF_IMPEDANCE_EXT)
                put_le(p, static_cast<int64_t>(v), 2);
            else
                put_f32(p, static_cast<float>(v));
        }
        return p;
    }
    // The reader is given the package's own kind byte, since the two forms differ in how the
    // saturations are read.
    bool read(const Bytes& p) { return ctx._process_impedance_samples(p[0], p, parsed, on_error); }
};

TEST_F(ImpedanceReaderTest, BothFormsDeliverOneSamplePerChannel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Saturations are sent in tenths, so 129 is read as 12.9. Channel 1 carries a NaN impedance,
    // which the context keeps as it came while the delivered sample shows 0.
    const Bytes p = impedance(SignalKind::NTF_IMPEDANCE, 1, {100.5f, nan, 300, 400}, {129, 50, 1, 2});
    ASSERT_EQ(p.size(), 35u);
    EXPECT_TRUE(read(p));
    EXPECT_TRUE(std::isnan(ctx.impedanceData[1]));
    EXPECT_DOUBLE_EQ(ctx.saturationData[0], 12.9);
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    const auto& ch = delivered[0]->_channelSamples;
    ASSERT_EQ(ch.size(), 4u);
    EXPECT_FLOAT_EQ(ch[0][0]._data, 100.5);
    EXPECT_FLOAT_EQ(ch[0][0]._impedance, 100.5);
    EXPECT_EQ(ch[0][0]._rawData, 12);  // saturation 12.9, truncated
    EXPECT_EQ(ch[1][0]._data, 0.0);    // NaN published as 0
    EXPECT_EQ(ch[3][0]._channelIndex, 3);

    // The integer form uses the same tenths: 1234 becomes 123.4 in the context and 123 as the
    // truncated raw value.
    const Bytes ext = impedance(SignalKind::NTF_IMPEDANCE_EXT, 2, {1, 2, 3, 4}, {1234, 0, 0, 0});
    ASSERT_EQ(ext.size(), 27u);
    EXPECT_TRUE(read(ext));
    EXPECT_DOUBLE_EQ(ctx.saturationData[0], 123.4);
    drain();
    EXPECT_EQ(delivered.back()->_channelSamples[0][0]._rawData, 123);
    EXPECT_EQ(delivered.back()->_channelSamples[0][0]._sampleIndex, 2);  // counted before it is read
}

TEST_F(ImpedanceReaderTest, ShortRepeatedAndLongerPackages) {
    Bytes p = impedance(SignalKind::NTF_IMPEDANCE, 1, {1, 2, 3, 4}, {5, 6, 7, 8});
    // One byte less than the 35 that four channels need.
    Bytes shorter(p.begin(), p.end() - 1);
    EXPECT_FALSE(read(shorter));
    EXPECT_EQ(reported, std::vector<std::string>{"Incomplete Impedance packet received"});
    // A refused package must leave no trace: no values in the context, and a counter still at -1,
    // so the next package is treated as the stream's first.
    EXPECT_TRUE(ctx.impedanceData.empty());
    EXPECT_EQ(ctx.signalBatchs[SIGNAL_KIND_IMPEDANCE]->_lastPackageCounter, -1);

    p.push_back(0xEE);  // extra bytes are ignored
    EXPECT_TRUE(read(p));
    // The marker value 9 would be overwritten if the repeated package were decoded again.
    ctx.impedanceData = {9};
    EXPECT_TRUE(read(p));  // a repeat: no new values, no batch
    EXPECT_EQ(ctx.impedanceData, std::vector<double>{9});
    // Two reads were accepted, but only the first of them queued a batch.
    EXPECT_EQ(parsed.size(), 1u);
}

// A corrupt configuration claiming many samples per package: the readers check the
// package against it, so a later index jump cannot fill a loss sized by it.
TEST_F(ImpedanceReaderTest, PackageShorterThanItsSlotsLayoutIsRefused) {
    // Losses are filled for devices with this flag set, so the test would show a fill sized by the
    // claimed million samples.
    ctx.isNewEMG.store(true);
    ctx.signalBatchs[SIGNAL_KIND_IMPEDANCE]->_packageSampleCount = 1'000'000;
    EXPECT_FALSE(read(impedance(SignalKind::NTF_IMPEDANCE, 1, {1, 2, 3, 4}, {5, 6, 7, 8})));
    // Index 90 would be a large jump after index 1. Both packages are refused before they are
    // counted, so there is no earlier index to jump from.
    EXPECT_FALSE(read(impedance(SignalKind::NTF_IMPEDANCE, 90, {1, 2, 3, 4}, {5, 6, 7, 8})));
    EXPECT_EQ(reported, (std::vector<std::string>{"Incomplete Impedance packet received",
                                                  "Incomplete Impedance packet received"}));
    EXPECT_TRUE(ctx.signalBatchs[SIGNAL_KIND_IMPEDANCE]->_channelSamples.empty());
    EXPECT_EQ(ctx.signalBatchs[SIGNAL_KIND_IMPEDANCE]->_lastPackageCounter, -1);
}

TEST_F(ImpedanceReaderTest, HugeSaturationStaysDefined) {
    // 3.0e38 fits a 32-bit float, but a tenth of it is far beyond int64_t, where a plain C++ cast
    // is undefined. The reader takes the package, and the refusal comes later, when the batch is
    // serialised.
    EXPECT_TRUE(read(impedance(SignalKind::NTF_IMPEDANCE, 1, {1, 2, 3, 4}, {3.0e38, -3.0e38, 0, 0})));
    drain();
    EXPECT_EQ(delivered.size(), 0u);  // a raw value beyond the schema is refused, not narrowed
    EXPECT_EQ(h.log->matching("Failed to serialize SignalBatch").size(), 1u);
}

// ---------------------------------------------------------------- gesture

class GestureReaderTest : public ReaderTest {
protected:
    // Puts a newly made slot in place on each call, so a test should go on with the reference from
    // its latest call.
    SignalBatch& gesture(int index_length, double rate = 1.0) {
        return configure(SIGNAL_KIND_GEST, SlotSpec{.kind = SignalKind::NTF_GEST, .bits = 0, .index_length = index_length,
                                                    .rate = rate});
    }
    bool read(const Bytes& p) { return ctx._process_gesture_samples(7, p, parsed, on_error); }
};

TEST_F(GestureReaderTest, FieldsByIndexWidthAndTheirRules) {
    // With a 2-byte index the fields start at byte 3: two gesture bytes, then impedance and
    // saturation. Bytes 5 and 5 give _data 5, while 5 and 3 give _data 0 and raw value 3.
    // Impedance and saturation stop at 100, so 150 and 255 both become 100. With a 1-byte index
    // all fields move forward by one, and the 0xEE at the end is ignored.
    struct Case {
        int index_length;
        Bytes bytes;
        double data;
        int64_t raw;
        double impedance, saturation;
    } cases[] = {
        {2, {7, 1, 0, 5, 5, 150, 255}, 5, 5, 100, 100},
        {2, {7, 2, 0, 5, 3, 100, 99}, 0, 3, 100, 99},
        {2, {7, 3, 0, 0, 3, 0, 0}, 0, 3, 0, 0},
        {1, {7, 1, 9, 9, 101, 2, 0xEE}, 9, 9, 100, 2},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the single batch expected below is that case's own.
        delivered.clear();
        // The index width belongs to the slot and cannot be told from the package, so the slot is
        // configured anew for each case.
        gesture(c.index_length);
        EXPECT_TRUE(read(c.bytes));
        drain();
        ASSERT_EQ(delivered.size(), 1u);
        const Sample& s = delivered[0]->_channelSamples.at(0).at(0);
        EXPECT_EQ(s._data, c.data);
        EXPECT_EQ(s._rawData, c.raw);
        EXPECT_EQ(s._impedance, c.impedance);
        EXPECT_EQ(s._saturation, c.saturation);
    }
}

TEST_F(GestureReaderTest, PackageShorterThanItsSlotsLayoutIsRefused) {
    ctx.isNewEMG.store(true);
    SignalBatch& g = gesture(2);
    // The packages below have the full 7 bytes and are refused solely because the slot claims more
    // samples than they can hold.
    g._packageSampleCount = 1'000'000;
    EXPECT_FALSE(read(Bytes{7, 1, 0, 5, 5, 0, 0}));
    EXPECT_FALSE(read(Bytes{7, 90, 0, 5, 5, 0, 0}));
    EXPECT_EQ(reported.size(), 2u);
    EXPECT_TRUE(g._channelSamples.empty());
    EXPECT_EQ(g._lastPackageCounter, -1);
}

TEST_F(GestureReaderTest, ShortRepeatedUnconfiguredAndConsecutive) {
    SignalBatch& g = gesture(2);
    // Six bytes are one short of the seven that a 2-byte index requires.
    EXPECT_FALSE(read(Bytes{7, 1, 0, 5, 5, 0}));
    EXPECT_EQ(reported, std::vector<std::string>{"Incomplete Gesture packet received"});
    // This package ends inside its index, and the error callback is empty; the reader must refuse
    // it without reading past the end or calling the callback.
    EXPECT_FALSE(ctx._process_gesture_samples(7, Bytes{7, 1}, parsed, {}));
    EXPECT_EQ(g._lastPackageCounter, -1);

    EXPECT_TRUE(read(Bytes{7, 1, 0, 5, 5, 0, 0}));
    EXPECT_TRUE(read(Bytes{7, 2, 0, 5, 5, 0, 0}));
    EXPECT_TRUE(read(Bytes{7, 2, 0, 5, 5, 0, 0}));  // repeat
    drain();
    ASSERT_EQ(delivered.size(), 2u);
    // Consecutive packages get consecutive sample indexes, and the repeat of index 2 adds neither
    // a batch nor a step.
    EXPECT_EQ(delivered[1]->_channelSamples[0][0]._sampleIndex, delivered[0]->_channelSamples[0][0]._sampleIndex + 1);

    // A sample rate of 0 leaves the slot unusable. The package is then accepted without an error
    // but is neither counted nor queued.
    SignalBatch& silent = gesture(2, 0.0);
    EXPECT_TRUE(read(Bytes{7, 9, 0, 5, 5, 0, 0}));
    EXPECT_EQ(silent._lastPackageCounter, -1);
    EXPECT_EQ(parsed.size(), 0u);
}

// ---------------------------------------------------------------- IMU

constexpr double kQuatScale = 9.313225746154785e-10;

// An IMU package carries acceleration, rotation rate and, if isContainQAT6 is set, the x, y and z
// of a quaternion for each frame. The reader derives w and the Euler angles itself. isNewEMG
// decides whether the blocks leave as one aggregate batch or as separate streams, so both flags
// belong to the setup.
class ImuReaderTest : public ReaderTest {
protected:
    // A new stream of a device of the given kind.
    void setup(bool with_quat, bool new_emg, int n = 2) {
        // Clearing first lets one test run several streams in turn; otherwise the indexes of the
        // new stream would be judged against the old one. The delivered list is not touched here.
        ctx.clear();
        ctx.isNewEMG.store(new_emg);
        ctx.isContainQAT6.store(with_quat);
        // Drops the aggregate of an earlier stream, so a non-null pointer afterwards comes from
        // the stream under test.
        ctx._signal_batch_imu = nullptr;
        // The batch size equals the samples per package, so one package fills one batch. The scale
        // K of 0.5 turns a raw -4 into -2.0.
        SlotSpec motion{.kind = SignalKind::NTF_ACC, .bits = 16, .is_signed = true, .channels = 3, .mask = 255,
                        .package_samples = n, .min_samples = n, .index_length = 2, .K = 0.5, .rate = 50};
        configure(SIGNAL_KIND_ACC, motion);
        motion.kind = SignalKind::NTF_GYRO;
        // A scale different from the acceleration's makes a mix-up of the two blocks visible in
        // the values.
        motion.K = 2.0;
        configure(SIGNAL_KIND_GYRO, motion);
        // The mask 14 is binary 1110: channels 1 to 3 come from the package, while channel 0 is w,
        // which the reader computes.
        configure(SIGNAL_KIND_QUATERNION, SlotSpec{.kind = SignalKind::NTF_QUATERNION, .bits = 31, .is_signed = true,
                                                   .channels = 4, .mask = 14, .package_samples = n, .min_samples = n,
                                                   .index_length = 2, .K = kQuatScale, .rate = 50});
        // The Euler slot has index length 0 because no package brings its data; its samples are
        // derived from the quaternion's.
        configure(SIGNAL_KIND_EULER, SlotSpec{.kind = SignalKind::NTF_EULER_DATA, .bits = 0, .is_signed = true,
                                              .channels = 3, .mask = 7, .package_samples = n, .min_samples = n,
                                              .index_length = 0, .K = 1.0, .rate = 50});
    }
    // One sampling instant, with motion values as raw integers and x, y, z as real numbers that
    // imu() converts to integer steps of kQuatScale.
    struct Frame {
        int16_t acc[3];
        int16_t gyro[3];
        double quat[3];
    };
    Bytes imu(int index, const std::vector<Frame>& frames) const {
        Bytes p = package(SignalKind::NTF_IMU, index, 2);
        for (const auto& f : frames) {
            for (int16_t v : f.acc) put_le(p, v, 2);
            for (int16_t v : f.gyro) put_le(p, v, 2);
            // The context's flag decides the layout, so setup() must have run before a package is
            // built. A frame takes 12 bytes, or 24 with the quaternion.
            if (ctx.isContainQAT6.load())
                for (double v : f.quat) put_le(p, std::llround(v / kQuatScale), 4);
        }
        return p;
    }
    bool read(const Bytes& p) { return ctx._process_imu_samples(p, parsed, on_error); }
    // Searches from the newest batch backwards and gives null if that kind has not arrived. The
    // pointer is borrowed from delivered and ends with the batch there.
    const SignalBatch* last_of(SignalKind kind) const {
        for (auto it = delivered.rbegin(); it != delivered.rend(); ++it)
            if ((*it)->_signalKind == kind) return it->get();
        return nullptr;
    }
};

TEST_F(ImuReaderTest, PackageLengthMustMatchExactly) {
    for (bool with_quat : {false, true}) {
        setup(with_quat, false);
        // Two frames after the 3-byte header: 3 + 2 * 12 = 27 bytes, or 3 + 2 * 24 = 51 with the
        // quaternion. Unlike the other two readers, this one refuses a longer package too.
        const size_t exact = with_quat ? 51 : 27;
        for (size_t len : {exact - 1, exact + 1}) {
            reported.clear();
            Bytes p = package(SignalKind::NTF_IMU, 1, 2);
            p.resize(len, 0);
            EXPECT_FALSE(read(p)) << len;
            EXPECT_EQ(reported, std::vector<std::string>{"Incomplete IMU packet received"}) << len;
        }
        Bytes p = package(SignalKind::NTF_IMU, 1, 2);
        p.resize(exact, 0);
        EXPECT_TRUE(read(p));
    }
}

TEST_F(ImuReaderTest, SeparateStreamsWithScaledValuesAndOrientation) {
    setup(true, false);
    // This is the sine of 45 degrees. With z = s the reader gets w = sqrt(1 - 0.5) = s, which is a
    // turn of 90 degrees about z.
    const double s = std::sqrt(0.5);
    EXPECT_TRUE(read(imu(1, {{{2, -4, 6}, {1, 2, 3}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}, {0, 0, s}}})));
    drain();
    const SignalBatch* acc = last_of(SignalKind::NTF_ACC);
    const SignalBatch* gyro = last_of(SignalKind::NTF_GYRO);
    const SignalBatch* quat = last_of(SignalKind::NTF_QUATERNION);
    const SignalBatch* euler = last_of(SignalKind::NTF_EULER_DATA);
    ASSERT_TRUE(acc && gyro && quat && euler);
    // Channels come first and frames second: raw -4 * 0.5 gives -2.0 here, and raw 3 * 2.0 gives
    // 6.0 for the gyro.
    EXPECT_EQ(acc->_channelSamples[1][0]._data, -2.0);
    EXPECT_EQ(gyro->_channelSamples[2][0]._data, 6.0);
    // Identity, then a quarter turn about z.
    EXPECT_EQ(quat->_channelSamples[0][0]._data, 1.0);
    EXPECT_EQ(euler->_channelSamples[0][0]._data, 0.0);
    EXPECT_NEAR(quat->_channelSamples[0][1]._data, s, 1e-6);
    EXPECT_NEAR(euler->_channelSamples[2][1]._data, 90.0, 1e-4);
    EXPECT_NEAR(euler->_channelSamples[0][1]._data, 0.0, 1e-9);
    // Derived angles must carry the index of the quaternion sample they were computed from, or the
    // two streams could not be matched.
    EXPECT_EQ(euler->_channelSamples[1][1]._sampleIndex, quat->_channelSamples[1][1]._sampleIndex);
    // With isNewEMG off, no aggregate batch may be created.
    EXPECT_EQ(ctx._signal_batch_imu, nullptr);
}

TEST_F(ImuReaderTest, OrientationAtTheEdgesOfTheUnitSphere) {
    setup(true, false, 1);
    // |v| slightly above 1: w = 0 without failing; pitch clamps to 90 degrees.
    const double y = 1.0 + 1e-7;
    // Here 1 - y * y is about -2e-7, whose square root would be NaN; the reader has to treat it as
    // zero.
    EXPECT_TRUE(read(imu(1, {{{0, 0, 0}, {0, 0, 0}, {0, y, 0}}})));
    drain();
    const SignalBatch* quat = last_of(SignalKind::NTF_QUATERNION);
    ASSERT_TRUE(quat);
    EXPECT_EQ(quat->_channelSamples[0][0]._data, 0.0);
    // A new stream, so that index 1 is not taken for a repeat of the package above.
    setup(true, false, 1);
    const double a = 0.5;  // w y - z x = 0.5 with w = 0.5: exactly 1 before clamping
    // The sine of the pitch is twice that 0.5, which is the upper end of what arcsine accepts; a
    // rounding error beyond 1 would give NaN without the clamp.
    EXPECT_TRUE(read(imu(1, {{{0, 0, 0}, {0, 0, 0}, {-a, a, a}}})));
    drain();
    EXPECT_NEAR(last_of(SignalKind::NTF_EULER_DATA)->_channelSamples[1][0]._data, 90.0, 1e-6);
}

// Degrees are the radians times 180, then divided by pi; multiplying by a rounded
// 180/pi gives a different last bit for about one angle in four, as for this roll.
TEST_F(ImuReaderTest, AnglesKeepEveryBitOfTheirDegreeConversion) {
    setup(true, false, 1);
    SignalBatch& euler = *ctx.signalBatchs[SIGNAL_KIND_EULER];
    euler._minPackageSampleCount = 2;  // keep the angle in the slot, before delivery narrows it
    // The components are whole multiples of kQuatScale, so their conversion to integers loses
    // nothing and the reader starts from exactly these numbers.
    EXPECT_TRUE(read(imu(1, {{{0, 0, 0}, {0, 0, 0}, {322122560 * kQuatScale, 214748365 * kQuatScale,
                                                      107374182 * kQuatScale}}})));
    ASSERT_EQ(euler._channelSamples.size(), 3u);
    ASSERT_EQ(euler._channelSamples[0].size(), 1u);
    // Compared exactly on purpose: a tolerance would hide the last-bit difference this test is
    // about.
    EXPECT_EQ(euler._channelSamples[0][0]._data, 38.867741389714546);
}

TEST_F(ImuReaderTest, AggregateStreamCarriesEveryChannelSideBySide) {
    setup(true, true);
    EXPECT_TRUE(read(imu(0, {{{2, 4, 6}, {1, 2, 3}, {0, 0, 0}}, {{8, 8, 8}, {9, 9, 9}, {0, 0, 0}}})));
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    const SignalBatch& agg = *delivered[0];
    EXPECT_EQ(agg._signalKind, SignalKind::NTF_IMU);
    // The order is acceleration 0 to 2, gyro 3 to 5, Euler angles 6 to 8 and quaternion 9 to 12
    // with w first, which makes 13.
    ASSERT_EQ(agg._channelSamples.size(), 13u);
    for (size_t c = 0; c < 13; ++c) {
        ASSERT_EQ(agg._channelSamples[c].size(), 2u) << c;
        EXPECT_EQ(agg._channelSamples[c][0]._channelIndex, static_cast<int>(c));
    }
    EXPECT_EQ(agg._channelSamples[0][1]._data, 4.0);   // acc x of frame 2
    EXPECT_EQ(agg._channelSamples[4][0]._data, 4.0);   // gyro y of frame 1
    EXPECT_EQ(agg._channelSamples[9][0]._data, 1.0);   // w
    // The separate slots must be empty afterwards; samples left there would pile up or go out a
    // second time.
    for (auto type : {SIGNAL_KIND_ACC, SIGNAL_KIND_GYRO, SIGNAL_KIND_QUATERNION, SIGNAL_KIND_EULER})
        for (const auto& list : ctx.signalBatchs[type]->_channelSamples) EXPECT_TRUE(list.empty());

    setup(false, true);
    EXPECT_TRUE(read(imu(0, {{{1, 1, 1}, {1, 1, 1}, {}}, {{1, 1, 1}, {1, 1, 1}, {}}})));
    drain();
    // Without a quaternion there are no angles either, so the three acceleration and three gyro
    // channels remain.
    EXPECT_EQ(delivered.back()->_channelSamples.size(), 6u);
}

TEST_F(ImuReaderTest, LostPackagesLeaveEveryAggregateChannelTheSameLength) {
    setup(true, true);
    ctx._stream_start_ts_sec.store(1'700'000'000.0);
    const Frame still{{1, 1, 1}, {1, 1, 1}, {0.1, 0.2, 0.3}};
    EXPECT_TRUE(read(imu(0, {still, still})));
    EXPECT_TRUE(read(imu(4, {still, still})));  // packages 1 to 3 lost: 5 and 6 confirm it
    EXPECT_TRUE(read(imu(5, {still, still})));
    EXPECT_TRUE(read(imu(6, {still, still})));
    drain();
    // Samples are joined per channel over all batches, because the checks concern the whole stream
    // and not where it was cut.
    std::vector<Sample> ch[13];
    for (const auto& b : delivered)
        for (size_t c = 0; c < 13; ++c) ch[c].insert(ch[c].end(), b->_channelSamples[c].begin(), b->_channelSamples[c].end());
    for (size_t c = 0; c < 13; ++c) {
        // Seven packages, 0 to 6, of two samples each give 14, and the lost packages 1 to 3 are
        // samples 2 to 7. Placeholders take an index and a time like real samples, 1/50 s apart,
        // so sample 2 lies 0.04 s after the start.
        ASSERT_EQ(ch[c].size(), 14u) << "channel " << c;
        for (size_t i = 0; i < 14; ++i) {
            EXPECT_EQ(ch[c][i]._sampleIndex, static_cast<int64_t>(i)) << c;
            EXPECT_EQ(ch[c][i]._isLost, i >= 2 && i < 8) << c;
            EXPECT_DOUBLE_EQ(ch[c][i]._absTimeStampInSec, 1'700'000'000.0 + i / 50.0) << c;
        }
    }
    // The loss is counted in packages, so it is 3 and not the 6 missing samples.
    EXPECT_EQ(delivered.back()->_lostPackageCount, 3);
}

TEST_F(ImuReaderTest, QuaternionBlockRefusedStillOffersTheAggregate) {
    setup(true, true, 1);
    const Frame f{{3, 3, 3}, {1, 1, 1}, {0, 0, 0}};
    EXPECT_TRUE(read(imu(0, {f})));
    // Changed after the first package was taken, so the slot starts out valid and only the second
    // package meets the refusal.
    ctx.signalBatchs[SIGNAL_KIND_QUATERNION]->K_ = 0.0;  // quaternion slot unusable: its gate refuses
    // The answer is false because of the quaternion block, yet acceleration and gyro were taken
    // already and must still go out.
    EXPECT_FALSE(read(imu(1, {f})));
    drain();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1]->_channelSamples[0].size(), 1u);  // acc of package 2 still delivered
    // The aggregate keeps its w channel, but without samples for this package.
    EXPECT_TRUE(delivered[1]->_channelSamples[9].empty());
}

// The stream's end takes the combined packages that wait behind a lost one as the reader takes
// any: every block, the orientation derived, the aggregate's channels side by side and the lost
// package filled (the newer family), or each stream on its own (the older); with and without the
// quaternion.
TEST_F(ImuReaderTest, TheStreamsEndTakesPackagesWaitingBehindALostOne) {
    for (const bool with_quat : {false, true}) {
        for (const bool aggregate : {false, true}) {
            SCOPED_TRACE(std::string(with_quat ? "quaternion, " : "") + (aggregate ? "aggregate" : "separate"));
            setup(with_quat, aggregate);
            delivered.clear();
            const Frame still{{1, 1, 1}, {2, 2, 2}, {0.1, 0.2, 0.3}};
            EXPECT_TRUE(read(imu(0, {still, still})));
            EXPECT_TRUE(read(imu(2, {still, still})));  // package 1 lost: waits
            EXPECT_TRUE(read(imu(3, {still, still})));
            // The stream is marked stopped first, as at its real end. An ordinary send cuts
            // nothing in that state, so what arrives now comes from the tail delivery, which
            // reaches the callback without a separate drain.
            ctx._is_data_transfering.store(false);
            ctx._deliver_stream_tail(parsed);
            ctx._is_data_transfering.store(true);
            // Keyed by kind and channel, so the aggregate and the separate streams can be checked
            // by the same loop.
            std::map<std::pair<SignalKind, size_t>, std::vector<Sample>> channels;
            for (const auto& b : delivered)
                for (size_t c = 0; c < b->_channelSamples.size(); ++c)
                    for (const Sample& x : b->_channelSamples[c]) channels[{b->_signalKind, c}].push_back(x);
            std::vector<std::pair<SignalKind, size_t>> want;
            if (aggregate) {
                for (size_t c = 0; c < (with_quat ? 13u : 6u); ++c) want.push_back({SignalKind::NTF_IMU, c});
            } else {
                for (size_t c = 0; c < 3; ++c) want.push_back({SignalKind::NTF_ACC, c});
                for (size_t c = 0; c < 3; ++c) want.push_back({SignalKind::NTF_GYRO, c});
                if (with_quat) {
                    for (size_t c = 0; c < 4; ++c) want.push_back({SignalKind::NTF_QUATERNION, c});
                    for (size_t c = 0; c < 3; ++c) want.push_back({SignalKind::NTF_EULER_DATA, c});
                }
            }
            // Together with the loop below this rules out both extra and absent channels: a key
            // that did not arrive would be added as an empty list and fail the size check.
            EXPECT_EQ(channels.size(), want.size());
            for (const auto& key : want) {
                SCOPED_TRACE(std::string(signal_kind_name(key.first)) + " channel " + std::to_string(key.second));
                // The older family (whose streams come separately) counts and fills no loss.
                const auto& list = channels[key];
                // Packages 0 to 3 of two samples give 8 when the lost one is filled, with samples
                // 2 and 3 as placeholders. Without filling, the three received packages give 6,
                // numbered without a gap.
                ASSERT_EQ(list.size(), aggregate ? 8u : 6u);
                for (size_t i = 0; i < list.size(); ++i) {
                    EXPECT_EQ(list[i]._sampleIndex, static_cast<int64_t>(i));
                    EXPECT_EQ(list[i]._isLost, aggregate && (i == 2 || i == 3));
                }
            }
            if (aggregate) EXPECT_EQ((channels[{SignalKind::NTF_IMU, 3}].back()._data), 4.0);  // gyro x, scaled
            if (with_quat) {
                // The w channel is number 9 in the aggregate and number 0 in the quaternion's own
                // stream.
                const auto& w = channels[{aggregate ? SignalKind::NTF_IMU : SignalKind::NTF_QUATERNION,
                                          aggregate ? 9u : 0u}];
                EXPECT_NEAR(w.back()._data, std::sqrt(1 - 0.01 - 0.04 - 0.09), 1e-6);
            }
        }
    }
}

// Whatever the gate answers for a combined package (taken, parked behind a jump or a small loss,
// dropped as one the stream's order overtook, released at the stream's end), every channel of
// every delivered batch holds the same samples, and every quaternion sample has its own w and
// Euler angles: as one aggregate stream (the newer family, losses filled) or as separate ones.
TEST_F(ImuReaderTest, EveryChannelHoldsTheSameSamplesWhateverTheGateAnswered) {
    // Appends `from` to `to`, both included, to the indexes given first; run({0, 150}, 1, 60)
    // yields 0, 150, 1, 2 and so on up to 60.
    auto run = [](std::vector<int> indexes, int from, int to) {
        for (int i = from; i <= to; ++i) indexes.push_back(i);
        return indexes;
    };
    struct Case {
        const char* name;
        std::vector<int> indexes;
        std::vector<int> then;
        // Lost packages count here but not in packages_taken. In the second case the stream spans
        // 0 to 153, which is 154 packages, while 0 to 60 plus 150, 151 and 153 make 64. The last
        // case spans 0 to 4, with package 2 lost.
        size_t packages_filled;  // packages delivered when losses are filled
        size_t packages_taken;   // and when they are not
    } cases[] = {
        {"in order", {0, 1, 2, 3}, {}, 4, 4},
        // 150 parks behind the jump and is dropped once 1 to 3 overtake it; it comes again after
        // 60, with 151 and 153, which wait for what follows them to the end: 61 to 149 and 152 lost.
        {"a package the stream overtook, then in its order", run({0, 150}, 1, 60), {150, 151, 153}, 154, 64},
        {"a package the stream overtook", run({0, 150}, 1, 60), {}, 61, 61},
        {"parked behind a small loss, released at the end", {0, 1, 3, 4}, {}, 5, 4},
    };
    for (const bool aggregate : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (aggregate ? ", aggregate" : ", separate"));
            setup(true, aggregate);
            delivered.clear();
            auto frames_of = [](int index) {
                // The quaternion changes with the index and between the two frames, so a w or
                // angle computed from another sample stands out. q stays below 0.5, which keeps x
                // * x + y * y + z * z under 1 and w real.
                const double q = (index % 50) / 100.0;
                const int16_t a = static_cast<int16_t>(index);
                return std::vector<Frame>{{{a, a, a}, {a, a, a}, {q, -q, q / 2}}, {{a, a, a}, {a, a, a}, {-q, q, 0.1}}};
            };
            // Both lists form one stream. Every read must answer true, also for packages that are
            // parked or dropped.
            for (const auto& list : {c.indexes, c.then})
                for (int index : list) EXPECT_TRUE(read(imu(index, frames_of(index)))) << index;
            ctx._is_data_transfering.store(false);
            ctx._deliver_stream_tail(parsed);
            ctx._is_data_transfering.store(true);

            std::map<std::pair<SignalKind, size_t>, std::vector<Sample>> channels;
            for (const auto& b : delivered) {
                const auto& ch = b->_channelSamples;
                ASSERT_FALSE(ch.empty());
                for (size_t k = 0; k < ch.size(); ++k) {
                    // Channel 0 is the yardstick for its batch: a block that was taken while
                    // another was refused would make the lengths, indexes or loss marks differ.
                    ASSERT_EQ(ch[k].size(), ch[0].size()) << signal_kind_name(b->_signalKind) << " channel " << k;
                    for (size_t i = 0; i < ch[k].size(); ++i) {
                        ASSERT_EQ(ch[k][i]._sampleIndex, ch[0][i]._sampleIndex) << "channel " << k;
                        ASSERT_EQ(ch[k][i]._isLost, ch[0][i]._isLost) << "channel " << k;
                    }
                    auto& list = channels[{b->_signalKind, k}];
                    list.insert(list.end(), ch[k].begin(), ch[k].end());
                }
            }
            // Both forms come to 13: one kind with 13 channels, or 3 + 3 + 4 + 3 over four kinds.
            ASSERT_EQ(channels.size(), 13u);
            // Each package holds two frames, so the sample count is twice the package count.
            const size_t want = 2 * (aggregate ? c.packages_filled : c.packages_taken);
            for (const auto& [key, list] : channels) {
                ASSERT_EQ(list.size(), want) << signal_kind_name(key.first) << " channel " << key.second;
                for (size_t i = 0; i < want; ++i)
                    ASSERT_EQ(list[i]._sampleIndex, static_cast<int64_t>(i)) << signal_kind_name(key.first) << " channel " << key.second;
            }
            // w and roll from the same sample's x, y and z (delivered values are single precision).
            const auto quat = [&](size_t k) -> const std::vector<Sample>& {
                // `k` is 0 for w and 1 to 3 for x, y and z in both forms.
                return aggregate ? channels[{SignalKind::NTF_IMU, 9 + k}] : channels[{SignalKind::NTF_QUATERNION, k}];
            };
            const auto& roll = aggregate ? channels[{SignalKind::NTF_IMU, 6}] : channels[{SignalKind::NTF_EULER_DATA, 0}];
            // Placeholders are not skipped, so the w and roll of a lost sample must agree with its
            // own x, y and z as well.
            for (size_t i = 0; i < want; ++i) {
                const double x = quat(1)[i]._data, y = quat(2)[i]._data, z = quat(3)[i]._data;
                // The maximum with zero keeps a rounding error from putting a negative number
                // under the root.
                const double w = std::sqrt(std::max(0.0, 1 - x * x - y * y - z * z));
                ASSERT_NEAR(quat(0)[i]._data, w, 1e-6) << i;
                ASSERT_NEAR(roll[i]._data, std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * 180 / std::numbers::pi,
                            1e-4) << i;
            }
        }
    }
}

}  // namespace
}  // namespace sensor::test
