#pragma once
// Which samples the deliveries and the captures hold, per device, data kind and stream, so
// that a difference between the two can be told apart by where it lies and how the
// capture's stream ended. A stream is keyed by its start anchor (the same wall-clock
// millisecond live and in the capture's "stream_start" record); its samples are kept as
// runs of consecutive indices (channel 0, lost placeholders left out).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelvana/signal_batch.h"

namespace soak {

struct IndexRun {
    int64_t first = 0;
    int64_t last = 0;  // inclusive
};

// Runs kept in order of arrival; indices arrive ascending within a stream.
struct StreamSamples {
    std::vector<IndexRun> runs;
    void add(int64_t index);
    int64_t count() const;
};

// How a stream's records end in its capture.
enum class StreamEnd { Stopped, LinkLost, FileEnded, NotCaptured };
const char* stream_end_name(StreamEnd end);

struct StreamKey {
    std::string mac;
    int kind = 0;
    int64_t start_ms = 0;
    auto operator<=>(const StreamKey&) const = default;
};

class StreamTally {
public:
    void add(const std::string& mac, const sensor::SignalBatch& batch);
    std::map<StreamKey, StreamSamples> take();

private:
    std::mutex _mutex;
    std::map<StreamKey, StreamSamples> _streams;
};

struct CapturedStreams {
    std::map<StreamKey, StreamSamples> streams;
    std::map<std::pair<std::string, int64_t>, StreamEnd> ends;  // (mac, start_ms)
    int64_t notifications_after_stop = 0;
};

// Decodes the captures of one device (its first file, then its continuations) as export does.
void tally_captures(const std::vector<std::string>& files, CapturedStreams& out);

// Prints, per device and per cause, the samples only one side holds; returns their total.
int64_t report_differences(const std::map<StreamKey, StreamSamples>& delivered, const CapturedStreams& captured);

}  // namespace soak
