/*
 * Builds the help text for simulated sensors, log files and exit codes, and returns it as strings
 * without printing. Longer passages go through one word wrapper; exit-code lines reach it by way
 * of a helper that fixes their columns. The general footer gives each code a meaning that fits
 * every command, while the per-command text takes its failure and interruption meanings from a
 * constant table searched by command name. Nothing is kept between calls.
 */
#include "tools/kelvana/help_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>

#include "tools/kelvana/command.h"
#include "tools/kelvana/sim_setting.h"

namespace kelvana {

namespace {

// `text` broken at spaces into lines of at most `width` characters, the first after
// `indent`, the others after `hang`.
std::string wrapped(const std::string& text, const std::string& indent, const std::string& hang, size_t width = 100) {
    // `line` holds the words of the line being built, without its lead; `out` holds only finished
    // lines.
    std::string out, line;
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find(' ', from);
        if (to == std::string::npos) to = text.size();
        const std::string word = text.substr(from, to - from);
        // `out` stays empty until the first line is finished, so an empty `out` means the first
        // line is still being filled.
        const std::string& lead = out.empty() ? indent : hang;
        // The 1 is the joining space. With a lead of 7 and a line of 90, a word of 2 makes exactly
        // 100 and stays; a word of 3 makes 101 and starts a new line. A word too long for any line
        // is kept whole on its own.
        if (!line.empty() && lead.size() + line.size() + 1 + word.size() > width) {
            out += lead + line + "\n";
            line.clear();
        }
        // Two spaces in a row give an empty word, which still adds its space, so padding inside a
        // line survives.
        line += (line.empty() ? "" : " ") + word;
        from = to + 1;
    }
    // The loop never writes out the last line, so it is added here; empty text gives the indent
    // and a newline.
    return out + (out.empty() ? indent : hang) + line + "\n";
}

// One line of an exit-code list: the code, then its meaning wrapped beside it.
std::string exit_code_line(int code, const std::string& meaning) {
    // A one-digit code is padded to 4 and followed by a space, so after the indent of 2 its
    // meaning starts at column 7, the width of the hanging indent. Change these together.
    return wrapped(fmt::format("{:<4} {}", code, meaning), "  ", "       ");
}

// What kExitFailed and kExitInterrupted mean for one command; null where it never ends so.
// kExitOk and kExitUsage mean the same everywhere.
struct CommandExits {
    const char* command;
    const char* failed;
    const char* interrupted;
};
constexpr CommandExits kCommandExits[] = {
    {"demo", "no device found, or a device failed or delivered nothing",
     "the devices were still stopped and closed, their captures kept"},
    {"scan", "no device found", "what was heard until then is listed"},
    {"stream", "a listed device was not heard, failed or delivered nothing",
     "the devices were still stopped and closed, their captures kept; without --seconds Ctrl-C is how the "
     "streaming ends, and exits 0 once a second was shown, unless a lost link was still being restored"},
    {"export",
     "a file is missing, empty or no capture, cannot be read, or is named as a continuation of a capture it does "
     "not continue; a capture holds nothing to convert (no decoded samples), or a record the conversion refuses (a "
     "configuration the decoder cannot take, a scale factor whose values no file can carry, a date outside the "
     "years 1 to 9999, more fill than a file may hold); a capture is damaged (then what came before the damage is "
     "written), or changed while it was converted (rewritten or replaced; one that only grew is converted as it "
     "stood); or an output cannot be written",
     "nothing was written (existing files are left as they were)"},
    {"replay",
     "a file is missing, no capture, holds no device configuration, is named as a continuation of a capture it "
     "does not continue, or is damaged (then what came before the damage is replayed); a replay failed or did not "
     "end; a device delivered nothing; or a kind was left out, its scale factor giving values the kit cannot carry",
     "the replays were stopped; what arrived until then is counted"},
    {"info",
     "the file is missing, no capture, holds no device configuration, or is damaged (then what came before the "
     "damage is described)",
     nullptr},
    {"radio", "no Bluetooth radio here", nullptr},
};

}  // namespace

std::string simulation_help() {
    // The heading stays outside the wrapping, which breaks only at spaces and would count a
    // newline as part of a word.
    return "Simulated sensors:\n" +
           wrapped("KELVANA_SIM_SCENARIO selects one of: " + scenario_list() +
                       " (`demo --scenario` sets it). KELVANA_SIM_FAULTS adds faults, e.g. loss=0.01,seed=7; "
                       "its keys: " + fault_key_list() + ". Link faults act on every device, or on one written "
                       "key@ADDRESS, e.g. drop_after_connect_ms@C0:4B:10:00:00:01=3000: " + link_fault_key_list() + ".",
                   "  ", "  ");
}

std::string tool_help_footer() {
    return simulation_help() +
           "Log files: none unless a command is given --log-dir (`kelvana log-settings` says more).\n" +
           "Exit codes (`kelvana COMMAND --help` says what each means for that command):\n" +
           exit_code_line(kExitOk, "done") + exit_code_line(kExitFailed, "the command ran and something failed") +
           exit_code_line(kExitUsage, "unusable command line, option or setting; nothing ran") +
           exit_code_line(kExitInterrupted, "interrupted by Ctrl-C, after closing cleanly");
}

std::string command_exit_code_help(const std::string& command) {
    // The comparison is by content, since `command` is a std::string. Without a match the result
    // is the end pointer, which must not be dereferenced.
    const auto* exits = std::find_if(std::begin(kCommandExits), std::end(kCommandExits),
                                     [&](const CommandExits& e) { return e.command == command; });
    const bool listed = exits != std::end(kCommandExits);
    std::string out = "Exit codes:\n" + exit_code_line(kExitOk, "done");
    if (listed && exits->failed) out += exit_code_line(kExitFailed, exits->failed);
    // Added for unlisted commands too. tool_help_footer has its own copy of this wording, so
    // change both.
    out += exit_code_line(kExitUsage, "unusable command line, option or setting; nothing ran");
    if (listed && exits->interrupted)
        out += exit_code_line(kExitInterrupted, std::string("interrupted by Ctrl-C: ") + exits->interrupted);
    return out;
}

}  // namespace kelvana
