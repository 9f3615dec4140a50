#include "sensor/capture/capture_formats/lost_placeholders.h"

#include <algorithm>
#include <cmath>

namespace sensor::capture_formats {

namespace {

constexpr std::int64_t kRowsPerBatch = 4096;

// The list whose samples number the batch's rows, as everywhere a batch is read by rows:
// the first that holds any.
const std::vector<Sample>* row_list(const SignalBatch& batch) {
    for (const auto& list : batch._channelSamples)
        if (!list.empty()) return &list;
    return nullptr;
}

// `batch` without its samples: one empty list a channel. (Copied whole and emptied, so that
// no field is left behind; batches with skips are rare.)
SignalBatch empty_like(const SignalBatch& batch) {
    SignalBatch out = batch;
    for (auto& list : out._channelSamples) list.clear();
    return out;
}

void hand_on(SignalBatch& piece, const BatchSink& out) {
    if (row_list(piece) == nullptr) return;
    out(piece);
    for (auto& list : piece._channelSamples) list.clear();
}

bool skips(const std::vector<Sample>& rows, std::int64_t next) {
    for (const Sample& s : rows) {
        if (s._sampleIndex > next) return true;
        next = s._sampleIndex + 1;
    }
    return false;
}

}  // namespace

void put_lost_placeholders(const SignalBatch& like, std::int64_t first_index, std::int64_t count,
                           double first_time_s, const BatchSink& out) {
    const double rate = like._sampleRate;
    if (count <= 0 || !(rate > 0)) return;
    SignalBatch piece = empty_like(like);
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t rows = std::min(kRowsPerBatch, count - done);
        for (std::size_t c = 0; c < like._channelSamples.size(); ++c) {
            const auto& source = like._channelSamples[c];
            if (source.empty()) continue;
            auto& list = piece._channelSamples[c];
            for (std::int64_t r = done; r < done + rows; ++r) {
                Sample& s = list.emplace_back();
                s._channelIndex = source.front()._channelIndex;
                s._sampleIndex = first_index + r;
                s._absTimeStampInSec = first_time_s > 0 ? first_time_s + static_cast<double>(r) / rate : 0.0;
                s._isLost = true;
            }
        }
        hand_on(piece, out);
        done += rows;
    }
}

void SkippedSamples::pass(const SignalBatch& batch, const BatchSink& out) {
    const std::vector<Sample>* rows = row_list(batch);
    if (rows == nullptr || !(batch._sampleRate > 0)) {
        out(batch);
        return;
    }
    // A kind's first samples follow no skip.
    const auto known = _next_index.try_emplace(batch._signalKind, rows->front()._sampleIndex).first;
    std::int64_t next = known->second;
    if (!skips(*rows, next)) {
        known->second = rows->back()._sampleIndex + 1;
        out(batch);
        return;
    }
    SignalBatch piece = empty_like(batch);
    for (std::size_t r = 0; r < rows->size(); ++r) {
        const Sample& s = (*rows)[r];
        if (s._sampleIndex > next) {
            hand_on(piece, out);
            const std::int64_t missing = s._sampleIndex - next;
            const double first_time_s =
                s._absTimeStampInSec > 0 ? s._absTimeStampInSec - static_cast<double>(missing) / batch._sampleRate : 0.0;
            put_lost_placeholders(batch, next, missing, first_time_s, out);
        }
        for (std::size_t c = 0; c < batch._channelSamples.size(); ++c)
            if (r < batch._channelSamples[c].size()) piece._channelSamples[c].push_back(batch._channelSamples[c][r]);
        next = s._sampleIndex + 1;
    }
    hand_on(piece, out);
    known->second = next;
}

void LinkGapSamples::pass(const SignalBatch& batch, const BatchSink& out) {
    const std::vector<Sample>* rows = row_list(batch);
    if (rows == nullptr) {
        out(batch);
        return;
    }
    const auto [it, first_of_kind] = _kinds.try_emplace(batch._signalKind, Kind{0, 0.0, _losses});
    Kind& kind = it->second;
    const Sample& first = rows->front();
    const bool new_stream = !first_of_kind && first._sampleIndex <= kind.last_index;
    if (new_stream && kind.losses != _losses) {
        kind.losses = _losses;
        const double rate = batch._sampleRate;
        if (rate > 0 && kind.last_time_s > 0 && first._absTimeStampInSec > 0) {
            // As the live kit counts a restored stream's gap: from the last sample before it to
            // the first after it, less one period.
            const double period_s = 1.0 / rate;
            const double gap_s = std::max(0.0, first._absTimeStampInSec - kind.last_time_s - period_s);
            put_lost_placeholders(batch, kind.last_index + 1, std::llround(gap_s * rate), kind.last_time_s + period_s,
                                  out);
        }
    }
    kind.last_index = rows->back()._sampleIndex;
    kind.last_time_s = rows->back()._absTimeStampInSec;
    out(batch);
}

}  // namespace sensor::capture_formats
