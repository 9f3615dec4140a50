// A kind's first package after a stream start: where its samples go (docs/time_base.md, "A kind's
// first package").
//
// The sensors number each kind's packages from 0 at every stream start. A kind's first package
// with index N > 0 comes after N packages of it that were lost: its samples are numbered on from
// them, the N are counted lost and filled as any gap is, and so a kind whose first packages were
// lost, or that began late, is timed where its index puts it, not at the stream's first arrival.
//
// Whether an index counts from the start is judged against the stream's progress: the start of
// the latest package any kind has taken so far, by its own index over its rate; the stream's
// first package against its arrival, the packages before it having to fit between the start and
// then. An index that puts its package further ahead than that (beyond a package of its own and
// half a second), or further behind the progress (a package and a second), does not count from
// this start (a sensor that does not start its count again, a damaged package), or the kind
// began late with a count of its own: nothing tells what came before it, so its samples are
// placed where the stream has got to, nothing is counted lost, and a line says so. The decision
// takes the packages, in their order, and the first arrival that times them, as live delivery, a
// replay and the conversions all have them, so they place every sample alike.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/datapath_text.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/package_index.h"

namespace sensor {

namespace {

// A kind placed by its index or by the progress starts its count no further than this many
// packages in: a count read from the peer then stays far from the 32-bit counter's limit,
// however its rate and index space are set.
constexpr int64_t kMostPackagesBefore = int64_t{1} << 28;

}  // namespace

DeviceSessionDataCtx::FirstPackage DeviceSessionDataCtx::_place_first_package(SignalBatch& slot, int64_t new_idx,
                                                                              int64_t max_idx) {
    // As the kit always took a first package: the next one, whatever its index, numbered from 0.
    slot._lastPackageCounter = 0;
    slot._lastPackageIndex = static_cast<int32_t>(new_idx > 0 ? new_idx - 1 : max_idx);
    _pending_packages.erase(&slot);
    // The old EMG family's numbering runs on over its losses, counting none; an index space of
    // one index (a width the gate reads as none) tells nothing.
    if (!isNewEMG.load() || max_idx <= 0) return FirstPackage::Next;
    const double rate = slot._sampleRate;
    const double length_s = static_cast<double>(slot._packageSampleCount) / rate;
    if (!(rate > 0) || !std::isfinite(length_s) || !(length_s > 0)) return FirstPackage::Next;

    const bool first_of_stream = _stream_progress_s < 0;
    const double progress_s = std::max(_stream_progress_s, 0.0);
    const int64_t span = max_idx + 1;  // packages of one round of the index space
    // The count nearest the progress among those the index leaves open (index + k rounds): a
    // one-byte index wraps every 256 packages, six seconds of a 40 Hz kind.
    int64_t rounds = 0;
    const double span_s = static_cast<double>(span) * length_s;
    double at_s = static_cast<double>(new_idx) * length_s;
    if (!first_of_stream && progress_s - at_s > span_s / 2) {
        const double k = std::floor((progress_s - at_s) / span_s + 0.5);
        if (k * static_cast<double>(span) < static_cast<double>(kMostPackagesBefore)) {
            rounds = static_cast<int64_t>(k);
            at_s += k * span_s;
        }
    }
    const int64_t before = new_idx + rounds * span;
    // The stream's first package: the packages before it were sent between the start and its
    // arrival (to the millisecond the arrival is counted in). Its own arrival, as the decoder has
    // it: the client's report of the first data may come later than the package (a first
    // notification that begins inside a frame brings none by that report), and a replay and the
    // conversions must decide as live delivery does.
    const double arrival_s = static_cast<double>(_package_arrival_delay_ms()) / 1000.0 + 0.001;
    const bool fits =
        before <= kMostPackagesBefore &&
        (first_of_stream ? at_s <= arrival_s
                         : at_s <= progress_s + length_s + FIRST_PACKAGE_AHEAD_S &&
                               at_s + length_s >= progress_s - FIRST_PACKAGE_BEHIND_S);
    const std::string kind = signal_kind_text(slot._signalKind);
    if (fits) {
        if (before == 0) return FirstPackage::Next;
        // Index 0 follows the index before it: the gate takes the packages before this one as a
        // gap, parked for a moment when it is short (the first may come next, swapped), filled
        // with placeholders when it is within the fill's limit, counted lost in any case.
        slot._lastPackageIndex = static_cast<int32_t>(max_idx);
        if (rounds > 0) {
            add_to_counter(slot._lastPackageCounter, rounds * span);
            add_to_counter(slot._lostPackageCount, rounds * span);
        }
        _log.i(TAG, fmt::format("First {} package of the stream has index {}: the {} packages of it before it are "
                                "lost",
                                kind, new_idx, before));
        return before < MAX_ALLOWED_PACKAGE_INDEX_DELTA ? FirstPackage::Next : FirstPackage::AcrossLoss;
    }
    // Nothing tells what came before it: it goes where the stream has got to, on its own grid (a
    // hair over the quotient, so that a progress of whole packages is not rounded one short).
    const double placed =
        std::min(std::floor(progress_s / length_s * (1 + 1e-12)), static_cast<double>(kMostPackagesBefore));
    slot._lastPackageCounter = static_cast<int32_t>(placed);
    _log.i(TAG, fmt::format("First {} package of the stream has index {}, which does not fit where the stream is "
                            "({:.3f} s): its index does not count from the stream's start; its samples are placed "
                            "from {:.3f} s, none counted lost",
                            kind, new_idx, progress_s, placed * length_s));
    return FirstPackage::Next;
}

void DeviceSessionDataCtx::_note_stream_progress(const SignalBatch& slot) {
    const double rate = slot._sampleRate;
    if (!(rate > 0) || slot._lastPackageCounter <= 0) return;
    const double start_s =
        static_cast<double>(slot._lastPackageCounter - 1) * static_cast<double>(slot._packageSampleCount) / rate;
    if (!std::isfinite(start_s)) return;
    if (start_s > _stream_progress_s) _stream_progress_s = start_s;
    // The anchor window belongs to one stream start; a later start begins a new one.
    const uint64_t stream = _stream_starts.load();
    if (stream != _anchor_window_stream) {
        _close_anchor_window();
        _anchor_window.restart();
        _clear_own_kinds();
        _anchor_window_stream = stream;
    }
    if (_current_arrival_ms == RawQueue::kNoTag || !(_stream_start_ts_sec.load() > 0) || _anchor_window.closed())
        return;
    const double length_s = static_cast<double>(slot._packageSampleCount) / rate;
    if (!_anchor_window.note_package(static_cast<int>(slot._signalKind), _current_arrival_ms,
                                     _stream_start_wall_ms.load(), start_s, length_s, 1.0 / rate))
        _anchor_close_due = true;
}

}  // namespace sensor
