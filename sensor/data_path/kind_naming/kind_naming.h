#pragma once
// What each data kind's channels are called and measured in. The exported files, the LSL
// outlets and the pull buffer all name channels from this one table, so a channel has one
// name wherever a user meets it. Labels fit the 16 characters EDF gives a signal label.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "kelvana/signal_kind.h"

namespace sensor::kind_naming {

inline constexpr std::size_t MAX_LABEL_LENGTH = 16;

struct KindNaming {
    SignalKind kind;
    std::string_view short_name;   // what labels and file names start with: "EEG", "ACC"
    std::string_view stream_type;  // the kind as a stream's type: "EEG", "Accelerometer"
    std::string_view unit;         // "uV", "g", "deg/s"; "" where the values carry no unit
    // Names of the channels after the short name ("X", "Roll"); a kind without them, or a
    // batch with more channels than it names, numbers its channels from 1.
    std::array<std::string_view, 4> axes;
};

// One block of the IMU kind's combined layout: `count` channels of `kind` from `first` on.
struct ImuBlock {
    SignalKind kind;
    int first;
    int count;
};
// Accelerometer, gyroscope, then (13 channels, with a quaternion) the Euler angles the kit
// derives and the quaternion, in the order the IMU kind's batches carry them.
inline constexpr std::array<ImuBlock, 4> kImuLayout{{
    {SignalKind::NTF_ACC, 0, 3},
    {SignalKind::NTF_GYRO, 3, 3},
    {SignalKind::NTF_EULER_DATA, 6, 3},
    {SignalKind::NTF_QUATERNION, 9, 4},
}};

// The kind's entry; a value that is no kind gets a neutral one ("SIG", "Unknown", no unit).
const KindNaming& naming_of(SignalKind kind);

// The kind that measures channel `channel` of a batch of `kind`: for the IMU kind the kind of
// its block (none past the layout: the IMU kind itself), for every other kind that kind.
SignalKind channel_kind(SignalKind kind, int channel);

// The label of channel `channel` of `channel_count` ("EEG 1", "ACC X", "EUL Roll"); a kind
// with a single channel is its short name alone.
std::string channel_label(SignalKind kind, int channel, int channel_count);

// The unit of channel `channel` ("uV"; per block for the IMU kind).
std::string_view channel_unit(SignalKind kind, int channel);

}  // namespace sensor::kind_naming
