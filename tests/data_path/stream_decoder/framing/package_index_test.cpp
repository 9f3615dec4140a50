/*
 * Checks the package index arithmetic with a table of ordinary and wrapping pairs, then with
 * values at the limits of int64_t, and ends with the counter addition.
 */
#include "sensor/data_path/stream_decoder/package_index.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace sensor {
namespace {

TEST(PackageIndex, ForwardDistanceAndConsecutiveTable) {
    struct Case {
        // Indices run from 0 to max, so distances are modulo max + 1: 250 to 3 with max 255 gives
        // 3 - 250 + 256 = 9. With max 0 every distance is 0, yet 0 to 0 counts as consecutive.
        int64_t last, next, max, delta;
        bool consecutive;
    } cases[] = {
        {250, 3, 255, 9, false},
        {3, 250, 255, 247, false},
        {255, 0, 255, 1, true},
        {10, 9, 255, 255, false},
        {5, 5, 255, 0, false},
        {65535, 0, 65535, 1, true},
        {65534, 0, 65535, 2, false},
        {255, 0, 65535, 65281, false},  // one-byte wrap is no wrap for a two-byte index
        {0, 0, 0, 0, true},
        {7, 3, 0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(forward_index_delta(c.last, c.next, c.max), c.delta) << c.last << "->" << c.next << " max " << c.max;
        EXPECT_EQ(is_consecutive_index(c.last, c.next, c.max), c.consecutive) << c.last << "->" << c.next;
    }
}

TEST(PackageIndex, ExtremeInputsStayDefined) {
    // Runs under UBSan: none of these may overflow.
    EXPECT_FALSE(is_consecutive_index(INT64_MAX, INT64_MIN, 255));
    EXPECT_FALSE(is_consecutive_index(INT64_MIN, INT64_MIN, 255));
    EXPECT_TRUE(is_consecutive_index(INT64_MAX, 0, INT64_MAX));
    EXPECT_EQ(forward_index_delta(INT64_MIN, INT64_MAX, INT64_MAX), INT64_MAX);
    // Modulo 256 these are 255 and 0, hence distance 1, though is_consecutive_index rejects the
    // same pair above.
    EXPECT_EQ(forward_index_delta(INT64_MAX, INT64_MIN, 255), 1);
    EXPECT_EQ(forward_index_delta(INT64_MAX, 0, INT64_MAX), 1);
    EXPECT_EQ(forward_index_delta(0, INT64_MAX, INT64_MAX), INT64_MAX);
    EXPECT_EQ(forward_index_delta(INT64_MAX, INT64_MAX - 1, INT64_MAX), INT64_MAX);
    // A negative max yields distance 0.
    EXPECT_EQ(forward_index_delta(3, 9, -1), 0);
    EXPECT_EQ(forward_index_delta(3, 9, INT64_MIN), 0);
    // The sum would pass INT32_MAX by 65534; the counter must stop at the limit instead.
    int32_t counter = INT32_MAX - 1;
    add_to_counter(counter, 65535);
    EXPECT_EQ(counter, INT32_MAX);
}

}  // namespace
}  // namespace sensor
