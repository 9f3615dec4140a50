/*
 * Gives each recording test a directory of its own and turns a finished capture file into plain
 * values that can be compared whole. A test keeps its temporary and output files under one
 * TempDir, then passes the capture through read_records and typed.
 */
#pragma once
// A scratch directory per test and reading a capture back as (type, payload) pairs.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace recording_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct TempDir {
    explicit TempDir(const std::string& name)
        : path(fs::temp_directory_path() / ("kelvana_recording_" + std::to_string(::getpid()) + "_" + name)) {
        // Clears what an earlier run with the same process id and name may have left.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string operator/(const std::string& rel) const { return (path / rel).string(); }
    // Entries directly under `rel` (or the root).
    size_t entries(const std::string& rel = "") const {
        const fs::path p = rel.empty() ? path : path / rel;
        // A directory that was never created counts as empty too.
        if (!fs::exists(p)) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
    }
    fs::path path;
};

inline std::vector<sensor::capture_writer::BinRecord> read_records(const std::string& path) {
    std::vector<sensor::capture_writer::BinRecord> out;
    for (auto& r : sensor::capture_writer::iter_bin_records(path)) out.push_back(r);
    return out;
}

using TypedPayload = std::pair<int, Bytes>;

// Drops the timestamps, so expected lists need only types and payloads.
inline std::vector<TypedPayload> typed(const std::vector<sensor::capture_writer::BinRecord>& records) {
    std::vector<TypedPayload> out;
    for (const auto& r : records) out.emplace_back(r.record_type, r.payload);
    return out;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace recording_test
