// Batch cutting and delivery: accumulated samples leave a slot in batches of the
// kind's delivery size, serialised onto the parse-result queue; a full queue makes
// this thread deliver the oldest entry itself, so a slow data callback slows the
// decoding of its device instead of losing anything.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "sensor/base/common_tools/shared_flags.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/signal_batch/schema_fit.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

void DeviceSessionDataCtx::_cut_signal_batches(SignalBatch& slot, std::vector<SignalBatchPtr>& cut,
                                               bool with_remainder) {
    const int64_t m = slot._minPackageSampleCount;
    const size_t channels = static_cast<size_t>(std::max(slot._channelCount, 0));
    if (m <= 0 || slot._channelSamples.empty()) return;  // no delivery size: nothing can be cut
    const size_t n = slot._channelSamples[0].size();
    // The stream's end takes the samples short of a whole batch too, as one batch of fewer.
    const size_t batch_count = n / static_cast<size_t>(m) + (with_remainder && n % static_cast<size_t>(m) != 0);
    if (batch_count == 0) return;

    std::vector<std::vector<Sample>> old = std::move(slot._channelSamples);
    slot._channelSamples = std::move(_datapath_scratch.spare_channel_lists);
    slot._channelSamples.clear();
    if (old.size() < channels) {
        for (auto& list : old) _object_pool->release_samples(std::move(list));
        throw std::out_of_range("slot holds fewer channel lists than its channel count");
    }

    const std::string device_name = [&] {
        const auto info = device_info();
        return info ? info->DeviceName : std::string();
    }();
    size_t start = 0;
    for (size_t b = 0; b < batch_count; ++b, start += static_cast<size_t>(m)) {
        SignalBatchPtr batch = _object_pool->acquire_signal_batch();
        batch->_channelSamples.reserve(channels);
        for (size_t c = 0; c < channels; ++c) {
            auto& src = old[c];
            const size_t from = std::min(start, src.size());
            const size_t to = std::min({start + static_cast<size_t>(m), n, src.size()});
            if (from == 0 && to == src.size()) {
                batch->_channelSamples.push_back(std::move(src));  // whole channel: hand the storage over
                src = _object_pool->acquire_channel();
            } else {
                auto list = _object_pool->acquire_channel();
                list.insert(list.end(), src.begin() + static_cast<std::ptrdiff_t>(from),
                            src.begin() + static_cast<std::ptrdiff_t>(to));
                batch->_channelSamples.push_back(std::move(list));
            }
        }
        batch->_signalKind = slot._signalKind;
        batch->_deviceMac = slot._deviceMac;
        batch->_deviceName = device_name;
        batch->_sampleRate = slot._sampleRate;
        batch->_channelCount = slot._channelCount;
        batch->_minPackageSampleCount = slot._minPackageSampleCount;
        batch->_lostPackageCount = slot._lostPackageCount;
        cut.push_back(std::move(batch));
    }
    start = std::min(start, n);
    // Remainder, each channel by its own length; lists beyond the channel count go.
    for (size_t c = 0; c < old.size(); ++c) {
        auto& src = old[c];
        if (c < channels) {
            src.erase(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(std::min(start, src.size())));
            slot._channelSamples.push_back(std::move(src));
        } else {
            src.clear();
            _object_pool->release_samples(std::move(src));
        }
    }
    old.clear();
    _datapath_scratch.spare_channel_lists = std::move(old);
}

void DeviceSessionDataCtx::sendSignalBatch(SignalBatch& signalBatch, ParsedQueue& buf) {
    if (!_takes_stream_data()) return;
    if (_anchor_close_due || (!_held_batches.empty() && _anchor_window.closed())) _release_held(buf);
    _datapath_scratch.cut.clear();
    _cut_signal_batches(signalBatch, _datapath_scratch.cut);
    if (_datapath_scratch.cut.empty()) return;
    if (_anchor_window.open()) {
        // Stamped under an anchor still to be decided: held until it is (anchor_window.h).
        int64_t bytes = 0;
        for (auto& batch : _datapath_scratch.cut) {
            for (const auto& list : batch->_channelSamples)
                bytes += static_cast<int64_t>(list.size() * sizeof(Sample));
            _held_batches.push_back(std::move(batch));
        }
        _datapath_scratch.cut.clear();
        if (!_anchor_window.note_held(bytes)) _release_held(buf);
        return;
    }
    _send_cut(_datapath_scratch.cut, buf);
}

