/*
 * Saves captures left in temporary directories by recordings that were not finalised.
 * rescue_captures gathers the matching directories, reads each one's note, and passes each capture
 * to rescue_one, which cuts it to whole records before it exports, keeps or deletes it. A
 * directory is removed only once no ".bin" is left in it. The order matters: the cut comes before
 * the export, and a source is deleted only after its export has returned.
 */
#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/capture/capture_recording/capture_rescue.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kelvana/trace_log.h"
#include "sensor/capture/capture_recording/bin_capture_recorder.h"
#include "sensor/capture/capture_recording/capture_export.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace sensor::capture_recording {

namespace fs = std::filesystem;
namespace cw = capture_writer;

namespace {

// An absent `destination` means the recording had nowhere to go, which differs from having no note
// at all: the first drops the capture, the second keeps it.
struct DestinationNote {
    std::string device_mac;
    std::string capture;  // the file name inside the directory
    std::optional<std::string> destination;
};

std::optional<DestinationNote> read_note(const fs::path& dir) {
    std::ifstream in(dir / kDestinationNoteName, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parsing runs with exceptions off: malformed text gives a discarded value, which fails the
    // object test below and counts as a missing note.
    const auto note = nlohmann::json::parse(text, nullptr, false);
    if (!note.is_object()) return std::nullopt;
    DestinationNote out;
    if (auto it = note.find("device_mac"); it != note.end() && it->is_string()) out.device_mac = *it;
    if (auto it = note.find("capture"); it != note.end() && it->is_string()) out.capture = *it;
    // An empty destination is treated as none.
    if (auto it = note.find("destination"); it != note.end() && it->is_string() && !it->get<std::string>().empty())
        out.destination = it->get<std::string>();
    // The name must stay inside its own directory.
    if (out.capture.empty() || path_from_utf8(out.capture).filename() != path_from_utf8(out.capture)) return std::nullopt;
    return out;
}

// The capture files of one directory: the one its note names, else every ".bin" in it.
std::vector<fs::path> captures_in(const fs::path& dir, const std::optional<DestinationNote>& note) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With a note, only the file it names is looked at; if that file is gone the list is empty,
    // and other ".bin" files stay where they are.
    if (note) {
        const fs::path capture = dir / path_from_utf8(note->capture);
        if (fs::is_regular_file(capture, ec)) out.push_back(capture);
        return out;
    }
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".bin" && entry.is_regular_file(ec)) out.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes the results and the log repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// The early return leaves the note beside a capture that is still here, so a later rescue can try
// the same destination again. The last remove takes away only an empty directory, so one holding
// some other file stays.
void remove_directory_if_done(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".bin") return;  // a capture still kept here
    fs::remove(dir / kDestinationNoteName, ec);
    fs::remove(dir / (std::string(kDestinationNoteName) + ".new"), ec);
    fs::remove(dir, ec);
}

// Until the export succeeds `path` stays that of the temporary capture, also in the cases that
// delete it. The caller relies on this: it tells a kept capture from a dropped one by whether a
// file still exists at `path`.
RescuedCapture rescue_one(const fs::path& capture, const std::optional<DestinationNote>& note) {
    RescuedCapture out;
    out.path = utf8_from_path(capture);
    if (note) out.device_mac = note->device_mac;
    std::error_code ec;
    const auto whole = cut_back_to_whole_records(out.path, ec);
    if (ec) {
        out.problem = "it could not be cut back to its last whole record: " + ec.message();
        return out;
    }
    if (whole == 0) {
        // Nothing that reached the disk: nothing to keep.
        fs::remove(capture, ec);
        out.problem = "nothing of it had reached the disk";
        return out;
    }
    // Checked after the cut, so a capture kept for want of a note also ends on a whole record.
    if (!note) {
        out.problem = "its destination note is missing";
        return out;
    }
    if (!note->destination) {
        // As finalize does with a recording that has nowhere to go.
        fs::remove(capture, ec);
        out.problem = "no destination was set for it";
        return out;
    }
    try {
        export_capture(out.path, *note->destination);
    } catch (const std::exception& e) {
        out.problem = std::string("it could not be put at ") + *note->destination + ": " + e.what();
        return out;
    }
    // Reached only when export_capture did not throw; on failure the source is still the only full
    // copy.
    fs::remove(capture, ec);
    out.path = *note->destination;
    out.at_destination = true;
    return out;
}

}  // namespace

// Adds header and payload for each record read in full. Payloads of 16 and 8 bytes give (13 + 16)
// + (13 + 8) = 50; a third record cut short makes next() return false and adds nothing. One
// BinRecord serves for the whole loop, so its payload storage is reused.
std::uintmax_t whole_records_length(const std::string& capture) {
    std::uintmax_t length = 0;
    try {
        cw::BinRecordReader reader(capture);
        cw::BinRecord record;
        while (reader.next(record)) length += cw::HEADER_SIZE + record.payload.size();
    } catch (const std::exception&) {
        // What was read before the failure is whole.
    }
    return length;
}

// A file of 60 bytes whose whole records take 50 is resized to 50; one that already ends on a
// record is not touched. The length is returned even when `ec` is set, so callers must look at
// `ec` first.
std::uintmax_t cut_back_to_whole_records(const std::string& capture, std::error_code& ec) {
    ec.clear();
    const auto whole = whole_records_length(capture);
    const auto size = fs::file_size(path_from_utf8(capture), ec);
    if (!ec && size != whole) fs::resize_file(path_from_utf8(capture), whole, ec);
    return whole;
}

std::vector<RescuedCapture> rescue_captures(const std::string& root) {
    std::vector<RescuedCapture> out;
    std::error_code ec;
    if (root.empty() || !fs::is_directory(path_from_utf8(root), ec)) return out;
    // The directories are listed before any is handled, because the loop below deletes them and
    // changing a directory during its iteration gives unspecified results. is_directory follows
    // links, hence the separate symlink test.
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(path_from_utf8(root), ec))
        if (utf8_from_path(entry.path().filename()).rfind("kelvana-capture-", 0) == 0 && entry.is_directory(ec) &&
            !entry.is_symlink(ec))
            dirs.push_back(entry.path());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& dir : dirs) {
        // The try block is per directory, so a failure in one does not keep the others from being
        // rescued.
        try {
            const auto note = read_note(dir);
            for (const auto& capture : captures_in(dir, note)) {
                auto rescued = rescue_one(capture, note);
                if (rescued.at_destination) {
                    TraceLog::i(TAG, "capture of an ended recording saved: " + rescued.path, rescued.device_mac);
                } else if (fs::exists(path_from_utf8(rescued.path), ec)) {
                    TraceLog::w(TAG, "capture of an ended recording kept at " + rescued.path + ": " + rescued.problem,
                                rescued.device_mac);
                } else {
                    continue;  // empty, or with nowhere to go: dropped as finalize drops it
                }
                out.push_back(std::move(rescued));
            }
            remove_directory_if_done(dir);
        } catch (const std::exception& e) {
            TraceLog::w(TAG, "captures in " + utf8_from_path(dir) + " not looked at: " + e.what());
        }
    }
    return out;
}

}  // namespace sensor::capture_recording
