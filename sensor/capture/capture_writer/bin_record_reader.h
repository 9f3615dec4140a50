#pragma once
// Readers of capture files. Damage (a header or payload cut short, a length over
// MAX_RECORD_LENGTH) ends a sequence quietly; only a file that cannot be opened or
// read raises std::system_error, and then from the request during which it happened.
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "sensor/capture/capture_writer/bin_record.h"

namespace sensor::capture_writer {

// Single-pass range adaptor over any reader with `std::optional<Value> next()`.
template <typename Reader, typename Value>
class RecordIterator {
public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;

    RecordIterator() = default;
    explicit RecordIterator(Reader* reader) : _reader(reader) { ++*this; }

    const Value& operator*() const { return *_current; }
    const Value* operator->() const { return &*_current; }
    RecordIterator& operator++() {
        _current = _reader->next();
        return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !_current.has_value(); }

private:
    Reader* _reader = nullptr;
    std::optional<Value> _current;
};

// Sequential reader. Construction touches no file; the first request opens it, the
// end of the sequence (or destruction) closes it.
class BinRecordReader {
public:
    explicit BinRecordReader(std::string path);
    // Reads nothing past the file's first `limit` bytes: a record that runs over them is
    // cut short there (`cut_by_limit()` then says so).
    BinRecordReader(std::string path, std::uint64_t limit);
    BinRecordReader(BinRecordReader&& other) noexcept;
    BinRecordReader& operator=(BinRecordReader&& other) noexcept;
    BinRecordReader(const BinRecordReader&) = delete;
    BinRecordReader& operator=(const BinRecordReader&) = delete;
    ~BinRecordReader();

    std::optional<BinRecord> next();
    // The same, into `record`, whose payload storage is reused from one record to
    // the next; false at the end (then `record` holds nothing of use).
    bool next(BinRecord& record);

    RecordIterator<BinRecordReader, BinRecord> begin() { return RecordIterator<BinRecordReader, BinRecord>(this); }
    std::default_sentinel_t end() const { return {}; }

    // Whether the sequence ended at a record of a length a record may have that runs over
    // the limit (where the file may hold the rest).
    bool cut_by_limit() const { return _cut_by_limit; }

private:
    void finish();

    std::string _path;
    std::FILE* _file = nullptr;
    bool _ended = false;
    // Records are read from the file in large reads, then taken from here.
    std::unique_ptr<std::uint8_t[]> _read_buffer;
    std::size_t _buffered_from = 0;
    std::size_t _buffered_to = 0;
    std::uint64_t _limit = UINT64_MAX;
    std::uint64_t _file_read = 0;  // bytes taken from the file
    bool _cut_by_limit = false;
};

// A record with the precise timestamp of the 0x07 record that preceded it, if any.
struct PreciseBinRecord {
    std::uint8_t record_type = 0;
    std::uint64_t ts_ms = 0;
    std::vector<std::uint8_t> payload;
    std::optional<std::uint64_t> perf_ns;

    bool operator==(const PreciseBinRecord&) const = default;
};

// Sequential reader that folds 0x07 records into the record that follows them.
class PreciseBinRecordReader {
public:
    explicit PreciseBinRecordReader(std::string path) : _records(std::move(path)) {}

    std::optional<PreciseBinRecord> next();

    RecordIterator<PreciseBinRecordReader, PreciseBinRecord> begin() {
        return RecordIterator<PreciseBinRecordReader, PreciseBinRecord>(this);
    }
    std::default_sentinel_t end() const { return {}; }

private:
    BinRecordReader _records;
    std::optional<std::uint64_t> _pending;
};

inline BinRecordReader iter_bin_records(std::string path) { return BinRecordReader(std::move(path)); }
inline PreciseBinRecordReader iter_bin_records_precise(std::string path) {
    return PreciseBinRecordReader(std::move(path));
}

// The record starting at `offset` of `f`, or absent when there is no complete record
// there or anything fails. Never throws. Leaves `f` just past what it read.
std::optional<BinRecord> read_bin_record_at(std::istream& f, std::int64_t offset);

}  // namespace sensor::capture_writer
