#include <gtest/gtest.h>

#include <cmath>

#include "sensor/capture/capture_formats/record_plan.h"

namespace sensor::capture_formats {
namespace {

// Kinds of one signal at each rate.
std::vector<RecordKind> at_rates(const std::vector<double>& rates) {
    std::vector<RecordKind> kinds;
    for (const double r : rates) kinds.push_back({r, 1});
    return kinds;
}

TEST(RecordPlan, LengthGivesEveryRateWholeSamplesPreferringWholeSeconds) {
    struct Case {
        std::vector<RecordKind> kinds;
        std::optional<std::int64_t> units;  // 10 us
    } cases[] = {
        {{{250, 8}, {250, 1}, {1, 9}, {50, 3}, {25, 1}}, 100000},  // whole rates: 1 s
        {at_rates({500, 15.625, 1, 50}), 800000},                // 15.625 Hz in 64 ms steps, with whole seconds: 8 s
        {at_rates({15.625}), 800000},                            // alone too: a whole second's multiple
        {at_rates({0.5}), 200000},                               // 2 s
        {at_rates({0.05}), 2000000},                             // 20 s
        {at_rates({1.0 / 7.0}), std::nullopt},                   // no whole number of 10-microhertz steps
        {at_rates({0.01}), std::nullopt},                        // 100 s: beyond the format's 60 s
        {at_rates({0.05, 0.04}), std::nullopt},                  // 20 s and 25 s: together 100 s
        // A record holds 2^20 samples at most: 1 s of one signal at 2^20 Hz, else the
        // shortest record that gives it whole samples (31.25 ms), but none shorter than the
        // millisecond EDFlib writes; none for a rate whose shortest is a second of more.
        {{{1048576, 1}}, 100000},
        {{{1048576, 2}}, 3125},
        {{{1e9, 1}}, 100},
        {{{1e9, 2}}, std::nullopt},
        {{{1048577, 1}}, std::nullopt},
        {{{250, 8}, {1048577, 1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto units = record_units_for(c.kinds);
        EXPECT_EQ(units, c.units) << c.kinds.front().rate << " x" << c.kinds.front().signals;
        if (!units) continue;
        double samples = 0;
        for (const auto& k : c.kinds) {
            const double per_record = k.rate * static_cast<double>(*units) / RECORD_UNITS_PER_SECOND;
            EXPECT_EQ(static_cast<double>(samples_per_record(k.rate, *units)), per_record) << k.rate;
            samples += per_record * static_cast<double>(k.signals);
        }
        EXPECT_LE(samples, static_cast<double>(MAX_RECORD_SAMPLES));
        EXPECT_GE(*units, MIN_RECORD_UNITS);
    }
}

TEST(RecordPlan, KindsThatShareNoLengthGoToGroupsOfTheirOwn) {
    const auto groups = group_by_record_length(at_rates({250.0, 0.05, 0.04, 0.01}));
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
