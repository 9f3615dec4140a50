/*
 * Checks how BumbleBackend lends dongle specs, follows a changing set of dongles, and hands out
 * event loops and transport settings. The pool cases drive allocate and release by hand, then give
 * reconcile a new list and read back the order, the free count and the log record. The loop case
 * holds a pointer to one loop while its dongle leaves and returns. Thread names, configurations
 * and argument maps come from static calls that need no pool entry. The last case lets four
 * threads drain one pool to show that lending is exclusive.
 */
#include <gtest/gtest.h>

#include <any>
#include <set>
#include <thread>

#include "sensor/base/common_tools/event_loop.h"
#include "sensor/dongle/usb_radio_pool/bumble_backend.h"
#include "tests/dongle/usb_radio_pool/log_capture.h"

namespace sensor::usb_radio_pool {
namespace {

using testing::LogCapture;
using Specs = std::vector<std::string>;

TEST(BumbleBackend, EmptyPoolLendsNothingAndReconcilesQuietly) {
    LogCapture logs;
    BumbleBackend pool({});
    EXPECT_EQ(pool.allocate(), std::nullopt);
    EXPECT_FALSE(pool.has_free());
    EXPECT_EQ(pool.free_count(), 0u);
    // A spec outside the pool gets a null loop, so a caller has to test the pointer before
    // submitting work to it.
    EXPECT_EQ(pool.get_loop("usb:1-1"), nullptr);
    EXPECT_TRUE(pool.reconcile({}).empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST(BumbleBackend, AllocatePrefersAFreePreferredSpecElseTheFirstFree) {
    BumbleBackend pool({"A", "B"});
    EXPECT_EQ(pool.allocate(), "A");
    EXPECT_EQ(pool.allocate(), "B");
    EXPECT_EQ(pool.allocate(), std::nullopt);

    // Both specs are lent at this point, so releasing B twice must raise the free count from 0 to
    // 1, not to 2.
    pool.release("B");
    pool.release("B");        // a second release changes nothing
    pool.release("never");    // nor one of a spec never pooled
    EXPECT_EQ(pool.free_count(), 1u);
    EXPECT_EQ(pool.allocate("A"), "B");  // A busy: passed over at once
    EXPECT_EQ(pool.allocate("A"), std::nullopt);
    pool.release("B");
    EXPECT_EQ(pool.allocate("C"), "B");  // unknown preference: first free
    pool.release("A");
    EXPECT_EQ(pool.allocate("A"), "A");
}

TEST(BumbleBackend, ReconcileKeepsOrderAppendsNewAndReportsBusyDeparted) {
    LogCapture logs;
    BumbleBackend pool({"usb:1-1", "usb:1-2", "usb:1-3"});
    ASSERT_EQ(pool.allocate("usb:1-2"), "usb:1-2");
    // The list is passed in an order unlike the pool's. Survivors keep their pool order (1-1, then
    // 1-3) and the newcomer 1-4 goes to the end.
    const Specs departed = pool.reconcile({"usb:1-3", "usb:1-4", "usb:1-1"});
    EXPECT_EQ(departed, Specs{"usb:1-2"});
    EXPECT_EQ(pool.transport_specs(), (Specs{"usb:1-1", "usb:1-3", "usb:1-4"}));
    EXPECT_EQ(pool.free_count(), 3u);  // the departed spec is no longer counted busy
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].second,
              "Dongle pool updated: ['usb:1-1', 'usb:1-2', 'usb:1-3'] -> ['usb:1-1', 'usb:1-3', 'usb:1-4']");
    EXPECT_EQ(logs.lines()[0].first, LEVEL_INFO);
}

TEST(BumbleBackend, ReconcileWithSameSetOrDuplicatesChangesNothingVisible) {
    LogCapture logs;
    BumbleBackend pool({"A", "B"});
    EXPECT_TRUE(pool.reconcile({"B", "A"}).empty());
    EXPECT_EQ(pool.transport_specs(), (Specs{"A", "B"}));
    EXPECT_TRUE(logs.lines().empty());
    // C is named twice but joins the pool once. The departures caused by the empty list further
    // down are logged, although no spec is lent.
    pool.reconcile({"A", "B", "C", "C"});
    EXPECT_EQ(pool.transport_specs(), (Specs{"A", "B", "C"}));
    pool.reconcile({});
    EXPECT_EQ(pool.transport_specs(), Specs{});
    EXPECT_EQ(logs.lines().back().second, "Dongle pool updated: ['A', 'B', 'C'] -> []");
}

TEST(BumbleBackend, DongleLoopRunsOnANamedThreadAndSurvivesLeavingThePool) {
    BumbleBackend pool({"usb:1-2.3", "usb:1-4!"});
    auto loop = pool.get_loop("usb:1-2.3");
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(pool.get_loop("usb:1-2.3"), loop);  // one live loop per dongle
    auto name = loop->submit([] { return this_thread_name(); });
    EXPECT_EQ(name.get(std::chrono::seconds(30)), "dongle_event_usb_1-2.3");
    auto forced = pool.get_loop("usb:1-4!");
    EXPECT_EQ(forced->submit([] { return this_thread_name(); }).get(std::chrono::seconds(30)), "dongle_event_usb_1-4!");

    // Busy, pulled out, plugged in again: reported once, back free at the end, same loop.
    ASSERT_EQ(pool.allocate("usb:1-2.3"), "usb:1-2.3");
    EXPECT_EQ(pool.reconcile({"usb:1-4!"}), Specs{"usb:1-2.3"});
    EXPECT_EQ(pool.get_loop("usb:1-2.3"), nullptr);
    EXPECT_TRUE(loop->is_running());  // never stopped
    pool.release("usb:1-2.3");        // a late release of a departed spec changes nothing
    EXPECT_TRUE(pool.reconcile({"usb:1-2.3", "usb:1-4!"}).empty());
    // The returning dongle counts as new, so it now stands behind usb:1-4! although it came first
    // at construction.
    EXPECT_EQ(pool.transport_specs(), (Specs{"usb:1-4!", "usb:1-2.3"}));
    EXPECT_EQ(pool.get_loop("usb:1-2.3"), loop);
    // The loan made before the dongle was pulled out does not come back with it; otherwise one
    // spec would still count as busy and this would be 1.
    EXPECT_EQ(pool.free_count(), 2u);
}

TEST(BumbleBackend, LoopThreadNamesReplaceColonsAndAtSigns) {
    const std::pair<std::string, std::string> cases[] = {
        {"usb:1-2.3", "dongle_event_usb_1-2.3"},
        {"usb:1-4!", "dongle_event_usb_1-4!"},
        {"usb:10d7:b012@1:2.3", "dongle_event_usb_10d7_b012_1_2.3"},
    };
    // The longest case turns three colons and one at sign into underscores, while dots, dashes and
    // the exclamation mark stay as they are.
    for (const auto& [spec, name] : cases) EXPECT_EQ(BumbleBackend::loop_thread_name(spec), name) << spec;
}

TEST(BumbleBackend, ConfigurationSplitsAtTheFirstColon) {
    using rudiz_bumble::TransportScheme;
    // The rest is everything after the first colon, so 10d7:b012 keeps its own colon. No colon at
    // all and nothing after the colon both give nullopt rather than an empty string.
    const std::tuple<std::string, TransportScheme, std::optional<std::string>> cases[] = {
        {"usb:1-2.3", TransportScheme::usb, "1-2.3"},
        {"usb:10d7:b012", TransportScheme::usb, "10d7:b012"},
        {"usb", TransportScheme::usb, std::nullopt},
        {"usb:", TransportScheme::usb, std::nullopt},
        {"unix:/tmp/hci", TransportScheme::unix, "/tmp/hci"},
    };
    for (const auto& [spec, scheme, rest] : cases) {
        const auto cfg = BumbleBackend::_make_cfg(spec);
        EXPECT_EQ(cfg.scheme, scheme) << spec;
        EXPECT_EQ(cfg.rest, rest) << spec;
    }
    EXPECT_THROW(BumbleBackend::_make_cfg("bogus:1"), std::invalid_argument);
}

TEST(BumbleBackend, ArgumentMapsBindOneDongleWhetherPooledOrNot) {
    BumbleBackend pool({"usb:1-1"});
    for (const auto& [kwargs, backend] : {std::pair{BumbleBackend::scanner_kwargs("usb:9-9"), SCANNER_BACKEND},
                                          std::pair{BumbleBackend::client_kwargs("usb:9-9"), CLIENT_BACKEND}}) {
        ASSERT_EQ(kwargs.size(), 3u);
        // any_cast needs the exact stored type, so this also fails if the map holds a C string
        // pointer instead of a std::string.
        EXPECT_EQ(std::any_cast<std::string>(kwargs.at("backend")), backend);
        EXPECT_EQ(std::any_cast<rudiz_bumble::BumbleTransportCfg>(kwargs.at("cfg")).to_string(), "usb:9-9");
        EXPECT_TRUE(std::any_cast<bool>(kwargs.at("host_mode")));
    }
}

TEST(BumbleBackend, ConcurrentAllocationsNeverLendOneSpecTwice) {
    Specs specs;
    for (int i = 0; i < 40; ++i) specs.push_back("usb:1-" + std::to_string(i));
    BumbleBackend pool(specs);
    std::vector<std::string> got[4];
    std::vector<std::thread> threads;
    // Each thread appends to its own vector, so the vectors need no lock. A thread ends when
    // allocate gives nullopt, which must come because nothing is released meanwhile.
    for (auto& out : got)
        threads.emplace_back([&pool, &out] {
            while (auto spec = pool.allocate()) out.push_back(*spec);
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    size_t total = 0;
    for (const auto& out : got) {
        total += out.size();
        all.insert(out.begin(), out.end());
    }
    // The total alone could still be 40 if one spec were lent twice and another not at all; the
    // size of the set rules that out.
    EXPECT_EQ(total, specs.size());
    EXPECT_EQ(all.size(), specs.size());
    EXPECT_EQ(pool.free_count(), 0u);
}

}  // namespace
}  // namespace sensor::usb_radio_pool
