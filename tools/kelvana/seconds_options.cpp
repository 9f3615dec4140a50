/*
 * Builds the CLI11 validators that check a number of seconds while the command line is parsed, and
 * registers the shared log directory option. A validator answers with an empty string to accept
 * the text and with a message to refuse it. Both first ask whether the whole text is a number,
 * then whether it lies in range, so each mistake gets its own message.
 */
#include "tools/kelvana/seconds_options.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <string>

#include "tools/kelvana/command.h"

namespace kelvana {

CLI::Validator whole_seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            long value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            // std::from_chars skips no spaces and takes no plus sign, and "5s" or "1.5" leaves
            // stop short of end, so all of these are refused here.
            if (text.empty() || error == std::errc::invalid_argument || stop != end)
                return fmt::format("\"{}\" is not a whole number of seconds", text);
            // A number too big for long, such as 99999999999999999999, is still consumed to its
            // end, so it passes the check above and is answered as out of range.
            if (error == std::errc::result_out_of_range || value < 1 || value > kMaxSeconds)
                return fmt::format("{} s is out of range: 1 to {} (a day)", text, kMaxSeconds);
            return {};
        },
        fmt::format("SECONDS (1 to {})", kMaxSeconds));
}

CLI::Validator positive_seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            // from_chars also reads "inf" and "nan" as doubles; the isfinite test turns them away.
            if (text.empty() || error == std::errc::invalid_argument || stop != end || !std::isfinite(value))
                return fmt::format("\"{}\" is not a number of seconds", text);
            if (error == std::errc::result_out_of_range || value <= 0 || value > kMaxSeconds)
                return fmt::format("{} s is out of range: above 0, up to {} (a day)", text, kMaxSeconds);
            return {};
        },
        fmt::format("SECONDS (above 0, up to {})", kMaxSeconds));
}

void add_log_dir_option(CLI::App& command, std::string& dir) {
    command.add_option("--log-dir", dir,
                       "write the kit's logs into this directory: the common log and one log per device "
                       "(default: no log files)");
}

}  // namespace kelvana
