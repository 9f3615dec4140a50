/*
 * Checks text one sequence at a time: the lead byte sets the length and the range allowed for the
 * second byte, and the first violation ends the check; empty text is valid.
 */
#include "sensor/signal_batch/utf8.h"

#include <cstdint>

namespace sensor {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const uint8_t b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        int extra;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 could only begin overlong forms, so they fall through to the rejection, as do
        // stray continuation bytes.
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) lo = 0xA0;       // overlong
            else if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) lo = 0x90;       // overlong
            else if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // The sequence needs extra + 1 bytes: E2 82 at the end leaves 2 with extra 2, and is
        // refused before p[2] is read.
        if (end - p <= extra) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += extra + 1;
    }
    return true;
}

}  // namespace sensor
