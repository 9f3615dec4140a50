#include "sensor/capture/capture_formats/edf_recording.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <fmt/core.h>

#include "sensor/capture/capture_formats/record_plan.h"
#include "sensor/capture/capture_formats/run_spill.h"
#include "sensor/capture/capture_formats/sample_time.h"

namespace sensor::capture_formats {

// Fill not written yet, held as a count: `count` filled samples come before pending[at].
struct FillRun {
    std::size_t at = 0;
    std::int64_t count = 0;
};

// One channel's digital samples waiting for their record, where its next one goes on
// the time line, and the stream start its samples count from.
struct ChannelState {
    std::vector<int> pending;  // from `head` on; consumed records are dropped now and then
    std::size_t head = 0;
    // Fill among the pending samples, made only as its records are written: a gap of any
    // length holds no memory.
    std::deque<FillRun> fill_runs;
    std::int64_t fill_waiting = 0;
    double scale = 1.0;  // digital steps per physical unit
    int digital_min = 0, digital_max = 0;
    int fill = 0;        // the digital value of a filled (or lost) sample
    std::uint64_t out_of_range = 0;
    std::int64_t next_position = 0;
    double anchor_s = -1.0;
    std::int64_t anchor_position = 0;
    std::int64_t last_index = -2;  // the sample index placed last, the highest of its stream
    // The place after its last lost or filled one: from there on it holds real samples only.
    std::int64_t real_from = 0;

    std::size_t waiting() const { return pending.size() - head + static_cast<std::size_t>(fill_waiting); }
};

// One kind: its channels, and the run of lost samples being counted (on its first channel).
struct EdfRecording::KindState {
    const KindLayout* layout = nullptr;
    std::int64_t per_record = 0;
    std::vector<ChannelState> channels;
    std::int64_t lost_run_start = -1;
    std::int64_t lost_run_length = 0;
    // Its closed runs of lost samples, on the time line, set aside as they come: those of the
    // current part (and those going on past it); beside them, while a part is closed, those it
    // keeps and its own, cut to it and from its start.
    std::unique_ptr<RunSpill> runs, kept_runs, part_runs;
    // The run of filled places being extended (on the first channel), annotated at the end.
    std::int64_t fill_run_start = -1;
    std::int64_t fill_run_end = -1;
    std::uint64_t late = 0;  // samples that would have gone back in time
    std::uint64_t batches = 0;  // placed, of those that hold samples
    // The furthest next place of its channels (a place only moves on).
    std::int64_t furthest_position = 0;
    // The plan's silence after `silence_at` batches (silence_ends_s, looked up once a batch).
    std::uint64_t silence_at = std::numeric_limits<std::uint64_t>::max();
    double silence_ends_s = RecordingPlan::kSpeaksSoon;
};

namespace {

// A stream's samples lie a whole number of periods apart from its start, which is placed on
// the file's grid once (sample_time.h): each sample goes its index beyond it. `start_s` is the
// file's origin plus what was cut from its time line. Absent for a sample of the stream that
// comes after a later one.
std::optional<std::int64_t> position_of(ChannelState& channel, const Sample& sample, double rate, double start_s,
                                        double shift_s) {
    // The next sample of the same stream: its place follows.
    if (sample._sampleIndex == channel.last_index + 1) return channel.anchor_position + sample._sampleIndex;
    const double anchor = stream_anchor_s(sample, rate) + shift_s;
    if (another_stream(anchor, channel.anchor_s, rate)) {
        channel.anchor_s = anchor;
        channel.anchor_position = anchor_place(anchor, start_s, rate);
        channel.last_index = sample._sampleIndex - 1;
    } else if (sample._sampleIndex <= channel.last_index) {
        return std::nullopt;
    }
    return channel.anchor_position + sample._sampleIndex;
}

// The header keeps a physical limit in 8 characters, and EDFlib cuts rather than rounds
// what does not fit: the range is widened to limits that are multiples of a power of two
// (exact in binary and in a few decimals) and fit, so that readers scale samples exactly
// as they were written.
double header_limit(double v, bool upper) {
    for (int k = 6; k >= 0; --k) {
        const double unit = std::ldexp(1.0, -k);
        const double r = (upper ? std::ceil(v / unit) : std::floor(v / unit)) * unit;
        char text[64];
        int n = std::snprintf(text, sizeof text, "%.*f", k, r);
        while (k > 0 && n > 0 && text[n - 1] == '0') --n;
        if (n > 0 && text[n - 1] == '.') --n;
        if (n <= 8) return r;
    }
    return upper ? 99999999.0 : -9999999.0;  // beyond 8 digits: values past it are reported
}

struct SignalRange {
    double physical_min, physical_max;
    int digital_min, digital_max;
};

// The header's limits for a channel and the digital values they map to: whole numbers one
// digital step each where the span fits (a reader gets them back exactly), anything else
// over the format's whole digital range. In BDF the compressed code keeps the sensor's
// step: its full scale (2^27 steps) would spread 24 bits eight times thinner, and 2^24 of
// its steps around zero reach +-667 mV of EMG, values beyond which (written as the nearest
// limit) only its coarsest steps carry.
SignalRange signal_range(const ChannelLayout& c, EdfKind kind) {
    double lo = c.physical_min, hi = c.physical_max;
    if (!(hi > lo)) {  // one value throughout: a range around it
        lo -= c.whole_numbers ? 0.0 : 1.0;
        hi = lo + (c.whole_numbers ? 1.0 : 2.0);
    }
    const double digital_span = static_cast<double>(digital_max(kind)) - digital_min(kind);
    if (kind == EdfKind::Bdf && c.compressed_code && c.resolution > 0 && (hi - lo) / c.resolution > digital_span) {
        if (lo < 0) lo = std::max(lo, digital_min(kind) * c.resolution);
        hi = std::min(hi, lo + digital_span * c.resolution);
    }
    lo = header_limit(lo, false);
    hi = header_limit(hi, true);
    const double span = hi - lo;
    if (c.whole_numbers && span <= digital_span && lo == std::floor(lo) && hi == std::floor(hi)) {
        const double first = std::clamp(lo, static_cast<double>(digital_min(kind)), digital_max(kind) - span);
        return {lo, hi, static_cast<int>(first), static_cast<int>(first + span)};
    }
    return {lo, hi, digital_min(kind), digital_max(kind)};
}

void store_le32(std::uint8_t* out, std::uint32_t u) {
    if constexpr (std::endian::native != std::endian::little) u = __builtin_bswap32(u);
    std::memcpy(out, &u, sizeof u);
}

// Takes `n` waiting samples of `channel`, fill made where its runs lie, into `out`.
std::uint8_t* take_samples(ChannelState& c, std::size_t n, std::size_t width, std::uint8_t* out) {
    while (n > 0) {
        if (!c.fill_runs.empty() && c.fill_runs.front().at == c.head) {
            FillRun& run = c.fill_runs.front();
            const auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), run.count));
            if (width > 0)
                for (std::size_t i = 0; i < k; ++i, out += width) store_le32(out, static_cast<std::uint32_t>(c.fill));
            run.count -= static_cast<std::int64_t>(k);
            c.fill_waiting -= static_cast<std::int64_t>(k);
            if (run.count == 0) c.fill_runs.pop_front();
            n -= k;
            continue;
        }
        const std::size_t end = c.fill_runs.empty() ? c.pending.size() : c.fill_runs.front().at;
        const std::size_t k = std::min(n, end - c.head);
        const int* from = c.pending.data() + c.head;
        // Each sample stored as a whole little-endian word, the next one overwriting its
        // top byte: one store a sample (the buffer has a word's room past its end).
        if (width > 0)  // a planning read's records take no bytes
            for (std::size_t i = 0; i < k; ++i, out += width) store_le32(out, static_cast<std::uint32_t>(from[i]));
        c.head += k;
        n -= k;
    }
    // Dropped once the consumed part outweighs the rest: each sample moves at most once.
    if (c.head > 0 && c.head >= c.pending.size() - c.head) {
        c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(c.head));
        for (FillRun& run : c.fill_runs) run.at -= c.head;
        c.head = 0;
    }
    return out;
}

}  // namespace

