#pragma once
// The channels of one data kind as the field's formats carry them: the kit's label and unit
// of each channel (sensor/data_path/kind_naming), the physical range the kind's full scale
// spans at its configured gain, and what EDF readers need to tell the channel's type.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvana/signal_batch.h"
#include "sensor/data_path/kind_naming/kind_naming.h"

namespace sensor::capture_formats {

using kind_naming::MAX_LABEL_LENGTH;

struct ChannelLayout {
    std::string label;
    std::string unit;
    double physical_min = 0.0;
    double physical_max = 0.0;
    // The value of one step of the sample code (its scale factor); 0 for values that are
    // no scaled code (floats, impedance). Not finite when the capture's configuration gives
    // a scale factor that is no number; the range is then none either.
    double resolution = 0.0;
    // Every value a whole number (gesture codes, codes scaled by a whole factor): a file can
    // hold them exactly, one digital step per unit.
    bool whole_numbers = false;
    // The signal type EDF+ labels start with, which MNE-Python's readers take the channel's
    // type from ("EEG", "ECG", "EMG", "Resp", "MISC", ...), and what measured it.
    std::string edf_type;
    std::string transducer;
    // A code of the 16-bit compressed form (a 12-bit mantissa times 2 to a 4-bit exponent):
    // `resolution` is the step of its small values only; its largest values, 2^27 steps of
    // it, come in steps of thousands.
    bool compressed_code = false;
};

struct KindLayout {
    SignalKind kind = SignalKind::NTF_EEG;
    double rate = 0.0;
    std::vector<ChannelLayout> channels;
};

// The label of a BDF+/EDF+ signal: its type, a space, and the kit's label ("EEG EEG 1",
// "MISC ACC X"), so that a reader splitting off the type keeps the kit's name; the kit's
// label alone when both do not fit the format's 16 characters.
std::string edf_label(const ChannelLayout& channel);

// The short name a kind's labels and file names start with ("EEG", "ACC", "IMU").
std::string kind_short_name(SignalKind kind);

// The note for `values` sample values of `kind` left out because they came before values
// already written.
std::string left_out_note(SignalKind kind, std::uint64_t values);

// The smallest and largest value a sample code can carry, scaled by `k`; absent for a
// code that carries floating values (or none).
struct PhysicalRange {
    double min = 0.0;
    double max = 0.0;
};
std::optional<PhysicalRange> full_scale(int resolution_bits, bool is_signed, double k);

// The layout of a kind whose first delivered batch is `batch`. `slots` are the data
// context's parse configurations (indexed as the context indexes them): the IMU kind
// carries the accelerometer's, gyroscope's and orientation's channels, each at its own
// source's scale.
KindLayout kind_layout(const SignalBatch& batch, const std::vector<std::shared_ptr<SignalBatch>>& slots);

// What the scale factors of a configuration's parse slots do to their kinds, each said as
// "EEG: the capture's configuration gives it a scale factor of ...". `refused`: factors the
// decoder refuses (no number, negative), so that none of the kind's samples decode.
// `unscalable`: factors whose values leave single precision, or that are infinite, which the
// conversions refuse: the kit's batches carry samples in single precision, and a batch
// holding a value beyond it is dropped whole, which would leave the kind out without a word.
struct ScaleProblems {
    std::vector<std::string> refused;
    std::vector<std::string> unscalable;
};
ScaleProblems scale_problems(const std::vector<std::shared_ptr<SignalBatch>>& slots);
// Adds the refusals of `problems` to `notes`, one for each kind at most (the first said): a
// capture may hold any number of configurations.
void add_refused_kinds(std::vector<std::string>& notes, const ScaleProblems& problems);

}  // namespace sensor::capture_formats
