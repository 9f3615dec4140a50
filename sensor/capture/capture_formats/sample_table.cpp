#include "sensor/capture/capture_formats/sample_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sensor/base/common_tools/py_float.h"
#include "sensor/capture/capture_export/csv_writer.h"
#include "sensor/capture/capture_formats/decimal_text.h"

namespace sensor::capture_formats {

namespace {

constexpr std::size_t kNumberMax = kDecimalTextMax;

// Decimals that show one step of `resolution` with two more digits; -1 when it has none.
int decimals_for(double resolution) {
    if (!(resolution > 0)) return -1;
    return std::clamp(static_cast<int>(std::ceil(-std::log10(resolution))) + 2, 0, 9);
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
        _all_decimal = _all_decimal && _decimals.back() >= 0;
    }
    const std::string header = sample_table_header(_layout) + "\r\n";
    char* p = _writer->reserve(header.size());
    _writer->commit(capture_export::put_text(p, header));
}

SampleTable::~SampleTable() = default;

void SampleTable::add_batch(const SignalBatch& batch) {
    if (batch._signalKind != _layout.kind) return;
    const auto& lists = batch._channelSamples;
    std::size_t rows = 0;
    for (const auto& list : lists) rows = std::max(rows, list.size());
    const std::size_t channels = _layout.channels.size();
    const std::size_t bound = 3 * kNumberMax + 8 + channels * (PY_FLOAT_MAX_CHARS + 1);
    // The usual batch, every channel with every row and with decimals, takes a loop over its
    // channels' samples without a check per value.
    bool plain = _all_decimal && lists.size() >= channels;
    _channel_samples.clear();
    for (std::size_t c = 0; plain && c < channels; ++c) {
        plain = lists[c].size() == rows;
        _channel_samples.push_back(lists[c].data());
    }
    for (std::size_t row = 0; row < rows; ++row) {
        const Sample* first = nullptr;
        for (const auto& list : lists)
            if (row < list.size()) {
                first = &list[row];
                break;
            }
        char* p = _writer->reserve(bound);
        p = _time.put(p, first->_absTimeStampInSec - _origin_s);
        *p++ = ',';
        p = _abs_time.put(p, first->_absTimeStampInSec);
        *p++ = ',';
        p = std::to_chars(p, p + kNumberMax, first->_sampleIndex).ptr;
        *p++ = ',';
        *p++ = first->_isLost ? '1' : '0';
        if (plain) {
            for (std::size_t c = 0; c < channels; ++c) {
                *p++ = ',';
                p = _columns[c].put(p, _channel_samples[c][row]._data);
            }
        }
        for (std::size_t c = 0; !plain && c < channels; ++c) {
            *p++ = ',';
            // A channel the package leaves out has no value: "nan", which pandas and numpy
            // both read as NaN.
            // The kit's samples are single-precision values: their shortest text reads back
            // as the same value, and is what a person expects to see ("8.4").
            if (c < lists.size() && row < lists[c].size()) {
                const double v = lists[c][row]._data;
                p = _decimals[c] >= 0 ? _columns[c].put(p, v)
                                      : std::to_chars(p, p + PY_FLOAT_MAX_CHARS, static_cast<float>(v)).ptr;
            }
            else
                p = capture_export::put_text(p, "nan");
        }
        *p++ = '\r';
        *p++ = '\n';
        _writer->commit(p);
        ++_rows;
    }
}

void SampleTable::close() { _writer->close(); }

}  // namespace sensor::capture_formats
