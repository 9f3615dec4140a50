#pragma once
// One EDF+C/BDF+C recording of one device filled from decoded batches: each kind's samples
// placed on the file's time line by the one time the sample table gives them too
// (sample_time.h), gaps (a link drop, a stream
// started later than the file) filled as the kit fills lost samples, whole datarecords
// written as soon as every kind has one, and runs of lost samples annotated. Every filled
// place of a main signal (annotations.h) lies in a bad span, a lost link's or one of its own,
// and no data of one does; the other kinds' fill in spans of their own. Memory stays bounded:
// runs of lost samples are set aside in files as they close (run_spill.h), however many,
// fill is held as a count until its records are written, a kind the recording's plan has
// silent is filled beside the others' data as they come, one that falls more than a lag limit
// behind the others' real samples (not their lost ones) is filled up to them, and a late sample
// that would go back in time is left out and counted. Every value filled is taken from the
// export's fill budget (fill_bound.h). A planning read (no path) lays out the plan
// (recording_plan.h); the writing follows it. A stretch without any data (or events) that the
// plan does not fill ends the file with the datarecord after what came before it, and the recording
// goes on in a next file, a part of its own whose header starts on the whole second before
// what comes after the stretch: no sample or annotation leaves its time. So does a stream
// started again at a time before its kind's samples already written (the host's clock stepped
// back, or the last stream's samples stamped past the next one's start): no one time line
// holds both, and
// the stream and the events from its start on go on in a next part at their own times (on the
// time line, every time from there on is moved on by whole seconds). Fill beside other
// kinds' data that the budget cannot hold refuses the file. A next file's header and the
// datarecords around its cut count against the budget too.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sensor/capture/capture_formats/annotations.h"
#include "sensor/capture/capture_formats/edf_file.h"
#include "sensor/capture/capture_formats/fill_bound.h"
#include "sensor/capture/capture_formats/kind_channels.h"
#include "sensor/capture/capture_formats/recording_plan.h"

namespace sensor::capture_formats {

// A next part of a recording: a file of its own.
struct EdfPartFile {
    std::string path;  // to write
    std::string name;  // the user's
    EdfStart start;
};

struct EdfRecordingSetup {
    EdfHeader header;  // signals are filled in from `kinds`
    std::vector<KindLayout> kinds;
    double origin_s = 0.0;  // Unix seconds of the file's start
    // A kind this far behind the real samples of the one ahead is filled up to it.
    double lag_limit_s = 30.0;
    // The export's fill budget; none: the file's own, of the fixed allowance.
    FillBudget* budget = nullptr;
    // The recording's plan: a planning read (no path) lays it out, the writing follows it.
    // None: each stretch without data is filled as far as the budget holds, in turn.
    RecordingPlan* plan = nullptr;
    // The staged path, the name said in the notes and the header's start of part `part` (2,
    // 3, ...) of the recording, which begins at `start_s` (Unix seconds); none: the recording
    // is one file, whose fill past the budget refuses it.
    std::function<EdfPartFile(int part, double start_s)> next_part;
    // Told the samples of each datarecord as it is written, a long fill's too: the
    // conversion's progress, through which its caller may cancel it (by throwing).
    std::function<void(std::uint64_t samples)> on_work;
    // The files the recording may go on in at most: a next file begins before data or an
    // event, so the records the capture holds bound them.
    std::uint64_t max_files = std::numeric_limits<std::uint64_t>::max();
};


// Thrown when a kind would fill more beside the file's other data than a file fills: it names
// the kind, not the capture, which the conversion adds.
class FillRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when a file's annotations need more room than its datarecords give (at most 64 a
// datarecord) and the fill budget grants no datarecords more: it names no capture, which the
// conversion adds.
class AnnotationsRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ChannelState;

class EdfRecording {
public:
    // No `path`: a planning read, which places every sample and fills as a file would, but cuts
    // every stretch without data it can (a next part, not written) and writes nothing: its
    // budget's first_values is what the recording fills first.
    EdfRecording(const std::string& path, EdfRecordingSetup setup);
    ~EdfRecording();

