// A capture's extent: every read of a conversion stops where the first found the file's end,
// and one that reads other records where an earlier read ended is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "sensor/capture/capture_decoding/capture_extent.h"
#include "sensor/capture/capture_decoding/record_walk.h"
#include "tests/support/capture_builder.h"

namespace {

namespace fs = std::filesystem;
using capture_fixture::Bytes;
using capture_fixture::CaptureBuilder;
using sensor::capture_decoding::CaptureExtent;

class CaptureExtentTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (fs::temp_directory_path() / ("kelvana_extent_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin"))
                    .string();
    }
    void TearDown() override { fs::remove(path_); }
    void write(const Bytes& bytes, std::ios::openmode mode = std::ios::trunc) const {
        std::ofstream f(path_, std::ios::binary | mode);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The records a read of the extent takes, up to `stop_after` of them.
    std::uint64_t walk(CaptureExtent& extent, std::uint64_t stop_after = UINT64_MAX) const {
        sensor::CaptureExportProgress progress;
        sensor::capture_decoding::RecordWalkSetup setup;
        setup.extent = &extent;
        std::uint64_t taken = 0;
        sensor::capture_decoding::walk_records(
            path_, progress, [&](const sensor::capture_writer::BinRecord&) { return ++taken < stop_after; }, setup);
        return taken;
    }
    std::string path_;
};

CaptureBuilder events(int count, std::size_t name_length = 5) {
    CaptureBuilder c;
    for (int i = 0; i < count; ++i) c.event(1000 + std::uint64_t(i), std::string(name_length, char('a' + i)));
    return c;
}

TEST_F(CaptureExtentTest, ReadsStopWhereTheFirstFoundTheEndAndTheGrowthIsCounted) {
    write(events(3).bytes());
    CaptureExtent extent(path_);
    EXPECT_EQ(walk(extent), 3u);
    const Bytes more = events(2).bytes();
    write(more, std::ios::app);
    EXPECT_EQ(walk(extent), 3u);
    EXPECT_EQ(extent.grown_by(), more.size());
}

// A last record not whole within the extent: damage where the file did not grow, else one still
// being written when the extent was fixed, which the extent then ends before.
TEST_F(CaptureExtentTest, LastRecordNotWholeInTheExtentIsDamageUnlessTheFileGrew) {
    const Bytes records = events(3).bytes();
    for (const bool grows : {false, true}) {
        SCOPED_TRACE(grows ? "grows" : "cut short");
        write(Bytes(records.begin(), records.end() - 4));
        CaptureExtent extent(path_);
        const std::uint64_t fixed = extent.bytes();
        if (grows) write(Bytes(records.end() - 4, records.end()), std::ios::app);
        EXPECT_EQ(walk(extent), 2u);
        EXPECT_EQ(extent.bytes(), grows ? 2 * 18u : fixed);
        EXPECT_EQ(extent.grown_by(), grows ? 18u : 0u);
        EXPECT_EQ(walk(extent), 2u);
    }
    // A record's length no record may have is damage, whatever follows.
    Bytes huge = records;
    huge[18 + 9 + 3] = 0xff;  // the second record's length, its highest byte
    write(huge);
    CaptureExtent extent(path_);
    write(records, std::ios::app);
    EXPECT_EQ(walk(extent), 1u);
    EXPECT_EQ(extent.bytes(), huge.size());
}

TEST_F(CaptureExtentTest, OtherRecordsWhereAnEarlierReadEndedAreRefused) {
    struct Case {
        const char* name;
        Bytes rewritten;
    };
    // The first read stops after two records of five bytes' names.
    const Case cases[] = {
        {"other names", events(3, 5).bytes()},
        {"a record over where it ended", events(3, 10).bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes original = events(3).bytes();
        write(original);
        CaptureExtent extent(path_);
        EXPECT_EQ(walk(extent, 2), 2u);
        EXPECT_EQ(walk(extent), 3u);  // the same records: taken again
        Bytes rewritten = c.rewritten;
        if (rewritten == original) rewritten[13 + 2] ^= 1;  // a name's letter
        write(rewritten);
        try {
            walk(extent);
            ADD_FAILURE() << "read other records";
        } catch (const sensor::CaptureExportError& e) {
            EXPECT_NE(std::string(e.what()).find("the capture changed while it was converted"), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
