#pragma once
// The one rule of how much a conversion fills where a stream has no samples, which every
// format follows: the placeholders of lost packages, the indices a stream skips, a lost link's
// gap as rows of the sample table, BDF+/EDF+ fill of any kind. Fill is held to the data the
// capture really holds, its notification bytes, plus one fixed allowance, shared by all the
// files and tables of one export, never to the rates, counts or dates it claims: what the
// conversion writes is bounded by what it reads. The bound decides only whether a gap is
// filled: no sample leaves its time (sample_time.h). What passes it is not filled: a table
// marks such a gap with one lost row, a BDF+/EDF+ file ends before it and goes on in a next
// file (edf_recording.h), and the notes say so.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelvana/signal_batch.h"
#include "sensor/capture/capture_decoding/capture_extent.h"

namespace sensor::capture_formats {

// The fixed part of an export's fill, in values (samples times channels): 2^23, some 25 MB of
// BDF+ or 35 MB of sample tables whatever the rates a capture claims; beside it an export fills
// FILL_VALUES_PER_HELD_BYTE values for each byte of the capture's notifications. A sensor's
// sample takes one to three bytes of them, so an hour of recording fills hours of gaps, and
// lost packages (a sample each for a sample not received) never come near it.
inline constexpr double FILL_ALLOWANCE_VALUES = 8388608.0;
inline constexpr double FILL_VALUES_PER_HELD_BYTE = 4.0;
// A lost row of the sample table costs its channels and this many values more: its own columns
// (two times, an index, the lost flag) are about as much text as twelve values.
inline constexpr double TABLE_ROW_VALUES = 12.0;
// How long before its stamp a stream's sample may come, against another kind's beside it: a
// next file begins this much before the data that open it.
inline constexpr double ARRIVAL_SLACK_S = 0.5;

// The values an export may fill for a capture of `held_bytes` bytes of notifications.
double fill_allowance(std::uint64_t held_bytes);

// The bytes of notifications (data records' payloads) in a recording's `files`, read before
// anything is converted; `on_progress` is called every few thousand records.
std::uint64_t notification_bytes(const std::vector<capture_decoding::CaptureExtent*>& files,
                                 const std::function<void()>& on_progress);

// The fill granted over one export: the values left of the export's allowance, and what of
// them the planning read holds for what comes first.
class FillBudget {
public:
    explicit FillBudget(double allowance_values = FILL_ALLOWANCE_VALUES)
        : _allowance(allowance_values), _left(allowance_values) {}

    // What each lost sample of `kind` that grant_samples grants costs of the allowance (a
    // table's row: its channels and TABLE_ROW_VALUES); 0 for a kind whose file takes what it
    // fills itself (BDF+/EDF+). A kind given none, which no output writes, costs the channels
    // its batches carry, from an allowance of its own: its placeholders are made all the same.
    void charge_per_sample(SignalKind kind, double values);

    // A batch of a kind no charge was given is handed on: its placeholders cost its channels.
    void batch_seen(const SignalBatch& batch);
    // Of `wanted` lost samples at `rate` in a gap of `kind` (lost placeholders, skipped indices,
    // a lost link's rows), how many to make, from the gap's first on: all of them if the
    // allowance holds them, else one, which marks the gap. What is not made is counted for the
    // notes. A lost link's rows (`link_gap`) are made only from what is not held.
    std::int64_t grant_samples(SignalKind kind, double rate, std::int64_t wanted, bool link_gap = false);

    // The allowance is planned over the whole capture before anything is written: `hold` keeps
    // `values` of what is left (as far as any are) for the fill that comes first, the lost
    // samples and the fill beside data, which take_held takes. A stretch without any data is
    // filled (take) only from what is not held: else it ends the file, and the recording goes
    // on in a next one.
    void hold(double values);
    // Takes `values` of fill (a stretch without data) from what is left and not held, if that
    // many are; else takes nothing. `forced` takes them all the same (what no file can go
    // without: its last datarecord's end), as far as any are left.
    bool take(double values);
    bool take_held(double values);
    void take_forced(double values);
    double left_values() const { return _left; }
    double allowance_values() const { return _allowance; }
    // All that take_held, take_forced and the lost samples grant_samples granted took: what a
    // planning read measures of the fill that comes first.
    double first_values() const { return _first; }
    // A planning read's: every value taken counts as what comes first (its stretches without
    // data are not filled but cut, and what their next files take counts), and a lost link's
    // rows are not made.
    void plan_first_only() { _planning = true; }

    // What was not filled: a note for each kind whose lost samples went without rows, in the
    // order the kinds came.
    std::vector<std::string> notes() const;

private:
    struct Refused {
        std::uint64_t gaps = 0;
        double samples = 0.0;
    };
    struct Kind {
        double values_per_sample = 1.0;
        bool charged = false;  // given its cost; else it fills from `own_left`
        double own_left = FILL_ALLOWANCE_VALUES;
        Refused by_values;
    };
    Kind& kind_state(SignalKind kind);

    double _allowance, _left;
    double _held = 0.0;   // of `_left`
    double _first = 0.0;
    bool _planning = false;
    std::map<SignalKind, Kind> _kinds;
    std::vector<SignalKind> _order;
};

}  // namespace sensor::capture_formats