EdfRecording::EdfRecording(const std::string& path, EdfRecordingSetup setup) : _setup(std::move(setup)) {
    _budget = _setup.budget;
    if (!_budget) {
        _own_budget = std::make_unique<FillBudget>();
        _budget = _own_budget.get();
    }
    _parts.push_back({0, _setup.origin_s, 0.0});
    EdfHeader& header = _setup.header;
    header.signals.clear();
    _states.resize(_setup.kinds.size());
    const EdfKind kind = header.kind;
    for (const auto& k : _setup.kinds) _has_main_signal = _has_main_signal || main_signal(k.kind);
    for (std::size_t k = 0; k < _setup.kinds.size(); ++k) {
        KindState& state = _states[k];
        state.layout = &_setup.kinds[k];
        state.per_record = samples_per_record(state.layout->rate, header.record_units);
        const auto spill = [&](int n) {
            return std::make_unique<RunSpill>(path.empty() ? "" : fmt::format("{}.runs{}-{}", path, k, n));
        };
        state.runs = spill(0);
        state.kept_runs = spill(1);
        state.part_runs = spill(2);
        _values_per_s += state.layout->rate * static_cast<double>(_setup.kinds[k].channels.size());
        for (auto& c : _setup.kinds[k].channels) {
            if (!std::isfinite(c.physical_min) || !std::isfinite(c.physical_max))
                throw std::invalid_argument(fmt::format(
                    "{}: the capture's configuration gives it a scale factor of {}, so its values have no physical "
                    "range a file could hold", c.label, c.resolution));
            const SignalRange range = signal_range(c, kind);
            c.physical_min = range.physical_min;
            c.physical_max = range.physical_max;
            ChannelState channel;
            channel.digital_min = range.digital_min;
            channel.digital_max = range.digital_max;
            channel.scale = static_cast<double>(range.digital_max - range.digital_min) / (c.physical_max - c.physical_min);
            // Filled samples hold 0.0, as the kit's placeholders do, unless 0 lies outside the range.
            const double zero = std::clamp(0.0, c.physical_min, c.physical_max);
            channel.fill = static_cast<int>(std::llround((zero - c.physical_min) * channel.scale)) + channel.digital_min;
            const double step = 1.0 / channel.scale;
            const std::string unit = c.unit.empty() ? "" : " " + c.unit;
            const std::string step_text = fmt::format("steps of {:.3g}{}", step, unit);
            _ranges.push_back(fmt::format("{}: {:g}{} to {:g}{} in {}", c.label, c.physical_min, unit, c.physical_max,
                                          unit, step_text));
            std::string transducer = c.transducer;
            transducer += (transducer.empty() ? "" : ", ") + step_text;
            header.signals.push_back({edf_label(c), c.unit, c.physical_min, c.physical_max, range.digital_min,
                                      range.digital_max, state.per_record, transducer.substr(0, 80), ""});
            state.channels.push_back(std::move(channel));
        }
    }
    // A next file's header: 256 bytes, and as many for each signal, an annotation signal at least.
    const double header_bytes = 256.0 * static_cast<double>(2 + header.signals.size() + std::max(header.annotation_signals, 1));
    _header_values = header_bytes / (kind == EdfKind::Bdf ? 3.0 : 2.0);
    const std::string equipment = header.equipment, additional = header.recording_additional;
    if (fit_recording_texts(header))
        _notes.push_back(fmt::format("the header's recording field holds {} characters: \"{} {}\" was cut to \"{} {}\"",
                                     RECORDING_TEXT_ROOM, equipment, additional, header.equipment,
                                     header.recording_additional));
    if (!path.empty()) _file = std::make_unique<EdfFile>(path, header);
}


EdfRecording::~EdfRecording() = default;

namespace {

// How a channel's physical values become digital ones, held in locals by the loops.
struct DigitalScale {
    double min, max, scale;
    int digital_min, digital_max;

    // A value outside the physical range (or none) counts in `out_of_range` and is written
    // as the nearest limit (0.0 for NaN).
    int operator()(double v, std::uint64_t& out_of_range) const {
        if (!(v >= min && v <= max)) [[unlikely]] {
            ++out_of_range;
            v = std::isnan(v) ? 0.0 : std::clamp(v, min, max);
        }
        // Non-negative here: rounding half up is adding a half and cutting.
        const auto digital = static_cast<std::int64_t>((v - min) * scale + 0.5) + digital_min;
        return static_cast<int>(std::min<std::int64_t>(digital, digital_max));
    }
};

DigitalScale digital_scale(const ChannelState& channel, const ChannelLayout& layout) {
    return {layout.physical_min, layout.physical_max, channel.scale, channel.digital_min, channel.digital_max};
}

}  // namespace

