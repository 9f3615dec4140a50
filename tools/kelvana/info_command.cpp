#include "tools/kelvana/info_command.h"

#include "sensor/base/platform_os/calendar_time.h"
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <ctime>

#include "kelvana/device_hub.h"
#include "sensor/capture/capture_decoding/held_notifications.h"
#include "sensor/capture/capture_info/capture_info.h"
#include "sensor/capture/capture_writer/capture_check.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/kind_names.h"
#include "tools/kelvana/printable.h"
#include "tools/kelvana/recorded_length.h"

namespace kelvana {

CLI::App* add_info_command(CLI::App& app, InfoCommandOptions& options) {
    auto* cmd = app.add_subcommand("info", "say what a capture file recorded");
    cmd->add_option("FILE", options.capture, "the capture file")->required();
    return cmd;
}

namespace {

// "2023-11-14 22:13:20.010 UTC": the capture's own millisecond clock, in UTC so that the
// text does not depend on where it is read.
std::string utc_text(std::uint64_t ts_ms) {
    const std::time_t seconds = static_cast<std::time_t>(ts_ms / 1000);
    std::tm tm{};
    if (!sensor::utc_calendar_time(seconds, tm)) return fmt::format("{} ms", ts_ms);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ts_ms % 1000);
}

// When the data began, and each stretch without data before a stream started again.
std::string describe_timeline(const std::string& path) {
    const auto timeline = sensor::scan_bin_data_timeline(path);
    if (!timeline) return "start: no data recorded\n";
    std::string out = fmt::format("start: {}\n", utc_text(timeline->first_ts));
    if (timeline->gaps.empty()) return out + "gaps: none\n";
    for (const auto& gap : timeline->gaps) {
        const double at = static_cast<double>(gap.from_ts - std::min(gap.from_ts, timeline->first_ts)) / 1000.0;
        const double length = static_cast<double>(gap.to_ts - std::min(gap.to_ts, gap.from_ts)) / 1000.0;
        out += fmt::format("gap: {:.3f} s without data, {:.3f} s after the start\n", length, at);
    }
    return out;
}

}  // namespace

std::string describe_capture(const std::string& path, const sensor::BinFileInfo& info) {
    std::string out = fmt::format("file: {}\n", path);
    out += fmt::format("device: {}{}\n", info.device_mac.empty() ? "(no MAC)" : printable(info.device_mac),
                       info.device_name.empty() ? "" : " (" + printable(info.device_name) + ")");
    const auto length = recorded_length(path, info.replay_duration);
    out += fmt::format("duration: {:.3f} s{}\n", length.seconds,
                       length.header_disagrees ? " (from the data records: the span in the file's header does not fit them)"
                                               : "");
    out += describe_timeline(path);
    out += fmt::format("configuration: version {}, chip type {}, {} stream\n", info.version, info.chip_type,
                       info.is_universal_stream ? "universal" : "plain");
    // The configuration lists every kind the device has; only those whose data the capture
    // holds were recorded (a stream started with motion off has no motion data).
    const auto recorded = sensor::scan_bin_recorded_kinds(path);
    for (const auto& s : info.signals) {
        if (recorded && !recorded->kinds.contains(s.signal_kind)) continue;
        out += fmt::format("signal: {} {:g} Hz, {} channel{}\n", kind_label(s.signal_kind), s.sample_rate, s.channel_count,
                           s.channel_count == 1 ? "" : "s");
    }
    if (recorded && recorded->dropped_before_config > 0)
        out += "dropped: " + sensor::capture_decoding::dropped_before_config_text(recorded->dropped_before_config) + "\n";
    return out;
}

int run_info(const InfoCommandOptions& options) {
    if (const auto problem = sensor::capture_writer::capture_file_problem(options.capture)) {
        fmt::print(stderr, "kelvana info: {}: {}\n", options.capture, *problem);
        return kExitFailed;
    }
    // Damage is said the way `kelvana export` treats it: what came before is converted,
    // then the export fails naming the damage (exit 1). `info` describes what came before
    // and fails the same way.
    const auto damage = sensor::capture_writer::capture_damage(options.capture);
    const std::string damage_note =
        damage ? fmt::format("damaged: record {} at byte {} of {} is cut short; `kelvana export` converts the records "
                             "before it, then fails naming the damage\n",
                             damage->record_index, damage->byte_offset, damage->bytes_total)
               : "";
    const auto info = sensor::DeviceHub::instance().getBinFileInfo(options.capture);
    if (!info) {
        fmt::print(stderr, "kelvana info: {}: a capture without a readable device configuration (`kelvana export "
                           "--format records` still converts the records it holds; the other formats need one)\n{}",
                   options.capture, damage_note);
        return kExitFailed;
    }
    fmt::print("{}{}", describe_capture(options.capture, *info), damage_note);
    return damage ? kExitFailed : kExitOk;
}

}  // namespace kelvana
