#include "sensor/base/utf8_text/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string bytes;
    bool valid;
    std::string replaced;
};

TEST(Utf8Text, ValidityAndReplacementOfIllFormedParts) {
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9", true, "\xC3\xA9"},                        // two-byte form
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},        // U+10FFFF, the last code point
        {"\xC0\xAF", false, R + R},                            // overlong: each byte its own part
        {"\xED\xA0\x80", false, R + R + R},                    // surrogate
        {"\xF4\x90\x80\x80", false, R + R + R + R},            // above U+10FFFF
        {"a\xE2\x82", false, "a" + R},                         // truncated: one maximal subpart
        {"\xE2\x82" "b", false, R + "b"},
        {"\xFF", false, R},
        {std::string("nul\0x", 5), true, std::string("nul\0x", 5)},
        // Past the first eight ASCII bytes, which are taken a word at a time.
        {"AA:BB:CC:DD:EE:FF", true, "AA:BB:CC:DD:EE:FF"},
        {"AA:BB:C\xC3\xA9:DD", true, "AA:BB:C\xC3\xA9:DD"},  // a character across two words
        {"AA:BB:CC:DD\xC0", false, "AA:BB:CC:DD" + R},
        {"AA:BB:CC:DD:EE:FF:\xE2\x82", false, "AA:BB:CC:DD:EE:FF:" + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(sensor::is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(sensor::utf8_replacing_invalid(c.bytes), c.replaced);
    }
}

}  // namespace
