#pragma once
// The layout of one BDF+/EDF+ recording, made by the planning read over the whole capture
// (its indices, times and events; no file is written) before the writing read, which then
// only follows it: no decision depends on the order in which kinds or gaps arrive.
// - The fill that comes first (lost samples, fill beside data, the datarecords and headers of
//   next files, the parts' annotation room) is held from the export's bound.
// - The stretches without any data are filled from what is left, the shortest first; the
//   others are cut (the recording goes on in a next file at the next sample's own time).
// - Each kind's silences (no sample for a while, or none to the end) are known, so that the
//   writing fills a silent kind beside the others' data as they come instead of holding their
//   data until it speaks again: memory is a window of the capture's time, whatever the losses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "kelvana/signal_batch.h"

namespace sensor::capture_formats {

// A kind with no sample for longer than this after a batch is silent there.
inline constexpr double SILENCE_S = 1.0;

class RecordingPlan {
public:
    // --- The planning read ---
    // A batch of `kind` whose samples lie from `first_s` to `last_s` (Unix seconds: their
    // times, sample_time.h) was placed.
    void batch_placed(SignalKind kind, double first_s, double last_s);
    // A stretch without data of `values` was met (each one in turn): its number.
    std::size_t stretch_met(double values);
    // After the read: what comes first is held of `allowance`; from the rest, the stretches of
    // every recording of the export are filled shortest first, as many as it holds.
    static void decide(std::vector<RecordingPlan>& plans, double first_values, double allowance);

    // --- The writing read ---
    bool fills_stretch(std::size_t number) const;
    // With `placed` batches of `kind` placed, the time (Unix seconds) of its next sample when
    // it is silent until then (before its first batch too): +infinity after its last;
    // kSpeaksSoon when its next batch comes within SILENCE_S.
    double silence_ends_s(SignalKind kind, std::uint64_t placed) const;
    static constexpr double kSpeaksSoon = -1.0;


private:
    struct KindPlan {
        std::uint64_t batches = 0;
        double last_s = -std::numeric_limits<double>::infinity();
        // The batches placed when it is silent, and the time its next sample lies at: in the
        // order of the batches, a few bytes each (a silence is at least a batch of the capture).
        std::vector<std::pair<std::uint64_t, double>> silences;
    };
    std::map<SignalKind, KindPlan> _kinds;
    std::vector<double> _stretch_values;
    std::vector<bool> _fill;
};

}  // namespace sensor::capture_formats
