// Parking of packages that arrive ahead of their turn, and their release: the drain that
// connects parked packages to the stream, confirms a jump by the packages after it or drops a
// package their order contradicts, the in-order commit that gives up waiting for missing
// packages, and the one decode step with its loss accounting.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/datapath_text.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/package_index.h"
#include "sensor/data_path/stream_decoder/sample_codec.h"

namespace sensor {

void DeviceSessionDataCtx::_park_pending(SignalBatch& signalBatch, std::vector<PendingPackage>& pending,
                                         int64_t newPackageIndex, std::span<const uint8_t> data, int dataOffset,
                                         int dataGap) {
    if (!_illegal_jump_start_time.has_value()) _illegal_jump_start_time.store(_clock.wall());
    if (isNewEMG.load() && TraceLog::data_log_enabled())
        _log.data(TAG, fmt::format("Pending package|MAC|{}|TYPE|{}|LAST_IDX|{}|CURR_IDX|{}", signalBatch._deviceMac,
                                   to_string(signalBatch._signalKind), signalBatch._lastPackageIndex,
                                   newPackageIndex));
    const int64_t max_idx = signalBatch._packageIndexLength == 1 ? 255 : 65535;
    _pending_push(pending, newPackageIndex, max_idx, data, dataOffset, dataGap);
}

namespace {

bool parked_unovertaken(const std::vector<PendingPackage>& pending, int64_t idx) {
    return std::any_of(pending.begin(), pending.end(),
                       [&](const PendingPackage& p) { return p.idx == idx && p.overtaken == 0; });
}

// Parked indices in a row (in any arrival order) that no package has overtaken: the stream's own
// packages going on from a jump. Its length counts indices, never more than are parked.
struct ParkedRun {
    int64_t first = 0;
    int64_t length = 0;
    bool holds(const PendingPackage& p, int64_t max) const {
        return p.overtaken == 0 && forward_index_delta(first, p.idx, max) < length;
    }
};

ParkedRun run_through(const std::vector<PendingPackage>& pending, int64_t idx, int64_t max) {
    if (!parked_unovertaken(pending, idx)) return {idx, 0};
    const int64_t span = max + 1, most = static_cast<int64_t>(pending.size());
    ParkedRun run{idx, 1};
    while (run.length < most && parked_unovertaken(pending, (run.first + span - 1) % span)) {
        run.first = (run.first + span - 1) % span;
        ++run.length;
    }
    while (run.length < most && parked_unovertaken(pending, (run.first + run.length) % span)) ++run.length;
    return run;
}

ParkedRun longest_run(const std::vector<PendingPackage>& pending, int64_t max) {
    ParkedRun best;
    for (const auto& p : pending) {
        const ParkedRun run = run_through(pending, p.idx, max);
        if (run.length > best.length) best = run;
    }
    return best;
}

}  // namespace

// A full list gives way before a run the stream's own packages are building is cut: the oldest
// package outside both the run the new package joins and the longest run goes, else the older of
// two with one index, else the oldest.
// A jump beyond a loss's reach is confirmed only by a run that fills the list, so a run must be
// able to grow past whatever else waits.
void DeviceSessionDataCtx::_pending_push(std::vector<PendingPackage>& pending, int64_t newPackageIndex,
                                         int64_t maxPackageIndex, std::span<const uint8_t> data, int dataOffset,
                                         int dataGap) {
    pending.push_back(PendingPackage{static_cast<int>(newPackageIndex), std::vector<uint8_t>(data.begin(), data.end()),
                                     dataOffset, dataGap, _gate_arrivals, 0});
    if (pending.size() <= PENDING_PACKAGE_MAX) return;
    const ParkedRun joined = run_through(pending, newPackageIndex, maxPackageIndex);
    const ParkedRun longest = longest_run(pending, maxPackageIndex);
    auto victim = std::find_if(pending.begin(), pending.end(), [&](const PendingPackage& p) {
        return !joined.holds(p, maxPackageIndex) && !longest.holds(p, maxPackageIndex);
    });
    const auto parked_twice = [&](const PendingPackage& p) {
        const auto same_index = [&](const PendingPackage& q) { return q.idx == p.idx; };
        return std::count_if(pending.begin(), pending.end(), same_index) > 1;
    };
    if (victim == pending.end()) victim = std::find_if(pending.begin(), pending.end(), parked_twice);
    if (victim == pending.end()) victim = pending.begin();
    const int dropped = victim->idx;
    pending.erase(victim);
    if (isNewEMG.load() && TraceLog::data_log_enabled())
        _log.data(TAG, fmt::format("Pending queue full, drop pending package idx={}", dropped));
}

void DeviceSessionDataCtx::_purge_stale_pending(SignalBatch& signalBatch, std::vector<PendingPackage>& pending,
                                                int64_t maxPackageIndex) {
    const int64_t last = signalBatch._lastPackageIndex;
    auto stale = [&](const PendingPackage& p) {
        return forward_index_delta(p.idx, last, maxPackageIndex) <= MAX_ALLOWED_PACKAGE_INDEX_DELTA;
    };
    if (TraceLog::data_log_enabled()) {
        for (const auto& p : pending)
            if (stale(p)) _log.data(TAG, fmt::format("Drop stale pending package idx={} last={}", p.idx, last));
    }
    pending.erase(std::remove_if(pending.begin(), pending.end(), stale), pending.end());
}

void DeviceSessionDataCtx::_decode_one_package(SignalBatch& signalBatch, std::span<const uint8_t> data,
                                               int dataOffset, int dataGap, int64_t newPackageIndex,
                                               int64_t maxPackageIndex) {
    const int64_t lost_packages = forward_index_delta(signalBatch._lastPackageIndex, newPackageIndex, maxPackageIndex) - 1;
    if (lost_packages > 0 && isNewEMG.load()) {
        add_to_counter(signalBatch._lostPackageCount, lost_packages);
        const int64_t lost_samples = int64_t{signalBatch._packageSampleCount} * lost_packages;
        _log.i(TAG, fmt::format("MSG|LOST SAMPLE|MAC|{}|TYPE|{}|COUNT|{}", signalBatch._deviceMac,
                                to_string(signalBatch._signalKind), lost_samples));
        if (lost_packages < MAX_ALLOWED_PACKAGE_INDEX_DELTA) {
            // A corrupt configuration must not turn one gap into an unbounded allocation:
            // the placeholders of every channel together stay within the cap.
            const int64_t channels = std::max(present_channel_count(signalBatch._channelMask, signalBatch._channelCount), 1);
            const int64_t max_rows = MAX_LOSS_FILL_SAMPLES / channels;
            int64_t fill = lost_samples;
            if (fill > max_rows) {
                _log.w(TAG, fmt::format("Loss fill of {} samples on {} channels capped at {} samples in all",
                                        lost_samples, channels, MAX_LOSS_FILL_SAMPLES));
                fill = max_rows;
            }
            readSamples(data, signalBatch, 0, dataGap, static_cast<int>(fill));
        }
        add_to_counter(signalBatch._lastPackageCounter, lost_packages);
    }
    if (dataGap >= 0) readSamples(data, signalBatch, dataOffset, dataGap, 0);
    signalBatch._lastPackageIndex = static_cast<int32_t>(newPackageIndex);
    add_to_counter(signalBatch._lastPackageCounter, 1);
    _note_stream_progress(signalBatch);
    _illegal_jump_start_time.store(std::nullopt);
}

void DeviceSessionDataCtx::_take_package(SignalBatch& signalBatch, std::vector<PendingPackage>& pending,
                                         std::span<const uint8_t> data, int dataOffset, int dataGap,
                                         int64_t newPackageIndex, int64_t maxPackageIndex, uint64_t arrival) {
    _decode_one_package(signalBatch, data, dataOffset, dataGap, newPackageIndex, maxPackageIndex);
    for (auto& p : pending)
        if (p.arrival < arrival) ++p.overtaken;
}

void DeviceSessionDataCtx::_take_parked(SignalBatch& signalBatch, std::vector<PendingPackage>& pending, size_t pos,
                                        int dataOffset, int dataGap, int64_t maxPackageIndex) {
    PendingPackage pkt = std::move(pending[pos]);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(pos));
    _take_package(signalBatch, pending, pkt.data, dataOffset, dataGap, pkt.idx, maxPackageIndex, pkt.arrival);
}

