// The empty-round watchdog, counted per dongle over sequences of rounds.
#include <gtest/gtest.h>

#include "tests/worker/worker_scanning/scan_rig.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace sensor::testing {
namespace {

// Feeds scripted scan rounds to ScanCore and checks when a dongle's run of empty rounds makes the
// core discard its transport. WatchdogFixture drives the core directly, then reads the outcome
// from the recording seam, the core's own count and the captured logs. The last test reaches the
// same count through ScanRig, with scan commands on a fake dongle. The count lives in the core, so
// a second run call on one fixture continues the sequence.
struct Round {
    std::optional<std::string> spec;
    size_t devices;
};

struct WatchdogFixture {
    WorkerLogCapture logs;
    std::shared_ptr<RecordingDongleSeam> seam = std::make_shared<RecordingDongleSeam>();
    std::shared_ptr<ScanCore> core = std::make_shared<ScanCore>(
        std::make_shared<ScriptedCentral>(), std::make_shared<ConnectionCore>(ConnectionTiming{}, seam));

    void run(const std::vector<Round>& rounds) {
        asio::io_context loop;
        for (const auto& r : rounds) {
            asio::co_spawn(loop, core->note_scan_round_result(r.spec, r.devices), asio::detached);
            loop.run();
            // A context that has run out of work is stopped; without the restart the next run
            // would return at once and the later rounds would never be counted.
            loop.restart();
        }
    }
};

TEST(ScanWatchdog, CountsConsecutiveEmptyRoundsPerDongle) {
    struct Case {
        const char* what;
        std::vector<Round> rounds;
        std::vector<std::string> discarded;
        int count_after;  // on usb:1-2
    };
    const std::string a = "usb:1-2", b = "usb:1-3";
    // Five rounds with devices in the middle go 1, 2, 0, 1, 2, so four empty ones discard nothing.
    // With two dongles, b reaches its third empty round at the fifth entry while a stays at 2.
    const Case cases[] = {
        {"three empty rounds discard", {{a, 0}, {a, 0}, {a, 0}}, {a}, 0},
        {"a fourth empty round counts 1 again", {{a, 0}, {a, 0}, {a, 0}, {a, 0}}, {a}, 1},
        {"devices reset the count: 0, 0, 2, 0, 0", {{a, 0}, {a, 0}, {a, 2}, {a, 0}, {a, 0}}, {}, 2},
        {"two dongles count apart", {{a, 0}, {b, 0}, {a, 0}, {b, 0}, {b, 0}}, {b}, 2},
        {"rounds without a dongle change nothing", {{a, 0}, {std::nullopt, 0}, {std::nullopt, 0}, {a, 0}}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatchdogFixture f;
        f.run(c.rounds);
        EXPECT_EQ(f.seam->discarded(), c.discarded);
        EXPECT_EQ(f.core->empty_rounds(a), c.count_after);
    }
}

TEST(ScanWatchdog, TheDiscardIsLoggedAsWarningAndOnTheControllerLog) {
    WatchdogFixture f;
    f.run({{"usb:1-2", 0}, {"usb:1-2", 0}});
    EXPECT_TRUE(f.logs.lines().empty());
    f.run({{"usb:1-2", 0}});
    const std::string line = "scan watchdog: 3 consecutive empty rounds on usb:1-2, discarding cached transport";
    EXPECT_TRUE(eventually([&] { return f.logs.has_warning(line) && f.logs.has_controller(line); }));
}

// The watchdog through the worker: empty rounds on a lent dongle discard its transport.
TEST(ScanWatchdog, EmptyRoundsOnALentDongleDiscardItsTransport) {
    auto radio = std::make_shared<ScriptedCentral>();
    auto dongles = std::make_shared<FakeDongles>(std::vector<FakeDongles::Dongle>{{"usb:2-4", radio, nullptr}});
    ScanRig s(dongles);
    // Waiting for each scan's devices message before sending the next keeps the three rounds
    // separate.
    for (int round = 0; round < 3; ++round) {
        s.scan("start_scan");
        ASSERT_TRUE(s.rig->next("devices"));
    }
    EXPECT_TRUE(eventually([&] { return s.seam->discarded() == std::vector<std::string>{"usb:2-4"}; }));
    EXPECT_EQ(s.core->empty_rounds("usb:2-4"), 0);
}

}  // namespace
}  // namespace sensor::testing
