// The capture names `demo` and `stream` take: a name already taken (another run, the same
// device, the same second) is never shared, since the kit appends to a capture it finds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sensor/base/trace_log/file_naming.h"
#include "tools/kelvana/capture_name.h"

namespace {

namespace fs = std::filesystem;

std::string content(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CaptureName, ATakenNameGetsTheNextNumberAndOneNeverWrittenIsGivenBack) {
    const fs::path dir = fs::temp_directory_path() / ("kelvana_capture_name_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string name = "Headband-01_C464E3D8E32A_data_20250304_050607.bin";

    const auto first = kelvana::reserve_capture_path(dir, name);
    EXPECT_EQ(first, (dir / name).string());
    EXPECT_EQ(fs::file_size(first), 0u) << "taken by being made";
    std::ofstream(first) << "the first run's capture";
    const auto second = kelvana::reserve_capture_path(dir, name);
    const auto third = kelvana::reserve_capture_path(dir, name);
    EXPECT_EQ(second, (dir / "Headband-01_C464E3D8E32A_data_20250304_050607-2.bin").string());
    EXPECT_EQ(third, (dir / "Headband-01_C464E3D8E32A_data_20250304_050607-3.bin").string());
    EXPECT_EQ(content(first), "the first run's capture");

    EXPECT_TRUE(kelvana::keep_if_written(first));
    EXPECT_FALSE(kelvana::keep_if_written(second));
    EXPECT_TRUE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second)) << "an empty reservation is removed";
    EXPECT_FALSE(kelvana::keep_if_written(second)) << "nothing there";
    EXPECT_EQ(kelvana::reserve_capture_path(dir, name), second) << "free again";

    EXPECT_THROW(kelvana::reserve_capture_path(dir / "missing", name), fs::filesystem_error);
    fs::remove_all(dir);
}

// A recording that a worker's end cut off goes on in a file of its own, named after the one
// it continues: the ended one may end in a record cut short, which a reader stops at.
TEST(CaptureName, AContinuationTakesTheNextFreeNumberAfterTheCaptureItContinues) {
    const fs::path dir = fs::temp_directory_path() / ("kelvana_capture_cont_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string first = (dir / "Headband-01_data_20250304_050607.bin").string();
    std::ofstream(first) << "x";
    EXPECT_TRUE(sensor::capture_continuations(first).empty());

    const auto cont1 = sensor::reserve_capture_continuation(first);
    EXPECT_EQ(cont1, (dir / "Headband-01_data_20250304_050607-cont1.bin").string());
    EXPECT_EQ(fs::file_size(cont1), 0u) << "taken by being made";
    // A continuation of a continuation, and one whose number is taken already.
    const auto cont2 = sensor::reserve_capture_continuation(cont1);
    EXPECT_EQ(cont2, (dir / "Headband-01_data_20250304_050607-cont2.bin").string());
    std::ofstream(dir / "Headband-01_data_20250304_050607-cont3.bin") << "taken";
    EXPECT_EQ(sensor::reserve_capture_continuation(cont2), (dir / "Headband-01_data_20250304_050607-cont4.bin").string());

    const std::vector<std::string> all = {cont1, cont2, (dir / "Headband-01_data_20250304_050607-cont3.bin").string(),
                                          (dir / "Headband-01_data_20250304_050607-cont4.bin").string()};
    EXPECT_EQ(sensor::capture_continuations(first), all);
    // A name that only looks numbered is a name of its own.
    EXPECT_EQ(sensor::reserve_capture_continuation((dir / "x-cont01.bin").string()), (dir / "x-cont01-cont1.bin").string());
    fs::remove_all(dir);
}

}  // namespace