namespace {

// The parked package nearest ahead of the last index, if any; of two with one index, the one
// fewer packages overtook (a copy that came early and out of order gives way), then the first.
std::optional<size_t> nearest_parked(const std::vector<PendingPackage>& pending, int64_t last, int64_t max) {
    std::optional<size_t> best;
    std::pair<int64_t, int> best_key{INT64_MAX, 0};
    for (size_t i = 0; i < pending.size(); ++i) {
        const std::pair<int64_t, int> key{forward_index_delta(last, pending[i].idx, max), pending[i].overtaken};
        if (key.first > 0 && key < best_key) {
            best_key = key;
            best = i;
        }
    }
    return best;
}

// The start of a run long enough to confirm the jump to it: JUMP_CONFIRM_RUN packages within a
// loss's reach; beyond it, where a burst of copies from further back than a loss reaches also
// lands, FAR_JUMP_CONFIRM_RUN, longer than such a burst plausibly is.
std::optional<int64_t> confirmed_run(const std::vector<PendingPackage>& pending, int64_t last, int64_t max) {
    for (const auto& p : pending) {
        const ParkedRun run = run_through(pending, p.idx, max);
        const int64_t needed =
            forward_index_delta(last, run.first, max) <= MAX_ALLOWED_PACKAGE_INDEX_DELTA ? JUMP_CONFIRM_RUN
                                                                                          : FAR_JUMP_CONFIRM_RUN;
        if (run.length >= needed) return run.first;
    }
    return std::nullopt;
}

}  // namespace

