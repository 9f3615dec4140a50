/*
 * Works out how each channel of a kind is to be written: its label, unit, physical range, step and
 * EDF+ type. kind_layout goes channel by channel: it finds the kind the channel really measures,
 * looks up the parse slot that configures that kind, and has scale_of turn the slot's code width
 * and factor into a range. scale_problems puts the same slots through the same full_scale
 * arithmetic to report factors that cannot be used, and add_refused_kinds merges part of that
 * report into a conversion's notes. Nothing is kept between calls.
 */
#include "sensor/capture/capture_formats/kind_channels.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor::capture_formats {

namespace {

// The range of a kind whose values are no scaled sample code (orientation, impedance), used
// in place of the code's full scale.
std::optional<PhysicalRange> declared_range(SignalKind kind) {
    switch (kind) {
        case SignalKind::NTF_EULER_DATA: return PhysicalRange{-180.0, 180.0};
        case SignalKind::NTF_QUATERNION: return PhysicalRange{-1.0, 1.0};
        case SignalKind::NTF_MAG_ANGLE_DATA: return PhysicalRange{0.0, 360.0};
        case SignalKind::NTF_IMPEDANCE:
        case SignalKind::NTF_IMPEDANCE_EXT: return PhysicalRange{0.0, 10000.0};
        case SignalKind::NTF_SPO2: return PhysicalRange{0.0, 100.0};
        case SignalKind::NTF_GEST: return PhysicalRange{0.0, 255.0};  // a byte's codes
        default: return std::nullopt;
    }
}

// A range for values nothing else bounds: wide enough for any reading the kit makes.
constexpr PhysicalRange kFallback{-1.0e6, 1.0e6};

// Filled by position in scale_of's braces, so the order of the fields matters. A `resolution` of 0
// means the values are no steps of a code.
struct Scale {
    PhysicalRange range;
    double resolution = 0.0;
    bool whole_numbers = false;
    bool compressed_code = false;
};

// The finite test comes first because an infinity equals its own floor and would pass as whole.
bool whole(double v) { return std::isfinite(v) && v == std::floor(v); }

// The scale of channels of `kind` whose sample code `source` configures.
Scale scale_of(SignalKind kind, const SignalBatch* source) {
    // Has to come before the general case below, which would give gestures a step of 0 and lose
    // that they are whole numbers.
    if (kind == SignalKind::NTF_GEST) return {*declared_range(kind), 1.0, true};
    // A declared range wins over the slot: its factor is not looked at, not even when it is no
    // finite number.
    if (auto declared = declared_range(kind)) return {*declared, 0.0};
    if (source && !std::isfinite(source->K_)) {
        // No range holds what such a factor gives: the conversions that need one refuse it.
        constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
        return {{kNone, kNone}, source->K_};
    }
    if (source) {
        // The step is the factor's size without its sign, as full_scale already puts the ends in
        // order. A signed 24-bit code at 0.5 spans -4194304 to 4194303.5 in steps of 0.5, which
        // are not whole; at 2 they would be.
        if (auto scale = full_scale(source->_resolutionBits, source->_resolutionSigned != 0, source->K_))
            return {*scale, std::abs(source->K_), whole(source->K_), source->_resolutionBits == 0};
    }
    // Reached without a source, with a factor of 0, or with a width full_scale knows no integer
    // code for, such as 32.
    return {kFallback, 0.0};
}

// The signal types of EDF+ labels that MNE-Python's readers know; what they do not know of
// (motion, orientation, impedance, gestures) is "MISC".
struct EdfDescription {
    SignalKind kind;
    const char* type;
    const char* transducer;
};
constexpr EdfDescription kEdfDescriptions[] = {
    {SignalKind::NTF_EEG, "EEG", "EEG electrode"},
    {SignalKind::NTF_ECG, "ECG", "ECG electrode"},
    {SignalKind::NTF_EMG, "EMG", "EMG electrode"},
    {SignalKind::NTF_ADS, "MISC", "biopotential input"},
    {SignalKind::NTF_BRTH, "Resp", "respiration sensor"},
    {SignalKind::NTF_ACC, "MISC", "accelerometer"},
    {SignalKind::NTF_GYRO, "MISC", "gyroscope"},
    {SignalKind::NTF_EULER_DATA, "MISC", "orientation from the motion sensor"},
    {SignalKind::NTF_QUATERNION, "MISC", "orientation quaternion"},
    {SignalKind::NTF_MAG_ANGLE_DATA, "MISC", "magnetometer angle"},
    {SignalKind::NTF_IMPEDANCE, "MISC", "electrode impedance"},
    {SignalKind::NTF_IMPEDANCE_EXT, "MISC", "electrode impedance"},
    {SignalKind::NTF_GEST, "MISC", "gesture code recognised from the EMG"},
    {SignalKind::NTF_PPG, "BIO", "PPG sensor"},
    {SignalKind::NTF_SPO2, "SaO2", "pulse oximeter"},
};

EdfDescription edf_description(SignalKind kind) {
    for (const auto& d : kEdfDescriptions)
        if (d.kind == kind) return d;
    // An unlisted kind still gets a valid type, with the transducer left empty.
    return {kind, "MISC", ""};
}

// The slot a kind's batches are decoded by.
int slot_of(SignalKind kind) {
    // Kinds without a case give -1, which slot_at turns into null; kind_layout then falls back on
    // the batch itself.
    switch (kind) {
        case SignalKind::NTF_EEG: return SIGNAL_KIND_EEG;
        case SignalKind::NTF_ECG: return SIGNAL_KIND_ECG;
        case SignalKind::NTF_ACC: return SIGNAL_KIND_ACC;
        case SignalKind::NTF_GYRO: return SIGNAL_KIND_GYRO;
        case SignalKind::NTF_BRTH: return SIGNAL_KIND_BRTH;
        case SignalKind::NTF_EMG: return SIGNAL_KIND_EMG;
        case SignalKind::NTF_MAG_ANGLE_DATA: return SIGNAL_KIND_MAG_ANGLE;
        case SignalKind::NTF_QUATERNION: return SIGNAL_KIND_QUATERNION;
        case SignalKind::NTF_PPG: return SIGNAL_KIND_PPG;
        case SignalKind::NTF_EULER_DATA: return SIGNAL_KIND_EULER;
        case SignalKind::NTF_IMPEDANCE: return SIGNAL_KIND_IMPEDANCE;
        case SignalKind::NTF_GEST: return SIGNAL_KIND_GEST;
        default: return -1;
    }
}

// Why the values a slot's scale factor gives cannot be carried, if they cannot.
std::optional<std::string> unscalable(const SignalBatch& slot) {
    // Tested before the range is worked out: a NaN factor gives NaN ends, and those would pass the
    // comparison below.
    if (!std::isfinite(slot.K_)) return "have no physical range a file could hold";
    const auto range = full_scale(slot._resolutionBits, slot._resolutionSigned != 0, slot.K_);
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    // Both ends are tested since either may be the larger in size. A signed 16-bit code at 1e35
    // reaches about -3.3e39, beyond a float's 3.4e38. A width without a range has nothing to test.
    if (range && std::max(std::abs(range->min), std::abs(range->max)) > kFloatMax)
        return "leave the single-precision range the kit carries samples in";
    return std::nullopt;
}

// Null for an index outside the list and for an empty slot alike. The pointer is borrowed from
// `slots` and must not outlive it.
const SignalBatch* slot_at(const std::vector<std::shared_ptr<SignalBatch>>& slots, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= slots.size()) return nullptr;
    return slots[static_cast<std::size_t>(index)].get();
}

}  // namespace

