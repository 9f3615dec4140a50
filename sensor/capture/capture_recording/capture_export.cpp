#include "sensor/capture/capture_recording/capture_export.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "sensor/base/platform_os/file_copy.h"
#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/capture_check.h"

namespace sensor::capture_recording {

namespace fs = std::filesystem;
namespace cw = capture_writer;

namespace {

constexpr std::size_t kFirstHeaderSize = cw::HEADER_SIZE + cw::HEADER_PAYLOAD_SIZE;

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), what + " " + path);
}

// The span in the header record a file begins with, if it begins with one.
std::optional<cw::HeaderPayload> first_header_span(std::istream& in) {
    std::array<uint8_t, kFirstHeaderSize> bytes{};
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) return std::nullopt;
    if (bytes[0] != cw::BIN_RECORD_HEADER) return std::nullopt;
    return cw::unpack_header_payload(std::span<const uint8_t, cw::HEADER_PAYLOAD_SIZE>(bytes.data() + cw::HEADER_SIZE,
                                                                                    cw::HEADER_PAYLOAD_SIZE));
}

// Appends the capture `in` (`added_size` bytes) to the one `out` holds (`existing` bytes) and
// widens the span of the first header to cover both.
void append_and_widen(std::istream& in, std::fstream& out, std::uintmax_t existing, std::uintmax_t added_size,
                      const std::string& destination) {
    const auto previous = first_header_span(out);
    const auto added = first_header_span(in);
    out.clear();
    out.seekp(0, std::ios::end);
    in.clear();
    in.seekg(0);
    out << in.rdbuf();
    // A copy cut short after its first bytes leaves the stream good: the file's size tells.
    out.flush();
    std::error_code ec;
    if (!out || fs::file_size(path_from_utf8(destination), ec) != existing + added_size || ec) fail("cannot append to", destination);

    // Merged only when the file held a whole header record of its own before.
    if (previous && added && existing >= kFirstHeaderSize) {
        uint64_t first = 0;
        for (uint64_t ts : {previous->first_ts, added->first_ts})
            if (ts > 0 && (first == 0 || ts < first)) first = ts;
        const auto payload = cw::pack_header_payload({first, std::max(previous->last_ts, added->last_ts)});
        out.seekp(static_cast<std::streamoff>(cw::HEADER_SIZE));
        out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    }
    out.flush();
    if (!out) fail("cannot write", destination);
}

// What the destination held before an export, to put it back as it was when the export
// fails part way (a disk that filled up): no half-copied capture left there to be taken for a
// whole one, no cut record ahead of what a later connection appends, no widened span.
struct Destination {
    fs::path path;
    std::optional<std::uintmax_t> size;  // none: there was no file
    std::string head;                    // its first header record, rewritten by an append

    void restore() const {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return;
        if (!size) {
            fs::remove(path, ec);
            return;
        }
        fs::resize_file(path, *size, ec);
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
    }
};

std::string first_bytes(const fs::path& path, std::size_t count) {
    std::string bytes(count, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

}  // namespace

void export_capture(const std::string& source, const std::string& destination) {
    const fs::path target = path_from_utf8(destination);
    const fs::path from = path_from_utf8(source);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    std::error_code ec;
    // The same file under another name (a link, another path to it): appending it to itself
    // would grow it until the disk is full, and the caller then removes the source.
    if (fs::equivalent(from, target, ec))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "the destination " + destination + " is the capture " + source + " itself");
    const auto existing = fs::file_size(target, ec);
    if (!ec && existing > 0 && fs::file_size(from) == 0) return;  // nothing to add
    if (ec || existing == 0) {
        // Put back only what is known: a missing file, or an empty one.
        const bool known = !ec || ec == std::errc::no_such_file_or_directory;
        const Destination before{target, ec ? std::nullopt : std::optional<std::uintmax_t>(0), {}};
        try {
            copy_file_replacing(from, target);
        } catch (...) {
            if (known) before.restore();
            throw;
        }
        return;
    }

    // Records appended after one cut short are out of every reader's reach.
    if (const auto damage = cw::capture_damage(destination))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "the destination " + destination + " ends in a record cut short at byte " +
                                    std::to_string(damage->byte_offset) + "; nothing is appended after it");
    std::ifstream in(from, std::ios::binary);
    if (!in) fail("cannot read", source);
    const Destination before{target, existing, first_bytes(target, kFirstHeaderSize)};
    std::fstream out(target, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) fail("cannot open", destination);
    try {
        append_and_widen(in, out, existing, fs::file_size(from), destination);
    } catch (...) {
        out.close();  // its buffer must not reach the file after the cut
        before.restore();
        throw;
    }
}

}  // namespace sensor::capture_recording
