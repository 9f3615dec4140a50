/*
 * Reads capture records in sequence, with or without their precise timestamps, or one record at a
 * known offset. BinRecordReader opens its file on the first next() and serves records from its own
 * buffer; when one is not wholly there, a slower path refills the buffer or reads large pieces
 * straight into the payload. Once it has ended, by end of file, cut record or error, it stays
 * ended. PreciseBinRecordReader runs on top of it and folds each timestamp record into the record
 * that follows. read_bin_record_at works on a caller's stream and shares only the payload reading
 * and header format.
 */
#include "sensor/capture/capture_writer/bin_record_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <system_error>
#include <utility>

#include "sensor/capture/capture_writer/capture_file.h"

namespace sensor::capture_writer {
namespace {

// Payloads are read in slices so that a damaged length never allocates more than the
// file actually holds (plus one slice).
constexpr std::size_t PAYLOAD_SLICE = 1u << 20;

// Reads `length` payload bytes into `payload` through `read_some(dst, n) -> got`;
// false when cut short.
template <typename ReadSome>
bool read_payload_into(std::vector<std::uint8_t>& payload, std::uint32_t length, ReadSome&& read_some) {
    // clear() keeps the capacity, so a caller that passes the same record again seldom allocates.
    // A length of 0 skips the loop and succeeds with an empty payload.
    payload.clear();
    std::size_t got = 0;
    while (got < length) {
        // A length of 2.5 MiB is read as 1, 1 and 0.5 MiB; if the file ends during the second
        // slice, the third is never allocated.
        const std::size_t want = std::min<std::size_t>(length - got, PAYLOAD_SLICE);
        payload.resize(got + want);
        const std::size_t n = read_some(payload.data() + got, want);
        got += n;
        if (n < want) return false;
    }
    return true;
}

template <typename ReadSome>
std::optional<std::vector<std::uint8_t>> read_payload(std::uint32_t length, ReadSome&& read_some) {
    std::vector<std::uint8_t> payload;
    if (!read_payload_into(payload, length, read_some)) return std::nullopt;
    return payload;
}

// The reader's buffer: a capture is read front to back, mostly in records
// of a few hundred bytes.
constexpr std::size_t READ_BUFFER_SIZE = 256u << 10;

}  // namespace

BinRecordReader::BinRecordReader(std::string path) : _path(std::move(path)) {}

// `limit` bounds the bytes taken from the file, counted from its start, so reading can stop short
// of the file's end.
BinRecordReader::BinRecordReader(std::string path, std::uint64_t limit) : _path(std::move(path)), _limit(limit) {}

// The source is left ended and without a file: its next() returns false and its destructor has
// nothing to close.
BinRecordReader::BinRecordReader(BinRecordReader&& other) noexcept
    : _path(std::move(other._path)),
      _file(std::exchange(other._file, nullptr)),
      _ended(std::exchange(other._ended, true)),
      _read_buffer(std::move(other._read_buffer)),
      _buffered_from(std::exchange(other._buffered_from, 0)),
      _buffered_to(std::exchange(other._buffered_to, 0)),
      _limit(other._limit),
      _file_read(other._file_read),
      _cut_by_limit(other._cut_by_limit) {}

BinRecordReader& BinRecordReader::operator=(BinRecordReader&& other) noexcept {
    if (this != &other) {
        // Closes the stream held so far, which would otherwise leak when `_file` is overwritten.
        // It also sets `_ended`, so it must come before the state is taken over.
        finish();
        _path = std::move(other._path);
        _file = std::exchange(other._file, nullptr);
        _ended = std::exchange(other._ended, true);
        _read_buffer = std::move(other._read_buffer);
        _buffered_from = std::exchange(other._buffered_from, 0);
        _buffered_to = std::exchange(other._buffered_to, 0);
        _limit = other._limit;
        _file_read = other._file_read;
        _cut_by_limit = other._cut_by_limit;
    }
    return *this;
}

BinRecordReader::~BinRecordReader() { finish(); }

// May be called repeatedly. `_ended` keeps next() from opening the file again and starting over.
void BinRecordReader::finish() {
    _ended = true;
    if (_file) {
        std::fclose(_file);
        _file = nullptr;
    }
}

std::optional<BinRecord> BinRecordReader::next() {
    BinRecord record;
    if (!next(record)) return std::nullopt;
    return record;
}

// False covers a clean end as well as a record cut short or too long. In the latter cases the
// payload of `record` may already have been changed, so its content counts only after true.
bool BinRecordReader::next(BinRecord& record) {
    if (_ended) return false;
    if (!_file) {
        try {
            _file = open_stdio_stream(_path, CaptureOpenMode::Read);
        } catch (...) {
            // Later calls then return false instead of trying the open, and throwing, again.
            _ended = true;
            throw;
        }
        // The reader keeps its own buffer: a record of a few hundred bytes then costs a
        // copy, not two calls into the stream.
        std::setvbuf(_file, nullptr, _IONBF, 0);
        _read_buffer.reset(new std::uint8_t[READ_BUFFER_SIZE]);
        _buffered_from = _buffered_to = 0;
    }
    // A record wholly in the buffer (nearly all of them) is taken from it at once.
    if (_buffered_to - _buffered_from >= HEADER_SIZE) {
        const std::uint8_t* at = _read_buffer.get() + _buffered_from;
        const RecordHeader h = unpack_record_header(std::span<const std::uint8_t, HEADER_SIZE>(at, HEADER_SIZE));
        // The header size is taken off the buffered count, which the outer test has shown to be
        // large enough, so nothing wraps. With 100 bytes buffered a length of 87 is served here;
        // 88 falls through, and as `_buffered_from` has not moved, the slower path reads the same
        // header again.
        if (h.length <= _buffered_to - _buffered_from - HEADER_SIZE) {
            record.payload.assign(at + HEADER_SIZE, at + HEADER_SIZE + h.length);
            record.record_type = h.record_type;
            record.ts_ms = h.ts_ms;
            _buffered_from += HEADER_SIZE + h.length;
            return true;
        }
    }
    // Returns fewer than `n` bytes only at the end of the file or at the limit. The file is read
    // only when the buffer is empty, so bytes keep their order between buffered and direct reads.
    auto read_some = [this](std::uint8_t* dst, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            if (_buffered_from == _buffered_to) {
                const std::size_t left = n - got;
                // A large payload goes straight into its storage.
                const bool direct = left >= READ_BUFFER_SIZE;
                // With a limit of 1000 and 900 bytes read, at most 100 are asked for. As
                // `_file_read` grows by no more than that, the subtraction cannot go below zero.
                const std::size_t want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(direct ? left : READ_BUFFER_SIZE, _limit - _file_read));
                std::uint8_t* into = direct ? dst + got : _read_buffer.get();
                std::size_t read = 0;
                if (want > 0) {
                    errno = 0;
                    read = std::fread(into, 1, want, _file);
                    if (read < want && std::ferror(_file)) {
                        // Saved before finish(), because closing the stream may change errno. EIO
                        // stands in when the failed read set none.
                        const int err = errno != 0 ? errno : EIO;
                        finish();
                        throw std::system_error(err, std::generic_category(), "read " + _path);
                    }
                    _file_read += read;
                }
                // True when more bytes were needed but the limit was used up, which includes a
                // limit that falls exactly between two records. At the real end of the file `want`
                // is above 0 and this stays false.
                _cut_by_limit = want == 0;
                if (direct) {
                    got += read;
                    if (read == 0 || read < want) break;
                    continue;
                }
                _buffered_from = 0;
                _buffered_to = read;
                if (read == 0) break;
            }
            const std::size_t take = std::min(n - got, _buffered_to - _buffered_from);
            std::memcpy(dst + got, _read_buffer.get() + _buffered_from, take);
            _buffered_from += take;
            got += take;
        }
        return got;
    };

    RecordHeaderBytes raw{};
    // No bytes at all and a partial header both end the reading.
    if (read_some(raw.data(), raw.size()) < raw.size()) {
        finish();
        return false;
    }
    const RecordHeader h = unpack_record_header(raw);
    // An oversized length ends the reading by itself, so the limit is not given as the cause.
    if (h.length > MAX_RECORD_LENGTH) _cut_by_limit = false;
    if (h.length > MAX_RECORD_LENGTH || !read_payload_into(record.payload, h.length, read_some)) {
        finish();
        return false;
    }
    record.record_type = h.record_type;
    record.ts_ms = h.ts_ms;
    return true;
}

