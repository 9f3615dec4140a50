#pragma once
// A CSV file written row by row: comma-separated, every row ending in CR LF, a field
// quoted only when it holds a comma, a double quote, CR or LF (inner quotes doubled).
// UTF-8 without a byte-order mark; an existing file is overwritten. Rows collect in
// a buffer of the writer's own and reach the file in large writes.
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
    // For a row assembled in place: room for at least `n` characters at the returned
    // position, where the row is written whole (fields made safe by put_csv_field
    // unless they cannot hold a comma, quote, CR or LF; commas; CR LF), then commit()
    // with its end. Throws std::system_error when making room needs a write that fails.
    char* reserve(std::size_t n);
    void commit(char* end);
    // Writes what is buffered and closes the file; throws std::system_error on failure.
    void close();

    const std::string& path() const { return _path; }

private:
    void flush_buffer();

    std::string _path;
    std::FILE* _file = nullptr;
    std::unique_ptr<char[]> _buffer;
    std::size_t _capacity = 0;
    std::size_t _used = 0;
};

}  // namespace sensor::capture_export
