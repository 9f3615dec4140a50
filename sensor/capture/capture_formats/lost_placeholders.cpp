#include "sensor/capture/capture_formats/lost_placeholders.h"

#include <algorithm>
#include <cmath>

#include "sensor/capture/capture_formats/sample_time.h"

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

// Whether `rows` skip an index from `next` on, or hold a lost sample.
bool skips_or_lost(const std::vector<Sample>& rows, std::int64_t next) {
    for (const Sample& s : rows) {
        if (s._sampleIndex > next || s._isLost) return true;
        next = s._sampleIndex + 1;
    }
    return false;
}

// Rows [from, to) of `batch` onto `piece`.
void copy_rows(const SignalBatch& batch, std::size_t from, std::size_t to, SignalBatch& piece) {
    for (std::size_t c = 0; c < batch._channelSamples.size(); ++c) {
        const auto& list = batch._channelSamples[c];
        if (from >= list.size()) continue;
        piece._channelSamples[c].insert(piece._channelSamples[c].end(), list.begin() + static_cast<std::ptrdiff_t>(from),
                                        list.begin() + static_cast<std::ptrdiff_t>(std::min(to, list.size())));
    }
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
    if (rows == nullptr) {
        out(batch);
        return;
    }
    const SignalKind kind = batch._signalKind;
    const double rate = batch._sampleRate;
    _budget.batch_seen(batch);
    // A kind's first samples follow no skip.
    const auto known = _next_index.try_emplace(kind, rows->front()._sampleIndex).first;
    std::int64_t next = known->second;
    if (!skips_or_lost(*rows, next)) {
        known->second = rows->back()._sampleIndex + 1;
        out(batch);
        return;
    }
    SignalBatch piece = empty_like(batch);
    for (std::size_t r = 0; r < rows->size();) {
        const Sample& s = (*rows)[r];
        if (s._sampleIndex > next && rate > 0) {
            hand_on(piece, out);
            const std::int64_t missing = s._sampleIndex - next;
            // From the sample before the skip on, at the times of their indices.
            const double first_time_s = sample_time_s(s) > 0 ? sample_time_s(s) - static_cast<double>(missing) / rate : 0.0;
            put_lost_placeholders(batch, next, _budget.grant_samples(kind, rate, missing), first_time_s, out);
        }
        std::size_t end = r + 1;
        if (s._isLost) {
            // The run of the decoder's placeholders from here: the first the budget grants go on.
            while (end < rows->size() && (*rows)[end]._isLost && (*rows)[end]._sampleIndex == (*rows)[end - 1]._sampleIndex + 1)
                ++end;
            const auto granted = _budget.grant_samples(kind, rate, static_cast<std::int64_t>(end - r));
            copy_rows(batch, r, r + static_cast<std::size_t>(granted), piece);
        } else {
            copy_rows(batch, r, end, piece);
        }
        next = (*rows)[end - 1]._sampleIndex + 1;
        r = end;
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
    _budget.batch_seen(batch);
    const auto [it, first_of_kind] = _kinds.try_emplace(batch._signalKind, Kind{0, 0.0, _losses});
    Kind& kind = it->second;
    const Sample& first = rows->front();
    const bool new_stream = !first_of_kind && first._sampleIndex <= kind.last_index;
    if (new_stream && kind.losses != _losses) {
        kind.losses = _losses;
        const double rate = batch._sampleRate;
        if (rate > 0 && kind.last_time_s > 0 && sample_time_s(first) > 0) {
            // As the live kit counts a restored stream's gap: from the last sample before it to
            // the first after it, less one period.
            const double period_s = 1.0 / rate;
            const double gap_s = std::max(0.0, sample_time_s(first) - kind.last_time_s - period_s);
            // Asked for no more than a count can hold: the budget grants no more than its file's allowance.
            const auto wanted = std::llround(std::min(gap_s * rate, 1e18));
            const std::int64_t rows = _budget.grant_samples(batch._signalKind, rate, wanted, true);
            put_lost_placeholders(batch, kind.last_index + 1, rows, kind.last_time_s + period_s, out);
        }
    }
    kind.last_index = rows->back()._sampleIndex;
    kind.last_time_s = sample_time_s(rows->back());
    out(batch);
}

}  // namespace sensor::capture_formats
