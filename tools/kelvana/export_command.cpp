#include "tools/kelvana/export_command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <exception>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "kelvana/capture_export.h"
#include "sensor/capture_writer/capture_check.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/interrupt.h"

namespace kelvana {

namespace {

constexpr int kBarWidth = 30;

// Thrown from the progress callback to end a conversion cut short by Ctrl-C.
struct ExportInterrupted {};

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
    if (const auto problem = sensor::capture_writer::capture_file_problem(options.capture)) {
        fmt::print(stderr, "export failed: {}: {}\n", options.capture, *problem);
        return kExitFailed;
    }
    // A conversion that fails or is interrupted leaves no CSV of its own behind.
    const std::string csv = options.out && !options.out->empty() ? *options.out : sensor::defaultCsvPath(options.capture);
    std::error_code ignored;
    const bool csv_existed = std::filesystem::exists(csv, ignored);
    const auto remove_begun_csv = [&] {
        if (!csv_existed) std::filesystem::remove(csv, ignored);
    };
    ExportProgressView view(stderr, ::isatty(::fileno(stderr)) != 0);
    const InterruptGuard on_ctrl_c;
    sensor::CaptureExportProgress last;
    try {
        const auto result = sensor::exportCaptureToCsv(options.capture, options.out,
                                                       [&](const sensor::CaptureExportProgress& p) {
                                                           if (interrupted()) throw ExportInterrupted{};
                                                           last = p;
                                                           view.update(p.bytes_read, p.bytes_total, p.rows_written);
                                                       });
        view.finish();
        // A damaged record ends the conversion without failing it: say where.
        if (last.bytes_read < last.bytes_total)
            fmt::print(stderr, "note: {} is damaged at byte {} of {}; the rows of the records before it were written\n",
                       options.capture, last.bytes_read, last.bytes_total);
        fmt::print("{} rows written to {}\n", result.rows_written, result.csv_path);
        return kExitOk;
    } catch (const ExportInterrupted&) {
        view.finish();
        remove_begun_csv();
        fmt::print(stderr, "export interrupted; {}\n", csv_existed ? csv + " is incomplete" : "no CSV written");
        return kExitInterrupted;
    } catch (const std::exception& e) {
        view.finish();
        remove_begun_csv();
        fmt::print(stderr, "export failed: {}\n", e.what());
        return kExitFailed;
    }
}

}  // namespace kelvana
