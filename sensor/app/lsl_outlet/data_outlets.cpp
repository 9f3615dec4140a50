/*
 * Turns sample batches into time-stamped chunks, with one outlet slot per signal kind. Publishing
 * finds or opens the outlet for the batch's shape, works out a time for each row, counts lost rows
 * into a run and pushes the others as one chunk. A run is told on the marker stream when a
 * received row follows it, when the shape changes or when the stream stops. The clock and the
 * marker stream are held by reference, so they must outlive this object.
 */
#include "sensor/app/lsl_outlet/data_outlets.h"

#include <algorithm>

#include "sensor/app/lsl_outlet/stream_description.h"

namespace sensor::lsl {

DataOutlets::DataOutlets(std::shared_ptr<const LslLibrary> library, std::string device_name, std::string mac,
                         SampleClock& clock, MarkerStream& markers, ReportError report_error)
    : _library(std::move(library)),
      _device_name(std::move(device_name)),
      _mac(std::move(mac)),
      _clock(clock),
      _markers(markers),
      _report_error(std::move(report_error)) {}

DataOutlets::KindOutlet* DataOutlets::outlet_for(const SignalBatch& batch, int channels) {
    const SignalKind kind = batch._signalKind;
    auto& slot = _outlets[kind];
    // A refused shape stays in its slot with an empty outlet, so further batches of it stop here
    // without another attempt or report. A cleared slot has 0 channels, which no batch from
    // publish() matches, so it is opened again.
    if (slot.channels == channels && slot.rate == batch._sampleRate) return slot.outlet ? &slot : nullptr;
    // A new kind or a new shape (another rate after a new init): a stream of its own for
    // receivers, under the same source id.
    tell_lost_run(kind, slot);
    // The fresh slot also resets last_time and push_failed, which belong to the old outlet.
    slot = KindOutlet{};
    slot.channels = channels;
    slot.rate = batch._sampleRate;
    const auto description = describe_data_stream(_device_name, _mac, kind, channels, batch._sampleRate);
    slot.name = description.name;
    std::string error;
    slot.outlet = OutletHandle::open(_library, description, error);
    if (!slot.outlet) {
        slot.refused = true;
        _report_error(error);
        return nullptr;
    }
    return &slot;
}

void DataOutlets::publish(const SignalBatch& batch) {
    const auto& channels = batch._channelSamples;
    if (channels.empty()) return;
    KindOutlet* outlet = outlet_for(batch, static_cast<int>(channels.size()));
    if (!outlet) return;
    size_t rows = channels[0].size();
    // The shortest channel sets the row count, so that a row index is valid in each: lengths 10,
    // 10 and 8 give 8 rows.
    for (const auto& channel : channels) rows = std::min(rows, channel.size());
    if (rows == 0) return;

    _values.clear();
    _times.clear();
    const double now = _clock.lsl_now();
    // For 5 rows at 250 per second without an anchor, row 0 is stamped now - 4/250, 16 ms back,
    // and row 4 now.
    const double rate = batch._sampleRate;
    for (size_t row = 0; row < rows; ++row) {
        const Sample& first = channels[0][row];
        // A sample without a stream anchor is stamped back from now by the rate.
        double time = first._absTimeStampInSec > 0 ? _clock.to_lsl(first._absTimeStampInSec)
                      : rate > 0                 ? now - static_cast<double>(rows - 1 - row) / rate
                                                 : now;
        if (first._isLost) {
            // Only the run's first row sets its index and time. The run lives in the slot, so it
            // can go on across batches.
            if (outlet->lost.count == 0) outlet->lost = {first._sampleIndex, 0, time};
            ++outlet->lost.count;
            continue;
        }
        tell_lost_run(batch._signalKind, *outlet);
        // Anchored and estimated times can step back from one another; the stamp is then held at
        // the last one sent, so equal stamps can occur.
        time = std::max(time, outlet->last_time);
        outlet->last_time = time;
        for (const auto& channel : channels) _values.push_back(channel[row]._data);
        _times.push_back(time);
    }
    if (_times.empty()) return;
    const int32_t result = _library->api().push_chunk_dtnp(outlet->outlet.get(), _values.data(), _values.size(),
                                                           _times.data(), 1);
    // Reported once per slot: a later push that succeeds does not clear the flag.
    if (result < 0 && !outlet->push_failed) {
        outlet->push_failed = true;
        _report_error("LSL: sending to \"" + outlet->name + "\" failed (error " + std::to_string(result) + ")");
    }
}

void DataOutlets::tell_lost_run(SignalKind kind, KindOutlet& outlet) {
    if (outlet.lost.count == 0) return;
    _markers.push(lost_samples_marker(stream_type(kind), outlet.lost.count, outlet.lost.first_index),
                  outlet.lost.lsl_time);
    // Cleared so that a later stop or close does not tell the same run again.
    outlet.lost = {};
}

void DataOutlets::stream_started() {
    for (auto& [kind, outlet] : _outlets)
        if (outlet.refused) outlet = KindOutlet{};  // opened again at the next batch
}

void DataOutlets::stream_stopped() {
    for (auto& [kind, outlet] : _outlets) tell_lost_run(kind, outlet);
}

void DataOutlets::close() {
    // Must come before the clear, which would drop the open runs with their slots.
    stream_stopped();
    _outlets.clear();
}

}  // namespace sensor::lsl
