#pragma once
// CSV text and files, written row by row: comma-separated, every row ending in CR LF,
// a field quoted only when it holds a comma, a double quote, CR or LF (inner quotes
// doubled). UTF-8 without a byte-order mark; an existing file is overwritten.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>


namespace sensor::capture_export {

inline constexpr std::size_t CSV_COLUMNS = 10;
using CsvRow = std::array<std::string, CSV_COLUMNS>;
using CsvRowView = std::array<std::string_view, CSV_COLUMNS>;

// True when `field` must be written in double quotes.
bool csv_needs_quotes(std::string_view field);
// Writes `field` at `out` as one CSV field (quoted where needed), at most
// 2 * size + 2 characters, and returns the end of what it wrote.
char* put_csv_field(char* out, std::string_view field);
// Appends `field` to `out` as one CSV field (quoted where needed).
void append_csv_field(std::string& out, std::string_view field);
// Copies `text` to `out` as it stands and returns the end of what it wrote.
inline char* put_text(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Rows collected in memory, for a CSV written in stretches.
class CsvText {
public:
    void write_row(const CsvRowView& row);
    void write_row(const CsvRow& row);
    // For a row assembled in place: room for at least `n` characters at the returned
    // position, where the row is written whole (fields made safe by put_csv_field
    // unless they cannot hold a comma, quote, CR or LF; commas; CR LF), then commit()
    // with its end.
    char* reserve(std::size_t n);
    void commit(char* end) { _used = static_cast<std::size_t>(end - _text.data()); }

    std::string_view text() const { return {_text.data(), _used}; }
    std::size_t size() const { return _used; }
    void clear() { _used = 0; }  // keeps the storage

private:
    std::string _text;  // its first _used characters are the rows
    std::size_t _used = 0;
};

// A CSV file. Rows collect in a buffer of the writer's own and reach the file in large
// writes; a large text is written as it stands, without a copy. After a write that
// failed nothing more is written.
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
    void write(std::string_view rows);
    // Writes what is buffered and closes the file; throws std::system_error on failure.
    void close();

    const std::string& path() const { return _path; }

private:
    void flush_buffer();
    void write_to_file(std::string_view bytes);

    std::string _path;
    std::FILE* _file = nullptr;
    std::unique_ptr<char[]> _buffer;
    std::size_t _used = 0;
    bool _failed = false;
};

}  // namespace sensor::capture_export
