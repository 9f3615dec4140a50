#pragma once
// How long a datarecord of an EDF+/BDF+ file lasts: every signal must have a whole
// number of samples in one. Lengths count in the format's 10-microsecond units and go
// up to 60 s; kinds whose rates no such length fits together go to files of their own.
#include <cstdint>
#include <optional>
#include <vector>

namespace sensor::capture_formats {

inline constexpr std::int64_t RECORD_UNITS_PER_SECOND = 100000;  // 10 us
inline constexpr std::int64_t MAX_RECORD_UNITS = 60 * RECORD_UNITS_PER_SECOND;

// The shortest length at which `rate` gives whole samples; absent when the rate is not
// a whole number of 10-microhertz steps or needs more than 60 s.
std::optional<std::int64_t> record_units_for_rate(double rate);

// The length for all `rates`: 1 s or its shortest multiple that fits every rate (so a
// record holds a round stretch of time), else the shortest that does. Absent when none
// up to 60 s does.
std::optional<std::int64_t> record_units_for(const std::vector<double>& rates);

// The rates' indices grouped so that each group has a length (first-fit, in order).
// A rate no length fits at all is a group on its own with no length.
struct RecordGroup {
    std::vector<std::size_t> members;
    std::optional<std::int64_t> record_units;
};
std::vector<RecordGroup> group_by_record_length(const std::vector<double>& rates);

// The place on a grid of `rate` whose period holds `seconds` (from the grid's start): its
// floor, give or take the thousandth of a period that times in Unix seconds may be off. A
// place further than FAR_PLACE either way (a time a capture dates absurdly far) is that bound:
// no file holds so many samples, and a stream's index added to it stays within 64 bits.
inline constexpr std::int64_t FAR_PLACE = std::int64_t{1} << 62;
std::int64_t grid_place(double seconds, double rate);

// Samples of `rate` in one record of `record_units`.
std::int64_t samples_per_record(double rate, std::int64_t record_units);

}  // namespace sensor::capture_formats