void DeviceSessionDataCtx::_release_held(ParsedQueue& buf) {
    _close_anchor_window();
    if (_held_batches.empty() || !_takes_stream_data()) return;
    std::vector<SignalBatchPtr> held = std::move(_held_batches);
    _held_batches.clear();
    _send_cut(held, buf);
}

void DeviceSessionDataCtx::_send_cut(std::vector<SignalBatchPtr>& cut, ParsedQueue& buf) {
    if (_deliver_unserialised.load(std::memory_order_relaxed)) {
        _deliver_cut_unserialised(cut);
        return;
    }

    std::vector<RawBytes> entry = _take_entry_storage();
    for (auto& batch : cut) {
        RawBytes bytes = _object_pool->acquire_flatbuffer();
        try {
            batch->to_flatbuffers(bytes);
            entry.push_back(std::move(bytes));
        } catch (const std::exception& e) {
            _log.e(TAG, std::string("Failed to serialize SignalBatch to FlatBuffers: ") + e.what());
            _object_pool->release_flatbuffer(std::move(bytes));
        }
        _object_pool->release_signal_batch(std::move(batch));
    }
    cut.clear();
    if (entry.empty()) {
        _return_entry_storage(std::move(entry));
        return;
    }

    // A producer's shared loop never waits: nobody else would make room meanwhile.
    const auto wait = std::chrono::duration<double>(on_producer_turn() ? 0.0 : _parsed_put_timeout);
    try {
        for (;;) {
            if (!_is_running.load() || !_takes_stream_data() || _kit_stopped()) {
                _return_entry_storage(std::move(entry));
                return;
            }
            if (buf.put_or_keep(entry, wait)) return;
            _deliver_parsed_entry(buf);  // room for one is all this entry needs
            _end_delivery_run();
            _last_progress_time.store(_clock.wall());
        }
    } catch (const std::exception& e) {
        _log.e(TAG, std::string("Failed to enqueue parsed SignalBatch: ") + e.what());
    }
}

bool DeviceSessionDataCtx::_kit_stopped() const { return _stops_with_kit.load() && common_tools::_terminated.load(); }

void DeviceSessionDataCtx::_deliver_cut_unserialised(std::vector<SignalBatchPtr>& cut) {
    if (!_is_running.load() || !_takes_stream_data() || _kit_stopped()) {
        for (auto& batch : cut) _object_pool->release_signal_batch(std::move(batch));
        cut.clear();
        return;
    }
    _deliver_cut(cut);
    _end_delivery_run();
}

void DeviceSessionDataCtx::_deliver_stream_tail(ParsedQueue& buf) {
    while (_deliver_parsed_entry(buf)) {
    }
    std::vector<SignalBatchPtr> tail;
    {
        std::lock_guard lock(_decode_mutex);
        try {
            _release_parked_packages();
        } catch (const std::exception& e) {
            _log.e(TAG, std::string("Failed to decode the stream's parked packages: ") + e.what());
        }
        auto cut_tail = [&](SignalBatch* slot) {
            if (slot == nullptr) return;
            try {
                _cut_signal_batches(*slot, tail, true);
            } catch (const std::exception& e) {
                _log.e(TAG, std::string("Failed to cut the stream's last samples: ") + e.what());
            }
        };
        // The stream's end ends its anchor window: what it held goes first, stamped anew.
        _close_anchor_window();
        tail = std::move(_held_batches);
        _held_batches.clear();
        for (auto& slot : signalBatchs) cut_tail(slot.get());
        cut_tail(_signal_batch_imu.get());
    }
    _deliver_cut(tail);
    _end_delivery_run();
}

void DeviceSessionDataCtx::_deliver_cut(std::vector<SignalBatchPtr>& cut) {
    for (auto& batch : cut) {
        try {
            fit_to_schema(*batch, !_values_unwanted.load(std::memory_order_relaxed));
        } catch (const std::exception& e) {
            _log.e(TAG, std::string("Failed to serialize SignalBatch to FlatBuffers: ") + e.what());
            _object_pool->release_signal_batch(std::move(batch));
        }
    }
    std::erase(cut, nullptr);
    if (cut.empty()) return;
    // Moved out of the cut list, which a cut made inside the callback would reuse.
    std::vector<SignalBatchPtr> nested;
    const bool outermost = !_datapath_scratch.delivering;
    std::vector<SignalBatchPtr>& batches = outermost ? _datapath_scratch.delivered : nested;
    batches.clear();
    for (auto& batch : cut) {
        batch->_startTimeStamp = _stream_start_ts_ms.load();
        batch->_startTimeSec = _stream_start_ts_sec.load();
        batch->_delay = _time_base_delay_ms(batch->_signalKind);
        batches.push_back(std::move(batch));
    }
    cut.clear();
    _deliver(batches, outermost);
}

