#include "sensor/capture_export/csv_writer.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "sensor/capture_writer/capture_file.h"

namespace sensor::capture_export {

namespace {

constexpr std::size_t kFlushAt = 1u << 20;

}  // namespace

bool csv_needs_quotes(std::string_view field) {
    if (field.size() < 64) {
        for (const char c : field)
            if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
        return false;
    }
    // memchr is vectorised: four passes over a long field beat one byte-wise pass.
    for (const char c : {',', '"', '\r', '\n'})
        if (std::memchr(field.data(), c, field.size())) return true;
    return false;
}

void append_csv_field(std::string& out, std::string_view field) {
    if (!csv_needs_quotes(field)) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (const char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

CsvFileWriter::CsvFileWriter(const std::string& path)
    : _path(path), _file(capture_writer::open_stdio_stream(path, capture_writer::CaptureOpenMode::Truncate)) {
    _buffer.reserve(kFlushAt + 4096);
}

CsvFileWriter::~CsvFileWriter() {
    try {
        close();
    } catch (...) {
    }
}

void CsvFileWriter::write_row(const CsvRowView& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) _buffer.push_back(',');
        append_csv_field(_buffer, row[i]);
    }
    end_row();
}

void CsvFileWriter::end_row() {
    _buffer.append("\r\n");
    if (_buffer.size() >= kFlushAt) flush_buffer();
}

void CsvFileWriter::write_row(const CsvRow& row) {
    CsvRowView view;
    for (std::size_t i = 0; i < row.size(); ++i) view[i] = row[i];
    write_row(view);
}

void CsvFileWriter::flush_buffer() {
    if (_buffer.empty() || !_file) return;
    errno = 0;
    const std::size_t want = _buffer.size();
    const std::size_t n = std::fwrite(_buffer.data(), 1, want, _file);
    const int err = errno != 0 ? errno : EIO;
    _buffer.clear();
    if (n != want)
        throw std::system_error(err, std::generic_category(), "write " + _path);
}

void CsvFileWriter::close() {
    if (!_file) return;
    std::FILE* f = _file;
    try {
        flush_buffer();
    } catch (...) {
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
