// kelvana: the kit's command-line tool.
#include "kelvana/trace_log.h"
#include "kelvana/version.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/console.h"
#include "tools/kelvana/demo.h"
#include "tools/kelvana/export_command.h"
#include "tools/kelvana/help_text.h"
#include "tools/kelvana/info_command.h"
#include "tools/kelvana/radio_check.h"
#include "tools/kelvana/replay_command.h"
#include "tools/kelvana/scan_command.h"
#include "tools/kelvana/stream_command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <exception>
#include <memory>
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
    // Debug and file output on are not a file yet: the worker opens the common log as it
    // starts; the application process opens one when it applies its log settings, and holds
    // its own lines until then.
    const auto common = TraceLog::get_controller_log_path();
    std::string common_text = common ? *common : "none (file output is off)";
    if (!common && TraceLog::is_file_output_enabled())
        common_text = TraceLog::is_debug_enabled()
                          ? "none yet: the kit's worker process opens one in the log directory as it starts.\n"
                            "  The application's own lines wait until it calls DeviceHub::setLogPath or\n"
                            "  setDebugEnabled(true), which opens a common log the worker then writes to as well"
                          : "none (written only while debug is on)";
    fmt::print("common log file: {}\n", common_text);
    fmt::print("debug: {}\n", on_off(TraceLog::is_debug_enabled()));
    fmt::print("data log: {}\n", on_off(TraceLog::is_data_log_enabled()));
    fmt::print("worker data log (KELVANA_DATA_LOG_ENABLED): {}\n", on_off(TraceLog::data_log_enabled_by_environment()));
    return kelvana::kExitOk;
}

Command simple_command(CLI::App& app, const char* name, const char* what, int (*run)()) {
    return {app.add_subcommand(name, what), run};
}

// `kelvana help [COMMAND]`: what `kelvana --help` (or `kelvana COMMAND --help`) prints.
Command help_command(CLI::App& app) {
    auto topic = std::make_shared<std::string>();
    auto* cmd = app.add_subcommand("help", "print this help, or a command's");
    cmd->add_option("COMMAND", *topic, "the command to explain");
    return {cmd, [&app, topic] {
                if (topic->empty()) {
                    // app.help() would give the help of the command parsed: this one.
                    fmt::print("{}", app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
                    return kelvana::kExitOk;
                }
                for (const auto* sub : app.get_subcommands({}))
                    if (sub->get_name() == *topic && *topic != "help") {
                        fmt::print("{}", sub->help());
                        return kelvana::kExitOk;
                    }
                fmt::print(stderr, "kelvana help: {} is no command; `kelvana help` lists them\n", *topic);
                return kelvana::kExitUsage;
            }};
}

}  // namespace

int main(int argc, char** argv) {
    const kelvana::Utf8Console utf8_console;
    const std::vector<std::string> arguments = kelvana::utf8_arguments(argc, argv);
    CLI::App app{"kelvana: wearable biosignal sensor kit"};
    app.require_subcommand(0, 1);
    // The same options on every system: on Windows CLI11 would also take "/name" for an option,
    // and with it a path that begins with a slash. (Its subcommands inherit this.)
    app.allow_windows_style_options(false);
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
        help_command(app),
    };

    // Set once the commands exist, so the shared text is not repeated in each one's help.
    app.footer(kelvana::tool_help_footer());
    for (const auto& command : commands) {
        const std::string name = command.parser->get_name();
        std::string footer = kelvana::command_exit_code_help(name);
        if (name == "demo") footer = kelvana::simulation_help() + footer;
        else if (name == "scan" || name == "stream" || name == "radio")
            footer += "Simulated sensors and faults: see `kelvana --help`.\n";
        command.parser->footer(footer);
    }

    try {
        std::vector<const char*> utf8_argv;
        for (const auto& argument : arguments) utf8_argv.push_back(argument.c_str());
        app.parse(static_cast<int>(utf8_argv.size()), utf8_argv.data());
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
