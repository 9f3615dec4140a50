// The kit writes a file's annotations into its datarecords itself, after EDFlib closed it: the
// bytes must be EDFlib's own. Each case writes the same file twice, once with EDFlib holding
// the annotations and once through EdfFile, and compares them.
#include "sensor/capture/capture_formats/edf_file.h"

#include <edflib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using sensor::capture_formats::EdfFile;
using sensor::capture_formats::EdfHeader;
using sensor::capture_formats::EdfKind;

namespace {

// Times are in seconds from the start of the recording, and a negative duration means the mark has
// none.
struct Mark {
    double onset_s, duration_s;
    std::string text;
};

// One file to be written twice. Both writers take everything from the same Case, so the two files
// should differ only if the annotations are laid out differently. The name becomes part of both
// file names, so it has to be unique among the cases.
struct Case {
    const char* name;
    EdfKind kind;
    // 100000 is a datarecord of one second, 25000 one of a quarter second.
    std::int64_t record_units;  // 10 us
    int subsecond_100ns;
    int annotation_signals;
    int records;
    std::vector<Mark> marks;
};

// Both signals span the full digital range of the format. Their 4 and 2 samples a datarecord are
// the six that record_of lays out, so a change to one needs the same change in the other.
EdfHeader header_of(const Case& c) {
    EdfHeader h;
    h.kind = c.kind;
    const int top = sensor::capture_formats::digital_max(c.kind), bottom = sensor::capture_formats::digital_min(c.kind);
    h.signals = {{"EEG 1", "uV", -100.0, 100.0, bottom, top, 4, "", ""}, {"ACC X", "g", -2.0, 2.0, bottom, top, 2, "", ""}};
    h.record_units = c.record_units;
    h.annotation_signals = c.annotation_signals;
    h.start = {2024, 3, 5, 10, 20, 30, c.subsecond_100ns};
    return h;
}

// One datarecord as raw bytes, the four samples of the first signal and then the two of the
// second: 18 bytes for BDF at 3 a sample, 12 for EDF at 2. The four bytes after them stay zero.
// Each datarecord starts 7 higher than the one before, so swapped or repeated datarecords would
// show in the comparison.
std::vector<std::uint8_t> record_of(const Case& c, int r) {
    const std::size_t width = c.kind == EdfKind::Bdf ? 3 : 2;
    std::vector<std::uint8_t> record(6 * width + 4);
    for (std::size_t i = 0; i < 6 * width; ++i) record[i] = std::uint8_t(r * 7 + i);
    return record;
}

// EDFlib takes annotation times in units of 100 us, so 0.0123 s becomes 123. Rounding matters
// because a product that lands just under a whole number would lose a unit if it were cut off.
long long units(double s) { return std::llround(s * 10000.0); }

// The file as EDFlib alone writes it.
void write_with_edflib(const std::string& path, const Case& c) {
    const EdfHeader h = header_of(c);
    const int handle = edfopen_file_writeonly(path.c_str(), c.kind == EdfKind::Bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS,
                                              int(h.signals.size()));
    // A failed ASSERT leaves only this helper, and the test goes on to the comparison.
    ASSERT_GE(handle, 0);
    for (int s = 0; s < int(h.signals.size()); ++s) {
        const auto& sig = h.signals[std::size_t(s)];
        // EDFlib takes the samples of one datarecord here, not a rate in Hz: 4 samples in a
        // datarecord of 0.25 s make 16 Hz.
        ASSERT_EQ(edf_set_samplefrequency(handle, s, int(sig.samples_per_record)), 0);
        ASSERT_EQ(edf_set_physical_maximum(handle, s, sig.physical_max), 0);
        ASSERT_EQ(edf_set_physical_minimum(handle, s, sig.physical_min), 0);
        ASSERT_EQ(edf_set_digital_maximum(handle, s, sig.digital_max), 0);
        ASSERT_EQ(edf_set_digital_minimum(handle, s, sig.digital_min), 0);
        ASSERT_EQ(edf_set_label(handle, s, sig.label.c_str()), 0);
        ASSERT_EQ(edf_set_physical_dimension(handle, s, sig.unit.c_str()), 0);
    }
    ASSERT_EQ(edf_set_datarecord_duration(handle, int(h.record_units)), 0);
    ASSERT_EQ(edf_set_number_of_annotation_signals(handle, h.annotation_signals), 0);
    const auto& t = h.start;
    ASSERT_EQ(edf_set_startdatetime(handle, t.year, t.month, t.day, t.hour, t.minute, t.second), 0);
    ASSERT_EQ(edf_set_subsecond_starttime(handle, t.subsecond_100ns), 0);
    for (int r = 0; r < c.records; ++r) {
        auto record = record_of(c, r);
        // One call writes a whole datarecord, all signals in turn, which is why record_of puts
        // them one after the other.
        const int result = c.kind == EdfKind::Bdf ? edf_blockwrite_digital_3byte_samples(handle, record.data())
                                                  : edf_blockwrite_digital_short_samples(handle, reinterpret_cast<short*>(record.data()));
        ASSERT_EQ(result, 0);
    }
    // Only a negative duration turns into EDFlib's -1 for none; a duration of 0 is passed on as a
    // real one.
    for (const auto& m : c.marks)
        ASSERT_EQ(edfwrite_annotation_utf8(handle, units(m.onset_s), m.duration_s < 0 ? -1 : units(m.duration_s), m.text.c_str()), 0);
    ASSERT_EQ(edfclose_file(handle), 0);
}

// Follows the order of write_with_edflib: all datarecords, then the marks, then the close, after
// which the file can be compared.
void write_with_edf_file(const std::string& path, const Case& c) {
    EdfFile file(path, header_of(c));
    for (int r = 0; r < c.records; ++r) {
        auto record = record_of(c, r);
        file.write_record(record);
    }
    for (const auto& m : c.marks) file.annotate(m.onset_s, m.duration_s, m.text);
    file.close();
}

// A file that cannot be opened reads as an empty string, which the test rules out for EDFlib's
// file before it compares.
std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Marks of every form: whole and fractional onsets and durations, none, zero, a text past 40
// bytes, control characters and UTF-8; more than one a datarecord.
std::vector<Mark> many_marks(int count) {
    std::vector<Mark> marks;
    for (int i = 0; i < count; ++i) {
        // The third of every five marks uses the whole second i instead, so the onsets are not in
        // time order: 0.37, 2.0, 1.11 for i from 1 to 3.
        const double onset = i * 0.37;
        switch (i % 5) {
            case 0: marks.push_back({onset, -1.0, "stream start"}); break;
            case 1: marks.push_back({onset, 0.0123, "BAD_lost 12 EEG samples"}); break;
            case 2: marks.push_back({double(i), 2.0, "lost 1 ACC samples"}); break;
            case 3: marks.push_back({onset, 0.0, "a text longer than the forty bytes a slot keeps of it"}); break;
            default: marks.push_back({onset, 1.5, "tab\there, \xc3\xa9t\xc3\xa9 and a newline\n"}); break;
        }
    }
    return marks;
}

}  // namespace

