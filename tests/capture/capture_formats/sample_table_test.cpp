// The sample table's rows against the same rows spelled out with the tested number writers
// (put_decimals, to_chars): every count of decimals, batches longer than the rows it writes
// between two reservations, and numbers of every kind (huge, NaN, negative times, indices
// past eight digits), in full batches and in batches that leave values out.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "sensor/capture/capture_formats/decimal_text.h"
#include "sensor/capture/capture_formats/sample_table.h"

namespace sensor::capture_formats {
namespace {

namespace fs = std::filesystem;

// Channels given by the decimals they are written with (-1: shortest single-precision text).
KindLayout layout_with(const std::vector<int>& decimals) {
    KindLayout layout;
    layout.kind = SignalKind::NTF_EEG;
    layout.rate = 1000.0;
    for (std::size_t c = 0; c < decimals.size(); ++c) {
        // A step of 2·10^(2-d) shows with d decimals (two digits more than the step needs).
        const double resolution = decimals[c] < 0 ? 0.0 : 2.0 * std::pow(10.0, 2 - decimals[c]);
        layout.channels.push_back({"C" + std::to_string(c + 1), "uV", -1e6, 1e6, resolution});
    }
    return layout;
}

double value_for(std::mt19937_64& random) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    switch (random() % 12) {
        case 0: return std::nan("");
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -0.0;
        case 3: return -4e-9;  // rounds to zero at every precision here: no sign
        case 4: return unit(random) * 1e12;  // beyond eight digits of units
        case 5: return static_cast<double>(static_cast<int>(random() % 2001) - 1000) / 8.0;  // halves at low precision
        default: return unit(random) * std::pow(10.0, static_cast<int>(random() % 6) - 2);
    }
}

// `batches` batches of `rows` rows; with `ragged`, channels of some batches stop short.
std::vector<SignalBatch> batches_for(std::size_t channels, std::size_t rows, int batches, bool ragged, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<SignalBatch> out(static_cast<std::size_t>(batches));
    std::int64_t index = 99999900;  // crosses 10^8
    for (auto& batch : out) {
        batch._signalKind = SignalKind::NTF_EEG;
        batch._channelSamples.resize(channels);
        for (std::size_t c = 0; c < channels; ++c) {
            const std::size_t n = ragged && random() % 2 ? rows - 1 - random() % (rows - 1) : rows;
            for (std::size_t r = 0; r < n; ++r) {
                Sample s;
                s._data = value_for(random);
                s._sampleIndex = index + static_cast<std::int64_t>(r);
                s._absTimeStampInSec = 1700000000.9995 + static_cast<double>(index - 99999900 + static_cast<std::int64_t>(r)) * 0.0004;
                s._isLost = r % 17 == 3;
                batch._channelSamples[c].push_back(s);
            }
        }
        index += static_cast<std::int64_t>(rows);
    }
    return out;
}

template <typename Put>
std::string text_of(Put put) {
    char out[128];
    return std::string(out, put(out));
}

std::string expected_table(const KindLayout& layout, const std::vector<int>& decimals,
                           const std::vector<SignalBatch>& batches, double origin_s) {
    std::string text = sample_table_header(layout) + "\r\n";
    for (const auto& batch : batches) {
        const auto& lists = batch._channelSamples;
        std::size_t rows = 0;
        for (const auto& list : lists) rows = std::max(rows, list.size());
        for (std::size_t r = 0; r < rows; ++r) {
            const Sample* first = nullptr;
            for (const auto& list : lists)
                if (!first && r < list.size()) first = &list[r];
            const double t = first->_absTimeStampInSec;
            text += text_of([&](char* o) { return put_decimals(o, t - origin_s, 6); }) + "," +
                    text_of([&](char* o) { return put_decimals(o, t, 6); }) + "," +
                    text_of([&](char* o) { return std::to_chars(o, o + 64, first->_sampleIndex).ptr; }) + "," +
                    (first->_isLost ? "1" : "0");
            for (std::size_t c = 0; c < decimals.size(); ++c) {
                text += ",";
                if (first->_isLost || r >= lists[c].size()) {  // a lost row has no values
                    text += "nan";
                    continue;
                }
                const double v = lists[c][r]._data;
                text += decimals[c] >= 0 ? text_of([&](char* o) { return put_decimals(o, v, decimals[c]); })
                                         : text_of([&](char* o) { return std::to_chars(o, o + 64, static_cast<float>(v)).ptr; });
            }
            text += "\r\n";
        }
    }
    return text;
}

// Without `close`, what the table is destroyed with.
std::string written_table(const KindLayout& layout, const std::vector<SignalBatch>& batches, double origin_s,
                          bool close = true) {
    const fs::path path = fs::temp_directory_path() / ("kelvana_sample_table_test_" + std::to_string(::getpid()) + ".csv");
    {
        SampleTable table(path.string(), layout, origin_s);
        for (const auto& b : batches) table.add_batch(b);
        if (close) table.close();
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(path);
    return text;
}

TEST(SampleTable, RowsReadAsTheNumberWritersWriteThem) {
    struct Case {
        std::vector<int> decimals;
        bool ragged;
        double origin_s;
        std::size_t rows = 151;  // per batch: more than it places at once
        int batches = 3;
    };
    std::vector<Case> cases;
    for (int d = 0; d <= 9; ++d) cases.push_back({std::vector<int>(5, d), false, 1700000000.0});
    cases.push_back({{4, 4, 4}, true, 1700000000.0});                // values left out
    cases.push_back({{4, -1, 9, 2}, false, 1700000000.0});           // mixed precisions
    cases.push_back({{3, 3}, false, 1700000001.5});                  // times before the origin
    // Small batches, as a stream's, full ones beside ones that leave values out
    cases.push_back({std::vector<int>(8, 4), false, 1700000000.0, 10, 20});
    cases.push_back({{2, 2, 2}, true, 1700000000.0, 10, 30});
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE("decimals " + std::to_string(c.decimals.front()) + ", " + std::to_string(c.decimals.size()) +
                     " channels" + (c.ragged ? ", ragged" : ""));
        const KindLayout layout = layout_with(c.decimals);
        const auto batches = batches_for(c.decimals.size(), c.rows, c.batches, c.ragged, seed++);
        EXPECT_EQ(written_table(layout, batches, c.origin_s), expected_table(layout, c.decimals, batches, c.origin_s));
    }
}

// A table destroyed without close (a conversion that fails part way) still has every row it was
// given.
TEST(SampleTable, DestroyedUnclosedItKeepsItsRows) {
    const std::vector<int> decimals(4, 3);
    const KindLayout layout = layout_with(decimals);
    const auto batches = batches_for(decimals.size(), 10, 3, false, 7);
    EXPECT_EQ(written_table(layout, batches, 1700000000.0, false), expected_table(layout, decimals, batches, 1700000000.0));
}

}  // namespace
}  // namespace sensor::capture_formats
