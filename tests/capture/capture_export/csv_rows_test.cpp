// The text forms and row builders of the CSV, and the file format the writer keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/capture/capture_export/csv_rows.h"
#include "sensor/capture/capture_export/csv_writer.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "kelvana/signal_batch.h"
#include "tests/capture/capture_export/export_test_support.h"

namespace {

namespace ce = sensor::capture_export;
namespace cw = sensor::capture_writer;
using export_test::ExportTest;
using export_test::sample;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters only, with no terminating zero, so "stream_start" gives 12 payload bytes.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Columns 5 to 10 as the conversion writes them in place, and as the row builder's
// fields written one by one: the two must agree byte for byte.
// The float and count texts are carried from row to row, as the conversion does: a
// changed value must not keep the text of the one before.
ce::ParsedRowTexts carried_texts;

// put_parsed_fields writes through a raw pointer and returns the end of what it wrote. The string
// must therefore first be as long as parsed_fields_bound says, and is then cut to the length
// really used. carried_texts lives across calls, so the result is also a check on what the
// previous batch left there.
std::string fields_in_place(const sensor::SignalBatch& b) {
    std::string s(ce::parsed_fields_bound(b), '\0');
    s.resize(static_cast<std::size_t>(ce::put_parsed_fields(s.data(), b, carried_texts) - s.data()));
    return s;
}

// Starts at index 4 because timestamp, mac, type and raw_hex are not among the fields
// put_parsed_fields writes. Fields go through append_csv_field, so "[10, 10]" gets its quotes here
// just as it must in the in-place form.
std::string fields_as_csv(const ce::CsvRow& row) {
    std::string s;
    for (std::size_t i = 4; i < row.size(); ++i) {
        if (i > 4) s += ',';
        ce::append_csv_field(s, row[i]);
    }
    return s;
}

// ---- file format --------------------------------------------------------------------

TEST_F(ExportTest, HeaderRowAndQuotingAsWrittenToTheFile) {
    const auto p = path("out.csv");
    // The old content is longer than the two rows written below, so any part of it left behind
    // would show up in the comparison.
    write_text(p, std::string(5000, 'x'));  // an existing file is overwritten, not appended to
    {
        ce::CsvFileWriter w(p);
        w.write_row(ce::CSV_HEADER);
        // Ten fields, one for each header column. A comma, a quote, a lone CR and a lone LF each
        // force quotes, and an inner quote is doubled; empty and non-ASCII fields stay bare.
        w.write_row(ce::CsvRowView{"plain", "a,b", "say \"hi\"", "cr\rhere", "lf\nhere", "", "é", "", "", "end"});
        w.close();
    }
    EXPECT_EQ(read_text(p),
              "timestamp,mac,type,raw_hex,signal_kind,sample_rate,channel_count,lost_count,samples_info,first_sample\r\n"
              "plain,\"a,b\",\"say \"\"hi\"\"\",\"cr\rhere\",\"lf\nhere\",,é,,,end\r\n");
}

TEST(CsvField, HexOfEveryByteValueAtEveryOffset) {
    Bytes all(256);
    std::string expected;
    for (int b = 0; b < 256; ++b) {
        // Byte b stands at index b and its two lowercase digits at 2 * b in the expected text.
        // That is why a slice of the bytes maps to a substring with both start and length doubled.
        all[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b);
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        expected += pair;
    }
    // Lengths and starts that leave every kind of remainder after whole blocks.
    for (const std::size_t start : {0u, 1u, 15u, 17u})
        for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 33u, 239u})
            EXPECT_EQ(ce::to_hex(std::span(all).subspan(start, length)), expected.substr(2 * start, 2 * length))
                << start << "+" << length;
}

TEST_F(ExportTest, WriterRefusesAPathItCannotCreate) {
    EXPECT_THROW(ce::CsvFileWriter(path("missing_dir/out.csv")), std::system_error);
    EXPECT_THROW(ce::CsvFileWriter(dir_.string()), std::system_error);  // a directory
}

// ---- record time text -----------------------------------------------------------------