namespace {

// Moves `channel` of `state` on by `count` places.
inline void move_on(EdfRecording::KindState& state, ChannelState& channel, std::int64_t count) {
    channel.next_position += count;
    state.furthest_position = std::max(state.furthest_position, channel.next_position);
}

}  // namespace

inline void EdfRecording::note_lost(KindState& state, const Sample& sample, std::int64_t position) {
    if (sample._isLost) {
        if (state.lost_run_start < 0) state.lost_run_start = position;
        ++state.lost_run_length;
    } else if (state.lost_run_start >= 0) {
        close_lost_run(state);
    }
}

inline void EdfRecording::place(KindState& state, std::size_t c, const Sample& sample) {
    ChannelState& channel = state.channels[c];
    step_back_if_before(state, c, sample);
    const auto placed = position_of(channel, sample, state.layout->rate, _setup.origin_s + _cut_s, _shift_s);
    if (!placed || *placed < channel.next_position) {
        // A lost one is no sample: only real ones are said to be left out.
        if (!sample._isLost) ++state.late;
        return;
    }
    std::int64_t position = *placed;
    if (position > channel.next_position) {
        bound_line_gap(state, c, sample, position);
        fill(state, c, position - channel.next_position);
    }
    _start_event = SIZE_MAX;
    const DigitalScale to_digital = digital_scale(channel, state.layout->channels[c]);
    channel.pending.push_back(sample._isLost ? channel.fill : to_digital(sample._data, channel.out_of_range));
    if (c == 0) note_lost(state, sample, channel.next_position);
    channel.last_index = sample._sampleIndex;
    move_on(state, channel, 1);
    if (sample._isLost) channel.real_from = channel.next_position;
}

// The usual run, the stream's next indices at the channel's next places, goes in one loop
// without the placing checks; anything else sample by sample.
void EdfRecording::place_channel(KindState& state, std::size_t c, const std::vector<Sample>& samples) {
    ChannelState& channel = state.channels[c];
    const DigitalScale to_digital = digital_scale(channel, state.layout->channels[c]);
    for (std::size_t i = 0; i < samples.size();) {
        const std::int64_t first = samples[i]._sampleIndex;
        if (first != channel.last_index + 1 || channel.anchor_position + first != channel.next_position) {
            place(state, c, samples[i++]);
            continue;
        }
        const Sample* in = samples.data() + i;
        const std::size_t left = samples.size() - i;
        std::size_t n = 1;
        while (n < left && in[n]._sampleIndex == first + static_cast<std::int64_t>(n)) ++n;
        const std::size_t at = channel.pending.size();
        channel.pending.resize(at + n);
        int* out = channel.pending.data() + at;
        std::uint64_t out_of_range = 0;
        // A lost sample holds the fill whatever its placeholder holds (a quaternion's derived W is 1).
        // A planning read writes no value: it only counts them, and measures its lag against
        // every place, real data or not.
        if (_file) {
            std::size_t real_after = 0;  // the places of this run after its last lost one
            for (std::size_t k = 0; k < n; ++k) {
                if (in[k]._isLost) {
                    out[k] = channel.fill;
                    real_after = k + 1;
                } else {
                    out[k] = to_digital(in[k]._data, out_of_range);
                }
            }
            if (real_after > 0) channel.real_from = channel.next_position + static_cast<std::int64_t>(real_after);
        }
        channel.out_of_range += out_of_range;
        if (c == 0)
            for (std::size_t k = 0; k < n; ++k)
                note_lost(state, in[k], channel.next_position + static_cast<std::int64_t>(k));
        channel.last_index = first + static_cast<std::int64_t>(n) - 1;
        move_on(state, channel, static_cast<std::int64_t>(n));
        _start_event = SIZE_MAX;
        i += n;
    }
}

void EdfRecording::add_batch(const SignalBatch& batch) {
    for (KindState& state : _states) {
        if (state.layout->kind != batch._signalKind) continue;
        const std::size_t count = std::min(state.channels.size(), batch._channelSamples.size());
        const auto rows = std::find_if(batch._channelSamples.begin(), batch._channelSamples.end(),
                                       [](const auto& list) { return !list.empty(); });
        if (rows == batch._channelSamples.end()) break;
        if (!_file && _setup.plan)
            _setup.plan->batch_placed(batch._signalKind, sample_time_s(rows->front()), sample_time_s(rows->back()));
        ++state.batches;
        for (std::size_t c = 0; c < count; ++c) place_channel(state, c, batch._channelSamples[c]);
        break;
    }
    write_ready_records(false);
}

void EdfRecording::fill(KindState& state, std::size_t c, std::int64_t count) {
    if (count <= 0) return;
    charge(state, static_cast<double>(count));
    ChannelState& channel = state.channels[c];
    if (c == 0) {
        close_lost_run(state);
        if (state.fill_run_end != channel.next_position) {
            close_fill_run(state);
            state.fill_run_start = channel.next_position;
        }
        state.fill_run_end = channel.next_position + count;
    }
    if (!channel.fill_runs.empty() && channel.fill_runs.back().at == channel.pending.size())
        channel.fill_runs.back().count += count;
    else
        channel.fill_runs.push_back({channel.pending.size(), count});
    channel.fill_waiting += count;
    move_on(state, channel, count);
    channel.real_from = channel.next_position;
}

void EdfRecording::close_fill_run(KindState& state) {
    if (state.fill_run_start < 0) return;
    const double rate = state.layout->rate;
    _fill_spans.push_back({{static_cast<double>(state.fill_run_start) / rate, static_cast<double>(state.fill_run_end) / rate},
                           bad_when_empty(state), kind_short_name(state.layout->kind)});
    state.fill_run_start = state.fill_run_end = -1;
}

double EdfRecording::furthest_s() const {
    double furthest = 0.0;
    // Dividing by a kind's rate keeps the order of its places: one division a kind.
    for (const auto& s : _states)
        if (!s.channels.empty()) furthest = std::max(furthest, static_cast<double>(s.furthest_position) / s.layout->rate);
    return furthest;
}

