// Where a conversion's files go: never over a capture it reads, by any path to it, and an
// export replaced whole, its next files ("-part2", ...) too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "kelvana/capture_formats.h"
#include "sensor/capture/capture_formats/output_names.h"
#include "tests/support/capture_builder.h"

// Named: the test files of this folder are compiled as one.
namespace capture_output_test {

namespace fs = std::filesystem;
using capture_fixture::CaptureBuilder;
using sensor::CaptureFormat;

constexpr std::uint64_t T0 = 1700000000000;  // a whole second
constexpr std::uint64_t kGapMs = 10 * 86400000ULL;  // past what an export of a small capture fills
constexpr double kRate = 10.0;

// An EEG stream of one device from `start_ms`, its link lost `gaps` times for 10 days and
// restored: BDF+/EDF+ go on in a next file after each gap.
CaptureBuilder eeg_capture(std::uint64_t start_ms, int gaps = 0) {
    capture_fixture::SlotConfig eeg;
    eeg.sample_rate = kRate;
    CaptureBuilder c;
    c.header(start_ms - 5).config(start_ms - 4, capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg}));
    const std::vector<std::vector<std::uint8_t>> rows(5, {10, 20});
    for (int run = 0; run <= gaps; ++run) {
        const std::uint64_t at = start_ms + std::uint64_t(run) * kGapMs;
        c.event(at, "stream_start");
        for (int p = 0; p < 20; ++p) c.data(at + 20 + std::uint64_t(p) * 500, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
        c.event(at + 10500, run == gaps ? "stream_stop" : "disconnect");
    }
    return c;
}

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        dir_ = fs::temp_directory_path() / ("kelvana_output_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { if (!std::getenv("KEEP")) fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Every entry under the folder, by its path in it: a link's target, a file's size and the
    // hash of its bytes.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            const std::string name = fs::relative(e.path(), dir_).string();
            if (e.is_symlink()) out[name] = "-> " + fs::read_symlink(e.path()).string();
            else if (e.is_directory()) out[name] = "folder";
            else {
                const std::string bytes = text_of(e.path());
                out[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
            }
        }
        return out;
    }
    static std::string text_of(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir_;
};

// However the output names a capture the conversion reads (the first file, a continuation,
// another capture converted with it; by its name, another path, a symbolic or hard link, a
// linked folder; the file itself or a recording's next file), the conversion is refused before
// anything is written, even with `replace`, naming both, and every capture stays as it was.
TEST_F(OutputTest, NoOutputIsACaptureTheConversionReads) {
    const auto set_up = [&] {
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        eeg_capture(T0).write(path("rec.bin"));
        eeg_capture(T0 + 60000).write(path("rec-cont1.bin"));  // the recording went on after the worker's end
        eeg_capture(T0, 1).write(path("gap.bin"));
        fs::create_directories(dir_ / "out");
        fs::create_symlink("rec-cont1.bin", dir_ / "link.bin");
        fs::create_hard_link(dir_ / "rec-cont1.bin", dir_ / "hard.bin");
        fs::create_directory_symlink(".", dir_ / "alias");
        fs::create_hard_link(dir_ / "rec.bin", dir_ / "out" / "gap.csv");
        fs::create_symlink("../rec.bin", dir_ / "out" / "gap-part2.edf");
    };
    struct Case {
        const char* name;
        CaptureFormat format;
        std::vector<std::string> captures;
        std::string out;
        std::string output;   // the output refused
        std::string capture;  // the capture it is
    };
    const std::vector<std::string> recording{path("rec.bin"), path("rec-cont1.bin")};
    const Case cases[] = {
        {"the capture", CaptureFormat::Bdf, recording, path("rec.bin"), path("rec.bin"), path("rec.bin")},
        {"the continuation", CaptureFormat::Bdf, recording, path("rec-cont1.bin"), path("rec-cont1.bin"),
         path("rec-cont1.bin")},
        {"the continuation listed first", CaptureFormat::Edf, {path("rec-cont1.bin"), path("rec.bin")},
         path("rec-cont1.bin"), path("rec-cont1.bin"), path("rec-cont1.bin")},
        {"the continuation by another path", CaptureFormat::Edf, recording, path("out/../rec-cont1.bin"),
         path("out/../rec-cont1.bin"), path("rec-cont1.bin")},
        {"a symbolic link to the continuation", CaptureFormat::Samples, recording, path("link.bin"), path("link.bin"),
         path("rec-cont1.bin")},
        {"a hard link to the continuation", CaptureFormat::Edf, recording, path("hard.bin"), path("hard.bin"),
         path("rec-cont1.bin")},
        {"the continuation in a linked folder", CaptureFormat::Bdf, recording, path("alias/rec-cont1.bin"),
         path("alias/rec-cont1.bin"), path("rec-cont1.bin")},
        {"another capture's hard link, a records CSV", CaptureFormat::Records, {path("gap.bin"), path("rec.bin")},
         path("out"), path("out/gap.csv"), path("rec.bin")},
        {"another capture's link, a next file", CaptureFormat::Edf, {path("gap.bin"), path("rec.bin")}, path("out"),
         path("out/gap-part2.edf"), path("rec.bin")},
    };
    for (const auto& c : cases) {
        set_up();
        const auto before = contents();
        sensor::CaptureConversionOptions options;
        options.format = c.format;
        options.out = c.out;
        options.replace = true;
        try {
            sensor::convertCaptures(c.captures, options);
            ADD_FAILURE() << c.name << ": converted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("the output " + c.output + " is the capture " + c.capture), std::string::npos)
                << c.name << ": " << e.what();
        }
        EXPECT_EQ(contents(), before) << c.name;
    }
}

