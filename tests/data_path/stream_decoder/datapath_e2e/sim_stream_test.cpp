// End to end over the simulated sensors: minutes of simulated streaming in each
// framing, with packages dropped and swapped at known indexes, must come out as
// exactly the samples the sensor made, numbered, timed and marked lost as expected.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "ble/sim/sim_clock.h"
#include "ble/sim/sim_sensor.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace sensor::test {
namespace {

using namespace std::chrono_literals;
namespace sim = ble::sim;
namespace v = sensor::vorlix;

// Sets both the simulated clock and the context's stream start, so sample 0 is expected at exactly
// this time and later samples at an offset worked out from their index.
constexpr double kStartSec = 1'700'000'000.0;

// The sensor's sample values: distinct per kind, channel and running sample number,
// and within every resolution's range.
int64_t source(uint8_t kind, int channel, uint64_t sample) {
    // The remainder is taken unsigned and shifted only after the cast, which gives -1000 to 999.
    // Kind 16, channel 1, sample 3 gives 21 + 131 + 16 = 168, so -832. Since 7 shares no factor
    // with 2000, one channel repeats a value only after 2000 samples, so a misplaced package shows
    // up as wrong values.
    return static_cast<int64_t>((sample * 7 + static_cast<uint64_t>(channel) * 131 + kind) % 2000) - 1000;
}

// Takes the place of the radio link: what the sensor notifies on its data characteristic goes
// straight into the raw queue the decoder reads. Notifications on other characteristics are left
// out, because the queue must hold stream bytes only.
class ToRawQueue : public sim::SensorLink {
public:
    ToRawQueue(std::shared_ptr<RawQueue> raw, std::string data_char) : _raw(std::move(raw)), _data(std::move(data_char)) {}
    void on_notify(const std::string& uuid, std::vector<uint8_t> bytes) override {
        if (uuid == _data) _raw->try_put(std::move(bytes));
    }
    void on_link_lost() override {}

private:
    std::shared_ptr<RawQueue> _raw;
    std::string _data;
};

// One signal as the test sees it: `kind` picks out its delivered batches, `slot` is where the
// decoder is configured for it, and `spec` serves both sides, since check() takes the package size
// and rate from it.
struct KindUnderTest {
    SignalKind kind;
    SignalBatchType slot;
    SlotSpec spec;
};

// A test calls start(), then stream(), then check(). stream() records in `dropped` which packages
// must come out as lost, and check() compares that record with the batches the fixture gathered in
// `delivered`.
class SimStreamTest : public DataPathTest {
protected:
    void start(const sim::SensorProfile& profile, uint32_t subscription, const std::vector<KindUnderTest>& kinds) {
        // The simulated clock counts milliseconds while the context's start time is in seconds,
        // hence the factor of 1000.
        clock = std::make_shared<sim::SimClock>(static_cast<int64_t>(kStartSec * 1000));
        sensor = std::make_unique<sim::SimSensor>(profile, clock);
        sensor->set_sample_source(source);
        link = std::make_shared<ToRawQueue>(ctx._rawDataBuffer, sensor->data_char());
        ASSERT_TRUE(sensor->connect(link));
        // The context is set up in full before notifications are switched on below, so the first
        // package already meets its flags, start time and slots.
        ctx.isNewEMG.store(true);
        ctx.notifyDataFlag.store(subscription);
        ctx._stream_start_ts_sec.store(kStartSec);
        for (const auto& k : kinds) configure(k.slot, k.spec);
        universal = profile.family == sim::Family::RFSTAR;
        // The request is the command byte and then the 32-bit subscription mask, low byte first: a
        // mask of 0x00010203 is sent as 03 02 01 00.
        auto subscribe = [&] {
            std::vector<uint8_t> req{static_cast<uint8_t>(v::Command::SET_DATA_NOTIF_SWITCH)};
            for (int i = 0; i < 4; ++i) req.push_back(static_cast<uint8_t>(subscription >> (8 * i)));
            sensor->write(link.get(), sensor->cmd_char(), req, true);
        };
        if (universal) {
            sensor->set_notify(link.get(), sensor->data_char(), true);
            subscribe();
        } else {
            subscribe();
            sensor->set_notify(link.get(), sensor->data_char(), true);
        }
    }

