#include "tools/kelvana/export_command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "kelvana/capture_export.h"
#include "sensor/capture/capture_writer/capture_check.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/interrupt.h"

namespace kelvana {

namespace {

constexpr int kBarWidth = 30;

// Thrown from the progress callback to end a conversion cut short by Ctrl-C.
struct ExportInterrupted {};

// A failure's text names the file written, which the user knows by its final name.
std::string with_final_name(std::string text, const std::string& partial, const std::string& csv) {
    for (size_t at = text.find(partial); at != std::string::npos; at = text.find(partial, at + csv.size()))
        text.replace(at, partial.size(), csv);
    return text;
}

int percent_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 100;
    return static_cast<int>(std::min<std::uint64_t>(done, total) * 100 / total);
}

}  // namespace

void ExportProgressView::update(std::uint64_t bytes_read, std::uint64_t bytes_total, std::int64_t rows) {
    const int percent = percent_of(bytes_read, bytes_total);
    if (_terminal) {
        const int filled = percent * kBarWidth / 100;
        fmt::print(_out, "\r[{}{}] {:3d}%  {} rows", std::string(filled, '#'), std::string(kBarWidth - filled, '.'),
                   percent, rows);
        std::fflush(_out);
        _last_percent = percent;
        return;
    }
    const int tenth = percent / 10 * 10;
    if (tenth <= _last_percent) return;
    _last_percent = tenth;
    fmt::print(_out, "{}% ({} rows)\n", tenth, rows);
}

void ExportProgressView::finish() {
    if (_terminal && _last_percent >= 0) fmt::print(_out, "\n");
}

CLI::App* add_export_command(CLI::App& app, ExportCommandOptions& options) {
    auto* cmd = app.add_subcommand("export", "convert a capture file to CSV");
    cmd->add_option("FILE", options.capture, "the capture file")->required();
    cmd->add_option("--out", options.out, "the CSV file (default: the capture's path ending in .csv)");
    return cmd;
}

int run_export(const ExportCommandOptions& options) {
    namespace fs = std::filesystem;
    if (const auto problem = sensor::capture_writer::capture_file_problem(options.capture)) {
        fmt::print(stderr, "export failed: {}: {}\n", options.capture, *problem);
        return kExitFailed;
    }
    const std::string csv = options.out && !options.out->empty() ? *options.out : sensor::defaultCsvPath(options.capture);
    std::error_code ignored;
    if (fs::equivalent(options.capture, csv, ignored)) {
        fmt::print(stderr, "export failed: {} is the capture file itself; name another CSV file with --out\n", csv);
        return kExitUsage;
    }
    // A file is written under another name beside it and renamed once complete: a conversion
    // that fails or is interrupted leaves no partial CSV behind, and an existing one as it
    // was. A pipe or a device named by --out is written as it is.
    const InterruptGuard on_ctrl_c;  // from here on the partial file is removed at Ctrl-C
    bool in_place = fs::exists(csv, ignored) && !fs::is_regular_file(csv, ignored);
    std::string partial = csv + ".partial-" + std::to_string(::getpid());
    // A directory that takes no new file may still let an existing CSV be rewritten.
    if (!in_place && !std::ofstream(partial)) in_place = true;
    if (in_place) partial = csv;
    const auto drop_partial = [&] {
        if (!in_place) fs::remove(partial, ignored);
    };
    ExportProgressView view(stderr, ::isatty(::fileno(stderr)) != 0);
    sensor::CaptureExportProgress last;
    try {
        const auto result = sensor::exportCaptureToCsv(options.capture, partial,
                                                       [&](const sensor::CaptureExportProgress& p) {
                                                           if (interrupted()) throw ExportInterrupted{};
                                                           last = p;
                                                           view.update(p.bytes_read, p.bytes_total, p.rows_written);
                                                       });
        view.finish();
        // A damaged record ends the conversion without failing it: say where. Damage before
        // the first row left nothing converted, which is a failure.
        const bool damaged = last.bytes_read < last.bytes_total;
        if (damaged && result.rows_written == 0) {
            drop_partial();
            fmt::print(stderr, "export failed: {} is damaged at byte {} of {}, before any record could be converted; {}\n",
                       options.capture, last.bytes_read, last.bytes_total,
                       in_place ? csv + " holds only the header row" : "no CSV written");
            return kExitFailed;
        }
        if (!in_place) fs::rename(partial, csv);
        if (damaged)
            fmt::print(stderr, "note: {} is damaged at byte {} of {}; the rows of the records before it were written\n",
                       options.capture, last.bytes_read, last.bytes_total);
        fmt::print("{} rows written to {}\n", result.rows_written, csv);
        return kExitOk;
    } catch (const ExportInterrupted&) {
        view.finish();
        drop_partial();
        fmt::print(stderr, "export interrupted; {}\n", in_place ? csv + " is incomplete" : "no CSV written");
        return kExitInterrupted;
    } catch (const std::exception& e) {
        view.finish();
        drop_partial();
        fmt::print(stderr, "export failed: {}\n", with_final_name(e.what(), partial, csv));
        return kExitFailed;
    }
}

}  // namespace kelvana
