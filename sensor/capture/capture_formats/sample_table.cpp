#include "sensor/capture/capture_formats/sample_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "sensor/base/common_tools/py_float.h"
#include "sensor/capture/capture_export/csv_writer.h"
#include "sensor/capture/capture_formats/sample_time.h"

namespace sensor::capture_formats {

namespace {

// Rows written between two reservations of room: what they may take stays within the
// writer's slack, however long the batch.
constexpr std::size_t kRowsPerReserve = 64;

// The most a row of `channels` values may take.
std::size_t row_room(std::size_t channels) { return 3 * kDecimalTextMax + 8 + channels * (PY_FLOAT_MAX_CHARS + 1); }

// Decimals that show one step of `resolution` with two more digits; -1 when it has none.
int decimals_for(double resolution) {
    if (!(resolution > 0)) return -1;
    return std::clamp(static_cast<int>(std::ceil(-std::log10(resolution))) + 2, 0, 9);
}

const Sample& first_of_row(const std::vector<std::vector<Sample>>& lists, std::size_t row) {
    for (const auto& list : lists)
        if (row < list.size()) return list[row];
    __builtin_unreachable();  // a row is there because some list reaches it
}

}  // namespace

std::string sample_table_header(const KindLayout& layout) {
    std::string header = "time_s,abs_time_s,sample_index,lost";
    for (const auto& c : layout.channels) {
        std::string name = c.label;
        if (!c.unit.empty()) name += " [" + c.unit + "]";
        header += ",";
        capture_export::append_csv_field(header, name);
    }
    return header;
}

SampleTable::SampleTable(const std::string& path, KindLayout layout, double time_origin_s)
    : _layout(std::move(layout)), _origin_s(time_origin_s), _writer(std::make_unique<capture_export::CsvFileWriter>(path)) {
    for (const auto& c : _layout.channels) {
        _decimals.push_back(decimals_for(c.resolution));
        _columns.emplace_back(std::max(_decimals.back(), 0));
    }
    const std::string header = sample_table_header(_layout) + "\r\n";
    char* p = _writer->reserve(header.size());
    _writer->commit(capture_export::put_text(p, header));
}

// The writer writes the rows it has when it is destroyed.
SampleTable::~SampleTable() = default;

void SampleTable::add_batch(const SignalBatch& batch) {
    if (batch._signalKind != _layout.kind) return;
    const auto& lists = batch._channelSamples;
    std::size_t rows = 0;
    for (const auto& list : lists) rows = std::max(rows, list.size());
    _rows += rows;
    const std::size_t channels = _layout.channels.size();
    for (std::size_t row = 0; row < rows;) {
        const std::size_t end = std::min(rows, row + kRowsPerReserve);
        char* p = _writer->reserve((end - row) * row_room(channels));
        for (; row < end; ++row) p = put_row(p, lists, row);
        _writer->commit(p);
    }
}

char* SampleTable::put_row(char* p, const std::vector<std::vector<Sample>>& lists, std::size_t row) {
    const Sample& first = first_of_row(lists, row);
    const double t = sample_time_s(first);
    p = _time.put(p, t - _origin_s);
    *p++ = ',';
    p = _abs_time.put(p, t);
    *p++ = ',';
    p = put_integer(p, first._sampleIndex);
    *p++ = ',';
    *p++ = first._isLost ? '1' : '0';
    // Through locals: the stores of text could alias the members.
    const std::size_t channels = _decimals.size();
    const int* const decimals = _decimals.data();
    const DecimalColumn* const columns = _columns.data();
    const std::size_t listed = lists.size();
    for (std::size_t c = 0; c < channels; ++c) {
        *p++ = ',';
        // A channel the package leaves out has no value, nor has a lost sample, whatever its
        // placeholder holds (0.0, or a quaternion's W of 1 derived from it): "nan", which
        // pandas and numpy both read as NaN (numpy.loadtxt refuses an empty field).
        if (first._isLost || c >= listed || row >= lists[c].size()) {
            p = capture_export::put_text(p, "nan");
            continue;
        }
        // The kit's samples are single-precision values: their shortest text reads back
        // as the same value, and is what a person expects to see ("8.4").
        const double v = lists[c][row]._data;
        p = decimals[c] >= 0 ? columns[c].put(p, v) : std::to_chars(p, p + PY_FLOAT_MAX_CHARS, static_cast<float>(v)).ptr;
    }
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

void SampleTable::close() { _writer->close(); }

}  // namespace sensor::capture_formats
