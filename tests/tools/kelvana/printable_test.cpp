// What the tool prints of a name heard on the air or read from a capture.
#include "tools/kelvana/printable.h"

#include <gtest/gtest.h>

#include <string>

TEST(Printable, EveryControlCharacterBecomesAQuestionMark) {
    const std::pair<std::string, std::string> cases[] = {
        {"Kelvana-H1", "Kelvana-H1"},
        {"\xC3\x84rmelband", "\xC3\x84rmelband"},             // plain non-ASCII stays
        {"a\tb\nc\x7f", "a?b?c?"},                              // C0 and DEL
        {"\x1b[2J\x1b]0;X\x07", "?[2J?]0;X?"},                  // escape sequences
        {"nel\xC2\x85" "csi\xC2\x9B" "2J", "nel?csi?2J"},       // C1: NEL, CSI
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a?b?c"},         // U+2028, U+2029
        {"a\xE2\x80\xAE" "b\xE2\x81\xA6" "c\xE2\x81\xA9", "a?b?c?"},  // bidirectional controls
        {"bad\xFF\x9B" "2J", "bad??2J"},                        // not UTF-8
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(kelvana::printable(name), shown) << testing::PrintToString(name);
}
