#include "sensor/capture/capture_formats/edf_recording.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <fmt/core.h>

#include "sensor/capture/capture_formats/record_plan.h"

namespace sensor::capture_formats {

// One kind's channels: digital samples waiting for their record, where the next one
// goes on the time line, and the run of lost samples being counted.
struct EdfRecording::KindState {
    const KindLayout* layout = nullptr;
    std::int64_t per_record = 0;
    std::vector<std::deque<int>> pending;  // per channel
    std::vector<double> scale;             // digital steps per physical unit, per channel
    std::vector<std::uint64_t> out_of_range;
    std::int64_t next_position = 0;        // samples placed so far on the time line
    std::int64_t lost_run_start = -1;
    std::int64_t lost_run_length = 0;
    std::uint64_t late = 0;                // samples that would have gone back in time
    std::uint64_t filled = 0;              // samples filled where nothing was delivered
};

namespace {

int fill_value(const ChannelLayout& c, double scale, EdfKind kind) {
    // Lost samples hold 0.0, as the kit's placeholders do, unless 0 lies outside the range.
    const double zero = std::clamp(0.0, c.physical_min, c.physical_max);
    return static_cast<int>(std::llround((zero - c.physical_min) * scale)) + digital_min(kind);
}

}  // namespace

EdfRecording::EdfRecording(const std::string& path, EdfRecordingSetup setup) : _setup(std::move(setup)) {
    EdfHeader& header = _setup.header;
    header.signals.clear();
    _states.resize(_setup.kinds.size());
    const double steps = static_cast<double>(digital_max(header.kind)) - digital_min(header.kind);
    for (std::size_t k = 0; k < _setup.kinds.size(); ++k) {
        KindState& state = _states[k];
        state.layout = &_setup.kinds[k];
        state.per_record = samples_per_record(state.layout->rate, header.record_units);
        state.pending.resize(state.layout->channels.size());
        state.out_of_range.resize(state.layout->channels.size());
        for (const auto& c : state.layout->channels) {
            header.signals.push_back({c.label, c.unit, c.physical_min, c.physical_max, state.per_record});
            state.scale.push_back(steps / (c.physical_max - c.physical_min));
        }
    }
    _file = std::make_unique<EdfFile>(path, header);
}

EdfRecording::~EdfRecording() = default;

void EdfRecording::add_batch(const SignalBatch& batch) {
    for (KindState& state : _states) {
        if (state.layout->kind != batch._signalKind) continue;
        std::size_t rows = 0;
        for (const auto& list : batch._channelSamples) rows = std::max(rows, list.size());
        const double rate = state.layout->rate;
        for (std::size_t row = 0; row < rows; ++row) {
            const Sample* first = nullptr;
            for (const auto& list : batch._channelSamples)
                if (row < list.size()) {
                    first = &list[row];
                    break;
                }
            const auto position = static_cast<std::int64_t>(std::llround((first->_absTimeStampInSec - _setup.origin_s) * rate));
            place(state, position, batch, row);
        }
        break;
    }
    write_ready_records(false);
}

void EdfRecording::place(KindState& state, std::int64_t position, const SignalBatch& batch, std::size_t row) {
    if (position < state.next_position) {
        ++state.late;
        return;
    }
    if (position > state.next_position) fill(state, position - state.next_position);
    const EdfKind kind = _setup.header.kind;
    bool lost = false;
    for (std::size_t c = 0; c < state.pending.size(); ++c) {
        const ChannelLayout& layout = state.layout->channels[c];
        const auto& lists = batch._channelSamples;
        if (c >= lists.size() || row >= lists[c].size()) {
            state.pending[c].push_back(fill_value(layout, state.scale[c], kind));
            continue;
        }
        const Sample& s = lists[c][row];
        lost = lost || s._isLost;
        double v = s._data;
        if (!(v >= layout.physical_min && v <= layout.physical_max)) {
            ++state.out_of_range[c];
            v = std::isnan(v) ? 0.0 : std::clamp(v, layout.physical_min, layout.physical_max);
        }
        const auto digital = std::llround((v - layout.physical_min) * state.scale[c]) + digital_min(kind);
        state.pending[c].push_back(static_cast<int>(std::min<long long>(digital, digital_max(kind))));
    }
    if (lost) {
        if (state.lost_run_start < 0) state.lost_run_start = state.next_position;
        ++state.lost_run_length;
    } else {
        close_lost_run(state);
    }
    ++state.next_position;
}

void EdfRecording::fill(KindState& state, std::int64_t count) {
    close_lost_run(state);
    const EdfKind kind = _setup.header.kind;
    for (std::size_t c = 0; c < state.pending.size(); ++c) {
        const int value = fill_value(state.layout->channels[c], state.scale[c], kind);
        state.pending[c].insert(state.pending[c].end(), static_cast<std::size_t>(count), value);
    }
    state.next_position += count;
    state.filled += static_cast<std::uint64_t>(count);
}

void EdfRecording::close_lost_run(KindState& state) {
    if (state.lost_run_start < 0) return;
    const double rate = state.layout->rate;
    const auto kind_index = static_cast<int>(&state - _states.data());
    _annotations.push_back(lost_run_annotation(static_cast<double>(state.lost_run_start) / rate,
                                               static_cast<double>(state.lost_run_length) / rate, kind_index,
                                               state.lost_run_length));
    state.lost_run_start = -1;
    state.lost_run_length = 0;
}

void EdfRecording::add_event(double onset_s, const std::string& text) {
    _annotations.push_back({std::max(onset_s, 0.0), -1.0, text, -1, 0, 1});
}

bool EdfRecording::record_ready(const KindState& state) const {
    return state.pending.empty() || static_cast<std::int64_t>(state.pending.front().size()) >= state.per_record;
}

void EdfRecording::write_ready_records(bool pad) {
    if (_states.empty()) return;
    while (true) {
        if (pad) {
            bool any_data = false;
            for (const auto& s : _states) any_data = any_data || (!s.pending.empty() && !s.pending.front().empty());
            if (!any_data) return;
        }
        // How far ahead the furthest kind is: a kind lagging beyond the limit is filled up.
        double ahead_s = 0.0;
        for (const auto& s : _states) ahead_s = std::max(ahead_s, static_cast<double>(s.next_position) / s.layout->rate);
        bool all_ready = true;
        for (auto& s : _states) {
            if (record_ready(s)) continue;
            const double behind_s = ahead_s - static_cast<double>(s.next_position) / s.layout->rate;
            if (pad || behind_s > _setup.lag_limit_s) {
                fill(s, s.per_record - static_cast<std::int64_t>(s.pending.front().size()));
                continue;
            }
            all_ready = false;
        }
        if (!all_ready) return;
        for (auto& s : _states) {
            for (auto& channel : s.pending) {
                const auto n = static_cast<std::ptrdiff_t>(s.per_record);
                _record_scratch.assign(channel.begin(), channel.begin() + n);
                channel.erase(channel.begin(), channel.begin() + n);
                _file->write_signal(_record_scratch);
            }
        }
        ++_records;
    }
}

std::vector<std::string> EdfRecording::finish() {
    std::vector<std::string> notes;
    for (auto& s : _states) close_lost_run(s);
    write_ready_records(true);
    const auto capacity = _records * static_cast<std::uint64_t>(_setup.header.annotation_signals);
    std::uint64_t dropped = 0;
    const std::uint64_t merged = fit_annotations(_annotations, capacity, dropped);
    if (merged)
        notes.push_back(fmt::format("{} runs of lost samples were merged with their neighbours to fit the file's "
                                    "annotations", merged));
    if (dropped) notes.push_back(fmt::format("{} annotations did not fit the file and were left out", dropped));
    for (const auto& a : _annotations) _file->annotate(a.onset_s, a.duration_s, a.text);
    for (const auto& s : _states) {
        for (std::size_t c = 0; c < s.out_of_range.size(); ++c) {
            if (!s.out_of_range[c]) continue;
            const auto& ch = s.layout->channels[c];
            notes.push_back(fmt::format("{}: {} values outside {:g} to {:g} {} were written as the nearest limit",
                                        ch.label, s.out_of_range[c], ch.physical_min, ch.physical_max, ch.unit));
        }
        if (s.late)
            notes.push_back(fmt::format("{}: {} samples that came before samples already written were left out",
                                        kind_short_name(s.layout->kind), s.late));
    }
    _file->close();
    return notes;
}

}  // namespace sensor::capture_formats
