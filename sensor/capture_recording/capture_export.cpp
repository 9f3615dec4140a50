#include "sensor/capture_recording/capture_export.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "sensor/capture_writer/bin_record.h"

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

// This recording after the `existing` bytes of the capture already at `destination`.
void append_capture(const std::string& source, const std::string& destination, std::uintmax_t existing) {
    std::ifstream in(source, std::ios::binary);
    if (!in) fail("cannot read", source);
    std::fstream out(destination, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) fail("cannot open", destination);
    const auto previous = first_header_span(out);
    const auto added = first_header_span(in);
    out.clear();
    out.seekp(0, std::ios::end);
    in.clear();
    in.seekg(0);
    out << in.rdbuf();
    // A copy that stops part-way (a full disk) sets no error flag once anything was copied:
    // only the length tells.
    out.flush();
    const auto appended_to = out.tellp();
    if (!out || appended_to < 0 || static_cast<std::uintmax_t>(appended_to) != existing + fs::file_size(source))
        fail("cannot append to", destination);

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

}  // namespace

void export_capture(const std::string& source, const std::string& destination) {
    const fs::path target(destination);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    std::error_code ec;
    const bool existed = fs::exists(target, ec);
    const auto existing = fs::file_size(target, ec);
    const bool sized = !ec;
    if (sized && existing > 0 && fs::file_size(source) == 0) return;  // nothing to add
    // A copy or an append cut short (a full disk, say) is taken back: the destination keeps
    // what it held before, never a capture that breaks off at some byte and looks whole.
    try {
        if (!sized || existing == 0)
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        else
            append_capture(source, destination, existing);
    } catch (...) {
        std::error_code ignored;
        if (!existed)
            fs::remove(target, ignored);
        else if (sized)
            fs::resize_file(target, existing, ignored);
        throw;
    }
}

}  // namespace sensor::capture_recording