// No format writes over an existing capture (known by its own header), whatever its name: one
// the user names (the recording's continuation, not listed), or a next file of the recording
// that falls on one, or one started under an output's name while the conversion ran. Refused
// with `replace` too, naming it, every file as it was. A capture named as a next file the
// export does not write stays beside it.
TEST_F(OutputTest, NoOutputIsAnyCapture) {
    struct Case {
        const char* name;
        CaptureFormat format;
        const char* capture_read;
        std::optional<std::string> out;
        std::string capture;  // an existing capture, not read
        bool refused;
        bool meanwhile = false;  // the capture begins once the conversion has begun
    };
    const Case cases[] = {
        {"the recording's continuation", CaptureFormat::Bdf, "rec.bin", path("rec-cont1.bin"), path("rec-cont1.bin"), true},
        {"a next file of the output", CaptureFormat::Edf, "gap.bin", path("out.bin"), path("out-part2.bin"), true},
        {"a next file beside the capture", CaptureFormat::Bdf, "gap.bin", std::nullopt, path("gap-part2.bdf"), true},
        {"a sample table", CaptureFormat::Samples, "rec.bin", path("table.csv"), path("table.csv"), true},
        {"a records CSV", CaptureFormat::Records, "rec.bin", path("notes.txt"), path("notes.txt"), true},
        {"a next file not written", CaptureFormat::Bdf, "rec.bin", std::nullopt, path("rec-part2.bdf"), false},
        {"begun meanwhile", CaptureFormat::Bdf, "gap.bin", std::nullopt, path("gap-part2.bdf"), true, true},
    };
    for (const auto& c : cases) {
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        eeg_capture(T0).write(path("rec.bin"));
        eeg_capture(T0, 1).write(path("gap.bin"));
        eeg_capture(T0 + 60000).write(c.capture);
        const std::string capture_bytes = text_of(c.capture);
        const auto before = contents();
        sensor::CaptureConversionOptions options;
        options.format = c.format;
        options.out = c.out;
        options.replace = true;
        if (c.meanwhile) {
            fs::remove(c.capture);
            options.on_progress = [&](const sensor::CaptureExportProgress&) {
                if (!fs::exists(c.capture)) eeg_capture(T0 + 60000).write(c.capture);
            };
        }
        try {
            const auto files = sensor::convertCaptures({path(c.capture_read)}, options).at(0).files;
            if (c.refused) ADD_FAILURE() << c.name << ": converted into " << ::testing::PrintToString(files);
            else EXPECT_EQ(files, std::vector<std::string>{path("rec.bdf")}) << c.name;
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.refused) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("the output " + c.capture + " is a capture file"), std::string::npos)
                << c.name << ": " << e.what();
            EXPECT_EQ(contents(), before) << c.name;
        }
        EXPECT_TRUE(text_of(c.capture) == capture_bytes) << c.name << ": the capture written over";
    }
}

