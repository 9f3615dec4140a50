/*
 * Judges capture files by reading them with BinRecordReader: one check looks at the file's kind
 * and first record and returns a reason for refusal, the other walks all whole records to find
 * where they stop short of the file's end.
 */
#include "sensor/capture/capture_writer/capture_check.h"

#include <filesystem>
#include <system_error>

#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace sensor::capture_writer {

namespace {

bool known_record_type(int type) { return type >= BIN_RECORD_CONFIG && type <= BIN_RECORD_PRECISE_TS; }

}  // namespace

std::optional<std::string> capture_file_problem(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path file = path_from_utf8(path);
    const auto status = fs::status(file, ec);
    // Tested before `ec`, which may be set for a missing file as well.
    if (status.type() == fs::file_type::not_found) return "no such file";
    if (ec) return "cannot be read: " + ec.message();
    if (status.type() == fs::file_type::directory) return "a directory, not a capture file";
    if (status.type() != fs::file_type::regular) return "not a regular file, so not a capture file";
    // A capture starts with its header record: an empty file recorded nothing.
    if (fs::file_size(file, ec) == 0 && !ec) return "an empty file, not a capture";
    // The format has no signature: a file that does not open with a whole record of a known
    // type is something else.
    try {
        // The reader opens the file on next(), so that is where an unreadable file throws.
        BinRecordReader reader(path);
        const auto first = reader.next();
        if (!first || !known_record_type(first->record_type)) return "not a capture file";
    } catch (const std::system_error& e) {
        return "cannot be read: " + e.code().message();
    }
    return std::nullopt;
}

std::optional<CaptureDamageAt> capture_damage(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_from_utf8(path), ec);
    if (ec) return std::nullopt;
    std::uint64_t index = 0, offset = 0;
    try {
        BinRecordReader records(path);
        BinRecord record;
        while (records.next(record)) {
            ++index;
            offset += HEADER_SIZE + record.payload.size();
        }
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // Whole records ending at 129 in a 140-byte file give damage at offset 129, with `index`
    // counting the records before it. The size was taken first, so a file that grew meanwhile can
    // exceed it without being reported.
    if (offset >= size) return std::nullopt;
    return CaptureDamageAt{index, offset, static_cast<std::uint64_t>(size)};
}

}  // namespace sensor::capture_writer