std::vector<RawBytes> DeviceSessionDataCtx::_take_entry_storage() {
    if (_datapath_scratch.idle_entries.empty()) return {};
    auto entry = std::move(_datapath_scratch.idle_entries.back());
    _datapath_scratch.idle_entries.pop_back();
    return entry;
}

void DeviceSessionDataCtx::_return_entry_storage(std::vector<RawBytes>&& entry) {
    for (auto& bytes : entry) _object_pool->release_flatbuffer(std::move(bytes));
    entry.clear();
    if (_datapath_scratch.idle_entries.size() < DataPathScratch::kIdleEntries) _datapath_scratch.idle_entries.push_back(std::move(entry));
}

bool DeviceSessionDataCtx::_drain_parsed_one(ParsedQueue& buf) {
    if (!_deliver_parsed_entry(buf)) return false;
    while (_delivery_run_continues(buf) && _deliver_parsed_entry(buf)) {
    }
    _end_delivery_run();
    return true;
}

// The condition on which the idle consumer would deliver the next entry right away.
bool DeviceSessionDataCtx::_delivery_run_continues(const ParsedQueue& buf) const {
    return _is_running.load() && isDataTransfering() && _rawDataBuffer && _rawDataBuffer->empty() && !buf.empty();
}

void DeviceSessionDataCtx::_end_delivery_run() {
    if (!_on_delivery_run_end) return;
    try {
        _on_delivery_run_end();
    } catch (...) {
        _log.exception(TAG, "Unexpected error");
    }
}

bool DeviceSessionDataCtx::_deliver_parsed_entry(ParsedQueue& buf) {
    auto entry = buf.try_get();
    if (!entry) return false;
    // One list serves every delivery; a drain inside the data callback (a full
    // queue while it feeds this context) gets a list of its own.
    std::vector<SignalBatchPtr> nested;
    const bool outermost = !_datapath_scratch.delivering;
    std::vector<SignalBatchPtr>& batches = outermost ? _datapath_scratch.delivered : nested;
    batches.clear();
    batches.reserve(entry->size());
    for (const auto& bytes : *entry) {
        try {
            SignalBatchPtr batch = _object_pool->acquire_signal_batch();
            SignalBatch::from_flatbuffers_pooled(bytes, *batch, _object_pool.get());
            batch->_startTimeStamp = _stream_start_ts_ms.load();
            batch->_startTimeSec = _stream_start_ts_sec.load();
            batch->_delay = _time_base_delay_ms(batch->_signalKind);
            batches.push_back(std::move(batch));
        } catch (const std::exception&) {
            _log.exception(TAG, "Unexpected error deserializing parsed data");
        }
    }
    _return_entry_storage(std::move(*entry));
    _deliver(batches, outermost);
    return true;
}

void DeviceSessionDataCtx::_deliver(std::vector<SignalBatchPtr>& batches, bool outermost) {
    if (!_kit_stopped() && !batches.empty() && _on_data_callback) {
        _datapath_scratch.delivering = true;
        try {
            _on_data_callback(batches);
        } catch (...) {
            _log.exception(TAG, "Unexpected error");
        }
        if (outermost) _datapath_scratch.delivering = false;
    }
    _reclaim_delivered(batches);
}

// A delivered batch the application kept (a copy of its pointer) stays its own; one
// nobody else holds goes back to the pool, so that letting batches go after the
// callback costs no allocation for the next ones.
void DeviceSessionDataCtx::_reclaim_delivered(std::vector<SignalBatchPtr>& batches) {
    for (auto& batch : batches) {
        if (batch.use_count() != 1) continue;
        // Pairs with the release of the last other owner's drop: its use of the
        // batch happens before the pool resets it.
        std::atomic_thread_fence(std::memory_order_acquire);
        _object_pool->release_signal_batch(std::move(batch));
    }
    batches.clear();
}

}  // namespace sensor
