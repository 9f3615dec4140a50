/*
 * Lets several reads of one file confirm that they saw the same records. Each Read keeps a running
 * offset and digest, ended() stores the pair in the extent, and record() of a later read compares
 * its own digest on reaching a stored offset.
 */
#include "sensor/capture/capture_decoding/capture_extent.h"

#include <functional>
#include <string_view>
#include <utility>

#include "kelvana/capture_export.h"
#include "sensor/capture/capture_decoding/offline_decoder.h"

namespace sensor::capture_decoding {

namespace {

// Depends on order, so the same records in another sequence give another digest.
std::uint64_t mixed(std::uint64_t digest, std::uint64_t value) {
    digest ^= value + 0x9e3779b97f4a7c15ULL + (digest << 6) + (digest >> 2);
    return digest;
}

}  // namespace

CaptureExtent::CaptureExtent(std::string path) : _path(std::move(path)), _bytes(file_size_or_zero(_path)) {}

std::uint64_t CaptureExtent::grown_by() const {
    const std::uint64_t now = file_size_or_zero(_path);
    // A file that shrank counts as not grown; the unsigned subtraction would otherwise wrap.
    return now > _bytes ? now - _bytes : 0;
}

void CaptureExtent::Read::record(const capture_writer::BinRecord& record, std::uint64_t record_index) {
    const std::uint64_t start = _offset;
    _offset += capture_writer::HEADER_SIZE + record.payload.size();
    const std::string_view payload(reinterpret_cast<const char*>(record.payload.data()), record.payload.size());
    _digest = mixed(_digest, record.record_type);
    _digest = mixed(_digest, record.ts_ms);
    _digest = mixed(_digest, record.payload.size());
    _digest = mixed(_digest, std::hash<std::string_view>{}(payload));
    // `_next` is the first place past the records before this one where an earlier read
    // ended: it ended inside this record (it read other records there), or here, after these.
    const auto end = _extent._ends.end();
    bool same = true;
    // With an earlier end at 300, a record running from 250 to 340 steps over it, so the record
    // boundaries differ.
    if (_next != end && _next->first < _offset) same = false;
    if (_next != end && _next->first == _offset) same = (_next++)->second == _digest;
    if (same) return;
    throw CaptureExportError(_extent._path, record_index, start,
                             "the capture changed while it was converted (its records differ from those an earlier "
                             "read of this conversion found), so it was not converted");
}

void CaptureExtent::Read::ended(bool cut_by_limit) {
    // With an extent of 1000, a last record starting at 960 and a file now at 1200, the extent
    // shrinks to 960.
    if (cut_by_limit && _offset < _extent._bytes && _extent.grown_by() > 0) _extent._bytes = _offset;
    // An end at 0 is not stored: the first record of a later read would step over it and be
    // refused.
    if (_offset > 0) _extent._ends.emplace(_offset, _digest);
}

}  // namespace sensor::capture_decoding
