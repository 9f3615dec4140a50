// Stream time anchors and the absolute time of a sample.
#include <fmt/format.h>

#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/datapath_text.h"
#include "sensor/data_path/stream_decoder/first_arrival.h"

namespace sensor {

// Sets the origin that sample times count from. With a wall time, both the seconds and the wall
// fields come from it: ts_ms 5000 with wall_ms 1700000000500 gives 1700000000.5 s. Without one,
// ts_ms fills both, here 5.0 s and 5000 ms.
void DeviceSessionDataCtx::_note_stream_start_ts(int64_t ts_ms, std::optional<int64_t> wall_ms) {
    _stream_start_ts_ms.store(ts_ms);
    _stream_start_ts_sec.store(wall_ms ? static_cast<double>(*wall_ms) / 1000.0
                                       : static_cast<double>(ts_ms) / 1000.0);
    _stream_start_wall_ms.store(wall_ms ? *wall_ms : ts_ms);
    _stream_first_delay_ms.store(0);
    // -1 means nothing measured yet, since 0 ms is a real delay. Until an arrival is noted,
    // `_first_arrival_delay_ms` falls back to the first-packet delay; until the anchor window
    // closes, `_time_base_delay_ms` falls back to that result.
    _stream_first_arrival_ms.store(-1);
    _stream_anchor_delay_ms.store(-1);
    _stream_starts.fetch_add(1);
    if (TraceLog::debug_enabled()) _log.d(TAG, "stream start at ts " + std::to_string(ts_ms));
}

void DeviceSessionDataCtx::_note_first_packet_delay(int64_t delay_ms) { _stream_first_delay_ms.store(delay_ms); }

std::optional<std::int64_t> first_arrival_delay_ms(std::int64_t start_ms, std::int64_t arrival_ms) {
    if (arrival_ms < start_ms) return std::nullopt;
    // Record times read from a damaged capture may lie decades apart: no delay past int64.
    if (start_ms < 0 && arrival_ms > INT64_MAX + start_ms) return std::nullopt;
    // Cannot overflow here: with start_ms at -10, an arrival above INT64_MAX - 10 has already been
    // turned away, and a start of zero or more only makes the difference smaller.
    return arrival_ms - start_ms;
}

// A negative delay yields no value against a start of 0, so the field keeps what it held; a delay
// of 0 is stored as a real arrival.
void DeviceSessionDataCtx::_note_first_packet_arrival(int64_t delay_ms) {
    // The client measures the delay from the start it noted.
    if (const auto delay = first_arrival_delay_ms(0, delay_ms)) _stream_first_arrival_ms.store(*delay);
}

int64_t DeviceSessionDataCtx::_first_arrival_delay_ms() const {
    const int64_t arrival = _stream_first_arrival_ms.load();
    return arrival >= 0 ? arrival : _stream_first_delay_ms.load();
}

// Without an arrival tag or a stream start, the stream-wide delay stands in. Otherwise a start at
// wall 1000 ms and an arrival at 1250 give 250, while an arrival at 990 gives 0.
int64_t DeviceSessionDataCtx::_package_arrival_delay_ms() const {
    if (_current_arrival_ms == RawQueue::kNoTag || !(_stream_start_ts_sec.load() > 0)) return _first_arrival_delay_ms();
    // One stamped before the start (the clock stepped back) counts from the start itself.
    return first_arrival_delay_ms(_stream_start_wall_ms.load(), _current_arrival_ms).value_or(0);
}

// Picks the delay in order: the first arrival's while no anchor is set, then the kind's own, then
// the stream's anchor.
int64_t DeviceSessionDataCtx::_time_base_delay_ms(std::optional<SignalKind> kind) const {
    const int64_t anchor = _stream_anchor_delay_ms.load();
    if (anchor < 0) return _first_arrival_delay_ms();
    // A kind whose count did not start again with the stream is timed on its own.
    const auto slot = kind ? static_cast<std::size_t>(*kind) : kOwnKindSlots;
    // No kind at all was mapped to kOwnKindSlots, so this bound check also sends that case to the
    // shared anchor.
    if (slot < kOwnKindSlots) {
        const int64_t own = _own_kind_delay_ms[slot].load();
        if (own >= 0) return own;
    }
    return anchor;
}

void DeviceSessionDataCtx::_clear_own_kinds() {
    for (auto& own : _own_kind_delay_ms) own.store(-1);
}

void DeviceSessionDataCtx::_close_anchor_window() {
    _anchor_close_due = false;
    if (_anchor_window.closed()) return;
    // Read before close(), which ends the open state. A window that never opened is closed without
    // storing an anchor, so the time base stays as it was.
    const bool was_open = _anchor_window.open();
    _anchor_window.close();
    if (!was_open) return;
    // Own delays are filled in before the anchor is stored: while the anchor is negative,
    // `_time_base_delay_ms` does not look at them.
    _clear_own_kinds();
    for (const auto& own : _anchor_window.own_kinds()) {
        if (own.kind < 0 || static_cast<std::size_t>(own.kind) >= kOwnKindSlots) continue;
        _own_kind_delay_ms[static_cast<std::size_t>(own.kind)].store(own.delay_ms);
        const std::string kind = signal_kind_text(static_cast<SignalKind>(own.kind));
        if (own.moved_ms > 0)
            _log.i(TAG, fmt::format("The stream's {} packages came {:.0f} ms earlier, for their index, than its "
                                    "other kinds', as a count that did not start again with the stream would: its "
                                    "samples are timed that much earlier than their index puts them",
                                    kind, own.moved_ms));
        else
            _log.i(TAG, fmt::format("The stream's {} packages came earlier than their index allows after the "
                                    "stream's start: its samples are timed from the start itself, which may be late",
                                    kind));
    }
    // With every kind held at the start, so is a kind first heard after the window.
    _stream_anchor_delay_ms.store(_anchor_window.delay_ms().value_or(0));
    // Comes after the anchor is stored, because the warning prints that value.
    if (_anchor_window.unsettled()) _say_anchor_unsettled();
    // Samples decoded while the window was open were timed on the provisional delay. They are
    // timed again only now, as `_abs_ts` reads both the own delays and the anchor set above.
    for (auto& batch : _held_batches) _restamp(*batch);
    for (auto& slot : signalBatchs)
        if (slot) _restamp(*slot);
    if (_signal_batch_imu) _restamp(*_signal_batch_imu);
}

void DeviceSessionDataCtx::_say_anchor_unsettled() {
    _unsettled_anchors.fetch_add(1);
    _log.w(TAG, fmt::format("The stream's first packages never arrived at its pace within what the kit holds for "
                            "its time base ({}): its sample times count from {} ms after its start, which may "
                            "be late",
                            _anchor_window.unsettled_reason(),
                            _stream_anchor_delay_ms.load()));
}

// Each time is worked out afresh from the sample's index, not shifted, so a second pass under the
// same anchor changes nothing. A time of exactly 0.0 counts as not stamped and is left alone.
void DeviceSessionDataCtx::_restamp(SignalBatch& batch) const {
    for (auto& list : batch._channelSamples)
        for (auto& sample : list)
            if (sample._absTimeStampInSec != 0.0) sample._absTimeStampInSec = _abs_ts(batch, sample._sampleIndex);
}

DeviceSessionDataCtx::SampleClock DeviceSessionDataCtx::_sample_clock(const SignalBatch& signal_batch) const {
    const double anchor = _stream_start_ts_sec.load();
    const double rate = signal_batch._sampleRate;
    // Written as negated comparisons so that NaN is turned away along with zero and negative
    // values.
    if (!(anchor > 0) || !(rate > 0)) return {};
    // The delay is in ms and the anchor in seconds: an anchor of 100.0 with a delay of 250 starts
    // the clock at 100.25.
    return {anchor + static_cast<double>(_time_base_delay_ms(signal_batch._signalKind)) / 1000.0, rate, true};
}

double DeviceSessionDataCtx::_abs_ts(const SignalBatch& signal_batch, int64_t sample_index) const {
    return _sample_clock(signal_batch).at(sample_index);
}

}  // namespace sensor
