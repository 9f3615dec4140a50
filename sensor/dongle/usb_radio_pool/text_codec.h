#pragma once
// Text handling for what child processes and their log files write: decoding with
// U+FFFD for anything undecodable, trimming Unicode white space, and keeping the last
// characters (code points, not bytes) of a long output.
#include <cstddef>
#include <string>
#include <string_view>

namespace sensor::usb_radio_pool {

std::u32string decode_utf8(std::string_view bytes);
std::u32string decode_utf16(std::string_view bytes, bool big_endian);
std::string encode_utf8(std::u32string_view text);

std::u32string trim_unicode(std::u32string_view text);
// The last `count` characters of `text` (all of it when shorter).
std::u32string last_chars(std::u32string_view text, size_t count);

// Common shape: the UTF-8 bytes trimmed, at most the last `count` characters.
std::string trimmed_tail(std::string_view utf8_bytes, size_t count);
std::string trimmed(std::string_view utf8_bytes);

}  // namespace sensor::usb_radio_pool
