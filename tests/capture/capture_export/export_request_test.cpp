// The hub's conversion request and the application-facing entry.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvana/capture_export.h"
#include "sensor/capture/capture_export/export_request.h"
#include "tests/capture/capture_export/export_test_support.h"
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/support/capture_builder.h"

namespace {

namespace ce = sensor::capture_export;
using capture_fixture::CaptureBuilder;
using export_test::ExportTest;

// Milliseconds since 1970, like the record times; the fixture's records follow 1 and 2 ms later.
constexpr std::uint64_t CAPTURE_START_MS = 1700000000000;

// Child processes of this process: a started worker would be one of them.
std::size_t child_processes() {
    std::size_t n = 0;
    // Linux lists children per thread, so the count has to add up the threads of this process.
    // Where the directory can't be opened the result is 0.
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
        // The file holds process ids separated by spaces; reading stops at its end, and a file
        // that didn't open adds nothing.
        for (long pid; f >> pid;) ++n;
    }
    ::closedir(tasks);
    return n;
}

// Puts a capture with a header and two records, an event and a data record, into each test's
// directory. The base SetUp must run first, because bin() builds its path from the directory made
// there.
class RequestTest : public ExportTest {
protected:
    void SetUp() override {
        ExportTest::SetUp();
        CaptureBuilder c;
        c.header(CAPTURE_START_MS).event(CAPTURE_START_MS + 1, "connect").data(CAPTURE_START_MS + 2, {0x55, 0xAA});
        c.write(bin());
    }
    std::string bin() const { return path("data_1.bin"); }
};

TEST_F(RequestTest, WithoutCsvPathLogsNoneAndWritesNextToTheCapture) {
    sensor::testing::LogCapture log;
    const auto children_before = child_processes();
    EXPECT_EQ(ce::parseCaptureExport(bin()), path("data_1.csv"));
    EXPECT_EQ(child_processes(), children_before);  // no worker was started
    // The CSV header row plus one row for each of the two records; the log line below counts only
    // the latter.
    EXPECT_EQ(rows_of(read_text(path("data_1.csv"))).size(), 3u);
    EXPECT_EQ(log.count("[DeviceHub] parseCaptureExport called: " + bin() + " -> None"), 1);
    EXPECT_EQ(log.count("[CaptureExport] capture_export: " + bin() + " -> " + path("data_1.csv") + " (2 rows)"), 1);
}

TEST_F(RequestTest, ExplicitCsvPathIsReturnedExactly) {
    sensor::testing::LogCapture log;
    // The path is deliberately not in its shortest form: the caller must get this very text back,
    // while the file lands in given.csv. The directory sub has to exist for the system to resolve
    // "sub/..".
    const auto out = path("sub/../given.csv");
    std::filesystem::create_directories(path("sub"));
    EXPECT_EQ(ce::parseCaptureExport(bin(), out), out);
    EXPECT_TRUE(std::filesystem::exists(path("given.csv")));
    EXPECT_EQ(log.count("parseCaptureExport called: " + bin() + " -> " + out), 1);
}

TEST_F(RequestTest, MissingCaptureReachesTheCallerWithOnlyTheRequestLogged) {
    sensor::testing::LogCapture log;
    const auto missing = path("gone.bin");
    // Caught by hand because the message is checked as well as the type; without ADD_FAILURE a
    // call that returned normally would pass.
    try {
        ce::parseCaptureExport(missing);
        ADD_FAILURE() << "no error";
    } catch (const sensor::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "bin file not found: " + missing);
    }
    EXPECT_EQ(log.count("parseCaptureExport called: " + missing + " -> None"), 1);
    EXPECT_EQ(log.count("[CaptureExport]"), 0);
}

TEST_F(RequestTest, ApplicationEntryReportsProgressAndRows) {
    std::vector<sensor::CaptureExportProgress> seen;
    const auto result = sensor::exportCaptureToCsv(bin(), path("app.csv"),
                                                   [&](const sensor::CaptureExportProgress& p) { seen.push_back(p); });
    EXPECT_EQ(result.csv_path, path("app.csv"));
    EXPECT_EQ(result.rows_written, 2);
    // An assertion that ends the test, since back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    const auto size = std::filesystem::file_size(bin());
    EXPECT_EQ(seen.back().bytes_total, size);
    // The last report must cover the whole file, so a caller can show the export as complete.
    EXPECT_EQ(seen.back().bytes_read, size);
    EXPECT_EQ(seen.back().rows_written, 2);
    EXPECT_EQ(sensor::defaultCsvPath("x/y.bin"), "x/y.csv");
}

}  // namespace
