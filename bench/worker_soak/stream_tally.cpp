/*
 * Compares the samples a client received with those found in the capture files, stream by stream.
 * Both sides pass through add_batch(), which files sample indices as runs under the same key of
 * device, signal kind and start time, so the two maps can be matched directly. StreamTally
 * collects the delivered side under a lock until take() hands it over; tally_captures() decodes
 * the files and also notes how each stream ended. report_differences() needs both results
 * complete: it subtracts the runs in each direction and groups what is left by device and cause.
 */
#include "bench/worker_soak/stream_tally.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_decoding/offline_decoder.h"
#include "sensor/capture/capture_writer/bin_record.h"

namespace soak {

namespace cw = sensor::capture_writer;

// Extends the last run or opens a new one: 5, 6, 7, 9 become [5..7] [9..9]. An index that repeats
// or comes late also opens a run, so runs may overlap or be out of order until normalised() has
// sorted them.
void StreamSamples::add(int64_t index) {
    if (!runs.empty() && runs.back().last + 1 == index) {
        runs.back().last = index;
        return;
    }
    runs.push_back({index, index});
}

int64_t StreamSamples::count() const {
    int64_t n = 0;
    // Both ends of a run are inclusive, hence the + 1. An index held by two runs counts twice.
    for (const auto& r : runs) n += r.last - r.first + 1;
    return n;
}

const char* stream_end_name(StreamEnd end) {
    switch (end) {
        case StreamEnd::Stopped: return "stream stopped";
        case StreamEnd::LinkLost: return "link lost";
        case StreamEnd::FileEnded: return "worker ended";
        case StreamEnd::NotCaptured: return "no capture";
    }
    return "?";
}

namespace {

void add_batch(std::map<StreamKey, StreamSamples>& streams, const std::string& mac, const sensor::SignalBatch& batch) {
    if (batch._channelSamples.empty()) return;
    // The start is rounded to whole milliseconds, not truncated, because the product can fall just
    // below the intended value. It has to equal the stream_start record's time for the stream's
    // end to be found.
    StreamKey key{mac, static_cast<int>(batch._signalKind), std::llround(batch._startTimeSec * 1000.0)};
    auto& stream = streams[key];
    // The first channel stands for the whole batch. Lost samples are left out, so they appear as
    // gaps between runs.
    for (const auto& sample : batch._channelSamples.front())
        if (!sample._isLost) stream.add(sample._sampleIndex);
}

// Sorted, merged runs.
std::vector<IndexRun> normalised(std::vector<IndexRun> runs) {
    std::sort(runs.begin(), runs.end(), [](const IndexRun& a, const IndexRun& b) { return a.first < b.first; });
    std::vector<IndexRun> out;
    for (const auto& r : runs) {
        // The + 1 also joins runs that merely touch: [0..4] [5..9] become [0..9]. max() keeps the
        // longer end when a run lies within the previous one, as [2..3] does in [0..9].
        if (!out.empty() && r.first <= out.back().last + 1) out.back().last = std::max(out.back().last, r.last);
        else out.push_back(r);
    }
    return out;
}

// Samples of `a` missing from `b`, split by where they lie against `b`'s span.
struct Missing {
    int64_t before = 0, inside = 0, after = 0;
    int64_t total() const { return before + inside + after; }
};

// Both lists must be normalised, as the binary search needs sorted, disjoint runs. With a = [0..9]
// and b = [3..5], 0..2 count as 3 before, 3..5 are skipped, and 6..9 count as 4 after.
Missing missing_from(const std::vector<IndexRun>& a, const std::vector<IndexRun>& b) {
    Missing m;
    const int64_t lo = b.empty() ? INT64_MAX : b.front().first;
    const int64_t hi = b.empty() ? INT64_MIN : b.back().last;
    for (const auto& r : a) {
        for (int64_t i = r.first; i <= r.last;) {
            // The next index of `b` at or after i.
            auto it = std::lower_bound(b.begin(), b.end(), i, [](const IndexRun& x, int64_t v) { return x.last < v; });
            if (it != b.end() && it->first <= i) {
                i = it->last + 1;
                continue;
            }
            // Stops just short of the next run of b, so the piece lies wholly before, between or
            // after b's runs and goes to a single counter.
            const int64_t end = std::min(r.last, it == b.end() ? r.last : it->first - 1);
            const int64_t n = end - i + 1;
            // When b is empty, everything counts as before.
            if (b.empty() || end < lo) m.before += n;
            else if (i > hi) m.after += n;
            else m.inside += n;
            i = end + 1;
        }
    }
    return m;
}

}  // namespace

void StreamTally::add(const std::string& mac, const sensor::SignalBatch& batch) {
    std::lock_guard lock(_mutex);
    add_batch(_streams, mac, batch);
}

std::map<StreamKey, StreamSamples> StreamTally::take() {
    std::lock_guard lock(_mutex);
    // A member is not moved implicitly on return; without std::move the whole map would be copied.
    // Batches added later are not in the map handed out, so call this once delivery is over.
    return std::move(_streams);
}

void tally_captures(const std::vector<std::string>& files, CapturedStreams& out) {
    for (const auto& file : files) {
        std::optional<std::string> mac;  // the first configuration's, once the decoder has one
        std::optional<int64_t> stream_start;
        bool stopped = false;
        const auto end_stream = [&](StreamEnd end) {
            // emplace keeps the first end noted for a stream. The reset below makes further calls
            // do nothing until another start, so the callers need not check whether a stream is
            // open.
            if (stream_start && mac) out.ends.emplace(std::pair{*mac, *stream_start}, end);
            stream_start.reset();
        };
        sensor::capture_decoding::CapturePassCallbacks callbacks;
        callbacks.on_config = [&](const nlohmann::ordered_json& config, sensor::DeviceSessionDataCtx&) {
            mac = sensor::capture_decoding::config_device_mac(config);
        };
        callbacks.on_batches = [&](const std::vector<sensor::SignalBatchPtr>& batches) {
            // Relies on on_config having set mac before the first batch arrives.
            for (const auto& b : batches) add_batch(out.streams, *mac, *b);
        };
        callbacks.on_record = [&](const cw::BinRecord& record) {
            // Counts data records between a stop and the next start; those ahead of the file's
            // first stop are not counted.
            if (record.record_type == cw::BIN_RECORD_DATA && stopped) ++out.notifications_after_stop;
            if (record.record_type != cw::BIN_RECORD_EVENT) return;
            const std::string name(record.payload.begin(), record.payload.end());
            if (name == "stream_start") {
                // A start while a stream is still open closes the earlier one as stopped.
                end_stream(StreamEnd::Stopped);
                stream_start = static_cast<int64_t>(record.ts_ms);
                stopped = false;
            } else if (name == "stream_stop") {
                end_stream(StreamEnd::Stopped);
                stopped = true;
            } else if (name == "disconnect") {
                end_stream(StreamEnd::LinkLost);
            }
        };
        sensor::capture_decoding::CapturePassOptions options;
        options.decode_before_events = false;
        sensor::capture_decoding::decode_capture(file, callbacks, options);
        // Still open here is only a stream that met no stop, disconnect or further start.
        end_stream(StreamEnd::FileEnded);
    }
}

// Returns the samples found on one side only, both directions added: 3 captured only and 2
// delivered only give 5. Zero means that the sides agree.
int64_t report_differences(const std::map<StreamKey, StreamSamples>& delivered, const CapturedStreams& captured) {
    // The union of both key sets, so that a stream known to one side alone is compared with an
    // empty list and reported in full.
    std::set<StreamKey> keys;
    for (const auto& [k, v] : delivered) keys.insert(k);
    for (const auto& [k, v] : captured.streams) keys.insert(k);
    // (mac, cause) -> samples
    std::map<std::pair<std::string, std::string>, int64_t> by_cause;
    int64_t total = 0;
    static const std::vector<IndexRun> none;
    for (const auto& key : keys) {
        const auto d = delivered.find(key);
        const auto c = captured.streams.find(key);
        const auto dr = normalised(d == delivered.end() ? none : d->second.runs);
        const auto cr = normalised(c == captured.streams.end() ? none : c->second.runs);
        const auto end_it = captured.ends.find({key.mac, key.start_ms});
        const StreamEnd end = end_it == captured.ends.end() ? StreamEnd::NotCaptured : end_it->second;
        const Missing extra = missing_from(cr, dr);   // captured, not delivered
        const Missing short_ = missing_from(dr, cr);  // delivered, not captured
        if (extra.total() == 0 && short_.total() == 0) continue;
        // Being set is enough; the variable's value is not read.
        if (std::getenv("SOAK_STREAM_DETAIL")) {
            const auto runs_text = [](const std::vector<IndexRun>& runs) {
                std::string t;
                for (const auto& r : runs) t += " [" + std::to_string(r.first) + ".." + std::to_string(r.last) + "]";
                return t;
            };
            std::printf("  stream %s kind %d start %lld (%s): delivered%s; captured%s\n", key.mac.c_str(), key.kind,
                        (long long)key.start_ms, stream_end_name(end), runs_text(dr).c_str(), runs_text(cr).c_str());
        }
        const std::string kind = " kind " + std::to_string(key.kind);
        const auto note = [&](const char* what, int64_t n) {
            if (n == 0) return;
            // Streams of one device that share kind, end and position add up to a single line.
            by_cause[{key.mac, std::string(what) + kind + ", " + stream_end_name(end)}] += n;
            total += n;
        };
        note("captured only, before the first delivered", extra.before);
        note("captured only, between delivered", extra.inside);
        note("captured only, after the last delivered", extra.after);
        note("delivered only, before the first captured", short_.before);
        note("delivered only, between captured", short_.inside);
        note("delivered only, after the last captured", short_.after);
    }
    for (const auto& [what, n] : by_cause)
        std::printf("  %s: %lld samples %s\n", what.first.c_str(), (long long)n, what.second.c_str());
    // Printed for information; it is not part of the returned total.
    std::printf("  notifications captured after a stream's stop record: %lld\n",
                (long long)captured.notifications_after_stop);
    return total;
}

}  // namespace soak
