/*
 * Checks how notified and indicated values are passed to subscribers and cached by handle, and
 * pins down the exact wording of the related log lines. The router is called directly, with no
 * device or link, so delivery can be checked as soon as the call returns. Warnings take a longer
 * way, through the process-wide trace log into a Warnings object, and are polled for.
 */
#include <gtest/gtest.h>

#include "ble/hci/gatt/link_log.h"
#include "ble/hci/gatt/log_mac.h"
#include "ble/hci/gatt/notification_router.h"
#include "kelvana/trace_log.h"
#include "tests/ble/hci/link_rig.h"

using namespace ble::hci;

namespace {
// Captures warning messages while it lives. The log is process-wide, so it is reset at both ends
// to keep one test's settings and lines out of the next. The sink holds a pointer to this object,
// which is why the destructor removes it before the members go.
struct Warnings {
    Warnings() {
        sensor::detail::reset_trace_log_for_tests();
        sensor::TraceLog::set_log_dir(std::nullopt, false);
        sensor::TraceLog::set_application_sink([this](const sensor::LogRecord& r) {
            if (r.level != sensor::LEVEL_WARNING) return;
            // The lock allows the sink to run on a thread other than the one calling get().
            std::lock_guard lock(mutex);
            lines.push_back(r.message);
        });
    }
    ~Warnings() {
        sensor::TraceLog::set_application_sink({});
        sensor::detail::reset_trace_log_for_tests();
    }
    // Returns a copy, so the caller can read it without the lock while more lines arrive.
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};
}  // namespace

TEST(NotificationRouter, NoSubscriberTextCarriesPeerAndFourUpperHexDigits) {
    EXPECT_EQ(no_subscriber_text("notification", "F0:F1:F2:F3:F4:F5/P", 42),
              "!!! received notification with no subscriber (peer=F0:F1:F2:F3:F4:F5/P, handle=0x002A)");
    EXPECT_EQ(no_subscriber_text("indication", "AA:BB", 0xBEEF),
              "!!! received indication with no subscriber (peer=AA:BB, handle=0xBEEF)");
}

// Outer blanks and the /P suffix are dropped and letters are raised to upper case, but the
// separators stay as given. Text without separators yields no value.
TEST(NotificationRouter, LogMacTable) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"f0:f1:f2:f3:f4:f5/P", "F0:F1:F2:F3:F4:F5"},
        {" f0:f1:f2:f3:f4:f5 ", "F0:F1:F2:F3:F4:F5"},
        {"F0F1F2F3F4F5", std::nullopt},
        {"", std::nullopt},
        {"f0-f1-f2-f3-f4-f5", "F0-F1-F2-F3-F4-F5"},
    };
    for (const auto& [address, mac] : cases) EXPECT_EQ(address_to_log_mac(address), mac) << address;
}

TEST(NotificationRouter, SubscribersGetTheValueInOrderAndUnsubscribedHandlesWarnButStillCache) {
    Warnings warnings;
    NotificationRouter router("F0:F1:F2:F3:F4:F5/P");
    std::vector<std::string> calls;
    // Each call is recorded as the subscriber's letter plus the first octet, so \"a7\", \"b7\"
    // shows both the value and the order of subscription.
    router.subscribe_notifications(0x2A, [&](std::span<const uint8_t> v) { calls.push_back("a" + std::to_string(v[0])); });
    router.subscribe_notifications(0x2A, [&](std::span<const uint8_t> v) { calls.push_back("b" + std::to_string(v[0])); });
    const Bytes seven{7};
    router.on_notification(0x2A, seven);
    EXPECT_EQ(calls, (std::vector<std::string>{"a7", "b7"}));

    router.subscribe_notifications(0x30, [&](std::span<const uint8_t>) { calls.push_back("never"); });
    router.unsubscribe(0x30);
    router.on_notification(0x30, seven);  // entry gone
    router.on_indication(0x2A, seven);    // subscribed for notifications only
    // Still the two calls from the first notification: neither of the last two values reached a
    // subscriber.
    EXPECT_EQ(calls.size(), 2u);
    ASSERT_TRUE(router.cached_value(0x30));
    EXPECT_EQ(*router.cached_value(0x30), seven);
    ASSERT_TRUE(hcitest::eventually([&] { return warnings.get().size() == 2; }));
    const auto lines = warnings.get();
    // Searches for the text instead of comparing whole lines, so anything the log puts around the
    // message does not matter.
    EXPECT_NE(lines[0].find("!!! received notification with no subscriber (peer=F0:F1:F2:F3:F4:F5/P, handle=0x0030)"),
              std::string::npos);
    EXPECT_NE(lines[1].find("!!! received indication with no subscriber (peer=F0:F1:F2:F3:F4:F5/P, handle=0x002A)"),
              std::string::npos);
}

