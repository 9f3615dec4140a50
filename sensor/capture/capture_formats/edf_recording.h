#pragma once
// One EDF+C/BDF+C file of one device filled from decoded batches: each kind's samples
// placed on the file's time line by their absolute time, gaps (a link drop, a stream
// started later than the file) filled as the kit fills lost samples, whole datarecords
// written as soon as every kind has one, and runs of lost samples annotated. Every filled
// place lies in a bad span: a lost link's, widened to its fill, or one of its own. Memory
// stays bounded: fill is held as a count until its records are written, a kind that falls
// more than a lag limit behind the others is filled up to them, and a late sample that
// would go back in time is left out and counted. A stretch without data longer than a
// file fills (a stream's stop or restart dated far after the data) ends the file with the
// data before it.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor/capture/capture_formats/annotations.h"
#include "sensor/capture/capture_formats/edf_file.h"
#include "sensor/capture/capture_formats/kind_channels.h"

namespace sensor::capture_formats {

// An hour: a lost link restored or a stream stopped and started again within it keeps its
// place on the file's time line; a stop or restart dated later (a clock set wrong, a
// capture left open) would only add fill.
inline constexpr double MAX_FILL_S = 3600.0;

struct EdfRecordingSetup {
    EdfHeader header;  // signals are filled in from `kinds`
    std::vector<KindLayout> kinds;
    double origin_s = 0.0;  // Unix seconds of the file's start
    // A kind this far behind the one ahead is filled up to it.
    double lag_limit_s = 30.0;
    // The longest stretch without data the file fills; data after a longer one are left out.
    double max_fill_s = MAX_FILL_S;
};

// Thrown by finish() when the file's first data lie further from its start than it fills.
class NothingToWrite : public std::runtime_error {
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
    // stream's stop, when it stopped within `max_fill_s` of the data), writes the last
    // records and the annotations, and completes the file. Returns what the user should
    // know (values out of range, annotations merged, samples left out, the file ended
    // before a gap). Throws NothingToWrite when the first data came after such a gap.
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
    void end_before_gap(double data_end_s, double resume_s);
    void write_ready_records(bool pad);
    void end_at_stream_stop();
    void close_link_gap(double end_s);
    bool record_ready(const KindState& state) const;

    std::unique_ptr<EdfFile> _file;
    EdfRecordingSetup _setup;
    std::vector<KindState> _states;
    std::vector<Annotation> _annotations;
    std::vector<TimeSpan> _fill_spans;  // of each kind's closed runs of fill
    std::vector<std::uint8_t> _record_bytes;
    std::uint64_t _records = 0;
    std::vector<std::string> _ranges;
    std::vector<std::string> _notes;  // said when the file is finished
    bool _streaming = false;
    bool _link_lost = false;
    double _link_lost_s = 0.0;
    double _stop_s = -1.0;  // the stream's stop, while no start came after it
    bool _ended = false;    // at the data before a stretch longer than the file fills
    std::string _gap_note;  // what ended it
};

}  // namespace sensor::capture_formats
