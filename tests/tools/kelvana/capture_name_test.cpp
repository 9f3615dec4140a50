// The capture names `demo` and `stream` take: a name already taken (another run, the same
// device, the same second) is never shared, since the kit appends to a capture it finds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
