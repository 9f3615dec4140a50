// Package index gate: every sample-carrying package passes here before its samples
// count. It tells repeats, the next package, small reorderings, losses and
// untrustworthy jumps apart, and parks or commits packages accordingly.
#include <algorithm>
#include <bit>
#include <stdexcept>

#include <fmt/format.h>

#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/datapath_text.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/package_index.h"
#include "sensor/data_path/stream_decoder/sample_codec.h"

namespace sensor {

bool DeviceSessionDataCtx::_is_consecutive_index(int64_t last_idx, int64_t new_idx, int64_t max_idx) {
    return is_consecutive_index(last_idx, new_idx, max_idx);
}

int64_t DeviceSessionDataCtx::_forward_index_delta(int64_t last_idx, int64_t new_idx, int64_t max_idx) {
    return forward_index_delta(last_idx, new_idx, max_idx);
}

namespace {

struct PackageIndex {
    int64_t value;
    int64_t max;
    bool indexed;
};

PackageIndex read_package_index(std::span<const uint8_t> data, int length) {
    if (length <= 0) return {0, 0, false};
    if (length == 1) {
        if (data.size() < 2) throw std::out_of_range("package too short for its index");
        return {data[1], 255, true};
    }
    if (length == 2) {
        if (data.size() < 3) throw std::out_of_range("package too short for its index");
        return {data[1] | (data[2] << 8), 65535, true};
    }
    return {0, 0, true};  // unsupported width: every package reads as a repeat
}

}  // namespace

ReadSamplesResult DeviceSessionDataCtx::checkReadSamples(std::span<const uint8_t> data, SignalBatch& signalBatch,
                                                          int dataOffset, int dataGap,
                                                          const ErrorCallback& /*on_error_callback*/) {
    if (!_takes_stream_data()) return ReadSamplesResult::Error;
    SignalBatch& slot = signalBatch;
    if (slot._packageSampleCount <= 0 || slot._channelCount <= 0 || slot._minPackageSampleCount <= 0 ||
        !(slot.K_ > 0))
        return ReadSamplesResult::Error;

    if (dataGap >= 0) {
        const int64_t width = sample_width_for_length(slot._resolutionBits);
        const int64_t present = present_channel_count(slot._channelMask, slot._channelCount);
        const int64_t samples = slot._packageSampleCount;
        const int64_t expected = int64_t{dataOffset} + width * present * samples + int64_t{dataGap} * (samples - 1);
        const int64_t length = static_cast<int64_t>(data.size());
        const bool fits = dataGap == 0 ? length == expected : length >= expected;
        if (!fits) {
            if (TraceLog::data_log_enabled())
                _log.data(TAG, fmt::format("Invalid dataLength:{} (expected {}{}) for data type {}", length,
                                           dataGap == 0 ? "" : "at least ", expected,
                                           signal_kind_text(slot._signalKind)));
            _note_length_failure(slot, length, expected, dataGap == 0);
            return ReadSamplesResult::Error;
        }
        _length_failures[length_failure_slot(slot)].streak = 0;
    }

    try {
        const PackageIndex index = read_package_index(data, slot._packageIndexLength);
        if (!index.indexed) {
            if (slot._lastPackageCounter < 0) {
                slot._lastPackageIndex = 0;
                slot._lastPackageCounter = 0;
            }
            if (dataGap >= 0) readSamples(data, slot, dataOffset, dataGap, 0);
            add_to_counter(slot._lastPackageCounter, 1);
            _note_stream_progress(slot);
            _illegal_jump_start_time.store(std::nullopt);
            return ReadSamplesResult::OK;
        }
        const int64_t new_idx = index.value;
        const int64_t max_idx = index.max;

        // A kind's first package after a start is placed by what its index says came before it.
        if (slot._lastPackageCounter < 0 &&
            _place_first_package(slot, new_idx, max_idx) == FirstPackage::AcrossLoss) {
            _decode_one_package(slot, data, dataOffset, dataGap, new_idx, max_idx);
            return ReadSamplesResult::OK;
        }
        if (new_idx == slot._lastPackageIndex) {
            _illegal_jump_start_time.store(std::nullopt);
            return ReadSamplesResult::Repeated;
        }

        auto& pending = _pending_packages[&slot];
        if (dataGap < 0) return _sequence_only_step(slot, pending, data, new_idx, max_idx);
        // A package that does not follow the count waits among the parked ones: what comes after
        // it decides whether it is a reordering, a jump its followers confirm, or one their order
        // contradicts.
        const uint64_t arrival = ++_gate_arrivals;
        bool decoded = false;
        if (is_consecutive_index(slot._lastPackageIndex, new_idx, max_idx)) {
            _take_package(slot, pending, data, dataOffset, dataGap, new_idx, max_idx, arrival);
            decoded = true;
        } else {
            _park_pending(slot, pending, new_idx, data, dataOffset, dataGap);
        }
        if (!pending.empty() && _drain_pending(slot, pending, dataOffset, dataGap, max_idx)) decoded = true;
        return decoded ? ReadSamplesResult::OK : ReadSamplesResult::Repeated;
    } catch (const std::exception&) {
        _log.exception(TAG, "Unexpected error");
        return ReadSamplesResult::Error;
    }
}

// A check without samples (its reader decodes the package itself): nothing is parked, so a gap
// within a loss's reach is taken at once and a larger jump refused.
ReadSamplesResult DeviceSessionDataCtx::_sequence_only_step(SignalBatch& slot, std::vector<PendingPackage>& pending,
                                                            std::span<const uint8_t> data, int64_t new_idx,
                                                            int64_t max_idx) {
    bool decoded = false;
    for (;;) {
        const int64_t delta = forward_index_delta(slot._lastPackageIndex, new_idx, max_idx);
        if (delta == 0) {
            _illegal_jump_start_time.store(std::nullopt);
            return decoded ? ReadSamplesResult::OK : ReadSamplesResult::Repeated;
        }
        if (delta <= MAX_ALLOWED_PACKAGE_INDEX_DELTA) {
            if (delta > 1 && _commit_pending_in_order(slot, pending, 0, -1, max_idx)) {
                decoded = true;
                continue;
            }
            _decode_one_package(slot, data, 0, -1, new_idx, max_idx);
            return ReadSamplesResult::OK;
        }
        if (!_illegal_jump_start_time.has_value()) _illegal_jump_start_time.store(_clock.wall());
        return ReadSamplesResult::Error;
    }
}

size_t DeviceSessionDataCtx::length_failure_slot(const SignalBatch& slot) {
    return static_cast<size_t>(slot._signalKind) % LENGTH_FAILURE_KINDS;
}

// A kind whose packages keep failing the length check delivers nothing, and the loss
// count cannot show it (the packages never reach the index check): usually a layout the
// link cannot carry, such as packages longer than the MTU allows. Said at warning level,
// once a streak is long enough to rule out the odd damaged package, and rate-limited.
void DeviceSessionDataCtx::_note_length_failure(const SignalBatch& slot, int64_t length, int64_t expected,
                                                bool exact) {
    auto& failures = _length_failures[length_failure_slot(slot)];
    ++failures.refused;
    if (++failures.streak < LENGTH_FAILURE_STREAK) return;
    const double now = _clock.wall();
    if (failures.warned_at && now - *failures.warned_at < LENGTH_FAILURE_WARN_INTERVAL) return;
    failures.warned_at = now;
    _log.w(TAG, fmt::format("{} packages keep failing their length check: received {} bytes, expected {}{} "
                            "({} refused)",
                            signal_kind_text(slot._signalKind), length, exact ? "" : "at least ", expected,
                            failures.refused));
}

}  // namespace sensor
