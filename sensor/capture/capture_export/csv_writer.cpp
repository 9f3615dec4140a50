/*
 * Quotes CSV fields and gathers rows in a memory buffer that goes to the file in large writes. A
 * caller reserves room for a row, writes it at the returned pointer and commits the end; write_row
 * does the same for ready-made fields. Write errors surface from reserve, commit or close as
 * std::system_error.
 */
#include "sensor/capture/capture_export/csv_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "sensor/capture/capture_writer/capture_file.h"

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

// Needs room for 2 * size + 2 characters, the case of a field made only of quotes. The three
// characters a"b become "a""b".
char* put_csv_field(char* out, std::string_view field) {
    if (!csv_needs_quotes(field)) {
        std::memcpy(out, field.data(), field.size());
        return out + field.size();
    }
    *out++ = '"';
    for (const char c : field) {
        if (c == '"') *out++ = '"';
        *out++ = c;
    }
    *out++ = '"';
    return out;
}

void append_csv_field(std::string& out, std::string_view field) {
    char small[256];
    // Up to 127 characters fit the stack buffer at worst: 2 * 127 + 2 = 256.
    if (field.size() <= (sizeof small - 2) / 2) {
        out.append(small, static_cast<std::size_t>(put_csv_field(small, field) - small));
        return;
    }
    std::string quoted(2 * field.size() + 2, '\0');
    quoted.resize(static_cast<std::size_t>(put_csv_field(quoted.data(), field) - quoted.data()));
    out += quoted;
}

CsvFileWriter::CsvFileWriter(const std::string& path)
    : _path(path),
      _file(capture_writer::open_stdio_stream(path, capture_writer::CaptureOpenMode::Truncate)),
      _buffer(new char[kFlushAt + kSlack]),
      _capacity(kFlushAt + kSlack) {}

CsvFileWriter::~CsvFileWriter() {
    try {
        // No exception may leave a destructor, so a caller that must learn of a failed last write
        // calls close() itself.
        close();
    } catch (...) {
    }
}

char* CsvFileWriter::reserve(std::size_t n) {
    if (_capacity - _used < n) {
        flush_buffer();
        if (_capacity < n) {
            // The flush has just emptied the buffer, so replacing it loses no text.
            _buffer.reset(new char[n]);
            _capacity = n;
        }
    }
    return _buffer.get() + _used;
}

void CsvFileWriter::commit(char* end) {
    _used = static_cast<std::size_t>(end - _buffer.get());
    if (_used >= kFlushAt) flush_buffer();
}

void CsvFileWriter::write_row(const CsvRowView& row) {
    std::size_t bound = 2;
    // Each field may double and gain two quotes and a comma; the initial 2 is for the CR LF.
    for (const auto field : row) bound += 2 * field.size() + 3;
    char* p = reserve(bound);
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) *p++ = ',';
        p = put_csv_field(p, row[i]);
    }
    *p++ = '\r';
    *p++ = '\n';
    commit(p);
}

void CsvFileWriter::write_row(const CsvRow& row) {
    CsvRowView view;
    for (std::size_t i = 0; i < row.size(); ++i) view[i] = row[i];
    write_row(view);
}

void CsvFileWriter::flush_buffer() {
    if (_used == 0 || !_file) return;
    errno = 0;
    const std::size_t want = _used;
    const std::size_t n = std::fwrite(_buffer.get(), 1, want, _file);
    const int err = errno != 0 ? errno : EIO;
    // Cleared before the check, so a close() after a failed write does not send the same bytes
    // again.
    _used = 0;
    if (n != want)
        throw std::system_error(err, std::generic_category(), "write " + _path);
}

void CsvFileWriter::close() {
    if (!_file) return;
    std::FILE* f = _file;
    try {
        flush_buffer();
    } catch (...) {
        // Dropping the handle before rethrowing makes a later close(), such as the destructor's,
        // return at once instead of closing the stream twice.
        _file = nullptr;
        std::fclose(f);
        throw;
    }
    _file = nullptr;
    errno = 0;
    if (std::fclose(f) != 0) {
        const int err = errno != 0 ? errno : EIO;
        throw std::system_error(err, std::generic_category(), "close " + _path);
    }
}

}  // namespace sensor::capture_export