void EdfRecording::step_back_if_before(KindState& state, std::size_t c, const Sample& sample) {
    ChannelState& channel = state.channels[c];
    const double rate = state.layout->rate;
    // Only a stream after one of the kind's own (its indices begin again), and one dated within
    // a century of the file (a time absurdly far has no place to go on at; it is left out as
    // late).
    if (c != 0 || channel.anchor_s < 0 || sample._sampleIndex > channel.last_index) return;
    const double anchor = stream_anchor_s(sample, rate) + _shift_s;
    if (!another_stream(anchor, channel.anchor_s, rate)) return;
    // Its place on the time line is taken by the kind's own samples already written.
    const std::int64_t at = anchor_place(anchor, _setup.origin_s + _cut_s, rate) + sample._sampleIndex;
    if (at >= channel.next_position) return;
    const double sample_s = sample_time_s(sample) + _shift_s - _setup.origin_s;
    const double latest_s = static_cast<double>(channel.next_position) / rate + _cut_s;
    constexpr double kCentury = 3.2e9;
    if (!(sample_s > latest_s - kCentury)) return;
    // The events from the stream's start on move with it; its time line begins at the first.
    double first_s = sample_s, before_s = latest_s;
    for (std::size_t i = 0; i < _annotations.size(); ++i) {
        const Annotation& a = _annotations[i];
        if (a.lost_kind >= 0) continue;
        if (i >= _start_event) first_s = std::min(first_s, a.onset_s);
        else before_s = std::max(before_s, a.onset_s + std::max(a.duration_s, 0.0));
    }
    if (_link_lost) before_s = std::max(before_s, _link_lost_s);
    // A stretch of two datarecords and three seconds more between, so that the part ends before it.
    const double add_s = std::ceil(before_s - first_s + 2.0 * record_s() + 3.0);
    _shift_s += add_s;
    // The other kinds' next samples are of streams begun since (their first may lie in this
    // part already, at its time): each is placed afresh by its time from here on.
    for (auto& other : _states)
        if (&other != &state)
            for (auto& ch : other.channels) {
                ch.anchor_s = -1.0;
                ch.last_index = -2;
            }
    for (std::size_t i = _start_event; i < _annotations.size(); ++i)
        if (_annotations[i].lost_kind < 0) _annotations[i].onset_s += add_s;
    // Give or take a second: a slow kind's grid place lies up to a period before its time.
    _stepped_s = first_s + add_s - 1.0;
}

void EdfRecording::bound_line_gap(KindState& state, std::size_t c, const Sample& sample, std::int64_t& position) {
    ChannelState& channel = state.channels[c];
    const double rate = state.layout->rate;
    const std::int64_t from_anchor = sample._sampleIndex;
    // A stream whose start lies past any place a file holds (its grid place is the far bound)
    // is dated by its time, which only a next part brings back to a place.
    const bool placed_far = channel.anchor_position >= FAR_PLACE;
    const double resume_s = placed_far ? channel.anchor_s - _setup.origin_s - _cut_s + static_cast<double>(from_anchor) / rate
                                       : static_cast<double>(position) / rate;
    const double data_end_s = furthest_s();
    if (resume_s <= data_end_s) return;  // beside other kinds' data: its fill is charged as it comes
    const double cut_before_s = _cut_s;
    const double resumes_at_s = reach(data_end_s, resume_s + _cut_s, true);
    if (_cut_s == cut_before_s && !placed_far) return;
    // Its samples resume in the next part: on its grid as their stream's start falls on it, or,
    // for a far one (whose time is no finer than seconds), where the part places it.
    channel.anchor_position = placed_far ? grid_place(resumes_at_s, rate) - from_anchor
                                         : anchor_place(channel.anchor_s, _setup.origin_s + _cut_s, rate);
    position = channel.anchor_position + from_anchor;
    if (position < channel.next_position) {
        channel.anchor_position += channel.next_position - position;
        position = channel.next_position;
    }
}

double EdfRecording::reach(double from_s, double to_s, bool to_data) {
    // The events between, as the capture dates them: each must lie in a part at its time. They
    // come in the capture's order: the last ones, back to the first before the stretch.
    std::vector<double> events;
    for (auto a = _annotations.rbegin(); a != _annotations.rend(); ++a) {
        if (a->lost_kind >= 0) continue;
        if (a->onset_s <= from_s + _cut_s) break;
        if (a->onset_s <= to_s) events.push_back(a->onset_s);
    }
    if (_link_lost && _link_lost_s > from_s + _cut_s && _link_lost_s <= to_s) events.push_back(_link_lost_s);
    std::sort(events.begin(), events.end());
    events.push_back(to_s);
    double at_s = from_s;
    bool at_event = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const bool last = i + 1 == events.size();
        const double gap_s = events[i] - _cut_s - at_s;
        if (gap_s > 0) {
            const double values = gap_s * _values_per_s;
            // A stretch no next part would shorten is filled all the same, and charged as it is.
            // A planning read fills none it can cut: it measures what comes first. Nor is one
            // filled whose end came before its start by the capture's own times.
            const bool stepped = _stepped_s >= 0 && at_s + _cut_s < _stepped_s && events[i] >= _stepped_s - 1e-9;
            // The plan fills the shortest stretches from what its first fill leaves; without one,
            // each in turn as far as the budget holds.
            bool filled = false;
            if (!stepped) {
                const std::size_t number = _stretches++;
                if (!_file && _setup.plan) _setup.plan->stretch_met(values);
                filled = _file && (!_setup.plan || _setup.plan->fills_stretch(number)) && _budget->take(values);
            }
            if (filled) _granted_values += values;
            else split(at_s, at_event, events[i], last && to_data);
            if (stepped) _stepped_s = -1.0;
        }
        at_s = std::max(at_s, events[i] - _cut_s);
        at_event = !last || !to_data;
    }
    return at_s;
}