std::string edf_label(const ChannelLayout& channel) {
    // The 1 is the space between the two: "EEG" and "EEG 1" make 9 characters.
    if (channel.edf_type.empty() || channel.edf_type.size() + 1 + channel.label.size() > MAX_LABEL_LENGTH)
        return channel.label;
    return channel.edf_type + " " + channel.label;
}

std::string kind_short_name(SignalKind kind) { return std::string(kind_naming::naming_of(kind).short_name); }

// Starts with the kind's short name and a colon, the part add_refused_kinds compares notes by.
std::string left_out_note(SignalKind kind, std::uint64_t values) {
    return kind_short_name(kind) + ": " + std::to_string(values) +
           " samples that came before samples already written were left out";
}

// Works in double, so that the widest codes keep their exact ends before scaling. Widths 0, 7, 8,
// 12 and 17 have one fixed span and ignore `is_signed`.
std::optional<PhysicalRange> full_scale(int resolution_bits, bool is_signed, double k) {
    double lo = 0.0, hi = 0.0;
    switch (resolution_bits) {
        case 0: lo = -2048.0 * 32768.0; hi = 2047.0 * 32768.0; break;  // the compressed 16-bit form
        case 7: lo = -119.0; hi = 136.0; break;
        case 8: lo = 0.0; hi = 255.0; break;
        case 12: lo = -32768.0 - 2000.0; hi = 32767.0 - 2000.0; break;
        case 16: lo = is_signed ? -32768.0 : 0.0; hi = is_signed ? 32767.0 : 65535.0; break;
        case 17: lo = -32768.0; hi = 32767.0; break;
        case 24: lo = is_signed ? -8388608.0 : 0.0; hi = is_signed ? 8388607.0 : 16777215.0; break;
        case 31:
        case 33: lo = is_signed ? -2147483648.0 : 0.0; hi = is_signed ? 2147483647.0 : 4294967295.0; break;
        default: return std::nullopt;  // 32 carries floats; anything else nothing
    }
    // Besides 0, this turns away a factor so small that both ends round to the same value, so a
    // finite factor never yields a range of no width. NaN gets through, which is why callers test
    // the factor first.
    if (!(k != 0.0) || lo * k == hi * k) return std::nullopt;
    // A negative factor swaps the ends: 8 bits at -2 give -510 to 0.
    return PhysicalRange{std::min(lo * k, hi * k), std::max(lo * k, hi * k)};
}