TEST_F(ExportTest, RecordTimeTextInLocalTime) {
    struct Case {
        const char* tz;
        std::uint64_t ts_ms;
        const char* text;
    };
    // A whole second is written without a fraction; otherwise the milliseconds take six digits, so
    // 1 ms becomes .001000. The sign in a POSIX TZ string is what must be added to local time to
    // reach UTC: CET-1 is one hour ahead, and <-0330>3:30 turns midnight into 20:30 of the day
    // before. 253402300799999 is the last millisecond of year 9999.
    const Case cases[] = {
        {"UTC", 0, "1970-01-01T00:00:00"},
        {"UTC", 123, "1970-01-01T00:00:00.123000"},
        {"UTC", 1700000000001, "2023-11-14T22:13:20.001000"},
        {"UTC", 1700000000999, "2023-11-14T22:13:20.999000"},
        {"UTC", 253402300799999, "9999-12-31T23:59:59.999000"},
        // Central European time, with its summer rule: +1 h in winter, +2 h in summer.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1704067200000, "2024-01-01T01:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1719792000500, "2024-07-01T02:00:00.500000"},
        {"<-0330>3:30", 0, "1969-12-31T20:30:00"},
    };
    for (const auto& c : cases) {
        // The zone is process-wide state and has to be set before either formatter runs.
        export_test::set_time_zone(c.tz);
        EXPECT_EQ(ce::_ts_str(c.ts_ms), c.text) << c.tz << " " << c.ts_ms;
        // A new cache for each case, so no text made under the previous zone can be reused; reuse
        // within one zone is tested separately below.
        ce::RecordTimeText cached;
        EXPECT_EQ(cached.format(c.ts_ms), c.text) << c.tz << " " << c.ts_ms;
    }
}

TEST_F(ExportTest, CachedTimeTextFollowsEverySecondAndZoneShift) {
    // Across a summer-time change the same cache must not reuse the old second's text.
    export_test::set_time_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    ce::RecordTimeText cached;
    // One second before the clocks go forward. The next UTC second is 01:00:00, where the offset
    // changes from +1 h to +2 h, so the local text jumps from 01:59:59 to 03:00:00.
    const std::uint64_t before_change = 1711846799000;  // 2024-03-31 00:59:59 UTC
    EXPECT_EQ(cached.format(before_change), "2024-03-31T01:59:59");
    // Still the same second: only the fraction may differ from the text before.
    EXPECT_EQ(cached.format(before_change + 250), "2024-03-31T01:59:59.250000");
    EXPECT_EQ(cached.format(before_change + 1000), "2024-03-31T03:00:00");
    // Going back in time must format again too; a cache that only looked for later seconds would
    // still show 03:00:00.
    EXPECT_EQ(cached.format(before_change), "2024-03-31T01:59:59");  // back again
}

TEST_F(ExportTest, TimeBeyondYear9999Fails) {
    // One millisecond past the last value accepted in the cases above, so this pins the exact
    // limit. The 64-bit maximum checks that a huge value is also refused and not wrapped into a
    // valid date.
    EXPECT_THROW(ce::_ts_str(253402300800000), std::out_of_range);
    EXPECT_THROW(ce::_ts_str(std::numeric_limits<std::uint64_t>::max()), std::out_of_range);
    ce::RecordTimeText cached;
    EXPECT_THROW(cached.format(253402300800000), std::out_of_range);
}

// ---- command, response and event rows --------------------------------------------------------

TEST_F(ExportTest, CommandAndResponseRows) {
    struct Case {
        int type;
        Bytes payload;
        const char* hex;
        const char* description;
    };
    // In a sent command the first byte selects the name and the rest shows only in the hex. In a
    // response the result code comes first and the command second, yet the text puts the command
    // first: 04 21 reads SET_EEG_CONFIG:BUSY. Unknown values appear as hex numbers. A description
    // needs one byte for a send and two for a response; with fewer it is empty, while the hex
    // column still shows what came.
    const Case cases[] = {
        {cw::BIN_RECORD_CMD_SEND, {0x07}, "07", "GET_BATTERY_LEVEL"},
        {cw::BIN_RECORD_CMD_SEND, {0x10, 0x01, 0x00, 0x00, 0x00}, "1001000000", "SET_DATA_NOTIF_SWITCH"},
        {cw::BIN_RECORD_CMD_SEND, {0x7F, 0xAB}, "7fab", "0x7f"},
        {cw::BIN_RECORD_CMD_SEND, {}, "", ""},
        {cw::BIN_RECORD_CMD_RECV, {0x00, 0x07, 0x57}, "000757", "GET_BATTERY_LEVEL:SUCCESS"},
        {cw::BIN_RECORD_CMD_RECV, {0x04, 0x21}, "0421", "SET_EEG_CONFIG:BUSY"},
        {cw::BIN_RECORD_CMD_RECV, {0xFF, 0x7F}, "ff7f", "0x7f:0xff"},
        {cw::BIN_RECORD_CMD_RECV, {0x00}, "00", ""},
        {cw::BIN_RECORD_CMD_RECV, {}, "", ""},
    };
    for (const auto& c : cases) {
        const auto row = ce::_cmd_row(c.type, 1700000000001, "AA:BB:CC:DD:EE:FF", c.payload);
        // The description shares the fifth column, signal_kind, with the parsed rows; the five
        // columns after it stay empty.
        const ce::CsvRow expected{"2023-11-14T22:13:20.001000", "AA:BB:CC:DD:EE:FF",
                                  c.type == cw::BIN_RECORD_CMD_SEND ? "cmd_send" : "cmd_recv",
                                  c.hex, c.description, "", "", "", "", ""};
        EXPECT_EQ(row, expected) << c.hex;
    }
    EXPECT_EQ(ce::_command_name(0x06), "GET_FIRMWARE_REVISION");
    EXPECT_EQ(ce::_command_name(0x00), "0x00");
    EXPECT_EQ(ce::_command_name(0x1FF), "0x1ff");  // beyond a byte: no member, at least two digits
    EXPECT_EQ(ce::_response_code_name(0x05), "0x05");
}

