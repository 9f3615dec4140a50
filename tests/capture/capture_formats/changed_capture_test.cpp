// Captures that change while they are converted: every read of a conversion takes the records
// its first read found, whatever happens to the file meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "kelvana/capture_formats.h"
#include "tests/support/capture_builder.h"

namespace {

namespace fs = std::filesystem;
using capture_fixture::Bytes;
using capture_fixture::CaptureBuilder;
using sensor::CaptureFormat;

constexpr std::uint64_t T0 = 1700000000000;  // a whole second
// 240 s of two EEG channels at 250 Hz, five samples a package, every tenth package lost: the
// capture's first half is past the records a read reports its progress after.
constexpr int kPackages = 12000;
constexpr int kHalf = kPackages / 2;

// Packages [from, to) of the stream started at `t0`; the stream's start before the first half,
// its stop after the second. `late_acc`: an accelerometer too, whose packages begin 20 s in,
// after the head the first look decodes.
CaptureBuilder stream_part(int from, int to, std::uint64_t t0 = T0, bool late_acc = false) {
    constexpr int kAccFrom = 1000;
    CaptureBuilder c;
    if (from == 0) {
        capture_fixture::SlotConfig eeg;
        eeg.k = 0.1;
        capture_fixture::SlotConfig acc{2, 1, 50.0, 3, 1, 1, 2, 16, 1, 0x7, 1.0 / 16384.0};
        auto config = late_acc ? capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg, acc})
                               : capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg});
        if (late_acc) config["feature_map"] = 0x400000 | 0x40;  // EEG and the accelerometer
        config["is_new_emg"] = true;
        c.header(t0 - 5).config(t0 - 4, config).event(t0, "stream_start");
    }
    for (int p = from; p < to; ++p) {
        if (p % 10 == 9) continue;
        std::vector<std::vector<std::uint8_t>> rows;
        for (int r = 0; r < 5; ++r) rows.push_back({static_cast<std::uint8_t>(p + r), static_cast<std::uint8_t>(p * 3 + r)});
        c.data(t0 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(static_cast<std::uint16_t>(p), rows));
        if (late_acc && p >= kAccFrom)
            c.data(t0 + std::uint64_t(p) * 20 + 1,
                   capture_fixture::acc_package_16bit(static_cast<std::uint16_t>(p - kAccFrom), {{100, -200, 16384}}));
    }
    if (to == kPackages) c.event(t0 + std::uint64_t(kPackages) * 20, "stream_stop");
    return c;
}

void write_bytes(const fs::path& path, const Bytes& bytes, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream f(path, std::ios::binary | mode);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string text_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class ChangedCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        dir_ = fs::temp_directory_path() / ("kelvana_changed_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        for (const char* sub : {"in", "out", "planned", "planned_out"}) fs::create_directories(dir_ / sub);
    }
    void TearDown() override {
        if (!std::getenv("KEEP")) fs::remove_all(dir_);
    }

    // Converts in/cap.bin into out/, calling `change` once: at the first progress once `when`
    // holds. Whether it was called is `changed_`.
    std::vector<sensor::CaptureConversionResult> convert_changing(CaptureFormat format,
                                                                  const std::function<bool()>& when,
                                                                  const std::function<void()>& change) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        options.out = (dir_ / "out").string() + "/";
        changed_ = false;
        options.on_progress = [&](const sensor::CaptureExportProgress&) {
            if (changed_ || !when()) return;
            changed_ = true;
            change();
        };
        return sensor::convertCaptures({(dir_ / "in" / "cap.bin").string()}, options);
    }
    bool staged_any() const { return !fs::is_empty(dir_ / "out"); }
    fs::path capture() const { return dir_ / "in" / "cap.bin"; }

    fs::path dir_;
    bool changed_ = false;
};

const CaptureFormat kFormats[] = {CaptureFormat::Bdf, CaptureFormat::Edf, CaptureFormat::Samples};

// The rest of the recording appended the moment the writing read's first file is staged: the
// files are those of the capture as it stood (converted alone, under the same name), and the
// notes say what was left for another export. So when the capture, as the conversion began,
// ended in a record still being written (its whole records are converted), and when a kind
// that starts after the first look's head has the conversion start again.
TEST_F(ChangedCaptureTest, CaptureThatGrowsIsConvertedAsItStoodAndTheRestIsNamed) {
    struct Variant {
        std::size_t begun;  // bytes of the rest's first record there when the conversion began
        bool late_acc;
    };
    for (const Variant v : {Variant{0, false}, Variant{20, false}, Variant{0, true}}) {
        const Bytes head = stream_part(0, kHalf, T0, v.late_acc).bytes();
        const Bytes tail = stream_part(kHalf, kPackages, T0, v.late_acc).bytes();
        const std::size_t begun = v.begun;
        for (const auto format : kFormats) {
            SCOPED_TRACE(fmt::format("{}, {} bytes of a record begun{}", sensor::captureFormatName(format), begun,
                                     v.late_acc ? ", a late kind" : ""));
            for (const char* sub : {"out", "planned_out"}) fs::remove_all(dir_ / sub), fs::create_directories(dir_ / sub);
            write_bytes(dir_ / "planned" / "cap.bin", head);
            sensor::CaptureConversionOptions planned_options;
            planned_options.format = format;
            planned_options.out = (dir_ / "planned_out").string() + "/";
            const auto planned = sensor::convertCaptures({(dir_ / "planned" / "cap.bin").string()}, planned_options);

            write_bytes(capture(), head);
            write_bytes(capture(), Bytes(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(begun)), std::ios::app);
            const auto results = convert_changing(format, [&] { return staged_any(); }, [&] {
                write_bytes(capture(), Bytes(tail.begin() + static_cast<std::ptrdiff_t>(begun), tail.end()), std::ios::app);
            });
            ASSERT_TRUE(changed_) << "the capture was not appended to during the writing read";
            ASSERT_EQ(results.size(), 1u);
            ASSERT_EQ(results[0].files.size(), planned[0].files.size());
            if (v.late_acc && format == CaptureFormat::Samples) {
                EXPECT_EQ(results[0].files.size(), 2u);  // EEG, ACC
            }
            for (std::size_t i = 0; i < results[0].files.size(); ++i) {
                const fs::path written = results[0].files[i], expected = planned[0].files[i];
                EXPECT_EQ(written.filename(), expected.filename());
                EXPECT_TRUE(text_of(written) == text_of(expected)) << written << " differs from " << expected;
            }
            const std::string said =
                fmt::format("the capture grew while it was converted: it was converted as it stood when the "
                            "conversion began, its first {} bytes of whole records; the {} bytes after them were "
                            "left for another export",
                            head.size(), tail.size());
            EXPECT_EQ(std::count_if(results[0].notes.begin(), results[0].notes.end(),
                                    [&](const std::string& n) { return n.find(said) != std::string::npos; }),
                      1)
                << fmt::format("{}", fmt::join(results[0].notes, "\n"));
            // Nothing was taken as late and left out, nor filled for want of the appended records.
            for (const auto& note : results[0].notes) EXPECT_EQ(note.find("left out"), std::string::npos) << note;
        }
    }
}

