#pragma once
// The one rule of how much a conversion fills where a stream has no samples, which every
// format follows: the placeholders of lost packages, the indices a stream skips, a lost link's
// gap as rows of the sample table, BDF+/EDF+ time without any data. A stretch is filled no
// further than the time that really passed across it, by the capture's own record times (a
// package index that jumps further than that was not so many lost samples), and no further
// than what is left of its file's allowance: an hour in all, and a fixed number of values
// (samples times channels), since the rate and channels that turn the hour into output are the
// capture's word. What goes past the bound gets no rows: the samples after it follow at once,
// and the notes say so. So what a conversion writes is bounded by the data it holds plus a
// fixed allowance per file.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvana/signal_batch.h"

namespace sensor::capture_formats {

// The fill of one output file, in seconds of its time line, over all its kinds.
inline constexpr double FILL_ALLOWANCE_S = 3600.0;
// And in values, over all its kinds: 2^26, which an hour of fill of an 8-channel 2 kHz device
// (57.6 million) fits, and which holds a file's fill to some 200 MB of BDF+ at any rate.
inline constexpr double FILL_ALLOWANCE_VALUES = 67108864.0;
// A row of the sample table costs at least this many values: its own columns (two times, an
// index, the lost flag) are as much text as eight values, and a table of one channel then holds
// no more text of fill than one of eight.
inline constexpr double TABLE_ROW_MIN_VALUES = 8.0;
// What a gap may hold beyond the time between the records around it: the records carry the
// host's arrival times, and a package may wait in the radio, or arrive in a burst, for a while.
inline constexpr double ARRIVAL_SLACK_S = 0.5;

// What a kind's fill costs in its file: `values_per_sample` values a sample at `rate`.
struct FillCost {
    double rate = 0.0;
    double values_per_sample = 1.0;
};

class FillAllowance {
public:
    // A kind of the file: a second of its time line without data costs what a second of each
    // of its kinds does.
    void add_kind(const FillCost& cost);
    double line_values_per_s() const { return _line_values_per_s; }
    double left_s() const { return _left_s; }
    double left_values() const { return _left_values; }
    // Seconds of the time line left, and whether the values are what hold it there.
    double line_left_s() const;
    bool line_held_by_values() const;
    // Takes `seconds` of fill worth `values`, as far as they are left.
    void take(double seconds, double values);
    // Takes up to `wanted_s` of the time line; returns what it took.
    double take_line_s(double wanted_s);

private:
    double _left_s = FILL_ALLOWANCE_S;
    double _left_values = FILL_ALLOWANCE_VALUES;
    double _line_values_per_s = 0.0;
};

// The bound that ran out, as the notes say it: "the 3600 s a file fills", or its values'.
std::string allowance_text(bool values);

// The fill granted over one conversion: the capture's clock (the latest record time read),
// when each kind's last batch came by it, and each output file's allowance.
class FillBudget {
public:
    // Fill before a kind's first batch counts from `start_s` (Unix seconds: the file's origin).
    explicit FillBudget(double start_s = 0.0) : _start_s(start_s) {}

    // A record dated `record_s` (Unix seconds) was read. Without any, only the allowance bounds
    // the fill.
    void read_record(double record_s);
    // Makes `kind` take its fill from `allowance` at `cost` (the kinds of one file share
    // theirs). A kind given none, which no file writes, has one of its own, its sample costing
    // the channels its batches carry.
    void share(SignalKind kind, std::shared_ptr<FillAllowance> allowance, const FillCost& cost);
    FillAllowance& allowance(SignalKind kind);

    // A batch is handed on: the time since its kind's last batch opens for its gaps, which the
    // gaps of every batch handed on at the same clock share. A period more is open: impedance
    // values and gestures are stamped a period after the package that carried them.
    void batch_arrived(const SignalBatch& batch);
    // Of `wanted` samples at `rate` to fill in a gap of `kind` (lost placeholders, skipped
    // indices, a lost link's rows), how many may be: no more than the open time holds and
    // what its file has left, in seconds and in values. The rest is counted for the notes.
    std::int64_t grant_samples(SignalKind kind, double rate, std::int64_t wanted);
    // The same for `wanted_s` seconds of a file's time line without any data, which `kind`'s
    // samples resume after; returns the seconds granted.
    double grant_seconds(SignalKind kind, double wanted_s);

    // What was not filled: a note a kind whose lost samples went without rows, one for the
    // time lines cut (in the order the kinds came).
    std::vector<std::string> notes() const;

private:
    // What held a fill short.
    enum Limit { kTime, kHour, kValues, kLimits };
    struct Refused {
        std::uint64_t gaps = 0;
        double amount = 0.0;  // samples, or seconds of a time line
        bool by[kLimits] = {};
    };
    struct Kind {
        double last_batch_s = -1.0;  // the clock at its last batch
        double open_s = 0.0;         // time since then the gaps have not used
        std::shared_ptr<FillAllowance> allowance;
        double values_per_sample = 1.0;
        bool shared = false;  // its cost was given with its file's allowance
        Refused samples;
        Refused time_line;
    };
    // The most any limit holds, and the limit that holds least (the hour before the values
    // before the time passed, where they hold alike).
    struct Held {
        double amount;
        Limit limit;
    };
    Kind& kind_state(SignalKind kind);
    Held held(double by_hour, double by_values, double by_time) const;
    static void count(Refused& refused, Limit limit, double amount);

    double _start_s;
    double _clock_s = -1.0;  // no record read yet
    std::map<SignalKind, Kind> _kinds;
    std::vector<SignalKind> _order;
};

}  // namespace sensor::capture_formats
