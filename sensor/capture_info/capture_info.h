#pragma once
// Read-only questions about a capture file, answered on the caller's thread without the
// worker: the device configuration it recorded with the recording's length, and the
// span of its data records. A missing, unreadable or damaged file gives an absent
// result (or what could be read before the damage); nothing is logged here.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sensor {

// The first configuration record that decodes, with `replay_duration` (seconds, never
// negative) added: from the header record when the writer filled it in, else from the
// first and last data records, else 0.0. Absent for an empty path, a path that is not a
// regular file, or a file with no decodable configuration.
std::optional<nlohmann::ordered_json> get_bin_file_info(const std::string& file_path);

// Timestamps (ms) of the first and the last data record, in file order (not sorted);
// absent when the file holds none or cannot be read.
struct BinDataSpan {
    std::uint64_t first_ts = 0;
    std::uint64_t last_ts = 0;
    bool operator==(const BinDataSpan&) const = default;
};
std::optional<BinDataSpan> scan_bin_data_span(const std::string& file_path);

}  // namespace sensor
