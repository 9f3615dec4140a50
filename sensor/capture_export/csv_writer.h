#pragma once
// A CSV file written row by row: comma-separated, every row ending in CR LF, a field
// quoted only when it holds a comma, a double quote, CR or LF (inner quotes doubled).
// UTF-8 without a byte-order mark; an existing file is overwritten. Rows collect in
// a buffer of the writer's own and reach the file in large writes.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace sensor::capture_export {

inline constexpr std::size_t CSV_COLUMNS = 10;
using CsvRow = std::array<std::string, CSV_COLUMNS>;
using CsvRowView = std::array<std::string_view, CSV_COLUMNS>;

// True when `field` must be written in double quotes.
bool csv_needs_quotes(std::string_view field);
// Appends `field` to `out` as one CSV field (quoted where needed).
void append_csv_field(std::string& out, std::string_view field);

class CsvFileWriter {
public:
    // Creates or truncates `path`; throws std::system_error naming the path.
    explicit CsvFileWriter(const std::string& path);
    ~CsvFileWriter();  // closes quietly; call close() to learn of a failed write
    CsvFileWriter(const CsvFileWriter&) = delete;
    CsvFileWriter& operator=(const CsvFileWriter&) = delete;

    // Throw std::system_error when the file refuses the bytes.
    void write_row(const CsvRowView& row);
    void write_row(const CsvRow& row);
    // For a row assembled in place: append its fields to row_buffer(), each made
    // safe by append_csv_field unless it cannot hold a comma, quote, CR or LF,
    // separated by commas, then call end_row().
    std::string& row_buffer() { return _buffer; }
    void end_row();
    // Writes what is buffered and closes the file; throws std::system_error on failure.
    void close();

    const std::string& path() const { return _path; }

private:
    void flush_buffer();

    std::string _path;
    std::FILE* _file = nullptr;
    std::string _buffer;
};

}  // namespace sensor::capture_export