void EdfRecording::split(double from_s, bool from_event, double to_s, bool to_data) {
    const double rs = record_s();
    if (!_setup.next_part && _file) return;  // one file: filled, and charged as it is
    // The part ends with the datarecord after what came before the stretch (an event at a
    // datarecord's start takes that one), and holds a datarecord at least and room for its
    // annotations.
    const double part_start_s = static_cast<double>(_parts.back().first_record) * rs;
    double records = std::ceil(from_s / rs - 1e-9);
    if (from_event && records * rs <= from_s + 1e-9) records += 1;
    records = std::max(records, std::floor(part_start_s / rs + 0.5) + 1);
    const double padded_s = records * rs;
    // The next begins on the whole second before what comes after the stretch (half a second
    // before data, for a kind whose samples resume a little earlier but come after).
    const double start_unix_s = std::floor(_setup.origin_s + to_s - (to_data ? ARRIVAL_SLACK_S : 0.0));
    const double start_s = start_unix_s - _setup.origin_s;
    if (start_s <= padded_s + _cut_s) return;
    const bool stepped_back = _stepped_s >= 0;
    const double kept_s = (padded_s - from_s) + (to_s - start_s);
    if (const double room = with_room(part_start_s, records); start_s > room * rs + _cut_s) records = room;
    const double end_s = records * rs;
    if (_file && _parts.size() >= _setup.max_files)
        throw FillRefused(fmt::format(
            "{:.0f} s without data are more than the {:.0f} values this export fills, and the recording would go on in "
            "more files ({}) than the capture holds data records and events",
            to_s - _cut_s - from_s, _budget->allowance_values(), _parts.size() + 1));
    // A next file's header and the datarecords around the cut are output no sample backs:
    // planned with the fill that comes first (a planning read cuts every stretch it can).
    const double part_values = kept_s * _values_per_s + _header_values;
    if (!take_for_part(part_values)) {
        if (stepped_back)
            throw FillRefused(fmt::format(
                "streams started again at times before data already written (the host's clock stepped back) so often "
                "that their next files ({} so far) would hold more than the {:.0f} values this export writes beyond "
                "the capture's samples; no sensor's recording does",
                _parts.size(), _budget->allowance_values()));
        throw FillRefused(fmt::format(
            "{:.0f} s without data, past what this export fills, after {} next files begun at such stretches already: "
            "their headers and datarecords would hold more than the {:.0f} values this export writes beyond the "
            "capture's samples; no sensor's recording does",
            to_s - _cut_s - from_s, _parts.size() - 1, _budget->allowance_values()));
    }
    _granted_values += kept_s * _values_per_s;
    _cuts.push_back({end_s + _cut_s, start_s, end_s});
    // The header says the capture's own time: the whole seconds added since a step back taken off.
    _parts.push_back({static_cast<std::uint64_t>(records), start_unix_s - _shift_s, start_s - (end_s + _cut_s), stepped_back});
    _cut_s = start_s - end_s;
}

double EdfRecording::with_room(double start_s, double records) {
    const double rs = record_s();
    const double room = std::ceil((start_s + part_room_s(start_s, records * rs)) / rs - 1e-9);
    if (room <= records) return records;
    // Datarecords of fill for its annotations, as far as the budget holds them (else the file
    // is refused when it closes).
    const double values = (room - records) * rs * _values_per_s;
    if (!take_for_part(values)) return records;
    _granted_values += values;
    return room;
}

double EdfRecording::part_room_s(double start_s, double end_s) const {
    // What the part will annotate, at most: its events, runs of lost samples and the spans that
    // reach into it, each run of fill (joined, they are fewer), and for each kind a run of lost
    // samples and one of fill still open and the fill of the part's last datarecord. The other
    // kinds' runs, which are no bad spans, may be joined down to one a kind (close_part).
    std::uint64_t marks = _link_lost ? 1 : 0;
    std::vector<bool> joinable(_states.size(), false);
    for (const Annotation& a : _annotations) {
        const bool on_line = a.lost_kind >= 0;  // placed as its samples were
        const double on_s = on_line ? a.onset_s : placed_s(a.onset_s);
        bool in = false;
        if (a.duration_s < 0) {
            in = on_s >= start_s - 1e-9 && on_s < end_s;
        } else {
            const double off_s = on_line ? a.onset_s + a.duration_s : placed_s(a.onset_s + a.duration_s);
            in = on_s < end_s && off_s > start_s;
        }
        if (in && on_line && !a.bad && static_cast<std::size_t>(a.lost_kind) < joinable.size())
            joinable[static_cast<std::size_t>(a.lost_kind)] = true;
        else
            marks += in;
    }
    for (std::size_t k = 0; k < _states.size(); ++k) {
        RunSpill& runs = *_states[k].runs;
        runs.rewind();
        for (LostRun run; runs.next(run);) {
            if (!(run.onset_s < end_s && run.onset_s + run.duration_s > start_s)) continue;
            if (run.bad)
                ++marks;
            else
                joinable[k] = true;
        }
    }
    marks += static_cast<std::uint64_t>(std::count(joinable.begin(), joinable.end(), true));
    for (const FillSpan& f : _fill_spans) marks += f.span.start_s < end_s && f.span.end_s > start_s;
    marks += 3 * _states.size();
    // The file is given as many annotation signals as its marks need (close_part): only past
    // what the most of them hold do they need datarecords.
    const auto per_record = static_cast<std::uint64_t>(MAX_ANNOTATION_SIGNALS);
    return static_cast<double>((marks + per_record - 1) / per_record) * record_s();
}

double EdfRecording::placed_s(double capture_s) const {
    // The last cut that begins before it (they follow each other on the time line).
    const auto after = std::lower_bound(_cuts.begin(), _cuts.end(), capture_s,
                                        [](const Cut& c, double t) { return c.from_s < t; });
    if (after == _cuts.begin()) return capture_s;
    const Cut& cut = *std::prev(after);
    // Its distance from the cut's end first: far out in time, times are no finer than seconds.
    if (capture_s >= cut.to_s) return (capture_s - cut.to_s) + cut.at_s;
    return cut.at_s;  // between two parts, which no event is: where they meet
}

void EdfRecording::close_lost_run(KindState& state) {
    if (state.lost_run_start < 0) return;
    const double rate = state.layout->rate;
    state.runs->append({static_cast<double>(state.lost_run_start) / rate, static_cast<double>(state.lost_run_length) / rate,
                        state.lost_run_length, bad_when_empty(state)});
    state.lost_run_start = -1;
    state.lost_run_length = 0;
}

void EdfRecording::add_capture_event(double onset_s, const std::string& name) {
    onset_s = std::max(onset_s, 0.0) + _shift_s;
    const bool was_lost = _link_lost;
    const auto text = event_annotation(name, _streaming, _link_lost);
    if (!text) return;
    if (!was_lost && _link_lost) {
        _link_lost_s = onset_s;  // annotated with its span once it ends
        return;
    }
    if (was_lost && !_link_lost) close_link_gap(onset_s);
    if (name == "stream_start") _start_event = _annotations.size();
    _annotations.push_back({onset_s, -1.0, *text, -1, {}, 0, 1});
}

