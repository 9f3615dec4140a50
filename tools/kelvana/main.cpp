// kelvana: the kit's command-line tool.
#include "kelvana/trace_log.h"
#include "kelvana/version.h"
#include "tools/kelvana/demo.h"
#include "tools/kelvana/export_command.h"
#include "tools/kelvana/info_command.h"
#include "tools/kelvana/radio_check.h"
#include "tools/kelvana/replay_command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

namespace {

int print_log_settings() {
    using sensor::TraceLog;
    const auto on_off = [](bool on) { return on ? "on" : "off"; };
    fmt::print("log directory: {}\n", TraceLog::get_log_dir());
    fmt::print("file output: {}\n", on_off(TraceLog::is_file_output_enabled()));
    // File output on is not a file: the common log is written only while debug is on.
    const auto common = TraceLog::get_controller_log_path();
    fmt::print("common log file: {}\n", common ? *common
                                          : TraceLog::is_file_output_enabled() ? "none (written only while debug is on)"
                                                                               : "none");
    fmt::print("debug: {}\n", on_off(TraceLog::is_debug_enabled()));
    fmt::print("data log: {}\n", on_off(TraceLog::is_data_log_enabled()));
    fmt::print("worker data log (KELVANA_DATA_LOG_ENABLED): {}\n", on_off(TraceLog::data_log_enabled_by_environment()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kelvana: wearable biosignal sensor kit"};
    app.require_subcommand(0, 1);
    auto* version = app.add_subcommand("version", "print the kit's version");
    auto* demo = app.add_subcommand("demo", "run the kit's demo on the simulated sensors");
    auto* log_settings = app.add_subcommand("log-settings", "print where and what the kit logs");
    auto* radio = app.add_subcommand("radio", "say which Bluetooth radio the kit finds");

    kelvana::DemoOptions demo_options;
    demo->add_option("--scenario", demo_options.scenario,
                     std::string("simulated devices (default: KELVANA_SIM_SCENARIO, else ") + kelvana::kDefaultScenario +
                         ")");
    demo->add_option("--seconds", demo_options.seconds, "seconds of streaming")->capture_default_str();
    demo->add_option("--capture-dir", demo_options.capture_dir,
                     "directory for the capture files (default: a fresh temporary directory)");
    demo->add_option("--log-dir", demo_options.log_dir, "directory for the kit's log file (default: no log file)");
    kelvana::ExportCommandOptions export_options;
    auto* export_cmd = kelvana::add_export_command(app, export_options);
    kelvana::ReplayCommandOptions replay_options;
    auto* replay_cmd = kelvana::add_replay_command(app, replay_options);
    kelvana::InfoCommandOptions info_options;
    auto* info_cmd = kelvana::add_info_command(app, info_options);
    CLI11_PARSE(app, argc, argv);

    if (log_settings->parsed()) return print_log_settings();
    if (radio->parsed()) return kelvana::print_radio();
    if (demo->parsed()) return kelvana::run_demo(demo_options);
    if (export_cmd->parsed()) return kelvana::run_export(export_options);
    if (replay_cmd->parsed()) return kelvana::run_replay(replay_options);
    if (info_cmd->parsed()) return kelvana::run_info(info_options);
    if (version->parsed() || app.get_subcommands().empty()) fmt::print("kelvana {}\n", sensor::kSdkVersion);
    return 0;
}
