#pragma once
// The `samples` format: one CSV per device and data kind, one row per sample, that
// pandas.read_csv and numpy.loadtxt (delimiter ",", one header row) read as they
// stand. Columns: time_s (seconds from the capture's first stream start), abs_time_s
// (Unix seconds), sample_index (the kit's index, 0 at each stream start), lost (1 for a
// placeholder of a lost sample, a lost link's gap's included, whose values are "nan":
// numpy.loadtxt refuses an empty field), then one column per channel named with its unit
// ("EEG 1 [uV]"), "nan" where a package left the channel out.
// Times have six decimals (microseconds); a value of a scaled sample code has two decimals
// more than its step needs (the sensor's resolution kept), any other value the shortest
// text of its single-precision value.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sensor/capture/capture_formats/decimal_text.h"
#include "sensor/capture/capture_formats/kind_channels.h"

namespace sensor::capture_export {
class CsvFileWriter;
}

namespace sensor::capture_formats {

class SampleTable {
public:
    // Creates `path` (replacing it) and writes the header row; throws std::system_error.
    SampleTable(const std::string& path, KindLayout layout, double time_origin_s);
    ~SampleTable();

    SignalKind kind() const { return _layout.kind; }
    void add_batch(const SignalBatch& batch);
    void close();
    std::uint64_t rows() const { return _rows; }

private:
    char* put_row(char* p, const std::vector<std::vector<Sample>>& lists, std::size_t row);

    KindLayout _layout;
    std::vector<int> _decimals;  // per channel; -1: shortest single-precision text
    std::vector<DecimalColumn> _columns;  // per channel, where it has decimals
    MicrosecondColumn _time;
    MicrosecondColumn _abs_time;
    double _origin_s;
    std::unique_ptr<capture_export::CsvFileWriter> _writer;
    std::uint64_t _rows = 0;
};

// The header row's text, without its line end.
std::string sample_table_header(const KindLayout& layout);

}  // namespace sensor::capture_formats