void EdfRecording::close_link_gap(double end_s) {
    _annotations.push_back({_link_lost_s, std::max(end_s - _link_lost_s, 0.0), LINK_LOST_TEXT, -1, {}, 0, 1});
    _link_lost = false;
}

// The file ends with the datarecord that holds the last event (the stream's stop, a link's
// loss), every channel filled to its end; samples stamped past it (a sensor whose clock runs
// fast against its nominal rate) are data all the same, and end the file with the datarecord
// that holds them instead.
void EdfRecording::end_after_last_event() {
    if (_states.empty()) return;
    const double data_end_s = furthest_s();
    double last_s = _link_lost ? _link_lost_s : -1.0;
    for (const Annotation& a : _annotations)
        if (a.lost_kind < 0) last_s = std::max(last_s, a.onset_s);
    double end_s = data_end_s;
    if (last_s - _cut_s > data_end_s) end_s = std::max(end_s, reach(data_end_s, last_s, false) + 1e-9);
    const double rs = record_s();
    const double part_start_s = static_cast<double>(_parts.back().first_record) * rs;
    double records = std::ceil(end_s / rs - 1e-9);
    records = std::max(records, std::floor(part_start_s / rs + 0.5) + 1);
    records = with_room(part_start_s, records);
    // Every kind up to the data's or the last event's end, as any fill; the rest of the last
    // datarecord whatever is left of the budget, as no file goes without it.
    const auto fill_to = [&](const auto& end_of) {
        for (auto& s : _states)
            for (std::size_t i = 0; i < s.channels.size(); ++i) {
                ChannelState& c = s.channels[i];
                const std::int64_t end = end_of(s);
                if (c.next_position < end) fill(s, i, end - c.next_position);
            }
    };
    fill_to([&](const KindState& s) { return static_cast<std::int64_t>(std::ceil(end_s * s.layout->rate - 1e-6)); });
    _finishing = true;
    fill_to([&](const KindState& s) { return static_cast<std::int64_t>(records) * s.per_record; });
}

double EdfRecording::record_s() const {
    return static_cast<double>(_setup.header.record_units) / RECORD_UNITS_PER_SECOND;
}

bool EdfRecording::bad_when_empty(const KindState& state) const {
    return !_has_main_signal || main_signal(state.layout->kind);
}

bool EdfRecording::alike(const KindState& state) {
    if (state.channels.empty()) return false;
    // Every record takes as many places of each channel, and each place is a sample or fill
    // waiting until then: channels at the same place hold as many waiting.
    const std::int64_t place = state.channels.front().next_position;
    bool same = true;
    for (const auto& c : state.channels) same &= c.next_position == place;
    return same;
}

bool EdfRecording::record_ready(const KindState& state) const {
    for (const auto& c : state.channels)
        if (static_cast<std::int64_t>(c.waiting()) < state.per_record) return false;
    return true;
}

void EdfRecording::write_ready_records(bool pad) {
    if (_states.empty()) return;
    while (true) {
        if (pad) {
            bool any_data = false;
            for (const auto& s : _states)
                for (const auto& c : s.channels) any_data = any_data || c.waiting() > 0;
            if (!any_data) return;
        }
        // How much real data the others hold past `at_s`: what waits on a channel there. Their
        // lost samples and fill are no data it waits for: a stream's dropped packages put a kind
        // far ahead of one whose last samples before them have not come yet (stamped later after
        // their records), which must not be filled over. A planning read writes no sample, and
        // measures against every place, so that it holds no more than the lag.
        const auto data_past = [&](double at_s) {
            double past_s = 0.0;
            for (const auto& s : _states)
                for (const auto& c : s.channels) {
                    const double rate = s.layout->rate;
                    const double real_s = _file ? static_cast<double>(c.real_from) / rate : 0.0;
                    past_s = std::max(past_s, static_cast<double>(c.next_position) / rate - std::max(at_s, real_s));
                }
            return past_s;
        };
        bool all_ready = true;
        // No fill below goes past it: each is cheaper to rule out by it first.
        double furthest = furthest_s();
        for (auto& s : _states) {
            const double rate = s.layout->rate;
            // Whether the plan has the kind silent now: looked up once for all its channels.
            const double silence_ends = _file && _setup.plan ? silence_ends_s(s) : RecordingPlan::kSpeaksSoon;
            // A kind's channels mostly stand alike: then what its first needs, each needs. One
            // that holds its record or waits for it decides them all; a fill goes channel by channel.
            if (!pad && silence_ends == RecordingPlan::kSpeaksSoon && alike(s)) {
                const ChannelState& c = s.channels.front();
                const auto missing = s.per_record - static_cast<std::int64_t>(c.waiting());
                if (missing <= 0) continue;
                const double at_s = static_cast<double>(c.next_position) / rate;
                if (!(furthest - at_s > _setup.lag_limit_s && data_past(at_s) > _setup.lag_limit_s)) {
                    all_ready = false;
                    continue;
                }
            }
            for (std::size_t i = 0; i < s.channels.size(); ++i) {
                ChannelState& c = s.channels[i];
                const auto missing = s.per_record - static_cast<std::int64_t>(c.waiting());
                if (missing <= 0) continue;
                // A channel far behind the others' data (or any at the end) is filled up, and so
                // is one whose kind the plan has silent past the record, beside the others' data.
                const std::int64_t record_end = c.next_position + missing;
                const double at_s = static_cast<double>(c.next_position) / rate;
                const bool silent = silence_ends != RecordingPlan::kSpeaksSoon &&
                                    furthest >= static_cast<double>(record_end) / rate - 1e-9 &&
                                    silent_until(s, c, silence_ends) >= record_end;
                const bool lags = furthest - at_s > _setup.lag_limit_s && data_past(at_s) > _setup.lag_limit_s;
                if (pad || silent || lags) {
                    fill(s, i, missing);
                    furthest = std::max(furthest, static_cast<double>(c.next_position) / rate);
                } else {
                    all_ready = false;
                }
            }
        }
        if (!all_ready) return;
        if (_part + 1 < _parts.size() && _records == _parts[_part + 1].first_record) open_next_part();
        // Packed in one pass into a buffer sized once: little-endian, 2 or 3 bytes a sample.
        // A planning read packs each onto the last.
        const auto width = _file ? static_cast<std::size_t>(_file->sample_bytes()) : 0;
        std::size_t total = 0;
        for (const auto& s : _states) total += s.channels.size() * static_cast<std::size_t>(s.per_record);
        _record_bytes.resize(total * width + sizeof(std::uint32_t));
        std::uint8_t* out = _record_bytes.data();
        for (auto& s : _states)
            for (auto& c : s.channels) out = take_samples(c, static_cast<std::size_t>(s.per_record), width, out);
        if (_file) _file->write_record(_record_bytes);
        ++_records;
        if (_setup.on_work) _setup.on_work(total);
    }
}

