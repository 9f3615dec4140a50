#include "sensor/capture/capture_formats/input_groups.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/base/trace_log/file_naming.h"
#include "sensor/base/utf8_text/peer_text.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace sensor::capture_formats {

namespace fs = std::filesystem;

namespace {

// One name for every path to a file, existing or not, so that "a/rec.bin" and "./a/rec.bin"
// are seen to be the same.
std::string identity(const std::string& path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path_from_utf8(path), ec);
    return utf8_from_path(ec ? path_from_utf8(path).lexically_normal() : canonical);
}

// What a group's files are called, with "<kind>" for the part each data kind fills in.
std::string output_shown(const std::string& stem, CaptureFormat format) {
    switch (format) {
        case CaptureFormat::Bdf: return stem + ".bdf";
        case CaptureFormat::Edf: return stem + ".edf";
        case CaptureFormat::Samples: return stem + "_<kind>.csv";
        case CaptureFormat::Records: break;
    }
    return stem + ".csv";
}

// A record by its place in its capture, as CaptureExportError names one.
struct RecordAt {
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
};

// What a capture's records tell of the recording in it: the device (the MAC of its first
// configuration that decodes, "" without one) and the span of its records' times.
struct RecordingMarks {
    std::string device;
    RecordAt config;
    std::optional<std::uint64_t> earliest_ms, latest_ms;
    RecordAt earliest;
};

RecordingMarks recording_marks(const std::string& path) {
    namespace cw = capture_writer;
    RecordingMarks marks;
    bool configured = false;
    cw::BinRecordReader records(path);
    cw::BinRecord record;
    for (RecordAt at; records.next(record); ++at.index, at.offset += cw::HEADER_SIZE + record.payload.size()) {
        if (!configured && record.record_type == cw::BIN_RECORD_CONFIG) {
            if (const auto config = cw::decode_bin_config(record.payload)) {
                configured = true;
                const auto mac = config->find("device_mac");
                if (mac != config->end() && mac->is_string()) marks.device = cw::format_mac(mac->get<std::string>());
                marks.config = at;
            }
        }
        if (!marks.earliest_ms || record.ts_ms < *marks.earliest_ms) {
            marks.earliest_ms = record.ts_ms;
            marks.earliest = at;
        }
        marks.latest_ms = std::max(marks.latest_ms.value_or(0), record.ts_ms);
    }
    return marks;
}

// A file's text, shown with its control characters replaced: it reaches the terminal.
std::string device_text(const std::string& device) {
    return device.empty() ? "no device (no configuration record)" : replace_control_characters(device, '?');
}

// A continuation is its device's next recording, begun after the worker that wrote the file
// before it had ended: of the capture's device, and dated from that file's last record on.
// Its name says neither: any capture can be named so.
void refuse_foreign_continuations(const std::vector<std::string>& files) {
    if (files.size() < 2) return;
    const RecordingMarks capture = recording_marks(files.front());
    std::optional<std::uint64_t> before_ms = capture.latest_ms;
    std::string before = files.front();
    for (std::size_t i = 1; i < files.size(); ++i) {
        const RecordingMarks marks = recording_marks(files[i]);
        if (marks.device != capture.device)
            throw CaptureExportError(files[i], marks.config.index, marks.config.offset,
                                     fmt::format("a capture of {}, while {} is of {}: another device's capture is no "
                                                 "continuation of it",
                                                 device_text(marks.device), files.front(), device_text(capture.device)));
        if (marks.earliest_ms && before_ms && *marks.earliest_ms < *before_ms)
            throw CaptureExportError(files[i], marks.earliest.index, marks.earliest.offset,
                                     fmt::format("dated {:.3f} s before the last record of {}: a capture of another "
                                                 "recording is no continuation of it",
                                                 static_cast<double>(*before_ms - *marks.earliest_ms) / 1000.0, before));
        if (marks.latest_ms) {
            before_ms = marks.latest_ms;
            before = files[i];
        }
    }
}

}  // namespace

std::vector<InputGroup> group_inputs(const std::vector<std::string>& captures) {
    struct Member {
        std::string path;
        int number;
    };
    std::vector<std::pair<std::string, std::vector<Member>>> by_recording;  // the continued capture's identity
    for (const auto& path : captures) {
        const auto [continued, number] = continued_capture(path);
        const std::string key = identity(continued);
        auto it = std::find_if(by_recording.begin(), by_recording.end(), [&](const auto& g) { return g.first == key; });
        if (it == by_recording.end()) it = by_recording.insert(by_recording.end(), {key, {}});
        for (const auto& m : it->second)
            if (identity(m.path) == identity(path)) throw std::invalid_argument(path + " is listed twice");
        it->second.push_back({path, number});
    }
    std::vector<InputGroup> out;
    for (auto& [key, members] : by_recording) {
        std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.number < b.number; });
        InputGroup group;
        for (auto& m : members) group.files.push_back(std::move(m.path));
        refuse_foreign_continuations(group.files);
        out.push_back(std::move(group));
    }
    return out;
}

void refuse_shared_outputs(const std::vector<InputGroup>& groups, const std::vector<std::string>& stems,
                           CaptureFormat format) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < groups.size() && i < stems.size(); ++i) {
        const std::string key = identity(stems[i]);
        const auto earlier = std::find(seen.begin(), seen.end(), key);
        if (earlier == seen.end()) {
            seen.push_back(key);
            continue;
        }
        const auto& first = groups[static_cast<std::size_t>(earlier - seen.begin())].files.front();
        const auto& second = groups[i].files.front();
        if (identity(first) == identity(second)) throw std::invalid_argument(second + " is listed twice");
        throw std::invalid_argument(first + " and " + second + " would both be converted to " +
                                    output_shown(stems[i], format) + "; convert them into different folders");
    }
}

}  // namespace sensor::capture_formats
