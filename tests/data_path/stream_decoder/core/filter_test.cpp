/*
 * These tests check how a change of one named filter is stored and sent to the device. The context
 * updates its filter map, folds the whole map into one number and sends that, so each call carries
 * the state of all known filters and not just the changed one. Refusals, failed answers and a
 * missing client come back as error texts.
 */
#include <gtest/gtest.h>

#include "tests/data_path/stream_decoder/support/ctx_harness.h"

namespace sensor::test {
namespace {

TEST(DataCtxFilter, SendsTheWholeFilterStateAsBits) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> changes;
        int bits;
    };
    // A fresh context has all four filters on, which gives 15. Taking away HPF leaves 11, so it
    // counts 4, and taking away LPF leaves 7, so it counts 8. The 50 Hz and 60 Hz filters share
    // the remaining 3.
    const Case cases[] = {
        {{{"FILTER_HPF", "OFF"}}, 11},
        {{{"FILTER_50HZ", "ON"}}, 15},
        {{{"FILTER_50HZ", "OFF"}, {"FILTER_60HZ", "OFF"}, {"FILTER_HPF", "OFF"}, {"FILTER_LPF", "OFF"}}, 0},
        {{{"FILTER_LPF", "on"}}, 7},    // only "ON" exactly counts
        {{{"FILTER_NOTCH", "ON"}}, 15},  // unknown name: stored, no bit
    };
    for (const auto& c : cases) {
        CtxHarness h;
        std::string answer;
        // Each change sends its own call. Only the last one is compared, because it carries the
        // sum of all changes before it.
        for (const auto& [name, value] : c.changes) answer = h.run(h.ctx->setFilter(name, value));
        EXPECT_EQ(answer, "OK");
        EXPECT_EQ(h.client->calls.back(), "set_firmware_filter_switch(" + std::to_string(c.bits) + ")");
        const auto& [last_name, last_value] = c.changes.back();
        EXPECT_EQ(h.ctx->filter_map.get(last_name), last_value);
    }
}

TEST(DataCtxFilter, RefusalsAndFailures) {
    {
        CtxHarness h;
        // An empty map marks a device without filters. The refusal comes before anything is
        // stored, otherwise the map would gain an entry and the next call would pass.
        h.ctx->filter_map.clear();
        EXPECT_EQ(h.run(h.ctx->setFilter("FILTER_HPF", "OFF")), "ERROR: Filter not supported on this device");
        EXPECT_TRUE(h.client->calls.empty());
        EXPECT_TRUE(h.ctx->filter_map.empty());
    }
    {
        CtxHarness h;
        // An empty answer and an exception are different failures: the first gives the fixed text
        // "not success", the second passes on the message of the exception and logs it.
        h.client->filter_answer = std::nullopt;
        EXPECT_EQ(h.run(h.ctx->setFilter("FILTER_HPF", "OFF")), "ERROR: not success");
        EXPECT_EQ(h.ctx->filter_map.get("FILTER_HPF"), "OFF");  // the asked-for state stays
    }
    {
        CtxHarness h;
        h.client->failures["set_firmware_filter_switch"] = 1;
        EXPECT_EQ(h.run(h.ctx->setFilter("FILTER_HPF", "OFF")), "ERROR: set_firmware_filter_switch refused");
        EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] setFilter failed: set_firmware_filter_switch refused")
                      .size(),
                  1u);
    }
    {
        CtxHarness h({.with_client = false});
        EXPECT_EQ(h.run(h.ctx->setFilter("FILTER_HPF", "OFF")), "ERROR: no device client");
    }
}

}  // namespace
}  // namespace sensor::test