TEST(NotificationRouter, AThrowingSubscriberStopsTheLaterOnesAfterTheValueIsCached) {
    NotificationRouter router("F0:F1:F2:F3:F4:F5/P");
    int later = 0;
    router.subscribe_indications(0x2A, [](std::span<const uint8_t>) { throw std::runtime_error("boom"); });
    router.subscribe_indications(0x2A, [&](std::span<const uint8_t>) { ++later; });
    const Bytes value{1, 2};
    // The exception travels out of on_indication to its caller, which ends the round of
    // subscribers.
    EXPECT_THROW(router.on_indication(0x2A, value), std::runtime_error);
    EXPECT_EQ(later, 0);
    ASSERT_TRUE(router.cached_value(0x2A));
    EXPECT_EQ(*router.cached_value(0x2A), value);
}

TEST(LinkLog, LinkLinesCarryHandleReasonNameAndLifetime) {
    EXPECT_EQ(link_up_line("F0:F1:F2:F3:F4:F5/P", "usb:1-2", 64), "HCI link up: F0:F1:F2:F3:F4:F5/P via usb:1-2, handle=0x0040");
    // The lifetime is rounded to one decimal, 12.34 giving 12.3s, and the reason code is followed
    // by its name.
    EXPECT_EQ(link_down_line("F0:F1:F2:F3:F4:F5/P", "usb:1-2", 64, 0x13, 12.34),
              "HCI link down: F0:F1:F2:F3:F4:F5/P via usb:1-2, handle=0x0040, "
              "reason=0x13 (HCI_REMOTE_USER_TERMINATED_CONNECTION_ERROR), link lived 12.3s");
    // Never seen up: no handle, no lifetime; small codes keep two digits.
    EXPECT_EQ(link_down_line("A", "T", std::nullopt, 5, std::nullopt),
              "HCI link down: A via T, handle=?, reason=0x05 (HCI_AUTHENTICATION_FAILURE_ERROR)");
    EXPECT_EQ(format_conn_handle(0), "0x0000");
}

// A hostile peer notifies on every handle there is, with values as long as an ATT MTU of 515
// allows: the cache keeps the subscribed handles' values and a few of the others, not all.
TEST(NotificationRouter, APeerUsingEveryHandleLeavesTheCacheBoundedAndTheSubscriptionsWorking) {
    Warnings warnings;
    NotificationRouter router("F0:F1:F2:F3:F4:F5/P");
    std::vector<uint8_t> heard_first;  // first octet of every value the subscriber got
    router.subscribe_notifications(0x0012, [&](std::span<const uint8_t> v) { heard_first.push_back(v[0]); });
    router.subscribe_indications(0x0015, [](std::span<const uint8_t>) {});
    Bytes value(512);
    // The counter is wider than a handle on purpose: a uint16_t would wrap from 0xFFFF to 0 and
    // the loop would never end.
    for (uint32_t handle = 1; handle <= 0xFFFF; ++handle) {
        // The first octet is the handle's low byte, so 0x0012 carries 0x12 and 0xFFFF carries
        // 0xFF.
        value[0] = static_cast<uint8_t>(handle);
        router.on_notification(static_cast<uint16_t>(handle), value);
    }
    value[0] = 0xEE;
    router.on_indication(0x0015, value);
    router.on_notification(0x0012, value);

    // The 2 stands for the subscribed handles 0x0012 and 0x0015, whose entries come on top of the
    // limit for strays.
    EXPECT_LE(router.cached_count(), 2 + NotificationRouter::UNSUBSCRIBED_CACHE_LIMIT);
    // One value from the sweep and one from the later call. Handles such as 0x0112 share the low
    // byte 0x12, so a misdirected value would show up as an extra entry.
    EXPECT_EQ(heard_first, (std::vector<uint8_t>{0x12, 0xEE}));
    for (uint16_t subscribed : {0x0012, 0x0015}) {
        ASSERT_TRUE(router.cached_value(subscribed)) << subscribed;
        EXPECT_EQ(router.cached_value(subscribed)->at(0), 0xEE);
    }
    // The latest strays are still there; the first ones went.
    ASSERT_TRUE(router.cached_value(0xFFFF));
    // The buffer's first octet has since become 0xEE, so reading 0xFF here also shows that the
    // cache holds its own copy.
    EXPECT_EQ(router.cached_value(0xFFFF)->at(0), 0xFF);
    EXPECT_FALSE(router.cached_value(0x0001));

    // A handle subscribed after its stray value was stored keeps its entry however many follow.
    router.on_notification(0x0100, value);
    router.subscribe_notifications(0x0100, [](std::span<const uint8_t>) {});
    // Twice the limit is enough strays to push out 0x0100 if it were still counted among them.
    for (uint16_t handle = 0x0200; handle < 0x0200 + 2 * NotificationRouter::UNSUBSCRIBED_CACHE_LIMIT; ++handle)
        router.on_notification(handle, value);
    EXPECT_TRUE(router.cached_value(0x0100));
    EXPECT_LE(router.cached_count(), 3 + NotificationRouter::UNSUBSCRIBED_CACHE_LIMIT);
}
