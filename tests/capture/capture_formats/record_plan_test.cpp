#include <gtest/gtest.h>

#include <cmath>

#include "sensor/capture/capture_formats/record_plan.h"

namespace sensor::capture_formats {
namespace {

TEST(RecordPlan, LengthGivesEveryRateWholeSamplesPreferringWholeSeconds) {
    struct Case {
        std::vector<double> rates;
        std::optional<std::int64_t> units;  // 10 us
    } cases[] = {
        {{250, 250, 1, 50, 25}, 100000},  // whole rates: 1 s
        {{500, 15.625, 1, 50}, 800000},   // 15.625 Hz in 64 ms steps, with whole seconds: 8 s
        {{15.625}, 800000},               // alone too: a whole second's multiple
        {{0.5}, 200000},                  // 2 s
        {{0.05}, 2000000},                // 20 s
        {{1.0 / 7.0}, std::nullopt},      // no whole number of 10-microhertz steps
        {{0.01}, std::nullopt},           // 100 s: beyond the format's 60 s
        {{0.05, 0.04}, std::nullopt},     // 20 s and 25 s: together 100 s
    };
    for (const auto& c : cases) {
        const auto units = record_units_for(c.rates);
        EXPECT_EQ(units, c.units) << c.rates.front();
        if (!units) continue;
        for (const double r : c.rates) {
            const double per_record = r * static_cast<double>(*units) / RECORD_UNITS_PER_SECOND;
            EXPECT_EQ(static_cast<double>(samples_per_record(r, *units)), per_record) << r;
        }
    }
}

TEST(RecordPlan, KindsThatShareNoLengthGoToGroupsOfTheirOwn) {
    const auto groups = group_by_record_length({250.0, 0.05, 0.04, 0.01});
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].members, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(groups[0].record_units, 2000000);
    EXPECT_EQ(groups[1].members, (std::vector<std::size_t>{2}));
    EXPECT_EQ(groups[1].record_units, 2500000);
    EXPECT_EQ(groups[2].members, (std::vector<std::size_t>{3}));
    EXPECT_FALSE(groups[2].record_units);  // no length at all: left out, and said so
}

}  // namespace
}  // namespace sensor::capture_formats
