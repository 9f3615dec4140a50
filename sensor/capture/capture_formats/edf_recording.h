#pragma once
// One EDF+C/BDF+C file of one device filled from decoded batches: each kind's samples
// placed on the file's time line by their absolute time, gaps (a link drop, a stream
// started later than the file) filled as the kit fills lost samples, whole datarecords
// written as soon as every kind has one, and runs of lost samples annotated. Every filled
// place of a main signal (annotations.h) lies in a bad span, a lost link's or one of its own,
// and no data of one does; the other kinds' fill in spans of their own. Memory
// stays bounded: fill is held as a count until its records are written, a kind that falls
// more than a lag limit behind the others is filled up to them, and a late sample that
// would go back in time is left out and counted. A stretch without any data is filled as far
// as the conversion's fill budget grants (fill_bound.h): the rest of it is cut from the time
// line, annotated where it was, and the data after it follow at once; a stream's indices
// skipped past what the budget stood in for are no time either, and its next sample follows
// its last. First data further from the file's start than the budget grants leave nothing
// to write.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor/capture/capture_formats/annotations.h"
#include "sensor/capture/capture_formats/edf_file.h"
#include "sensor/capture/capture_formats/fill_bound.h"
#include "sensor/capture/capture_formats/kind_channels.h"

namespace sensor::capture_formats {

struct EdfRecordingSetup {
    EdfHeader header;  // signals are filled in from `kinds`
    std::vector<KindLayout> kinds;
    double origin_s = 0.0;  // Unix seconds of the file's start
    // A kind this far behind the one ahead is filled up to it.
    double lag_limit_s = 30.0;
    // The conversion's fill budget, in which the file's kinds share one allowance; none: the
    // file's own, which only the allowance bounds.
    FillBudget* budget = nullptr;
    // Told the samples of each datarecord as it is written, a long fill's too: the
    // conversion's progress, through which its caller may cancel it (by throwing).
    std::function<void(std::uint64_t samples)> on_work;
};

// Thrown by finish() when the file's first data lie further from its start than it fills.
class NothingToWrite : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when a kind would fill more beside the file's other data than a file fills: it names
// the kind, not the capture, which the conversion adds.
class FillRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ChannelState;

class EdfRecording {
public:
    EdfRecording(const std::string& path, EdfRecordingSetup setup);
    ~EdfRecording();

    // A batch of a kind of this file; other kinds are ignored.
    void add_batch(const SignalBatch& batch);
    // A capture's link event ("stream_start", "stream_stop", "disconnect", ...) `onset_s`
    // from the file's start: its annotation; a lost link's span is annotated once it ends.
    void add_capture_event(double onset_s, const std::string& name);
    // Pads every kind to the same length (up to the end of the datarecord that holds the
    // stream's stop, when the fill left holds it), writes the last records and the
    // annotations, and completes the file. Returns what the user should know (values out of
    // range, annotations merged, samples left out, the stop not reached). Throws
    // NothingToWrite when the first data came further from the start than the fill holds.
    std::vector<std::string> finish();
    // Each signal's physical range and step ("EEG 1: -100 uV to 100 uV in steps of 0.0031 uV").
    const std::vector<std::string>& ranges() const { return _ranges; }

    std::uint64_t records_written() const { return _records; }

    struct KindState;

private:
    void place_channel(KindState& state, std::size_t channel, const std::vector<Sample>& samples);
    // Called once a sample: kept inline in place_channel's loops.
    [[gnu::always_inline]] inline void place(KindState& state, std::size_t channel, const Sample& sample);
    [[gnu::always_inline]] inline void note_lost(KindState& state, const Sample& sample, std::int64_t position);
    void close_lost_run(KindState& state);
    // `count` filled places on channel `c` of `state`, the first channel's noted for its span.
    void fill(KindState& state, std::size_t c, std::int64_t count);
    void close_fill_run(KindState& state);
    // Seconds from the file's start up to which any channel has come.
    double furthest_s() const;
    // Whether the stretch without any data before `position` of `sample` on `state`'s channel
    // `c` may be filled: what the budget does not grant is cut from the time line (the
    // channel's anchor and `position` moved with it). False when the file's first data lie
    // past it.
    bool bound_line_gap(KindState& state, std::size_t c, const Sample& sample, std::int64_t& position);
    // The place on the file's time line of `capture_s` seconds from its start, after the cuts.
    double placed_s(double capture_s) const;
    void map_event_annotations(double end_s);
    void write_ready_records(bool pad);
    double record_s() const;
    // False, said in `notes`, when the stop lies further after the data than the fill left holds.
    bool end_at_stream_stop(std::vector<std::string>& notes);
    void close_link_gap(double end_s);
    bool record_ready(const KindState& state) const;
    // Whether the places where `state`'s kind holds no data are bad spans: it is a main
    // signal of the file, or the file holds none.
    bool bad_when_empty(const KindState& state) const;

    // A stretch without data cut from the time line, in seconds from the file's start as the
    // capture dates them: it ran from `from_s` to `to_s`, `kept_s` of it was filled, and
    // `before_s` was cut before it.
    struct Cut {
        double from_s, to_s, kept_s, before_s;
    };

    std::unique_ptr<EdfFile> _file;
    EdfRecordingSetup _setup;
    std::unique_ptr<FillBudget> _own_budget;
    FillBudget* _budget = nullptr;
    std::vector<KindState> _states;
    // Events' annotations are dated as the capture dates them until the file is finished.
    std::vector<Annotation> _annotations;
    std::vector<FillSpan> _fill_spans;  // of each kind's closed runs of fill
    // Whether the file holds a main signal: its others' lost runs and fill are then no bad spans.
    bool _has_main_signal = false;
    std::vector<Cut> _cuts;
    double _cut_s = 0.0;  // all that was cut
    std::vector<std::uint8_t> _record_bytes;
    std::uint64_t _records = 0;
    // All values filled, and those the time line's fill was granted: the rest, a kind filled
    // beside others' data (it lags them, starts or ends apart from them), may take the file's
    // allowance of values again, no more. A kind of a rate far above the others' would
    // otherwise make each datarecord their few samples open mostly fill.
    double _filled_values = 0.0;
    double _line_fill_values = 0.0;
    double _values_per_s = 0.0;  // a second of the time line, over all its signals
    std::vector<std::string> _ranges;
    std::vector<std::string> _notes;  // said when the file is finished
    bool _streaming = false;
    bool _link_lost = false;
    double _link_lost_s = 0.0;
    double _stop_s = -1.0;  // the stream's stop, while no start came after it
    std::string _refusal;   // the first data lie past what the file fills
};

}  // namespace sensor::capture_formats