void DeviceSessionDataCtx::_drop_contradicted(SignalBatch& signalBatch, std::vector<PendingPackage>& pending,
                                              int64_t maxPackageIndex, bool at_end) {
    const int64_t last = signalBatch._lastPackageIndex;
    // The next package is confirmed by the very packages that overtook it: they brought the count
    // to it. Only one the count has not reached is contradicted.
    const auto contradicted = [&](const PendingPackage& p) {
        if (is_consecutive_index(last, p.idx, maxPackageIndex)) return false;
        if (p.overtaken >= OVERTAKEN_MAX) return true;
        return at_end && p.overtaken > 0 && forward_index_delta(last, p.idx, maxPackageIndex) > SMALL_JUMP_MAX;
    };
    for (const auto& p : pending) {
        if (!contradicted(p)) continue;
        ++_contradicted_packages;
        _log.i(TAG, fmt::format("Dropped {} package with index {}: {} package(s) that came after it were taken before "
                                "it, at index {} ({} dropped so far)",
                                signal_kind_text(signalBatch._signalKind), p.idx, p.overtaken, last,
                                _contradicted_packages));
    }
    pending.erase(std::remove_if(pending.begin(), pending.end(), contradicted), pending.end());
}

bool DeviceSessionDataCtx::_commit_pending_in_order(SignalBatch& signalBatch, std::vector<PendingPackage>& pending,
                                                    int dataOffset, int dataGap, int64_t maxPackageIndex) {
    bool decoded_any = false;
    while (!pending.empty()) {
        size_t best_pos = 0;
        int64_t best_delta = INT64_MAX;
        for (size_t i = 0; i < pending.size(); ++i) {
            const int64_t d = forward_index_delta(signalBatch._lastPackageIndex, pending[i].idx, maxPackageIndex);
            if (d < best_delta) {
                best_delta = d;
                best_pos = i;
            }
        }
        if (best_delta == 0 || best_delta > MAX_ALLOWED_PACKAGE_INDEX_DELTA) return decoded_any;
        if (TraceLog::data_log_enabled())
            _log.data(TAG, fmt::format("Commit pending package idx={} last={}", pending[best_pos].idx,
                                       signalBatch._lastPackageIndex));
        _take_parked(signalBatch, pending, best_pos, dataOffset, dataGap, maxPackageIndex);
        decoded_any = true;
    }
    return decoded_any;
}