    // Streams for `seconds`, now and then dropping, swapping, duplicating and (in the
    // framed streams, where a checksum catches it) corrupting one package of `kind`.
    void stream(int seconds, uint8_t kind) {
        // Plain framing gets no corrupted packages, as the changed values would pass for real
        // samples. The branch below then falls through: at second 143, which is 11 times 13, a
        // framed stream corrupts a package and a plain one duplicates it.
        const bool framed = universal || (ctx.notifyDataFlag.load() & v::DNF_CONCAT_BLE) != 0;
        // Counting from 1 leaves the first seconds undisturbed, while 0 would match the drop
        // branch at once. The branch order settles shared multiples: second 35 drops and does not
        // swap. In 180 seconds this drops 25 packages and, when framed, corrupts 11 more; in 120
        // seconds it is 17 and 7.
        for (int s = 1; s <= seconds; ++s) {
            if (s % 7 == 0) {
                // The index has to be read before the clock moves, while the package to be dropped
                // is still the next one. check() looks it up as sample index divided by package
                // size, so it must be a running count from 0.
                dropped[kind].insert(*sensor->next_index(kind));
                sensor->inject({sim::PackageAction::Drop, kind, 0});
            } else if (s % 5 == 0) {
                // Swaps are not entered in `dropped`, and neither are duplicates below: the
                // decoder has to put the order right and discard the repeat, leaving no lost
                // sample and no extra one.
                sensor->inject({sim::PackageAction::SwapWithNext, kind, 0});
            } else if (s % 11 == 0 && framed) {
                // A corrupted package is expected to fail its checksum and so to end up the same
                // as a dropped one.
                dropped[kind].insert(*sensor->next_index(kind));
                sensor->inject({sim::PackageAction::Corrupt, kind, 0});
            } else if (s % 13 == 0) {
                sensor->inject({sim::PackageAction::Duplicate, kind, 0});
            }
            // Advancing the clock makes the sensor send its next second of packages, so a fault
            // has to be injected before this and the consumer run after it.
            clock->advance(1s);
            run_consumer(universal, 1);
        }
    }

    // Every delivered sample of `k`: contiguous indexes from 0, times from the rate,
    // values from the source, lost exactly where a package was dropped.
    void check(const KindUnderTest& k, uint8_t wire_kind, int channels, size_t at_least) {
        // `wire_kind` is the number the sensor and `dropped` use for the signal, while `k.kind` is
        // the label on the decoded batches.
        const int rows = k.spec.package_samples;
        std::vector<std::vector<Sample>> ch(static_cast<size_t>(channels));
        // Batches are joined in delivery order, so the index checks below also prove that nothing
        // is missing, repeated or out of order between one batch and the next.
        for (const auto& b : delivered) {
            if (b->_signalKind != k.kind) continue;
            for (int c = 0; c < channels; ++c)
                ch[c].insert(ch[c].end(), b->_channelSamples[c].begin(), b->_channelSamples[c].end());
        }
        // The minimum keeps the loops below from passing on little or no data, and leaves room for
        // samples still held back at the end. At 250 Hz, 180 seconds make 45,000 samples, of which
        // 44,000 are required.
        ASSERT_GE(ch[0].size(), at_least) << signal_kind_name(k.kind);
        size_t lost = 0;
        for (int c = 0; c < channels; ++c) {
            ASSERT_EQ(ch[c].size(), ch[0].size());
            for (size_t i = 0; i < ch[c].size(); ++i) {
                const Sample& s = ch[c][i];
                // Lost packages keep their place in the numbering, so plain division finds the
                // package: with 10 samples each, sample 57 belongs to package 5.
                const uint32_t package = static_cast<uint32_t>(i / static_cast<size_t>(rows));
                const bool was_dropped = dropped[wire_kind].count(package) != 0;
                ASSERT_EQ(s._sampleIndex, static_cast<int64_t>(i)) << c;
                // Time follows from the index alone, with lost samples counted in, so a gap must
                // not shift what comes after it. At 250 Hz sample 250 is due exactly one second
                // after the start.
                ASSERT_DOUBLE_EQ(s._absTimeStampInSec, kStartSec + static_cast<double>(i) / k.spec.rate) << i;
                ASSERT_EQ(s._isLost, was_dropped) << signal_kind_name(k.kind) << " sample " << i;
                if (!was_dropped) {
                    ASSERT_EQ(s._rawData, source(wire_kind, c, i)) << signal_kind_name(k.kind) << " " << i;
                }
                lost += s._isLost;
            }
        }
        // This also requires every recorded package to have been delivered as lost, not left in
        // the unfinished tail. Eight channels of 10 samples with 25 dropped packages make 2000. A
        // kind that had no faults gets an empty set here, so its count must be zero.
        EXPECT_EQ(lost, dropped[wire_kind].size() * static_cast<size_t>(rows * channels));
        const SignalBatch* last = nullptr;
        // The count in a batch is a running total, so the last batch of the kind must hold the
        // figure for the whole stream. The minimum size asserted above guarantees that there is
        // such a batch.
        for (const auto& b : delivered)
            if (b->_signalKind == k.kind) last = b.get();
        EXPECT_EQ(last->_lostPackageCount, static_cast<int>(dropped[wire_kind].size()));
    }

