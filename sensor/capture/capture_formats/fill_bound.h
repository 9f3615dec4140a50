#pragma once
// The one rule of how much a conversion fills where a stream has no samples, which every
// format follows: the placeholders of lost packages, the indices a stream skips, a lost link's
// gap as rows of the sample table, BDF+/EDF+ time without any data. A stretch is filled no
// further than the time that really passed across it, by the capture's own record times (a
// package index that jumps further than that was not so many lost samples), and no further
// than what is left of its file's allowance, an hour in all. What goes past the bound gets no
// rows: the samples after it follow at once, and the notes say so. So what a conversion writes
// is bounded by the data it holds plus a fixed allowance per file.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvana/signal_batch.h"

namespace sensor::capture_formats {

// The fill of one output file, in seconds of its time line, over all its kinds.
inline constexpr double FILL_ALLOWANCE_S = 3600.0;
// What a gap may hold beyond the time between the records around it: the records carry the
// host's arrival times, and a package may wait in the radio, or arrive in a burst, for a while.
inline constexpr double ARRIVAL_SLACK_S = 0.5;

class FillAllowance {
public:
    // Takes up to `wanted_s` of what is left; returns what it took.
    double take_s(double wanted_s);
    double left_s() const { return _left_s; }

private:
    double _left_s = FILL_ALLOWANCE_S;
};

// The fill granted over one conversion: the capture's clock (the latest record time read),
// when each kind's last batch came by it, and each output file's allowance.
class FillBudget {
public:
    // Fill before a kind's first batch counts from `start_s` (Unix seconds: the file's origin).
    explicit FillBudget(double start_s = 0.0) : _start_s(start_s) {}

    // A record dated `record_s` (Unix seconds) was read. Without any, only the allowance bounds
    // the fill.
    void read_record(double record_s);
    // Makes `kind` take its fill from `allowance` (the kinds of one file share theirs); a kind
    // given none has one of its own.
    void share(SignalKind kind, std::shared_ptr<FillAllowance> allowance);
    FillAllowance& allowance(SignalKind kind);

    // A batch of `kind` at `rate` is handed on: the time since its last batch opens for its
    // gaps, which the gaps of every batch handed on at the same clock share. A period more is
    // open: impedance values and gestures are stamped a period after the package that carried
    // them.
    void batch_arrived(SignalKind kind, double rate);
    // Of `wanted` samples at `rate` to fill in a gap of `kind` (lost placeholders, skipped
    // indices, a lost link's rows), how many may be: no more than the open time holds and
    // what its file has left. The rest is counted for the notes.
    std::int64_t grant_samples(SignalKind kind, double rate, std::int64_t wanted);
    // The same for `wanted_s` seconds of a file's time line without any data, which `kind`'s
    // samples resume after; returns the seconds granted.
    double grant_seconds(SignalKind kind, double wanted_s);

    // What was not filled: a note a kind whose lost samples went without rows, one for the
    // time lines cut (in the order the kinds came).
    std::vector<std::string> notes() const;

private:
    struct Refused {
        std::uint64_t gaps = 0;
        double amount = 0.0;  // samples, or seconds of a time line
        bool by_time = false;
        bool by_allowance = false;
    };
    struct Kind {
        double last_batch_s = -1.0;  // the clock at its last batch
        double open_s = 0.0;         // time since then the gaps have not used
        std::shared_ptr<FillAllowance> allowance;
        Refused samples;
        Refused time_line;
    };
    Kind& kind_state(SignalKind kind);
    // The most of `wanted_s` that `kind`'s open time and allowance hold, before taking it.
    double grantable_s(Kind& kind, double wanted_s) const;
    // The time since its last batch holds less than its file has left.
    bool limited_by_time(const Kind& kind) const;
    void take(Kind& kind, double granted_s);
    static void count(Refused& refused, bool by_time, double amount);

    double _start_s;
    double _clock_s = -1.0;  // no record read yet
    std::map<SignalKind, Kind> _kinds;
    std::vector<SignalKind> _order;
};

}  // namespace sensor::capture_formats