// A timestamp waits in `_pending` for the next record of another type and is used once. Of several
// in a row the last well-formed one counts.
std::optional<PreciseBinRecord> PreciseBinRecordReader::next() {
    while (auto rec = _records.next()) {
        if (rec->record_type == BIN_RECORD_PRECISE_TS) {
            // A malformed timestamp record neither applies nor clears an earlier one.
            if (rec->payload.size() == PRECISE_TS_PAYLOAD_SIZE)
                _pending = unpack_precise_ts(std::span<const std::uint8_t, PRECISE_TS_PAYLOAD_SIZE>(
                    rec->payload.data(), PRECISE_TS_PAYLOAD_SIZE));
            continue;
        }
        PreciseBinRecord out{rec->record_type, rec->ts_ms, std::move(rec->payload), _pending};
        _pending.reset();
        return out;
    }
    // A timestamp with no record after it is dropped.
    _pending.reset();
    return std::nullopt;
}

// `offset` must be the first byte of a record: there is no signature to check, so other positions
// would be read as if they held a header.
std::optional<BinRecord> read_bin_record_at(std::istream& f, std::int64_t offset) {
    if (offset < 0) return std::nullopt;
    try {
        // An earlier read that ran into the end leaves the stream failed, and seekg would then
        // fail too.
        f.clear();
        if (!f.seekg(std::streamoff(offset), std::ios::beg)) return std::nullopt;
        auto read_some = [&f](std::uint8_t* dst, std::size_t n) -> std::size_t {
            f.read(reinterpret_cast<char*>(dst), std::streamsize(n));
            return std::size_t(f.gcount());
        };
        RecordHeaderBytes raw{};
        if (read_some(raw.data(), raw.size()) < raw.size()) return std::nullopt;
        const RecordHeader h = unpack_record_header(raw);
        if (h.length > MAX_RECORD_LENGTH) return std::nullopt;
        auto payload = read_payload(h.length, read_some);
        if (!payload) return std::nullopt;
        return BinRecord{h.record_type, h.ts_ms, std::move(*payload)};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace sensor::capture_writer
