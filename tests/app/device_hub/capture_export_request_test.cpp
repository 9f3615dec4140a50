// The hub's CSV conversion request: a conversion on the calling thread that leaves the
// worker alone.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvana/capture_export.h"
#include "tests/app/device_hub/hub_test_support.h"
#include "tests/support/capture_builder.h"

namespace sensor::testing {
namespace {

// Binary mode keeps line ends as written, which the search for \r\n below depends on.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HubCaptureExport, ConvertsWithoutStartingTheWorker) {
    HubFixture f;
    const auto bin = f.log.dir() / "hub_capture.bin";
    capture_fixture::CaptureBuilder capture;
    capture.header(1700000000000).event(1700000000001, "connect").data(1700000000002, {0x55, 0xAA});
    capture.write(bin.string());

    // Without an output path the CSV lands beside the capture, under the same name with the
    // extension changed.
    const auto csv = f.hub->parseCaptureExport(bin.string());
    EXPECT_EQ(csv, (f.log.dir() / "hub_capture.csv").string());
    const std::string text = file_text(csv);
    EXPECT_EQ(text.rfind("timestamp,mac,type,", 0), 0u);
    // The two data bytes 0x55 and 0xAA appear as lower-case hex in the raw row; the empty fields
    // around them are part of the match.
    EXPECT_NE(text.find(",,raw,55aa,,,,,,\r\n"), std::string::npos) << text;

    const auto given = (f.log.dir() / "given.csv").string();
    EXPECT_EQ(f.hub->parseCaptureExport(bin.string(), given), given);
    EXPECT_THROW(f.hub->parseCaptureExport((f.log.dir() / "gone.bin").string()), FileNotFoundError);

    // Checked last, so it covers the default path, the given path and the missing capture alike.
    EXPECT_FALSE(f.core().worker_started());
    EXPECT_EQ(f.port->count("start"), 0);
    EXPECT_EQ(f.port->count("bind"), 0);
}

}  // namespace
}  // namespace sensor::testing
