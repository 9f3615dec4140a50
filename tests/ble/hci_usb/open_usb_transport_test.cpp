/*
 * Checks what opening a USB transport logs when it fails. Each case opens a spec on a fresh loop
 * under a fresh log capture, expects an exception, and compares the debug and warning lines with
 * the spec as given and as translated.
 */
#include <gtest/gtest.h>

#include "ble/hci/usb/open_usb_transport.h"
#include "tests/ble/hci/hci_rig.h"
#include "tests/worker/radio_worker/log_capture.h"

using namespace ble::hci;
using namespace hcitest;

namespace {
// The coroutine lets LoopThread run the open on its own thread and hand the exception back to the
// test.
asio::awaitable<void> open(std::string spec) { open_usb_transport(spec); co_return; }

// Cuts off whatever the logger puts before the text, so that lines can be compared exactly.
std::vector<std::string> lines_with(sensor::testing::LogCapture& log, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
        if (auto at = l.find(text); at != std::string::npos) out.push_back(l.substr(at));
    return out;
}

// The translator outlives the test that sets it, so it is removed even when an assertion leaves
// early.
struct TranslatorReset {
    ~TranslatorReset() { set_usb_spec_translator(nullptr); }
};
}  // namespace

TEST(OpenUsbTransport, ATranslatedSpecAndAFailedOpenAreLoggedWithBothSpecs) {
    TranslatorReset reset;
    set_usb_spec_translator([](const std::string& spec) { return spec == "10d7:b012#1" ? std::string("250-3") : spec; });
    struct Case {
        std::string spec;
        std::vector<std::string> debug;
        std::string warning;
    };
    const Case cases[] = {
        {"10d7:b012#1", {"open USB transport: usb:10d7:b012#1 -> usb:250-3"},
         "open USB transport failed: usb:10d7:b012#1 (resolved usb:250-3): "},
        {"250-2.3", {}, "open USB transport failed: usb:250-2.3 (resolved usb:250-2.3): "},
        {"not a spec", {}, "open USB transport failed: usb:not a spec (resolved usb:not a spec): not a USB transport spec: not a spec"},
    };
    for (const auto& c : cases) {
        sensor::testing::LogCapture log;
        LoopThread loop;
        EXPECT_THROW(loop.run(open(c.spec)), std::exception) << c.spec;
        // The colon in the search text keeps the "failed" line out. A spec the translator leaves
        // as it is must give no debug line.
        EXPECT_EQ(lines_with(log, "open USB transport: "), c.debug) << c.spec;
        auto warnings = lines_with(log, "open USB transport failed");
        ASSERT_EQ(warnings.size(), 1u) << c.spec;
        // Only the start is compared, since the error text that follows can differ between
        // machines.
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    }
}
