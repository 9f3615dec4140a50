// The one table of channel names and units: every kind has its entry, labels fit EDF's 16
// characters and never repeat within a batch, and the IMU kind's combined layout.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sensor/data_path/kind_naming/kind_naming.h"

namespace sensor::kind_naming {
namespace {

// Channel counts a batch may carry: one, the named axes, one past them, the combined IMU
// layout and past it, and wide enough for three-digit numbers.
constexpr int kCounts[] = {1, 2, 3, 4, 5, 6, 7, 13, 14, 128};

TEST(KindNaming, EveryKindHasItsOwnEntryAndShortName) {
    std::set<std::string_view> short_names;
    for (const SignalKind kind : kAllSignalKinds) {
        const KindNaming& naming = naming_of(kind);
        EXPECT_EQ(naming.kind, kind) << to_string(kind);
        EXPECT_NE(naming.stream_type, "Unknown") << to_string(kind);
        // Output files are named by it, so two kinds sharing one would overwrite each other.
        EXPECT_TRUE(short_names.insert(naming.short_name).second) << naming.short_name;
    }
    const KindNaming& unknown = naming_of(static_cast<SignalKind>(3));
    EXPECT_EQ(unknown.short_name, "SIG");
    EXPECT_EQ(unknown.stream_type, "Unknown");
    EXPECT_EQ(channel_label(static_cast<SignalKind>(3), 1, 2), "SIG 2");
}

TEST(KindNaming, LabelsFitSixteenCharactersAndAreDistinctWithinABatch) {
    for (const SignalKind kind : kAllSignalKinds) {
        for (const int count : kCounts) {
            std::set<std::string> labels;
            for (int c = 0; c < count; ++c) {
                const std::string label = channel_label(kind, c, count);
                EXPECT_LE(label.size(), MAX_LABEL_LENGTH) << label;
                EXPECT_TRUE(labels.insert(label).second) << to_string(kind) << ": " << label << " of " << count;
            }
        }
    }
}

TEST(KindNaming, ChannelsAreNamedByAxisUpToTheKindsAxesAndNumberedBeyond) {
    struct Case {
        SignalKind kind;
        int channel, count;
        std::string label;
        std::string_view unit;
    } cases[] = {
        {SignalKind::NTF_EEG, 0, 1, "EEG", "uV"},
        {SignalKind::NTF_EEG, 0, 8, "EEG 1", "uV"},
        {SignalKind::NTF_EEG, 11, 12, "EEG 12", "uV"},
        {SignalKind::NTF_BRTH, 0, 1, "Resp", "uV"},
        {SignalKind::NTF_ACC, 2, 3, "ACC Z", "g"},
        {SignalKind::NTF_ACC, 0, 1, "ACC X", "g"},
        {SignalKind::NTF_ACC, 2, 4, "ACC 3", "g"},  // more channels than axes: all numbered
        {SignalKind::NTF_EULER_DATA, 0, 3, "EUL Roll", "deg"},
        {SignalKind::NTF_QUATERNION, 0, 4, "QUAT W", ""},
        {SignalKind::NTF_IMPEDANCE, 31, 32, "Imp 32", "kOhm"},
        {SignalKind::NTF_SPO2, 0, 1, "SpO2", "%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(channel_label(c.kind, c.channel, c.count), c.label);
        EXPECT_EQ(channel_unit(c.kind, c.channel), c.unit) << c.label;
        EXPECT_EQ(channel_kind(c.kind, c.channel), c.kind) << c.label;
    }
}

TEST(KindNaming, TheImuKindCarriesAccelerometerGyroscopeEulerAnglesAndQuaternion) {
    struct Case {
        int channel, count;
        std::string label;
        SignalKind kind;
        std::string_view unit;
    } cases[] = {
        {0, 13, "ACC X", SignalKind::NTF_ACC, "g"},
        {5, 13, "GYRO Z", SignalKind::NTF_GYRO, "deg/s"},
        {6, 13, "EUL Roll", SignalKind::NTF_EULER_DATA, "deg"},
        {8, 13, "EUL Yaw", SignalKind::NTF_EULER_DATA, "deg"},
        {9, 13, "QUAT W", SignalKind::NTF_QUATERNION, ""},
        {12, 13, "QUAT Z", SignalKind::NTF_QUATERNION, ""},
        {3, 6, "GYRO X", SignalKind::NTF_GYRO, "deg/s"},  // without a quaternion
        {6, 7, "EUL Roll", SignalKind::NTF_EULER_DATA, "deg"},  // a cut block keeps its axes
        {13, 14, "IMU 14", SignalKind::NTF_IMU, ""},  // past the layout
    };
    for (const auto& c : cases) {
        EXPECT_EQ(channel_label(SignalKind::NTF_IMU, c.channel, c.count), c.label);
        EXPECT_EQ(channel_kind(SignalKind::NTF_IMU, c.channel), c.kind) << c.label;
        EXPECT_EQ(channel_unit(SignalKind::NTF_IMU, c.channel), c.unit) << c.label;
    }
    // The blocks follow each other, each as wide as its kind has axes.
    int next = 0;
    for (const auto& block : kImuLayout) {
        EXPECT_EQ(block.first, next) << to_string(block.kind);
        int axes = 0;
        for (const auto axis : naming_of(block.kind).axes) axes += axis.empty() ? 0 : 1;
        EXPECT_EQ(block.count, axes) << to_string(block.kind);
        next = block.first + block.count;
    }
    EXPECT_EQ(next, 13);
}

}  // namespace
}  // namespace sensor::kind_naming