TEST_F(ExportTest, EventRowsDecodeTheirNameReplacingBadBytes) {
    const auto start = ce::event_row(0, "", bytes("stream_start"));
    EXPECT_EQ(start, (ce::CsvRow{"1970-01-01T00:00:00", "", "event", "73747265616d5f7374617274", "stream_start", "", "",
                                 "", "", ""}));
    // 0xFF can't occur in UTF-8, and 0xC3 opens a two-byte sequence that the payload ends before
    // completing. Each becomes one U+FFFD, the bytes EF BF BD, while the hex column keeps the
    // original payload.
    const auto bad = ce::event_row(0, "m", Bytes{'o', 0xFF, 'k', 0xC3});
    EXPECT_EQ(bad[3], "6fff6bc3");
    EXPECT_EQ(bad[4], "o\xEF\xBF\xBDk\xEF\xBF\xBD");
    EXPECT_EQ(ce::event_row(0, "m", {})[4], "");
}

// ---- parsed rows -------------------------------------------------------------------------------

sensor::SignalBatch two_channel_batch(int first_index, std::size_t samples = 10) {
    sensor::SignalBatch b;
    b._deviceMac = "AA:BB:CC:DD:EE:01";
    b._signalKind = sensor::SignalKind::NTF_EEG;
    b._sampleRate = 250.0;
    b._channelCount = 2;
    b._lostPackageCount = 3;
    b._channelSamples.resize(2);
    // Both channels get the same values and indices, counting up from first_index: 7 with ten
    // samples gives 7 to 16. Only the channel index differs, so ch= in a row tells which channel
    // its first sample came from.
    for (int c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < samples; ++i) b._channelSamples[c].push_back(sample(c, first_index + int(i), 12.5, 1000));
    return b;
}

TEST_F(ExportTest, ParsedRowOfATwoChannelBatch) {
    auto b = two_channel_batch(7);
    b._channelSamples[0][0]._impedance = 2048.5;
    b._channelSamples[0][0]._saturation = 1e-05;
    // The sample's time is derived from its index and the rate: 7 * 1000 / 250 = 28 ms. It doesn't
    // depend on the record time passed here, which appears only in the first column.
    const auto row = ce::_parsed_row(1700000000123, b);
    EXPECT_EQ(row, (ce::CsvRow{"2023-11-14T22:13:20.123000", "AA:BB:CC:DD:EE:01", "parsed", "", "NTF_EEG", "250.0", "2",
                               "3", "[10, 10]",
                               "data=12.5|raw=1000|imp=2048.5|sat=1e-05|idx=7|ts=28|ch=0|lost=False"}));

    // The file holds the per-channel counts in quotes: they contain a comma.
    const auto p = path("parsed.csv");
    {
        ce::CsvFileWriter w(p);
        w.write_row(row);
        w.close();
    }
    EXPECT_NE(read_text(p).find(",\"[10, 10]\",data=12.5|"), std::string::npos);
}