// After every package the gate sees: parked packages behind the count or contradicted go; one that
// follows the count is taken; a jump is taken once packages of the next indices confirm it, or
// once enough packages wait within a loss's reach that no reordering explains the wait. Each
// take is decided again from what is left.
bool DeviceSessionDataCtx::_drain_pending(SignalBatch& signalBatch, std::vector<PendingPackage>& pending,
                                          int dataOffset, int dataGap, int64_t maxPackageIndex) {
    bool decoded_any = false;
    for (;;) {
        _purge_stale_pending(signalBatch, pending, maxPackageIndex);
        _drop_contradicted(signalBatch, pending, maxPackageIndex, false);
        if (pending.empty()) return decoded_any;
        const int64_t last = signalBatch._lastPackageIndex;
        const auto nearest = nearest_parked(pending, last, maxPackageIndex);
        if (!nearest) return decoded_any;
        if (!is_consecutive_index(last, pending[*nearest].idx, maxPackageIndex)) {
            if (const auto run = confirmed_run(pending, last, maxPackageIndex)) {
                if (TraceLog::data_log_enabled())
                    _log.data(TAG, fmt::format("Accept pending run: {},{},{} last={}", *run,
                                               (*run + 1) % (maxPackageIndex + 1), (*run + 2) % (maxPackageIndex + 1),
                                               last));
            } else {
                const auto within_loss = std::count_if(pending.begin(), pending.end(), [&](const PendingPackage& p) {
                    return forward_index_delta(last, p.idx, maxPackageIndex) <= MAX_ALLOWED_PACKAGE_INDEX_DELTA;
                });
                if (static_cast<size_t>(within_loss) < HELD_WITHIN_LOSS_MAX) return decoded_any;
                if (TraceLog::data_log_enabled())
                    _log.data(TAG, fmt::format("Commit pending package idx={} last={}", pending[*nearest].idx, last));
            }
        }
        _take_parked(signalBatch, pending, *nearest, dataOffset, dataGap, maxPackageIndex);
        decoded_any = true;
    }
}

bool DeviceSessionDataCtx::_release_parked(SignalBatch& signalBatch) {
    const auto it = _pending_packages.find(&signalBatch);
    if (it == _pending_packages.end() || it->second.empty()) return false;
    auto& pending = it->second;
    const int index_length = signalBatch._packageIndexLength;
    // Only indexed kinds park; an index of another width reads every package as a repeat.
    const int64_t max_idx = index_length == 1 ? 255 : index_length == 2 ? 65535 : -1;
    if (max_idx < 0 || signalBatch._lastPackageCounter < 0) {
        pending.clear();
        return false;
    }
    if (TraceLog::data_log_enabled())
        _log.data(TAG, fmt::format("Release {} parked package(s) at the stream's end, last={}", pending.size(),
                                   signalBatch._lastPackageIndex));
    const PendingPackage& first = pending.front();
    const int offset = first.offset, gap = first.gap;
    bool decoded = false;
    // No package comes any more to confirm or contradict: what nothing contradicts is taken in
    // index order, within a loss's reach.
    for (;;) {
        _purge_stale_pending(signalBatch, pending, max_idx);
        _drop_contradicted(signalBatch, pending, max_idx, true);
        const auto pos = nearest_parked(pending, signalBatch._lastPackageIndex, max_idx);
        if (!pos || forward_index_delta(signalBatch._lastPackageIndex, pending[*pos].idx, max_idx) >
                        MAX_ALLOWED_PACKAGE_INDEX_DELTA)
            break;
        _take_parked(signalBatch, pending, *pos, offset, gap, max_idx);
        decoded = true;
    }
    pending.clear();
    return decoded;
}

void DeviceSessionDataCtx::_release_parked_packages() {
    _release_parked_imu();
    for (auto& slot : signalBatchs)
        if (slot) _release_parked(*slot);
}

}  // namespace sensor
