#pragma once
// The annotations of a recording: the stream starting and stopping, links lost and
// restored, and every run of lost samples. Where the file's main signals (EEG, ECG, EMG;
// every kind in a file without them) hold no data (their runs of lost samples, their fill,
// a lost link's span over it) starts with "BAD_" and carries its duration, so that readers
// which leave out bad spans (MNE-Python's reject_by_annotation) leave them out; an EDF+
// annotation names no channel, so the other kinds' lost runs and fill are spans without the
// prefix ("lost 5 IMU samples", "no IMP data"), which leave no main signal's data out.
// EDFlib stores at most one annotation per
// annotation signal per datarecord, 64 at most (and cuts each text at 40 bytes): each file of a
// recording gets as many annotation signals as its own annotations need. Past 64 a datarecord
// only the other kinds' runs of lost samples, which are no bad spans, are joined; no event, bad
// span or span of fill is merged or left out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvana/signal_kind.h"

namespace sensor::capture_formats {

inline constexpr int MAX_ANNOTATION_SIGNALS = 64;

struct Annotation {
    double onset_s = 0.0;
    double duration_s = -1.0;  // none
    std::string text;
    int lost_kind = -1;        // index of the kind whose samples a "lost" run counts; -1 for events
    std::string kind_name;     // that kind's short name ("EEG")
    std::int64_t lost_samples = 0;
    int merged_runs = 1;
    bool bad = true;           // a run of a main signal's lost samples
};

// The annotation a capture's link event gives, or none for an event that marks nothing.
// `streaming` is whether a stream was running before the event; it is updated.
std::optional<std::string> event_annotation(const std::string& event, bool& streaming, bool& link_lost);

inline constexpr const char* LINK_LOST_TEXT = "BAD_link lost";
inline constexpr const char* NO_DATA_TEXT = "BAD_no data";

struct TimeSpan {
    double start_s = 0.0;
    double end_s = 0.0;
};

// Seconds in which a kind's places were filled.
struct FillSpan {
    TimeSpan span;
    bool main = true;       // of a main signal of the file
    std::string kind_name;  // the kind's short name ("Imp")
};

// Whether `kind` is one of the main signals, whose data a bad span must never cover: EEG,
// ECG and EMG (in a file without any of them, every kind is).
bool main_signal(SignalKind kind);

// Annotates `fill`. The main signals' fill is joined into bad spans exactly over it: a span
// that overlaps or meets a lost link's span becomes "BAD_link lost" (its samples stop before
// the link is reported lost, and start again after the stream's restart), the others "BAD_no
// data". A lost link's span is thus no wider than the main signals' fill about it, nor bad
// where they have data (a link lost without their fill is said as "link lost"). The other
// kinds' fill is joined per kind into spans "no IMP data", which are not bad.
void annotate_fill(std::vector<Annotation>& annotations, std::vector<FillSpan> fill);

// A run of `samples` lost samples of a kind: bad when the kind is a main signal of its file.
Annotation lost_run_annotation(double onset_s, double duration_s, int kind, const std::string& kind_name,
                               std::int64_t samples, bool bad);

// Makes `annotations` no more than `capacity` where joining runs of lost samples that are no
// bad spans (of the kinds beside the main signals) can: the runs of one kind across the
// shortest stretches between them first, over the whole file. Returns how many runs were joined
// into others; events, bad spans and spans of fill stay as they are, and the order is kept.
std::uint64_t join_runs_to_fit(std::vector<Annotation>& annotations, std::uint64_t capacity);

// Annotation signals for `expected` annotations over `records` datarecords (1 to 64).
int annotation_signals_for(std::uint64_t expected, std::uint64_t records);

}  // namespace sensor::capture_formats
