// Which kinds of a stream the anchor window times on their own: a count that did not start again
// with the stream comes a whole number of its packages earlier, for its place, than the kinds that
// began at their first package, however the sensor times its sends; a kind whose first packages
// were lost, or which is sent at another moment of its package, does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "sensor/data_path/stream_decoder/anchor_window.h"

namespace {

using sensor::AnchorWindow;

struct Kind {
    int id;
    double rate;
    int rows;            // samples a package
    int first_sent = 0;  // the packages before it were lost
    int count_from = 0;  // what its count says of its first package made
    double length_ms() const { return rows * 1000.0 / rate; }
};

enum class Sends {
    AtItsStart,      // a set time after its first sample (as the simulated sensors do)
    AfterItsLast,    // a sample period after its last sample
};

// Two seconds of a stream whose sensor begins 60 ms after the start (a count one package ahead
// then still lies after it): each package arrives when `sends` says, 5 to 15 ms later, all fed to
// the window in arrival order.
AnchorWindow fed(const std::vector<Kind>& kinds, Sends sends) {
    struct Package {
        double arrival_ms;
        const Kind* kind;
        double place_ms;
    };
    std::vector<Package> packages;
    for (const Kind& k : kinds) {
        for (int i = k.first_sent; (i + 1) * k.length_ms() < 2000.0; ++i) {
            const double made = 60.0 + i * k.length_ms();
            const double sent = made + (sends == Sends::AtItsStart ? 0.0 : k.length_ms());
            const double jitter = 5.0 + (i * 7 + k.id) % 11;
            packages.push_back({sent + jitter, &k, (i + k.count_from) * k.length_ms()});
        }
    }
    std::stable_sort(packages.begin(), packages.end(),
                     [](const Package& a, const Package& b) { return a.arrival_ms < b.arrival_ms; });
    AnchorWindow window;
    for (const Package& p : packages) {
        if (!window.note_package(p.kind->id, static_cast<int64_t>(p.arrival_ms), 0, p.place_ms / 1000.0,
                                 p.kind->length_ms() / 1000.0, 1.0 / p.kind->rate))
            break;
    }
    return window;
}

TEST(AnchorWindow, OnlyACountThatDidNotStartAgainIsMovedBackByItsPackages) {
    const Kind eeg{16, 250.0, 10}, acc{1, 50.0, 3}, brth{21, 25.0, 5}, imp{18, 1.0, 1}, emg{8, 500.0, 15},
        imu{19, 50.0, 2}, gest{7, 15.625, 1};
    auto with = [](Kind k, int first_sent, int count_from) {
        k.first_sent = first_sent;
        k.count_from = count_from;
        return k;
    };
    struct Case {
        const char* name;
        std::vector<Kind> kinds;
        Sends sends;
        std::map<int, double> moved_ms;  // by kind
    } cases[] = {
        {"nothing odd", {eeg, acc}, Sends::AfterItsLast, {}},
        {"the accelerometer's first package lost", {eeg, with(acc, 1, 0)}, Sends::AfterItsLast, {}},
        {"the EEG's first two packages lost", {with(eeg, 2, 0), acc}, Sends::AfterItsLast, {}},
        {"the accelerometer's count from 1", {eeg, with(acc, 0, 1)}, Sends::AfterItsLast, {{1, 60.0}}},
        {"the EEG's count from 1", {with(eeg, 0, 1), acc}, Sends::AfterItsLast, {{16, 40.0}}},
        {"the EEG's count from 1, sent at its start", {with(eeg, 0, 1), acc, imp}, Sends::AtItsStart, {{16, 40.0}}},
        // Sent as they begin, a long package comes long before its last sample: no count tells.
        {"respiration's first package lost, sent at its start", {eeg, with(brth, 1, 0), imp}, Sends::AtItsStart, {}},
        {"motion and EMG's first packages lost beside slow kinds, sent at their start",
         {with(imu, 2, 0), with(emg, 1, 0), gest, imp},
         Sends::AtItsStart,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnchorWindow window = fed(c.kinds, c.sends);
        const auto anchor = window.delay_ms();
        ASSERT_TRUE(anchor.has_value());
        std::map<int, double> moved;
        for (const auto& own : window.own_kinds()) {
            moved[own.kind] = own.moved_ms;
            // Moved back by whole packages from the stream's anchor, never before the start.
            EXPECT_EQ(own.delay_ms, std::max<int64_t>(0, *anchor - static_cast<int64_t>(own.moved_ms)));
        }
        EXPECT_EQ(moved, c.moved_ms);
    }
}

TEST(AnchorWindow, AMovedCountLeavesTheAnchorWhereTheStreamWithoutItHasIt) {
    const Kind eeg{16, 250.0, 10}, acc{1, 50.0, 3};
    Kind odd = acc;
    odd.count_from = 1;
    for (const Sends sends : {Sends::AfterItsLast, Sends::AtItsStart}) {
        const auto plain = fed({eeg, acc}, sends).delay_ms();
        const AnchorWindow window = fed({eeg, odd}, sends);
        EXPECT_EQ(window.delay_ms(), plain);
        ASSERT_EQ(window.own_kinds().size(), 1u);
        // Its packages, each a package further on by its count, are timed as the plain stream's.
        EXPECT_EQ(window.own_kinds()[0].delay_ms, *plain - 60);
    }
}

}  // namespace
