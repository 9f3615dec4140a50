// A grouped replay's time zero comes from the members' first data records.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "sensor/worker/worker_replay/replay_group.h"
#include "tests/support/capture_builder.h"

namespace sensor {
namespace {
using namespace capture_fixture;

std::string temp_capture(const std::string& name, const CaptureBuilder& b) {
    const auto path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".bin");
    b.write(path.string());
    return path.string();
}

TEST(ReplayGroupOrigin, ComesFromDataRecordsNotFromAMemberWithoutData) {
    constexpr uint64_t kHour = 3'600'000;
    const uint64_t t0 = 1'700'000'000'000;
    // A member that holds only a configuration recorded hours earlier.
    const auto no_data = temp_capture("origin_nodata", CaptureBuilder().header(t0).config(t0 + 1, replay_config("AA")));
    const auto late = temp_capture("origin_late", CaptureBuilder().header(t0 + 3 * kHour).data(t0 + 3 * kHour + 500, {1}));
    const auto later = temp_capture("origin_later", CaptureBuilder().data(t0 + 3 * kHour + 2500, {1}));

    const auto a = replay_first_timestamps(no_data);
    EXPECT_EQ(a.first_record, t0);
    EXPECT_FALSE(a.first_data);
    const auto b = replay_first_timestamps(late);
    EXPECT_EQ(b.first_record, t0 + 3 * kHour);
    EXPECT_EQ(b.first_data, t0 + 3 * kHour + 500);

    EXPECT_DOUBLE_EQ(replay_group_origin({a, b, replay_first_timestamps(later)}), double(t0 + 3 * kHour + 500));
    // Without any data record, the earliest first record.
    EXPECT_DOUBLE_EQ(replay_group_origin({a, ReplayFirstTimestamps{t0 + 5, std::nullopt}}), double(t0));

    // Unreadable or empty captures give no timestamps at all.
    const auto empty = temp_capture("origin_empty", CaptureBuilder());
    const auto cut = temp_capture("origin_cut", CaptureBuilder().truncated(REC_DATA, t0, {1, 2, 3}, 10));
    for (const auto& path : {std::string(), std::string("/nonexistent/x.bin"), empty, cut}) {
        const auto none = replay_first_timestamps(path);
        EXPECT_FALSE(none.first_record) << path;
        EXPECT_FALSE(none.first_data) << path;
    }
    for (const auto& p : {no_data, late, later, empty, cut}) std::filesystem::remove(p);
}

}  // namespace
}  // namespace sensor
