/*
 * Compares raw device names with the text that escaping makes of them for the log.
 */
#include <gtest/gtest.h>

#include "sensor/dongle/rudiz_bumble/log_text.h"

using sensor::rudiz_bumble::escape_for_log;

TEST(EscapeForLog, PeerNamesCannotBreakOrForgeLogLines) {
    struct Case {
        std::string name;
        std::string logged;
    };
    // Control bytes, DEL and C1 characters become \xNN. A backslash is doubled, so a name spelling
    // out such an escape stays distinguishable. Valid UTF-8 passes through, and an invalid byte
    // becomes U+FFFD.
    const Case cases[] = {
        {"Headband 01", "Headband 01"},
        {"evil\n2026-12-14 [E] forged", "evil\\x0a2026-12-14 [E] forged"},
        {"cr\rtab\tesc\x1b[2Jdel\x7f", "cr\\x0dtab\\x09esc\\x1b[2Jdel\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"back\\slash", "back\\\\slash"},
        {"c1 \xC2\x85 next", "c1 \\x85 next"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad \xFF utf8", "bad \xEF\xBF\xBD utf8"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.name), c.logged);
}
