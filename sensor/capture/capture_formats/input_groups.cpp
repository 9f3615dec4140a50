#include "sensor/capture/capture_formats/input_groups.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/base/trace_log/file_naming.h"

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