KindLayout kind_layout(const SignalBatch& batch, const std::vector<std::shared_ptr<SignalBatch>>& slots) {
    const SignalKind kind = batch._signalKind;
    KindLayout layout{kind, batch._sampleRate, {}};
    // A negative count gives a layout without channels.
    const int channels = std::max(0, batch._channelCount);
    const bool imu = kind == SignalKind::NTF_IMU;
    // The IMU kind's blocks are each read at their own source's scale, and end with its layout.
    const auto& last = kind_naming::kImuLayout.back();
    const int count = imu ? std::min(channels, last.first + last.count) : channels;
    for (int c = 0; c < count; ++c) {
        const SignalKind measured = kind_naming::channel_kind(kind, c);
        // Looked up for each channel, as the channels of an IMU batch come from different slots.
        const SignalBatch* source = slot_at(slots, slot_of(measured));
        // An IMU batch's own factor does not describe its blocks, so a missing slot stays null
        // there and scale_of uses a declared or the fallback range.
        if (!source && !imu) source = &batch;
        const Scale scale = scale_of(measured, source);
        const EdfDescription description = edf_description(measured);
        // The values follow the order of ChannelLayout's members, so a member added in the middle
        // there has to be added here too.
        layout.channels.push_back({kind_naming::channel_label(kind, c, channels),
                                   std::string(kind_naming::channel_unit(kind, c)), scale.range.min, scale.range.max,
                                   scale.resolution, scale.whole_numbers, description.type, description.transducer,
                                   scale.compressed_code});
    }
    return layout;
}

ScaleProblems scale_problems(const std::vector<std::shared_ptr<SignalBatch>>& slots) {
    ScaleProblems problems;
    for (const auto& slot : slots) {
        if (!slot || slot->_channelCount <= 0) continue;
        // Catches negative factors and NaN, which fails every comparison but `!=`. Zero passes
        // without a report, and plus infinity goes on to the test below; a slot lands in one list
        // at most.
        if (!(slot->K_ > 0) && slot->K_ != 0.0)
            problems.refused.push_back(fmt::format(
                "{}: the capture's configuration gives it a scale factor of {}, so none of its samples decode",
                kind_short_name(slot->_signalKind), slot->K_));
        else if (const auto why = unscalable(*slot))
            problems.unscalable.push_back(fmt::format("{}: the capture's configuration gives it a scale factor of {}, "
                                                      "so its values {}",
                                                      kind_short_name(slot->_signalKind), slot->K_, *why));
    }
    return problems;
}

void add_refused_kinds(std::vector<std::string>& notes, const ScaleProblems& problems) {
    const auto kind_of = [](const std::string& note) { return std::string_view(note).substr(0, note.find(':')); };
    // Each refusal is compared with the notes added before it in this loop as well, so of two for
    // "EEG" the first stays. Any earlier note that starts with the same kind name also keeps a
    // refusal out.
    for (const auto& refused : problems.refused)
        if (std::none_of(notes.begin(), notes.end(), [&](const std::string& n) { return kind_of(n) == kind_of(refused); }))
            notes.push_back(refused);
}

}  // namespace sensor::capture_formats
