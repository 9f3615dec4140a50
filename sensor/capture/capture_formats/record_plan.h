#pragma once
// How long a datarecord of an EDF+/BDF+ file lasts: every signal must have a whole
// number of samples in one, and the record no more than MAX_RECORD_SAMPLES in all. Lengths
// count in the format's 10-microsecond units and go up to 60 s; kinds whose rates no such
// length fits together go to files of their own.
#include <cstdint>
#include <optional>
#include <vector>

namespace sensor::capture_formats {

inline constexpr std::int64_t RECORD_UNITS_PER_SECOND = 100000;  // 10 us
inline constexpr std::int64_t MAX_RECORD_UNITS = 60 * RECORD_UNITS_PER_SECOND;
// EDFlib writes no datarecord shorter than a millisecond.
inline constexpr std::int64_t MIN_RECORD_UNITS = RECORD_UNITS_PER_SECOND / 1000;
// The samples of one datarecord over all its signals: 2^20, 3 MB of BDF+. EDF readers expect
// records of kilobytes to a few MB (EDFlib writes none past 10 MB of EDF+, 15 MB of BDF+), a
// record is packed in memory whole, and a file's last one is filled to its end, however few
// samples it holds; a capture's rates and channels would otherwise size it.
inline constexpr std::int64_t MAX_RECORD_SAMPLES = std::int64_t{1} << 20;

// A kind as a datarecord holds it: its rate, and its signals (channels) at that rate.
struct RecordKind {
    double rate = 0.0;
    std::int64_t signals = 1;
};

// The shortest length at which `rate` gives whole samples; absent when the rate is not
// a whole number of 10-microhertz steps or needs more than 60 s.
std::optional<std::int64_t> record_units_for_rate(double rate);

// The shortest multiple of `units` a datarecord may last: no shorter than MIN_RECORD_UNITS.
std::int64_t lengthened_to_minimum(std::int64_t units);

// The length for all `kinds`: 1 s or its shortest multiple that fits every rate (so a
// record holds a round stretch of time), else the shortest that does. A length fits only
// while the record holds no more than MAX_RECORD_SAMPLES. Absent when none up to 60 s fits.
std::optional<std::int64_t> record_units_for(const std::vector<RecordKind>& kinds);

// The kinds' indices grouped so that each group has a length (first-fit, in order).
// A kind no length fits at all is a group on its own with no length.
struct RecordGroup {
    std::vector<std::size_t> members;
    std::optional<std::int64_t> record_units;
};
std::vector<RecordGroup> group_by_record_length(const std::vector<RecordKind>& kinds);

// The place on a grid of `rate` whose period holds `seconds` (from the grid's start): its
// floor, give or take the thousandth of a period that times in Unix seconds may be off. A
// place further than FAR_PLACE either way (a time a capture dates absurdly far) is that bound:
// no file holds so many samples, and a stream's index added to it stays within 64 bits.
inline constexpr std::int64_t FAR_PLACE = std::int64_t{1} << 62;
std::int64_t grid_place(double seconds, double rate);

// Samples of `rate` in one record of `record_units`.
std::int64_t samples_per_record(double rate, std::int64_t record_units);

}  // namespace sensor::capture_formats
