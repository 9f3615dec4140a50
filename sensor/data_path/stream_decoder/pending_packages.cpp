// Parking of packages that arrive ahead of their turn, and their release: the drain
// that connects parked packages to the stream, the in-order commit that gives up
// waiting for missing packages, and the one decode step with its loss accounting.
#include <algorithm>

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
    _pending_push(pending, newPackageIndex, data, dataOffset, dataGap);
}

void DeviceSessionDataCtx::_pending_push(std::vector<PendingPackage>& pending, int64_t newPackageIndex,
                                         std::span<const uint8_t> data, int dataOffset, int dataGap) {
    if (pending.size() >= PENDING_PACKAGE_MAX) {
        const int dropped = pending.front().idx;
        pending.erase(pending.begin());
        if (isNewEMG.load() && TraceLog::data_log_enabled())
            _log.data(TAG, fmt::format("Pending queue full, drop oldest pending package idx={}", dropped));
    }
    pending.push_back(PendingPackage{static_cast<int>(newPackageIndex), std::vector<uint8_t>(data.begin(), data.end()),
                                     dataOffset, dataGap});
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
        PendingPackage pkt = std::move(pending[best_pos]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(best_pos));
        if (TraceLog::data_log_enabled())
            _log.data(TAG, fmt::format("Commit pending package idx={} last={}", pkt.idx, signalBatch._lastPackageIndex));
        _decode_one_package(signalBatch, pkt.data, dataOffset, dataGap, pkt.idx, maxPackageIndex);
        decoded_any = true;
    }
    return decoded_any;
}

bool DeviceSessionDataCtx::_drain_pending(SignalBatch& signalBatch, std::vector<PendingPackage>& pending,
                                          int dataOffset, int dataGap, int64_t maxPackageIndex) {
    _purge_stale_pending(signalBatch, pending, maxPackageIndex);
    bool decoded_any = false;
    auto release = [&](size_t pos) {
        PendingPackage pkt = std::move(pending[pos]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(pos));
        _decode_one_package(signalBatch, pkt.data, dataOffset, dataGap, pkt.idx, maxPackageIndex);
    };
    while (!pending.empty()) {
        auto connect = std::find_if(pending.begin(), pending.end(), [&](const PendingPackage& p) {
            return is_consecutive_index(signalBatch._lastPackageIndex, p.idx, maxPackageIndex);
        });
        if (connect != pending.end()) {
            release(static_cast<size_t>(connect - pending.begin()));
            decoded_any = true;
            continue;
        }
        std::optional<size_t> run_pos;
        for (size_t p = 0; p + 2 < pending.size(); ++p) {
            if (is_consecutive_index(pending[p].idx, pending[p + 1].idx, maxPackageIndex) &&
                is_consecutive_index(pending[p + 1].idx, pending[p + 2].idx, maxPackageIndex)) {
                run_pos = p;
                break;
            }
        }
        if (!run_pos) return decoded_any;
        for (size_t i = 0; i < *run_pos; ++i) {
            if (TraceLog::data_log_enabled())
                _log.data(TAG, fmt::format("Drop unconnectable pending package idx={}", pending.front().idx));
            pending.erase(pending.begin());
        }
        if (TraceLog::data_log_enabled())
            _log.data(TAG, fmt::format("Accept pending run: {},{},{} last={}", pending[0].idx, pending[1].idx,
                                       pending[2].idx, signalBatch._lastPackageIndex));
        for (int i = 0; i < 3; ++i) release(0);
        decoded_any = true;
    }
    return decoded_any;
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
    const bool decoded = _commit_pending_in_order(signalBatch, pending, first.offset, first.gap, max_idx);
    pending.clear();
    return decoded;
}

void DeviceSessionDataCtx::_release_parked_packages() {
    _release_parked_imu();
    for (auto& slot : signalBatchs)
        if (slot) _release_parked(*slot);
}

}  // namespace sensor