// A recording that went on in next files ("gap-part2.bdf", "gap-part3.bdf") replaced by one of
// fewer: `replace` leaves none of the earlier export's next files beside the new ones (the notes
// say which went), and removes nothing else: no other name, link, folder or file that is not a
// BDF+/EDF+ file. An export that fails removes none, and without `replace` an earlier next
// file refuses the conversion as an earlier first file does.
TEST_F(OutputTest, ReplacingAnExportLeavesNoneOfItsEarlierNextFiles) {
    for (const CaptureFormat format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        const std::string ext = format == CaptureFormat::Bdf ? ".bdf" : ".edf";
        const std::string what = ext;
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        const std::string first = path("gap" + ext);
        const auto part = [&](int n) { return sensor::capture_formats::part_path(first, n); };
        sensor::CaptureConversionOptions options;
        options.format = format;
        eeg_capture(T0, 2).write(path("gap.bin"));
        ASSERT_EQ(sensor::convertCaptures({path("gap.bin")}, options).at(0).files,
                  (std::vector<std::string>{first, part(2), part(3)}))
            << what;
        // Named otherwise, or no file an export writes: none is the export's.
        for (const char* name : {"gap-part03", "gap-part1", "gap_part4", "gap-part5.bdf.bak"})
            fs::copy_file(part(2), path(name + (std::string(name).ends_with(".bak") ? "" : ext)));
        fs::copy_file(part(2), path(std::string("gap-part6") + (format == CaptureFormat::Bdf ? ".edf" : ".bdf")));
        std::ofstream(path("gap-part7" + ext)) << "the user's notes, not an export's file\n";
        fs::copy_file(part(2), path("elsewhere" + ext));
        fs::create_symlink("elsewhere" + ext, path("gap-part8" + ext));
        fs::create_directory(path("gap-part9" + ext));

        // A capture without a gap: its export would write no next file.
        eeg_capture(T0).write(path("gap.bin"));
        options.replace = true;
        // A failed export (here cancelled) replaces nothing.
        {
            const auto before = contents();
            auto cancelled = options;
            cancelled.on_progress = [](const sensor::CaptureExportProgress& p) {
                if (p.bytes_read > 0) throw std::runtime_error("cancelled");
            };
            EXPECT_THROW(sensor::convertCaptures({path("gap.bin")}, cancelled), std::runtime_error) << what;
            EXPECT_EQ(contents(), before) << what;
        }
        // Without `replace` an earlier next file is refused, whether or not its first file is there.
        {
            fs::rename(first, path("moved"));
            const auto before = contents();
            auto refusing = options;
            refusing.replace = false;
            try {
                sensor::convertCaptures({path("gap.bin")}, refusing);
                ADD_FAILURE() << what << ": converted";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(part(2) + " exists"), std::string::npos) << what << ": " << e.what();
            }
            EXPECT_EQ(contents(), before) << what;
            fs::rename(path("moved"), first);
        }
        const auto others = [&] {
            auto now = contents();
            for (const std::string& name : {std::string("gap.bin"), "gap" + ext, "gap-part2" + ext, "gap-part3" + ext})
                now.erase(name);
            return now;
        };
        const auto kept = others();
        // One gap: "-part3" goes; no gap: "-part2" goes too.
        for (const int gaps : {1, 0}) {
            eeg_capture(T0, gaps).write(path("gap.bin"));
            const auto result = sensor::convertCaptures({path("gap.bin")}, options).at(0);
            std::vector<std::string> files{first};
            if (gaps) files.push_back(part(2));
            EXPECT_EQ(result.files, files) << what;
            EXPECT_EQ(fs::exists(part(2)), gaps > 0) << what;
            EXPECT_FALSE(fs::exists(part(3))) << what;
            const std::string removed = "removed " + part(gaps ? 3 : 2) + ": the next files of the earlier export to " + first;
            EXPECT_TRUE(std::any_of(result.notes.begin(), result.notes.end(),
                                    [&](const std::string& n) { return n.find(removed) != std::string::npos; }))
                << what << ::testing::PrintToString(result.notes);
            EXPECT_EQ(others(), kept) << what;
        }
    }
}

// Next files are known by their names alone, numbered as part_path numbers them.
TEST(OutputNames, ANextFileIsKnownByItsName) {
    using sensor::capture_formats::part_number;
    struct Case {
        const char* first;
        const char* name;
        std::optional<int> part;
    };
    for (const auto& c : {Case{"d/rec.bdf", "rec-part2.bdf", 2}, Case{"rec.bdf", "rec-part123456789.bdf", 123456789},
                          Case{"d/a.b.edf", "a.b-part7.edf", 7}, Case{"rec", "rec-part3", 3},
                          Case{"rec.bdf", "rec-part1.bdf", std::nullopt}, Case{"rec.bdf", "rec-part02.bdf", std::nullopt},
                          Case{"rec.bdf", "rec-part.bdf", std::nullopt}, Case{"rec.bdf", "rec-part+2.bdf", std::nullopt},
                          Case{"rec.bdf", "rec-part2.edf", std::nullopt}, Case{"rec.bdf", "rec-part2-part3.bdf", std::nullopt},
                          Case{"rec.bdf", "rec-part1234567890.bdf", std::nullopt},
                          Case{"rec.bdf", "arec-part2.bdf", std::nullopt}, Case{"rec", "rec-part2.bdf", std::nullopt}})
        EXPECT_EQ(part_number(c.first, c.name), c.part) << c.first << " " << c.name;
}

}  // namespace capture_output_test