// A recording's continuation that grows while the recording is converted: the same, the note
// naming it.
TEST_F(ChangedCaptureTest, ContinuationThatGrowsIsConvertedAsItStood) {
    const std::uint64_t went_on = T0 + std::uint64_t(kPackages) * 20;  // after the first file's last record
    const Bytes first = stream_part(0, kHalf).bytes();
    const Bytes head = stream_part(0, kHalf / 2, went_on).bytes();
    const Bytes tail = stream_part(kHalf / 2, kPackages, went_on).bytes();
    const fs::path continuation = dir_ / "in" / "cap-cont1.bin";
    write_bytes(dir_ / "planned" / "cap.bin", first);
    write_bytes(dir_ / "planned" / "cap-cont1.bin", head);
    sensor::CaptureConversionOptions planned_options;
    planned_options.out = (dir_ / "planned_out").string() + "/";
    const auto planned = sensor::convertCaptures(
        {(dir_ / "planned" / "cap.bin").string(), (dir_ / "planned" / "cap-cont1.bin").string()}, planned_options);

    write_bytes(capture(), first);
    write_bytes(continuation, head);
    sensor::CaptureConversionOptions options;
    options.out = (dir_ / "out").string() + "/";
    options.on_progress = [&](const sensor::CaptureExportProgress&) {
        if (changed_ || !staged_any()) return;
        changed_ = true;
        write_bytes(continuation, tail, std::ios::app);
    };
    const auto results = sensor::convertCaptures({capture().string(), continuation.string()}, options);
    ASSERT_TRUE(changed_);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].files.size(), 1u);
    EXPECT_TRUE(text_of(results[0].files[0]) == text_of(planned.at(0).files.at(0)));
    const std::string said = fmt::format("its continuation {} grew while it was converted", continuation.string());
    EXPECT_EQ(std::count_if(results[0].notes.begin(), results[0].notes.end(),
                            [&](const std::string& n) { return n.find(said) != std::string::npos; }),
              1)
        << fmt::format("{}", fmt::join(results[0].notes, "\n"));
}

// Replaced, rewritten or cut short once a read has begun: the later reads never convert other
// records against the first read's plan.
TEST_F(ChangedCaptureTest, CaptureChangedBetweenReadsIsRefusedOrEndsAtItsDamage) {
    const Bytes whole = [] {
        Bytes b = stream_part(0, kHalf).bytes();
        const Bytes tail = stream_part(kHalf, kPackages).bytes();
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    }();
    // A sample of the stream's first second (its 50th package's), other than recorded.
    const std::size_t sample_at = stream_part(0, 0).bytes().size() + 50 * (13 + 13) + 13 + 5;
    Bytes altered = whole;
    altered[sample_at] ^= 0x5a;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool refused;  // else ends at damage, its files written
    };
    const Case cases[] = {
        {"replaced by another file",
         [&](const fs::path& p) {
             write_bytes(p.string() + ".new", altered);
             fs::rename(p.string() + ".new", p);
         },
         true},
        {"rewritten in place",
         [&](const fs::path& p) {
             std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(static_cast<std::streamoff>(sample_at));
             f.put(static_cast<char>(altered[sample_at]));
         },
         true},
        {"cut short", [&](const fs::path& p) { fs::resize_file(p, whole.size() * 2 / 3 + 5); }, false},
    };
    for (const auto format : kFormats) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", sensor::captureFormatName(format), c.name));
            fs::remove_all(dir_ / "out");
            fs::create_directories(dir_ / "out");
            write_bytes(capture(), whole);
            std::string error;
            try {
                convert_changing(format, [] { return true; }, [&] { c.change(capture()); });
            } catch (const sensor::CaptureExportError& e) {
                error = e.what();
            }
            ASSERT_TRUE(changed_);
            if (c.refused) {
                EXPECT_NE(error.find("the capture changed while it was converted"), std::string::npos) << error;
                EXPECT_TRUE(fs::is_empty(dir_ / "out")) << "a refused conversion wrote files";
            } else {
                EXPECT_NE(error.find("damaged record (cut short"), std::string::npos) << error;
                EXPECT_NE(error.find("the records before it were converted into"), std::string::npos) << error;
                EXPECT_FALSE(fs::is_empty(dir_ / "out"));
            }
        }
    }
}

}  // namespace
