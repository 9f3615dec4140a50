/*
 * Formats rows as CSV and gathers them into large file writes. A row's worst-case length is
 * computed first, and its fields are then written through a bare pointer with no further checks,
 * so that bound must never be too small. CsvText grows its storage to meet the bound, while
 * CsvFileWriter keeps a fixed buffer and sends a row that might not fit through a temporary
 * CsvText. A write error is remembered and refuses later bytes.
 */
#include "sensor/capture_export/csv_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "sensor/capture_writer/capture_file.h"

namespace sensor::capture_export {

namespace {

// The buffer reaches the file once it holds this much; the slack above it takes the
// row that crosses the mark without a write of its own.
constexpr std::size_t kFlushAt = 1u << 20;
constexpr std::size_t kSlack = 64u << 10;

bool needs_quotes_char(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

}  // namespace

bool csv_needs_quotes(std::string_view field) {
    if (field.size() < 64) return std::any_of(field.begin(), field.end(), needs_quotes_char);
    // memchr is vectorised: four passes over a long field beat one byte-wise pass.
    for (const char c : {',', '"', '\r', '\n'})
        if (std::memchr(field.data(), c, field.size())) return true;
    return false;
}

char* put_csv_field(char* out, std::string_view field) {
    if (!csv_needs_quotes(field)) {
        std::memcpy(out, field.data(), field.size());
        return out + field.size();
    }
    *out++ = '"';
    // Doubles inner quotes: a"b, three characters, becomes "a""b", six. A field made only of
    // quotes reaches the limit of 2 * size + 2.
    for (const char c : field) {
        if (c == '"') *out++ = '"';
        *out++ = c;
    }
    *out++ = '"';
    return out;
}

void append_csv_field(std::string& out, std::string_view field) {
    char small[256];
    // Up to 127 characters fit even at worst, 2 * 127 + 2 = 256; longer fields get a heap string
    // cut to length afterwards.
    if (field.size() <= (sizeof small - 2) / 2) {
        out.append(small, static_cast<std::size_t>(put_csv_field(small, field) - small));
        return;
    }
    std::string quoted(2 * field.size() + 2, '\0');
    quoted.resize(static_cast<std::size_t>(put_csv_field(quoted.data(), field) - quoted.data()));
    out += quoted;
}

namespace {

std::size_t csv_row_bound(const CsvRowView& row) {
    // Two for CR LF, and per field its doubled size, two quotes and a comma. Ten empty fields give
    // 32, though the row takes 11.
    std::size_t bound = 2;
    for (const auto field : row) bound += 2 * field.size() + 3;
    return bound;
}

char* put_csv_row(char* p, const CsvRowView& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) *p++ = ',';
        p = put_csv_field(p, row[i]);
    }
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

// The views point into `row`, which must outlive them.
CsvRowView view_of(const CsvRow& row) {
    CsvRowView view;
    for (std::size_t i = 0; i < row.size(); ++i) view[i] = row[i];
    return view;
}

}  // namespace

// _text.size() is the storage, not the length of the rows. Growing may move it, so a pointer from
// an earlier call is void after the next one.
char* CsvText::reserve(std::size_t n) {
    if (_text.size() - _used < n) _text.resize(std::max(2 * _text.size(), _used + n));
    return _text.data() + _used;
}

void CsvText::write_row(const CsvRowView& row) { commit(put_csv_row(reserve(csv_row_bound(row)), row)); }

void CsvText::write_row(const CsvRow& row) { write_row(view_of(row)); }

CsvFileWriter::CsvFileWriter(const std::string& path)
    : _path(path),
      _file(capture_writer::open_stdio_stream(path, capture_writer::CaptureOpenMode::Truncate)),
      _buffer(new char[kFlushAt + kSlack]) {}

CsvFileWriter::~CsvFileWriter() {
    try {
        close();
    } catch (...) {
    }
}

void CsvFileWriter::write_row(const CsvRowView& row) {
    const std::size_t bound = csv_row_bound(row);
    if (bound > kSlack) {
        CsvText text;
        text.write_row(row);
        write(text.text());
        return;
    }
    // Between calls _used stays below kFlushAt, which leaves at least kSlack free: enough for a
    // row whose bound passed the check above.
    _used = static_cast<std::size_t>(put_csv_row(_buffer.get() + _used, row) - _buffer.get());
    if (_used >= kFlushAt) flush_buffer();
}

void CsvFileWriter::write_row(const CsvRow& row) { write_row(view_of(row)); }

void CsvFileWriter::write(std::string_view rows) {
    if (_used + rows.size() <= kFlushAt + kSlack) {
        std::memcpy(_buffer.get() + _used, rows.data(), rows.size());
        _used += rows.size();
        if (_used >= kFlushAt) flush_buffer();
        return;
    }
    // Buffered rows go out first, or the larger text would overtake them in the file.
    flush_buffer();
    write_to_file(rows);
}

void CsvFileWriter::flush_buffer() {
    // Emptied before the write, so a block that failed is not offered again by close() or the
    // destructor.
    const std::size_t used = std::exchange(_used, 0);
    write_to_file({_buffer.get(), used});
}

void CsvFileWriter::write_to_file(std::string_view bytes) {
    if (bytes.empty() || !_file) return;
    // Bytes written after a failed block would leave a gap in the middle of the file.
    if (_failed) throw std::system_error(EIO, std::generic_category(), "write " + _path);
    // fwrite may fail without setting errno; a stale value would then name the wrong cause, so EIO
    // stands in.
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), _file) != bytes.size()) {
        _failed = true;
        throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "write " + _path);
    }
}

void CsvFileWriter::close() {
    if (!_file) return;
    std::FILE* f = _file;
    try {
        flush_buffer();
    } catch (...) {
        // Cleared before the throw, since the destructor calls close() again and must not close
        // the stream twice.
        _file = nullptr;
        std::fclose(f);
        throw;
    }
    _file = nullptr;
    errno = 0;
    // fclose writes out stdio's own buffer, so a full disk may first show here.
    if (std::fclose(f) != 0) {
        const int err = errno != 0 ? errno : EIO;
        throw std::system_error(err, std::generic_category(), "close " + _path);
    }
}

}  // namespace sensor::capture_export