double EdfRecording::silence_ends_s(KindState& state) const {
    if (state.silence_at != state.batches) {
        state.silence_at = state.batches;
        state.silence_ends_s = _setup.plan->silence_ends_s(state.layout->kind, state.batches);
    }
    return state.silence_ends_s;
}

std::int64_t EdfRecording::silent_until(const KindState& state, const ChannelState& c, double ends_s) const {
    if (ends_s == RecordingPlan::kSpeaksSoon) return -1;
    if (std::isinf(ends_s)) return std::numeric_limits<std::int64_t>::max();
    // Its next sample's place as a new stream's (after what was cut) or its stream's own, the
    // earlier, and half a second before: nothing is filled where it will come.
    const double rate = state.layout->rate;
    const double on_line_s = ends_s + _shift_s - ARRIVAL_SLACK_S;
    std::int64_t place = anchor_place(on_line_s, _setup.origin_s + _cut_s, rate);
    if (c.anchor_s >= 0) place = std::min(place, c.anchor_position + grid_place(on_line_s - c.anchor_s, rate));
    return place;
}

bool EdfRecording::take_for_part(double values) { return _budget->take_held(values) || _budget->take(values); }

void EdfRecording::open_next_part() {
    // A file opened is work as much as a pulse of samples: a conversion of many short parts
    // hears its caller (and a cancel) between them.
    if (_setup.on_work) _setup.on_work(std::uint64_t{1} << 16);
    const Part& next = _parts[_part + 1];
    close_part(static_cast<double>(next.first_record) * record_s());
    if (!_file) {
        ++_part;
        _part_start_s = static_cast<double>(next.first_record) * record_s();
        return;
    }
    EdfHeader header = _setup.header;
    const EdfPartFile file = _setup.next_part(static_cast<int>(_part) + 2, next.start_s);
    header.start = file.start;
    _file = std::make_unique<EdfFile>(file.path, header);
    ++_part;
    _part_start_s = static_cast<double>(next.first_record) * record_s();
    if (next.stepped_back)
        _notes.push_back(fmt::format("a stream started again at a time before data already written (the host's clock "
                                     "stepped back, or the last stream's samples were stamped past its start): the "
                                     "recording goes on in {}, whose start in its header is the time of that stream",
                                     file.name));
    else
        _notes.push_back(fmt::format("{:.0f} s without data were more than the fill this export has left (it fills "
                                     "{:.0f} values for what the capture holds): the recording goes on in {}, whose "
                                     "start in its header is the time of what came after them",
                                     next.gap_s, _budget->allowance_values(), file.name));
}

