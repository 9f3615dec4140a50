#pragma once
// Read-only questions about a capture file, answered on the caller's thread without the
// worker: the device configuration it recorded with the recording's length, the span of
// its data records and the kinds they hold. A missing, unreadable or damaged file gives an
// absent result (or what could be read before the damage); nothing is logged here but by
// the decoding of scan_bin_recorded_kinds.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sensor {

// How long a recording lasted, in seconds, never negative. The span in the file's header is
// what the writer stored when it closed the file; a damaged header (a timestamp half written
// or overwritten) can claim any span, up to millions of years, so it counts only when the
// first and last data records agree with it. Otherwise the data records give the span (0.0
// without any), and `header_disagrees` says so when the header claimed another.
struct RecordingDuration {
    double seconds = 0.0;
    bool header_disagrees = false;
};

// The first configuration record that decodes, with `replay_duration` (RecordingDuration's
// seconds) added; `duration`, when given, receives the whole answer. Absent for an empty path,
// a path that is not a regular file, or a file with no decodable configuration.
std::optional<nlohmann::ordered_json> get_bin_file_info(const std::string& file_path,
                                                        RecordingDuration* duration = nullptr);

// Timestamps (ms) of the first and the last data record, in file order (not sorted);
// absent when the file holds none or cannot be read.
struct BinDataSpan {
    std::uint64_t first_ts = 0;
    std::uint64_t last_ts = 0;
    bool operator==(const BinDataSpan&) const = default;
};
std::optional<BinDataSpan> scan_bin_data_span(const std::string& file_path);

// When a recording's data began and where it stopped for a while: a stream that started
// again after data had come (a link restored, a stream stopped and started, a recording
// appended) leaves a gap from the last data record before that start to the first one
// after it. Where the capture marks its streams, only the data records within them count
// (from a stream start to its stop or the link's loss): a universal-stream device's answer
// to a command before the start is no start. Times in ms, as recorded; absent when the file
// holds no data record or cannot be read.
struct BinGap {
    std::uint64_t from_ts = 0;
    std::uint64_t to_ts = 0;
    bool operator==(const BinGap&) const = default;
};
struct BinDataTimeline {
    std::uint64_t first_ts = 0;
    std::vector<BinGap> gaps;
};
std::optional<BinDataTimeline> scan_bin_data_timeline(const std::string& file_path);

// The data kinds whose samples a capture's data records decode to, as the numbers its
// configuration records them by: a device configures every kind it has, streamed or not.
// A motion (NTF_IMU) batch counts for itself and for each kind its channels carry (NTF_ACC,
// NTF_GYRO, ...). Decodes the whole capture, up to any damage, as a conversion does (and
// logs the packages that fail to decode as it does); absent when it cannot be decoded.
// With them, the notifications recorded before the configuration that found no room to wait
// for it, which no reader decodes.
struct BinRecordedKinds {
    std::set<int> kinds;
    std::uint64_t dropped_before_config = 0;
};
std::optional<BinRecordedKinds> scan_bin_recorded_kinds(const std::string& file_path);

}  // namespace sensor
