#include "sensor/base/utf8_text/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One table for both uses: what a terminal or a file name gets ('?' in place), and what a
// log line gets (escaped, so the reader still sees which bytes the device sent).
struct PeerTextCase {
    std::string text;
    std::string shown;
    std::string logged;
};

const PeerTextCase kPeerTextCases[] = {
    {"Headband 01", "Headband 01", "Headband 01"},
    {"\xC3\x84rmel caf\xC3\xA9", "\xC3\x84rmel caf\xC3\xA9", "\xC3\x84rmel caf\xC3\xA9"},  // plain non-ASCII stays
    {"evil\n2026-12-14 [E] forged", "evil?2026-12-14 [E] forged", "evil\\x0a2026-12-14 [E] forged"},
    {"cr\rtab\tesc\x1b[2Jdel\x7f", "cr?tab?esc?[2Jdel?", "cr\\x0dtab\\x09esc\\x1b[2Jdel\\x7f"},
    {"\x1b]0;title\x07", "?]0;title?", "\\x1b]0;title\\x07"},
    {std::string("nul\0x", 5), "nul?x", "nul\\x00x"},
    {"back\\slash", "back\\slash", "back\\\\slash"},
    // C1 controls, two bytes each in UTF-8: NEL breaks a line, CSI starts an escape sequence.
    {"c1 \xC2\x85 next", "c1 ? next", "c1 \\x85 next"},
    {"\xC2\x9B" "31m", "?31m", "\\x9b31m"},
    {"\xC2\x80\xC2\x9F\xC2\xA0", "??\xC2\xA0", "\\x80\\x9f\xC2\xA0"},  // U+00A0 is no control
    {"line\xE2\x80\xA8para\xE2\x80\xA9", "line?para?", "line\\u2028para\\u2029"},
    // Bidirectional controls reorder what follows them: U+202E turns "exe.txt" round.
    {"a\xE2\x80\xAE" "exe.txt\xE2\x80\xAC", "a?exe.txt?", "a\\u202eexe.txt\\u202c"},
    {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAD", "???", "\\u202a\\u202b\\u202d"},
    {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "?x?y?z?", "\\u2066x\\u2067y\\u2068z\\u2069"},
    // Their neighbours U+202F, U+2065 and U+206A, and the marks U+200E, U+200F, U+061C, stay.
    {"\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
     "\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
     "\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C"},
    // Not UTF-8: a lone 0x9B is CSI to a terminal reading 8-bit controls.
    {"bad \xFF utf8", "bad ? utf8", "bad \xEF\xBF\xBD utf8"},
    {"\x9B" "2J", "?2J", "\xEF\xBF\xBD" "2J"},
    {"cut \xE2\x80", "cut ?", "cut \xEF\xBF\xBD"},
};

TEST(PeerText, ControlCharactersAndIllFormedBytesNeverPassAsTheyAre) {
    for (const auto& c : kPeerTextCases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(sensor::replace_control_characters(c.text, '?'), c.shown);
        EXPECT_EQ(sensor::escape_for_log(c.text), c.logged);
    }
}

}  // namespace