TEST_F(ExportTest, ParsedRowFirstSampleCases) {
    struct Case {
        const char* what;
        std::function<void(sensor::SignalBatch&)> change;
        const char* samples_info;
        const char* first_sample;
    };
    // samples_info lists a count for each channel, empty ones included, while first_sample comes
    // from the first channel that has a sample; with channel 0 empty that is ch=1. With no sample
    // at all the field is empty. A zero or negative rate gives ts=0 instead of a division by it.
    const Case cases[] = {
        {"both channels empty", [](auto& b) { b._channelSamples.assign(2, {}); }, "[0, 0]", ""},
        {"no channels", [](auto& b) { b._channelSamples.clear(); }, "[]", ""},
        {"one channel", [](auto& b) { b._channelSamples.resize(1); }, "[10]",
         "data=12.5|raw=1000|imp=0.0|sat=0.0|idx=7|ts=28|ch=0|lost=False"},
        {"first channel empty",
         [](auto& b) { b._channelSamples[0].clear(); },
         "[0, 10]", "data=12.5|raw=1000|imp=0.0|sat=0.0|idx=7|ts=28|ch=1|lost=False"},
        {"rate 0", [](auto& b) { b._sampleRate = 0.0; }, "[10, 10]",
         "data=12.5|raw=1000|imp=0.0|sat=0.0|idx=7|ts=0|ch=0|lost=False"},
        {"negative rate", [](auto& b) { b._sampleRate = -250.0; }, "[10, 10]",
         "data=12.5|raw=1000|imp=0.0|sat=0.0|idx=7|ts=0|ch=0|lost=False"},
        {"float32 value widened, lost, negative raw",
         [](auto& b) {
             auto& s = b._channelSamples[0][0];
             // Widening 0.1f to double keeps the float's rounding error, so the text shows
             // 0.10000000149011612 and not 0.1.
             s._data = static_cast<double>(0.1f);
             s._rawData = -5;
             s._isLost = true;
         },
         "[10, 10]", "data=0.10000000149011612|raw=-5|imp=0.0|sat=0.0|idx=7|ts=28|ch=0|lost=True"},
        {"time truncated toward zero",
         [](auto& b) {
             b._sampleRate = 3.0;
             // 2 * 1000 / 3 is 666.67, and the expected 666 shows that the fraction is dropped;
             // rounding would give 667.
             b._channelSamples[0][0]._sampleIndex = 2;  // 666.67 ms
         },
         "[10, 10]", "data=12.5|raw=1000|imp=0.0|sat=0.0|idx=2|ts=666|ch=0|lost=False"},
        {"negative zero saturation right after a positive zero",
         [](auto& b) { b._channelSamples[0][0]._saturation = -0.0; },
         "[10, 10]", "data=12.5|raw=1000|imp=0.0|sat=-0.0|idx=7|ts=28|ch=0|lost=False"},
        {"non-finite and negative zero",
         [](auto& b) {
             auto& s = b._channelSamples[0][0];
             s._data = -0.0;
             s._impedance = std::numeric_limits<double>::infinity();
             // NaN is unequal even to itself, so a carried text can't be matched to it by a plain
             // comparison of values.
             s._saturation = std::nan("");
         },
         "[10, 10]", "data=-0.0|raw=1000|imp=inf|sat=nan|idx=7|ts=28|ch=0|lost=False"},
    };
    for (const auto& c : cases) {
        // Each case changes its own new batch, so changes don't add up from case to case.
        auto b = two_channel_batch(7);
        c.change(b);
        const auto row = ce::_parsed_row(0, b);
        EXPECT_EQ(row[8], c.samples_info) << c.what;
        EXPECT_EQ(row[9], c.first_sample) << c.what;
        // The order of the cases matters here because carried_texts passes from one to the next.
        // The case before the negative zero saturation leaves 0.0 behind; since -0.0 == 0.0, reuse
        // decided by that comparison would write "0.0" where "-0.0" is due.
        EXPECT_EQ(fields_in_place(b), fields_as_csv(row)) << c.what;
    }
}

TEST_F(ExportTest, ParsedRowMacKindAndRateForms) {
    auto b = two_channel_batch(0);
    b._deviceMac.clear();
    b._sampleRate = static_cast<double>(0.1f);
    // The cast makes a kind outside the named ones, which both ways of writing must show as plain
    // 99.
    b._signalKind = static_cast<sensor::SignalKind>(99);  // no member name: its number
    const auto row = ce::_parsed_row(0, b);
    EXPECT_EQ(row[1], "");
    EXPECT_EQ(row[4], "99");
    EXPECT_EQ(row[5], "0.10000000149011612");

    // The MAC isn't part of this comparison, as it stands before column 5; the unnamed kind and
    // the long rate text are.
    EXPECT_EQ(fields_in_place(b), fields_as_csv(row));

    // A rate this large switches to exponent form, with a sign in the exponent and no added ".0".
    b._sampleRate = 1.5e16;
    EXPECT_EQ(ce::_parsed_row(0, b)[5], "1.5e+16");
}

}  // namespace