void EdfRecording::close_part(double end_s) {
    const double start_s = _part_start_s;
    for (auto& s : _states)
        if (s.lost_run_start >= 0 && static_cast<double>(s.lost_run_start) / s.layout->rate < end_s) close_lost_run(s);
    // The part's share of each annotation and span, from its start; a span that goes on past it
    // is kept for the next part.
    // Moved, not copied, into the part's, which has room for them all: hours of runs of lost
    // samples are the most a recording holds.
    std::vector<Annotation> part, kept;
    part.reserve(_annotations.size() + 1);
    const auto clip = [&](double from_s, double to_s) { return TimeSpan{std::max(from_s, start_s), std::min(to_s, end_s)}; };
    // The stream start event whose stream has no data yet keeps its place among those kept
    // (an event within the part closed is no longer among them: its stream is placed there).
    const std::size_t start_event = _start_event;
    _start_event = SIZE_MAX;
    for (std::size_t i = 0; i < _annotations.size(); ++i) {
        Annotation& a = _annotations[i];
        const bool on_line = a.lost_kind >= 0;  // a run of lost samples, placed as its samples were
        const double on_s = on_line ? a.onset_s : placed_s(a.onset_s);
        if (on_s >= end_s) {
            if (i == start_event) _start_event = kept.size();
            kept.push_back(std::move(a));
            continue;
        }
        const bool span = a.duration_s >= 0;
        const double off_s = !span ? on_s : on_line ? a.onset_s + a.duration_s : placed_s(a.onset_s + a.duration_s);
        const TimeSpan in = clip(on_s, off_s);
        if (span && off_s <= start_s) continue;  // of a part before
        const bool goes_on = span && off_s > end_s;
        Annotation mine = goes_on ? a : std::move(a);
        mine.onset_s = in.start_s - start_s;
        if (span) mine.duration_s = std::max(0.0, in.end_s - in.start_s);
        part.push_back(std::move(mine));
        if (goes_on) kept.push_back(std::move(a));
    }
    _annotations = std::move(kept);
    // Never restored (so far): bad to the part's end.
    if (_link_lost && placed_s(_link_lost_s) < end_s) {
        const TimeSpan in = clip(placed_s(_link_lost_s), end_s);
        part.push_back({in.start_s - start_s, std::max(0.0, in.end_s - in.start_s), LINK_LOST_TEXT, -1, {}, 0, 1});
    }
    std::vector<FillSpan> fills, later;
    const auto add_fill = [&](const FillSpan& f) {
        const TimeSpan in = clip(f.span.start_s, f.span.end_s);
        if (in.end_s > in.start_s) fills.push_back({{in.start_s - start_s, in.end_s - start_s}, f.main, f.kind_name});
    };
    for (const FillSpan& f : _fill_spans) {
        add_fill(f);
        if (f.span.end_s > end_s) later.push_back(f);
    }
    _fill_spans = std::move(later);
    for (const auto& s : _states)
        if (s.fill_run_start >= 0)
            add_fill({{static_cast<double>(s.fill_run_start) / s.layout->rate, static_cast<double>(s.fill_run_end) / s.layout->rate},
                      bad_when_empty(s), kind_short_name(s.layout->kind)});
    annotate_fill(part, std::move(fills));
    // Each kind's runs of lost samples: the part's cut to it (set aside, in order), those that
    // go on past it kept for the next.
    std::uint64_t part_runs = 0;
    bool runs_in_order = true;
    for (auto& s : _states) {
        s.kept_runs->clear();
        s.part_runs->clear();
        s.runs->rewind();
        for (LostRun run; s.runs->next(run);) {
            const double on_s = run.onset_s, off_s = run.onset_s + run.duration_s;
            if (on_s >= end_s) {
                s.kept_runs->append(run);
                continue;
            }
            if (off_s <= start_s) continue;  // of a part before
            if (off_s > end_s) s.kept_runs->append(run);
            const TimeSpan in = clip(on_s, off_s);
            if (_file) s.part_runs->append({in.start_s - start_s, std::max(0.0, in.end_s - in.start_s), run.samples, run.bad});
            ++part_runs;
        }
        s.runs->clear();
        s.runs.swap(s.kept_runs);
        runs_in_order = runs_in_order && s.part_runs->in_order();
    }
    // Every mark has its place: the file gets the annotation signals they need. Past the most a
    // datarecord holds the other kinds' runs of lost samples are joined (no bad span grows), and
    // a file whose datarecords still cannot hold its marks (the budget did not grant the room) is
    // not written.
    const auto records = static_cast<std::uint64_t>(std::llround((end_s - start_s) / record_s()));
    if (!_file) return;  // the planning read: room is measured where the parts are split
    const auto run_annotation = [&](std::size_t k, const LostRun& run) {
        const KindState& s = _states[k];
        return lost_run_annotation(run.onset_s, run.duration_s, static_cast<int>(k), kind_short_name(s.layout->kind),
                                   run.samples, run.bad);
    };
    // By time, those of one time by their text: the order in which kinds came changes no file.
    const auto before = [](const Annotation& a, const Annotation& b) {
        return a.onset_s != b.onset_s ? a.onset_s < b.onset_s : a.text < b.text;
    };
    const std::uint64_t capacity = records * MAX_ANNOTATION_SIGNALS;
    if (part.size() + part_runs > capacity || !runs_in_order) {
        // Runs to join over the whole file (more than its datarecords hold), or out of order:
        // held together, as few files have them.
        for (std::size_t k = 0; k < _states.size(); ++k) {
            RunSpill& runs = *_states[k].part_runs;
            runs.rewind();
            for (LostRun run; runs.next(run);) part.push_back(run_annotation(k, run));
            runs.clear();
        }
        if (const std::uint64_t joined = join_runs_to_fit(part, capacity))
            _notes.push_back(fmt::format("{} runs of lost samples of kinds beside the main signals were joined with their "
                                         "neighbours of the same kind to fit the file's annotations (no bad spans: their "
                                         "data stay in)", joined));
        if (part.size() > capacity)
            throw AnnotationsRefused(fmt::format(
                "{} annotations (events, runs of lost samples, spans without data) in {} datarecords of {:g} s, more than "
                "the {} a datarecord holds, and the datarecords of fill that would give them room are more than this export "
                "writes beyond the capture's samples (no sensor's recording has so many marks in so short a file), so the "
                "file was not written",
                part.size(), records, record_s(), MAX_ANNOTATION_SIGNALS));
        part_runs = 0;
    }
    _file->set_annotation_signals(annotation_signals_for(part.size() + part_runs, records));
    std::stable_sort(part.begin(), part.end(), before);
    // The part's other marks merged with each kind's runs, which come in time order.
    struct Head {
        Annotation mark;
        bool held = false;
    };
    std::vector<Head> heads(_states.size());
    const auto advance = [&](std::size_t k) {
        LostRun run;
        heads[k].held = _states[k].part_runs->next(run);
        if (heads[k].held) heads[k].mark = run_annotation(k, run);
    };
    for (std::size_t k = 0; k < _states.size(); ++k) {
        _states[k].part_runs->rewind();
        advance(k);
    }
    std::size_t next = 0;
    while (true) {
        const Annotation* first = next < part.size() ? &part[next] : nullptr;
        std::size_t from = SIZE_MAX;  // a kind's head, or none: the other marks'
        for (std::size_t k = 0; k < heads.size(); ++k)
            if (heads[k].held && (!first || before(heads[k].mark, *first))) {
                first = &heads[k].mark;
                from = k;
            }
        if (!first) break;
        _file->annotate(first->onset_s, first->duration_s, first->text);
        if (from == SIZE_MAX)
            ++next;
        else
            advance(from);
    }
    for (auto& s : _states) s.part_runs->clear();
    std::vector<Annotation>().swap(part);
    _file->close();
}

std::vector<std::string> EdfRecording::finish() {
    for (auto& s : _states) close_lost_run(s);
    end_after_last_event();
    _finishing = true;
    write_ready_records(true);
    for (auto& s : _states) close_fill_run(s);
    close_part(static_cast<double>(_records) * record_s());
    std::vector<std::string> notes = std::move(_notes);
    for (const auto& s : _states) {
        for (std::size_t c = 0; c < s.channels.size(); ++c) {
            if (!s.channels[c].out_of_range) continue;
            const auto& ch = s.layout->channels[c];
            notes.push_back(fmt::format("{}: {} values outside {:g} to {:g} {} were written as the nearest limit",
                                        ch.label, s.channels[c].out_of_range, ch.physical_min, ch.physical_max, ch.unit));
        }
        if (s.late)
            notes.push_back(left_out_note(s.layout->kind, s.late));
    }
    return notes;
}

void EdfRecording::charge(const KindState& state, double values) {
    _filled_values += values;
    if (_filled_values <= _granted_values) return;
    const double more = _filled_values - _granted_values;
    if (_finishing) {
        _budget->take_forced(more);
    } else if (!_budget->take_held(more)) {
        throw FillRefused(fmt::format(
            "{} at {:.10g} Hz: the file would fill more than the {:.0f} values this export fills for what the capture "
            "holds (lost samples, or fill beside its other kinds' data: a kind that lags them, or starts or ends apart "
            "from them), so it was not written",
            kind_short_name(state.layout->kind), state.layout->rate, _budget->allowance_values()));
    }
    _granted_values = _filled_values;
}

}  // namespace sensor::capture_formats