TEST(EdfFileTest, AnnotationsAreWrittenAsEdflibWritesThem) {
    // The process id keeps test runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("kelvana_edf_file_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // With one mark a slot, and a slot for each annotation signal in each datarecord, most cases
    // have room to spare, such as 2 * 20 = 40 slots for 33 marks. "more_marks_than_slots" has 2 *
    // 3 = 6 for 9, and "no_records" has none for 3.
    const std::vector<Case> cases = {
        {"bdf_one_signal", EdfKind::Bdf, 100000, 0, 1, 12, many_marks(10)},
        {"edf_three_signals", EdfKind::Edf, 100000, 0, 3, 8, many_marks(20)},
        {"fractional_records_and_start", EdfKind::Bdf, 25000, 1234567, 2, 20, many_marks(33)},
        {"edf_fractional_start", EdfKind::Edf, 200000, 5000000, 1, 5, many_marks(4)},
        {"more_marks_than_slots", EdfKind::Edf, 100000, 0, 2, 3, many_marks(9)},
        {"no_marks", EdfKind::Bdf, 100000, 0, 1, 3, {}},
        {"no_records", EdfKind::Bdf, 100000, 0, 1, 0, many_marks(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string edflib = (dir / (std::string(c.name) + "_edflib")).string();
        const std::string kit = (dir / (std::string(c.name) + "_kit")).string();
        write_with_edflib(edflib, c);
        write_with_edf_file(kit, c);
        const std::string expected = bytes_of(edflib), written = bytes_of(kit);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(written.size(), expected.size());
        // Compared as a bool so that a failure does not print two binary files; the size check
        // above gives the numbers.
        EXPECT_TRUE(written == expected);
        EXPECT_FALSE(fs::exists(kit + ".annotations"));  // what was set aside is gone
    }
    fs::remove_all(dir);
}