    std::shared_ptr<sim::SimClock> clock;
    std::unique_ptr<sim::SimSensor> sensor;
    std::shared_ptr<ToRawQueue> link;
    bool universal = false;
    // Package indexes expected to be lost, by the sensor's kind number. stream() fills it and the
    // checks read it.
    std::map<uint8_t, std::set<uint32_t>> dropped;
};

KindUnderTest eeg_kind(int index_length = 2) {
    // 8388607 is the largest signed 24-bit value, so one count comes to about 0.02235 microvolts.
    constexpr double kMicroVolt = 4.5 / 8388607.0 / 24.0 * 1e6;
    return {SignalKind::NTF_EEG, SIGNAL_KIND_EEG,
            SlotSpec{.kind = SignalKind::NTF_EEG, .bits = 24, .is_signed = true, .channels = 8, .mask = 0xFF,
                     .package_samples = 10, .min_samples = 50, .index_length = index_length, .K = kMicroVolt,
                     .rate = 250}};
}

TEST_F(SimStreamTest, HeadbandEegEcgAndImpedanceInPlainFraming) {
    const auto eeg = eeg_kind();
    // ECG keeps the EEG package size and rate, so both signals are held to the same minimum number
    // of samples.
    KindUnderTest ecg = eeg;
    ecg.kind = SignalKind::NTF_ECG;
    ecg.slot = SIGNAL_KIND_ECG;
    ecg.spec.kind = SignalKind::NTF_ECG;
    ecg.spec.channels = 1;
    ecg.spec.mask = 1;
    const KindUnderTest impedance{SignalKind::NTF_IMPEDANCE, SIGNAL_KIND_IMPEDANCE,
                                  SlotSpec{.kind = SignalKind::NTF_IMPEDANCE, .channels = 9, .mask = 0x1FF,
                                           .index_length = 2, .rate = 1.0}};
    auto info = std::make_shared<DeviceInfo>();
    // The channel counts must agree with the impedance slot: 8 EEG channels and 1 ECG channel make
    // its 9 channels, and the mask 0x1FF has nine bits set.
    info->EegChannelCount = 8;
    info->EcgChannelCount = 1;
    ctx._device_info.store(info);
    start(sim::SensorProfile::eeg_headband(sim::Family::ZAQ), v::DNF_EEG | v::DNF_ECG | v::DNF_IMPEDANCE,
          {eeg, ecg, impedance});
    // Faults go into kind 16 only, so the ECG check, on kind 17, also shows that losses in one
    // signal do not spill into another.
    stream(180, 16);
    check(eeg, 16, 8, 44'000);
    check(ecg, 17, 1, 44'000);

    int impedance_batches = 0;
    for (const auto& b : delivered) impedance_batches += b->_signalKind == SignalKind::NTF_IMPEDANCE;
    // One batch a second for 180 seconds, with room for one not yet delivered.
    EXPECT_GE(impedance_batches, 179);
    // Samples carry their electrode's latest impedance (the sensor sends 10 + channel
    // + 0..6); the ECG channel is the electrode after the EEG channels.
    auto last_of = [&](SignalKind kind) {
        for (auto it = delivered.rbegin(); it != delivered.rend(); ++it)
            if ((*it)->_signalKind == kind) return it->get();
        return static_cast<SignalBatch*>(nullptr);
    };
    for (int c = 0; c < 8; ++c) {
        // Taking off the base of 10 and the channel number leaves the sensor's varying part, which
        // must lie between 0 and 6. A value from a neighbouring electrode can still fall in that
        // range, so this is a range check and no exact match.
        const double extra = last_of(SignalKind::NTF_EEG)->_channelSamples[c].back()._impedance - 10 - c;
        EXPECT_TRUE(extra >= 0 && extra <= 6) << c;
    }
    // ECG is electrode 8, counting from 0, so its base is 10 + 8 = 18.
    const double ecg_extra = last_of(SignalKind::NTF_ECG)->_channelSamples[0].back()._impedance - 18;
    EXPECT_TRUE(ecg_extra >= 0 && ecg_extra <= 6);
}

TEST_F(SimStreamTest, RfstarHeadbandEegInTheUniversalStream) {
    const auto k = eeg_kind();
    start(sim::SensorProfile::eeg_headband(sim::Family::RFSTAR), v::DNF_EEG, {k});
    // Being framed, this stream also gets the corrupted packages, so 36 packages are expected to
    // be lost where the plain run expects 25.
    stream(180, 16);
    check(k, 16, 8, 44'000);
}

TEST_F(SimStreamTest, ArmbandEmgInConcatenatedFraming) {
    const KindUnderTest k{SignalKind::NTF_EMG, SIGNAL_KIND_EMG,
                          SlotSpec{.kind = SignalKind::NTF_EMG, .bits = 0, .is_signed = true, .channels = 8, .mask = 0xFF,
                                   .package_samples = 15, .min_samples = 15, .index_length = 2, .K = 1.0, .rate = 1000}};
    start(sim::SensorProfile::emg_armband(), v::EMG_RAW | v::DNF_CONCAT_BLE, {k});
    // At 1000 Hz, 120 seconds make 120,000 samples, or 8000 packages of 15, of which 24 are
    // expected to be lost.
    stream(120, 8);
    check(k, 8, 8, 119'000);
}

TEST_F(SimStreamTest, ArmbandImuAsOneAggregateStream) {
    ctx.featureMap.store(static_cast<uint64_t>(FeatureMaps::QRD_FEAT_IMU));
    ctx.isContainQAT6.store(true);
    const auto profile = sim::SensorProfile::emg_armband();
    SlotSpec motion{.kind = SignalKind::NTF_ACC, .bits = 16, .is_signed = true, .channels = 3, .mask = 255,
                    .package_samples = 2, .min_samples = 2, .index_length = 2, .K = profile.acc_k, .rate = 50};
    // Gyro shares the package layout and rate of the accelerometer and differs in kind and scale.
    SlotSpec gyro = motion;
    gyro.kind = SignalKind::NTF_GYRO;
    gyro.K = profile.gyro_k;
    start(profile, v::DNF_IMU | v::DNF_CONCAT_BLE,
          {{SignalKind::NTF_ACC, SIGNAL_KIND_ACC, motion},
           {SignalKind::NTF_GYRO, SIGNAL_KIND_GYRO, gyro},
           {SignalKind::NTF_QUATERNION, SIGNAL_KIND_QUATERNION,
            SlotSpec{.kind = SignalKind::NTF_QUATERNION, .bits = 31, .is_signed = true, .channels = 4, .mask = 14,
                     .package_samples = 2, .min_samples = 2, .index_length = 2, .K = 9.313225746154785e-10, .rate = 50}},
           {SignalKind::NTF_EULER_DATA, SIGNAL_KIND_EULER,
            SlotSpec{.kind = SignalKind::NTF_EULER_DATA, .bits = 0, .is_signed = true, .channels = 3, .mask = 7,
                     .package_samples = 2, .min_samples = 2, .index_length = 0, .K = 1.0, .rate = 50}}});
    stream(120, 19);

    std::vector<std::vector<Sample>> ch(13);
    for (const auto& b : delivered) {
        // Four slots are configured, yet no batch of a single kind may appear. The 13 channels are
        // 3 + 3 + 3 + 4, from acceleration, gyro, Euler angles and quaternion.
        ASSERT_EQ(b->_signalKind, SignalKind::NTF_IMU);
        ASSERT_EQ(b->_channelSamples.size(), 13u);
        for (size_t c = 0; c < 13; ++c) ch[c].insert(ch[c].end(), b->_channelSamples[c].begin(), b->_channelSamples[c].end());
    }
    ASSERT_GE(ch[0].size(), 5'900u);
    size_t lost = 0;
    for (size_t c = 0; c < 13; ++c) {
        ASSERT_EQ(ch[c].size(), ch[0].size()) << "channel " << c;
        for (size_t i = 0; i < ch[c].size(); ++i) {
            const Sample& s = ch[c][i];
            // A package holds two samples per channel, so samples 6 and 7 belong to package 3. One
            // lost package must mark all 13 channels.
            const bool was_dropped = dropped[19].count(static_cast<uint32_t>(i / 2)) != 0;
            ASSERT_EQ(s._sampleIndex, static_cast<int64_t>(i));
            ASSERT_EQ(s._isLost, was_dropped) << "channel " << c << " sample " << i;
            ASSERT_DOUBLE_EQ(s._absTimeStampInSec, kStartSec + static_cast<double>(i) / 50.0);
            lost += s._isLost;
            if (was_dropped) continue;
            // acc 0-2, gyro 3-5 and the quaternion's x, y, z (10-12) come from the sensor.
            if (c < 6) {
                ASSERT_EQ(s._rawData, source(19, static_cast<int>(c), i)) << c;
            }
            if (c >= 10) {
                // The sensor numbers its quaternion values after the six motion channels, so
                // output channel 10 matches source channel 6. They come out multiplied by 65536: a
                // source value of -832 must arrive as -54525952.
                ASSERT_EQ(s._rawData, source(19, static_cast<int>(c) - 4, i) * 65536) << c;
            }
        }
    }
    EXPECT_EQ(lost, dropped[19].size() * 2 * 13);
}

}  // namespace
}  // namespace sensor::test
