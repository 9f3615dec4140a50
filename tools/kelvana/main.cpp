// kelvana: the kit's command-line tool.
#include "kelvana/trace_log.h"
#include "kelvana/version.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/demo.h"
#include "tools/kelvana/export_command.h"
#include "tools/kelvana/info_command.h"
#include "tools/kelvana/radio_check.h"
#include "tools/kelvana/replay_command.h"
#include "tools/kelvana/scan_command.h"
#include "tools/kelvana/sim_setting.h"
#include "tools/kelvana/stream_command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <exception>
#include <string>
#include <vector>

namespace {

using kelvana::Command;

int print_log_settings() {
    using sensor::TraceLog;
    const auto on_off = [](bool on) { return on ? "on" : "off"; };
    fmt::print("kelvana writes no log files unless a command is given --log-dir DIR (demo, scan, stream);\n"
               "with it, DIR holds the common log and one log per device.\n\n"
               "An application using the kit starts with these settings (DeviceHub::setLogPath and\n"
               "setDebugEnabled change them):\n");
    fmt::print("log directory: {}\n", TraceLog::get_log_dir());
    fmt::print("file output: {}\n", TraceLog::is_file_output_enabled() ? "on (one log file per device, once connected)"
                                                                          : "off");
    // File output on is not a file: the common log is written only while debug is on.
    const auto common = TraceLog::get_controller_log_path();
    fmt::print("common log file: {}\n", common ? *common
                                          : TraceLog::is_file_output_enabled() ? "none (written only while debug is on)"
                                                                               : "none");
    fmt::print("debug: {}\n", on_off(TraceLog::is_debug_enabled()));
    fmt::print("data log: {}\n", on_off(TraceLog::is_data_log_enabled()));
    fmt::print("worker data log (KELVANA_DATA_LOG_ENABLED): {}\n", on_off(TraceLog::data_log_enabled_by_environment()));
    return kelvana::kExitOk;
}

// `text` broken at spaces into lines of at most `width` characters, each after `indent`.
std::string wrapped(const std::string& text, const std::string& indent, size_t width = 100) {
    std::string out, line;
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find(' ', from);
        if (to == std::string::npos) to = text.size();
        const std::string word = text.substr(from, to - from);
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
            out += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        from = to + 1;
    }
    return out + indent + line + "\n";
}

std::string simulation_help() {
    using namespace kelvana;
    return "Simulated sensors:\n" +
           wrapped("KELVANA_SIM_SCENARIO selects one of: " + scenario_list() +
                       " (`demo --scenario` sets it). KELVANA_SIM_FAULTS adds faults, e.g. loss=0.01,seed=7; "
                       "its keys: " + fault_key_list() + ". Link faults act on every device, or on one written "
                       "key@ADDRESS, e.g. drop_after_connect_ms@C0:4B:10:00:00:01=3000: " + link_fault_key_list() + ".",
                   "  ");
}

std::string exit_code_help() {
    using namespace kelvana;
    return fmt::format("Exit codes:\n"
                       "  {:<4} done\n"
                       "  {:<4} something failed: no device found, a file that is no capture, a device failed\n"
                       "       or delivered nothing\n"
                       "  {:<4} unusable command line, option or setting; nothing ran\n"
                       "  {:<4} interrupted by Ctrl-C; the devices were still stopped and closed\n"
                       "       (`stream` without --seconds ends with Ctrl-C and exits {} once it has shown a second)",
                       kExitOk, kExitFailed, kExitUsage, kExitInterrupted, kExitOk);
}

std::string help_footer() {
    return simulation_help() +
           "Log files: none unless a command is given --log-dir (`kelvana log-settings` says more).\n" +
           exit_code_help();
}

Command simple_command(CLI::App& app, const char* name, const char* what, int (*run)()) {
    return {app.add_subcommand(name, what), run};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kelvana: wearable biosignal sensor kit"};
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", std::string("kelvana ") + sensor::kSdkVersion);

    kelvana::ExportCommandOptions export_options;
    kelvana::ReplayCommandOptions replay_options;
    kelvana::InfoCommandOptions info_options;
    // One entry per subcommand.
    const std::vector<Command> commands = {
        kelvana::add_demo_command(app),
        kelvana::add_scan_command(app),
        kelvana::add_stream_command(app),
        {kelvana::add_export_command(app, export_options), [&] { return kelvana::run_export(export_options); }},
        {kelvana::add_replay_command(app, replay_options), [&] { return kelvana::run_replay(replay_options); }},
        {kelvana::add_info_command(app, info_options), [&] { return kelvana::run_info(info_options); }},
        simple_command(app, "radio", "say which Bluetooth radio the kit finds", kelvana::print_radio),
        simple_command(app, "log-settings", "print where and what the kit logs", print_log_settings),
        simple_command(app, "version", "print the kit's version",
                       [] {
                           fmt::print("kelvana {}\n", sensor::kSdkVersion);
                           return kelvana::kExitOk;
                       }),
    };

    // Set once the commands exist, so it is not repeated in each one's help.
    app.footer(help_footer());
    app.get_subcommand("demo")->footer(simulation_help());
    for (const char* name : {"scan", "stream", "radio"})
        app.get_subcommand(name)->footer("Simulated sensors, faults and exit codes: see `kelvana --help`.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kelvana::kExitOk : kelvana::kExitUsage;
    }
    for (const auto& command : commands) {
        if (!command.parser->parsed()) continue;
        // The kit writes a log file per device into its default directory unless told
        // otherwise; a tool run leaves none behind unless a command is given --log-dir.
        if (command.parser->get_name() != "log-settings") sensor::TraceLog::set_log_dir(std::nullopt, false);
        try {
            return command.run();
        } catch (const std::exception& e) {
            fmt::print(stderr, "kelvana {}: {}\n", command.parser->get_name(), e.what());
            return kelvana::kExitFailed;
        }
    }
    fmt::print("{}", app.help());
    return kelvana::kExitOk;
}
