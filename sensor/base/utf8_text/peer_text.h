#pragma once
// Texts that come from devices and files (a name, an address, a model) on their way to a
// terminal, a log line or a file name: any radio nearby can choose them, so the characters
// that would act there never pass.
#include <string>
#include <string_view>

namespace sensor {

// A character a terminal acts on or a reader takes for a line break: C0 and C1 controls,
// DEL, U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR; and the bidirectional
// embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069), which reorder the
// text after them as it is shown, so that a name could make a line or a file name read
// otherwise than it is. The marks (U+200E, U+200F, U+061C) stay: each acts only as one
// right-to-left or left-to-right letter does, and such letters stay too.
bool is_control_character(char32_t code);

// `text` with each control character, and each maximal ill-formed UTF-8 subpart (a lone
// 0x9B is CSI to a terminal reading 8-bit controls), replaced by `replacement`. Everything
// else, "Ä" included, stays as it is.
std::string replace_control_characters(std::string_view text, char replacement);

// `text` made safe for one log line: control characters become \xNN (\uNNNN beyond
// U+00FF: the separators and the bidirectional controls), a backslash \\, ill-formed
// UTF-8 U+FFFD. A device's name then cannot break a line, forge a record, reorder what
// follows it or move the terminal of whoever reads the log.
std::string escape_for_log(std::string_view text);

}  // namespace sensor
