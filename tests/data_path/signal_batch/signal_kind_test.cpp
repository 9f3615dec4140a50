/*
 * Ties the signal kinds of the batch class to the generated schema enum and checks their
 * conversions to and from integers. One test walks a table of pairs against the list of all kinds,
 * the other feeds in numbers that must be refused.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sensor/data_path/fb/signal_batch_generated.h"
#include "kelvana/signal_kind.h"

namespace {

using sensor::SignalKind;
using FbKind = sensor::fb::SignalKind;

// Every kind of the batch class has the number of the schema member of the same
// data kind; the batch reader relies on it when it converts the kind byte.
TEST(SignalKindTable, NumbersAgreeWithTheSchema) {
    struct Pair {
        SignalKind kind;
        FbKind schema;
        // The batch class's spelling, which can differ from the schema's: NTF_GYRO stands beside
        // NTF_GYO_DATA.
        const char* name;
    };
    const Pair pairs[] = {
        {SignalKind::NTF_ACC, FbKind::NTF_ACC_DATA, "NTF_ACC"},
        {SignalKind::NTF_GYRO, FbKind::NTF_GYO_DATA, "NTF_GYRO"},
        {SignalKind::NTF_EULER_DATA, FbKind::NTF_EULER_DATA, "NTF_EULER_DATA"},
        {SignalKind::NTF_QUATERNION, FbKind::NTF_QUAT_FLOAT_DATA, "NTF_QUATERNION"},
        {SignalKind::NTF_GEST, FbKind::NTF_EMG_GEST_DATA, "NTF_GEST"},
        {SignalKind::NTF_EMG, FbKind::NTF_EMG_ADC_DATA, "NTF_EMG"},
        {SignalKind::NTF_MAG_ANGLE_DATA, FbKind::NTF_MAG_ANGLE_DATA, "NTF_MAG_ANGLE_DATA"},
        {SignalKind::NTF_EEG, FbKind::NTF_EEG, "NTF_EEG"},
        {SignalKind::NTF_ECG, FbKind::NTF_ECG, "NTF_ECG"},
        {SignalKind::NTF_IMPEDANCE, FbKind::NTF_IMPEDANCE, "NTF_IMPEDANCE"},
        {SignalKind::NTF_IMU, FbKind::NTF_IMU, "NTF_IMU"},
        {SignalKind::NTF_ADS, FbKind::NTF_ADS, "NTF_ADS"},
        {SignalKind::NTF_BRTH, FbKind::NTF_BRTH, "NTF_BRTH"},
        {SignalKind::NTF_IMPEDANCE_EXT, FbKind::NTF_IMPEDANCE_EXT, "NTF_IMPEDANCE_EXT"},
        {SignalKind::NTF_SPO2, FbKind::NTF_SPO2, "NTF_SPO2"},
        {SignalKind::NTF_PPG, FbKind::NTF_PPG, "NTF_PPG"},
    };
    // A kind added without a row stops the test here, before the loop indexes both lists by the
    // same i; the rows must also keep the declared order.
    ASSERT_EQ(std::size(pairs), sensor::kAllSignalKinds.size());
    for (size_t i = 0; i < std::size(pairs); ++i) {
        const auto& p = pairs[i];
        EXPECT_EQ(sensor::kAllSignalKinds[i], p.kind) << "declaration order";
        EXPECT_EQ(sensor::to_int(p.kind), static_cast<int>(p.schema)) << p.name;
        EXPECT_EQ(sensor::signal_kind_name(p.kind), p.name);
        EXPECT_EQ(sensor::to_signal_kind(sensor::to_int(p.kind)), p.kind) << p.name;
    }
    // to_string puts the type's name in front, where signal_kind_name gives the bare member name.
    EXPECT_EQ(sensor::to_string(SignalKind::NTF_EEG), "SignalKind.NTF_EEG");
    // Schema-only members at the edges.
    EXPECT_EQ(static_cast<int>(FbKind::NTF_PARTIAL_DATA), 255);
    EXPECT_EQ(static_cast<int>(FbKind::NTF_PELMOX_STATUS), 15);
}

TEST(SignalKindTable, NumbersWithoutMemberFail) {
    // 255 is a schema member yet no kind. 272 (16 + 256) would turn into 16 if it were cut to a
    // byte before the check, so the whole number has to be compared.
    for (long long value : {0LL, 3LL, 6LL, 25LL, 255LL, -16LL, 16LL + 256}) {
        EXPECT_FALSE(sensor::signal_kind_from_int(value).has_value()) << value;
        try {
            sensor::to_signal_kind(value);
            ADD_FAILURE() << value << " converted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::to_string(value) + " is not a valid SignalKind");
        }
    }
}

}  // namespace
