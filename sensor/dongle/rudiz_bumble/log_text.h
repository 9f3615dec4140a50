#pragma once
#include <string>
#include <string_view>

namespace sensor::rudiz_bumble {

// A text from a peer (a device name) made safe for one log line: control characters
// become \xNN, a backslash becomes \\, ill-formed UTF-8 becomes U+FFFD. A name cannot
// then break a line, forge a record or move the terminal.
std::string escape_for_log(std::string_view peer_text);

}  // namespace sensor::rudiz_bumble