    // A batch of a kind of this file; other kinds are ignored.
    void add_batch(const SignalBatch& batch);
    // A capture's link event ("stream_start", "stream_stop", "disconnect", ...) `onset_s`
    // from the file's start: its annotation; a lost link's span is annotated once it ends.
    void add_capture_event(double onset_s, const std::string& name);
    // Pads every kind to the same length (up to the end of the datarecord that holds the last
    // event: the stream's stop, a link's loss), writes the last records and the annotations,
    // and completes the last file. Returns what the user should know (values out of range,
    // annotations merged, samples left out, the parts the recording went on in).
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
    // `values` more filled (fill, lost samples): taken from the budget past what was granted.
    void charge(const KindState& state, double values);
    void close_fill_run(KindState& state);
    // Seconds from the file's start up to which any channel has come.
    double furthest_s() const;
    // The stretch without any data before `position` of `sample` on `state`'s channel `c`:
    // filled where the budget grants it, else the recording goes on in a next part there (the
    // channel's anchor and `position` moved with it).
    void bound_line_gap(KindState& state, std::size_t c, const Sample& sample, std::int64_t& position);
    // Brings the time line from `from_s` (on it) up to `to_s` (as the capture dates it), past
    // the events between them: each stretch between two is filled where the budget grants it,
    // else a next part begins before the later. Returns where `to_s` lies on the time line.
    double reach(double from_s, double to_s, bool to_data);
    // A next part that begins before `to_s` (as the capture dates it, data when `to_data`), the
    // current one ending with the datarecord after `from_s` (on the time line, an event's when
    // `from_event`); none where it would not shorten the stretch.
    void split(double from_s, bool from_event, double to_s, bool to_data);
    // The place on the time line of `capture_s` seconds from the file's origin, after the cuts.
    double placed_s(double capture_s) const;
    // A new stream of `state`'s kind whose `sample` lies before what the time line holds:
    // the times from its start on are moved past it, and the stretch between ends the part.
    void step_back_if_before(KindState& state, std::size_t c, const Sample& sample);
    void write_ready_records(bool pad);
    double record_s() const;
    // The time line to the end of the datarecord that holds the last event.
    void end_after_last_event();
    void close_link_gap(double end_s);
    bool record_ready(const KindState& state) const;
    // Whether every channel of `state` is at the same place with as many samples waiting.
    static bool alike(const KindState& state);
    // The plan's end of the silence of `state`'s kind after its batches so far, looked up
    // once a batch (RecordingPlan::kSpeaksSoon: not silent).
    double silence_ends_s(KindState& state) const;
    // The place before which channel `c` of `state` holds no real sample by the plan: its
    // kind's silence's end `ends_s` (less a margin), or none (-1) when it is not silent.
    std::int64_t silent_until(const KindState& state, const ChannelState& c, double ends_s) const;
    // Takes `values` of what a next file needs: held first (the plan holds them), else what is
    // left; false when neither holds them.
    bool take_for_part(double values);
    // Whether the places where `state`'s kind holds no data are bad spans: it is a main
    // signal of the file, or the file holds none.
    bool bad_when_empty(const KindState& state) const;
    // Writes the annotations of the part that ends at `end_s` on the time line and closes its
    // file; the spans that go on past it stay for the next part.
    void close_part(double end_s);
    // Closes the current part and opens the next, whose first datarecord is the next to write.
    void open_next_part();
    // The records the part from `start_s` to `end_s` needs for its annotations.
    double part_room_s(double start_s, double end_s) const;
    // `records` of the part from `start_s`, more where its annotations need them and the budget
    // grants their fill.
    double with_room(double start_s, double records);

    // A stretch without data cut from the time line, in seconds from the file's origin as the
    // capture dates them: the time line's part ended at `from_s`, the next one begins at `to_s`,
    // at `at_s` on the time line.
    struct Cut {
        double from_s, to_s, at_s;
    };
    struct Part {
        std::uint64_t first_record;
        double start_s;  // Unix seconds of its start
        double gap_s;    // without data before it
        bool stepped_back = false;  // begun by times before the last part's
    };

    std::unique_ptr<EdfFile> _file;
    EdfRecordingSetup _setup;
    std::unique_ptr<FillBudget> _own_budget;
    FillBudget* _budget = nullptr;
    std::vector<KindState> _states;
    // Events' annotations are dated as the capture dates them until their part is closed.
    std::vector<Annotation> _annotations;
    std::vector<FillSpan> _fill_spans;  // of each kind's closed runs of fill
    // Whether the file holds a main signal: its others' lost runs and fill are then no bad spans.
    bool _has_main_signal = false;
    std::vector<Cut> _cuts;
    double _cut_s = 0.0;  // all that was cut
    std::vector<Part> _parts;  // the first is this file; the current one is `_part`
    std::size_t _part = 0;
    double _part_start_s = 0.0;  // where the current part begins on the time line
    std::vector<std::uint8_t> _record_bytes;
    std::uint64_t _records = 0;
    // All values filled (and lost), and those the budget granted.
    double _filled_values = 0.0;
    double _granted_values = 0.0;
    bool _finishing = false;  // the last datarecord's end is filled whatever is left
    double _values_per_s = 0.0;  // a second of the time line, over all its signals
    // What a next file costs beyond its datarecords (its header), in values.
    double _header_values = 0.0;
    std::size_t _stretches = 0;  // stretches without data met
    std::vector<std::string> _ranges;
    std::vector<std::string> _notes;  // said when the file is finished
    // Whole seconds added to the capture's times of the streams since the last step back
    // (they are in the parts' headers only), and where that time line begins: the stretch up
    // to it ends a part whatever the budget holds.
    double _shift_s = 0.0;
    double _stepped_s = -1.0;
    // The stream start event whose stream has no data yet: its events move with it.
    std::size_t _start_event = SIZE_MAX;

    bool _streaming = false;
    bool _link_lost = false;
    double _link_lost_s = 0.0;
};

}  // namespace sensor::capture_formats
