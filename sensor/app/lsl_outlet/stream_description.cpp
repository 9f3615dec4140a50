#include "sensor/app/lsl_outlet/stream_description.h"

#include <array>
#include <span>

namespace sensor::lsl {

namespace {

// What a kind's channels are called and measured in. Kinds with named channels list them;
// the others number theirs after `label_prefix` from 1.
struct KindEntry {
    SignalKind kind;
    std::string_view type;
    std::string_view label_prefix;
    std::string_view unit;
    std::span<const std::string_view> labels;
};

constexpr std::array<std::string_view, 3> kAccLabels{"AccX", "AccY", "AccZ"};
constexpr std::array<std::string_view, 3> kGyroLabels{"GyroX", "GyroY", "GyroZ"};
constexpr std::array<std::string_view, 3> kEulerLabels{"Roll", "Pitch", "Yaw"};
constexpr std::array<std::string_view, 4> kQuatLabels{"QuatW", "QuatX", "QuatY", "QuatZ"};
// The combined motion stream: accelerometer, gyroscope, and with a quaternion the Euler
// angles and the quaternion, in the order its batches carry them.
constexpr std::array<std::string_view, 13> kImuLabels{"AccX", "AccY", "AccZ", "GyroX", "GyroY", "GyroZ", "Roll",
                                                       "Pitch", "Yaw", "QuatW", "QuatX", "QuatY", "QuatZ"};

constexpr std::string_view kMicrovolts = "microvolts";
constexpr std::string_view kDegrees = "degrees";

const std::array<KindEntry, 16> kKinds{{
    {SignalKind::NTF_ACC, "Accelerometer", "Acc", "", kAccLabels},
    {SignalKind::NTF_GYRO, "Gyroscope", "Gyro", "", kGyroLabels},
    {SignalKind::NTF_EULER_DATA, "Orientation", "Angle", kDegrees, kEulerLabels},
    {SignalKind::NTF_QUATERNION, "Quaternion", "Quat", "", kQuatLabels},
    {SignalKind::NTF_GEST, "Gesture", "Gesture", "", {}},
    {SignalKind::NTF_EMG, "EMG", "EMG", kMicrovolts, {}},
    {SignalKind::NTF_MAG_ANGLE_DATA, "MagneticAngle", "MagAngle", "", {}},
    {SignalKind::NTF_EEG, "EEG", "EEG", kMicrovolts, {}},
    {SignalKind::NTF_ECG, "ECG", "ECG", kMicrovolts, {}},
    {SignalKind::NTF_IMPEDANCE, "Impedance", "Imp", "", {}},
    {SignalKind::NTF_IMU, "IMU", "IMU", "", kImuLabels},
    {SignalKind::NTF_ADS, "ADS", "ADS", "", {}},
    {SignalKind::NTF_BRTH, "Respiration", "Resp", "", {}},
    {SignalKind::NTF_IMPEDANCE_EXT, "Impedance", "Imp", "", {}},
    {SignalKind::NTF_SPO2, "SpO2", "SpO2", "", {}},
    {SignalKind::NTF_PPG, "PPG", "PPG", "", {}},
}};

const KindEntry* entry_of(SignalKind kind) {
    for (const auto& entry : kKinds)
        if (entry.kind == kind) return &entry;
    return nullptr;
}

// The channel type of a combined motion stream's channel: the block it belongs to.
std::string imu_channel_type(size_t index) {
    if (index < 3) return "Accelerometer";
    if (index < 6) return "Gyroscope";
    return "Orientation";
}

// The name comes from the device's advertisement: control characters, which the stream's XML
// cannot carry, become '?'.
std::string device_label(std::string_view device_name, std::string_view mac) {
    std::string label(device_name.empty() ? mac : device_name);
    for (auto& c : label)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return label;
}

}  // namespace

std::string_view stream_type(SignalKind kind) {
    const KindEntry* entry = entry_of(kind);
    return entry ? entry->type : std::string_view("Unknown");
}

StreamDescription describe_data_stream(std::string_view device_name, std::string_view mac, SignalKind kind,
                                       int channel_count, double rate) {
    const KindEntry* entry = entry_of(kind);
    const std::string type(stream_type(kind));
    StreamDescription d;
    d.name = device_label(device_name, mac) + " " + type;
    d.type = type;
    d.source_id = std::string(mac) + "/" + std::string(signal_kind_name(kind).empty() ? std::to_string(to_int(kind))
                                                                                         : signal_kind_name(kind));
    d.nominal_rate = rate > 0 ? rate : LSL_IRREGULAR_RATE;
    d.format = cft_double64;
    for (int i = 0; i < channel_count; ++i) {
        const auto index = static_cast<size_t>(i);
        ChannelDescription c;
        if (entry && index < entry->labels.size()) c.label = entry->labels[index];
        else c.label = std::string(entry ? entry->label_prefix : "Ch") + std::to_string(i + 1);
        if (kind == SignalKind::NTF_IMU) {
            c.type = imu_channel_type(index);
            if (c.type == "Orientation" && index < 9) c.unit = kDegrees;
        } else {
            c.type = type;
            if (entry) c.unit = entry->unit;
        }
        d.channels.push_back(std::move(c));
    }
    return d;
}

StreamDescription describe_marker_stream(std::string_view device_name, std::string_view mac) {
    StreamDescription d;
    d.name = device_label(device_name, mac) + " Markers";
    d.type = "Markers";
    d.source_id = std::string(mac) + "/Markers";
    d.nominal_rate = LSL_IRREGULAR_RATE;
    d.format = cft_string;
    d.channels.push_back({"Marker", "", "Marker"});
    return d;
}

lsl_streaminfo make_stream_info(const LslApi& api, const StreamDescription& d) {
    lsl_streaminfo info = api.create_streaminfo(d.name.c_str(), d.type.c_str(), static_cast<int32_t>(d.channels.size()),
                                                d.nominal_rate, d.format, d.source_id.c_str());
    if (!info) return nullptr;
    lsl_xml_ptr desc = api.get_desc(info);
    lsl_xml_ptr channels = desc ? api.append_child(desc, "channels") : nullptr;
    if (!channels) return info;  // a stream without meta-data is still a stream
    for (const auto& c : d.channels) {
        lsl_xml_ptr channel = api.append_child(channels, "channel");
        if (!channel) break;
        api.append_child_value(channel, "label", c.label.c_str());
        if (!c.unit.empty()) api.append_child_value(channel, "unit", c.unit.c_str());
        api.append_child_value(channel, "type", c.type.c_str());
    }
    return info;
}

}  // namespace sensor::lsl
