#include "tools/kelvana/export_command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>


#include "kelvana/capture_export.h"
#include "kelvana/capture_formats.h"
#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/capture/capture_formats/capture_conversion.h"
#include "sensor/capture/capture_writer/capture_check.h"
#include "sensor/capture/capture_writer/capture_file.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/console.h"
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
    // Rows are counted by the records CSV only.
    const std::string counted = rows < 0 ? "" : _terminal ? fmt::format("  {} rows", rows) : fmt::format(" ({} rows)", rows);
    if (_terminal) {
        const int filled = percent * kBarWidth / 100;
        fmt::print(_out, "\r[{}{}] {:3d}%{}", std::string(filled, '#'), std::string(kBarWidth - filled, '.'), percent,
                   counted);
        std::fflush(_out);
        _last_percent = percent;
        return;
    }
    const int tenth = percent / 10 * 10;
    if (tenth <= _last_percent) return;
    _last_percent = tenth;
    fmt::print(_out, "{}%{}\n", tenth, counted);
}

void ExportProgressView::finish() {
    if (_terminal && _last_percent >= 0) fmt::print(_out, "\n");
}

bool build_writes_bdf() { return sensor::capture_formats::format_available(sensor::CaptureFormat::Bdf); }

std::string default_export_format(bool writes_bdf) { return writes_bdf ? "bdf" : "samples"; }

std::string export_format_help(bool writes_bdf) {
    struct FormatHelp {
        std::string name;
        std::string what;
        bool needs_edf_writer;
    };
    const FormatHelp formats[] = {
        {"bdf", "BDF+, 24-bit, one file per capture, for MNE-Python, EEGLAB, EDFbrowser", true},
        {"edf", "EDF+, 16-bit", true},
        {"samples", "a CSV per data kind, one row per sample, for pandas and numpy", false},
        {"records", "the capture's records, one CSV row each", false},
    };
    const std::string chosen = default_export_format(writes_bdf);
    std::string help;
    for (size_t i = 0; i < std::size(formats); ++i) {
        const auto& f = formats[i];
        help += i == 0 ? "" : i + 1 == std::size(formats) ? " or " : ", ";
        help += f.name + " (" + (f.name == chosen ? "the default: " : "") + f.what +
                (f.needs_edf_writer && !writes_bdf ? "; not in this build" : "") + ")";
    }
    return help;
}

CLI::App* add_export_command(CLI::App& app, ExportCommandOptions& options) {
    auto* cmd = app.add_subcommand("export", build_writes_bdf() ? "convert captures to BDF+, EDF+ or CSV"
                                                                : "convert captures to CSV");
    cmd->add_option("FILE", options.captures, "the capture files")->required();
    // A format this build cannot write is refused by run_export, with its reason.
    cmd->add_option("--format", options.format, export_format_help())
        ->check(CLI::IsMember({"bdf", "edf", "samples", "records"}));
    cmd->add_option("--out", options.out,
                    "where to write: a folder, or the file of a conversion that writes one (never a capture, "
                    "by any path or link); - writes the one CSV of samples or records to standard output "
                    "(default: beside each capture)");
    cmd->add_flag("--replace", options.replace,
                  "replace an earlier export's files, its next files (NAME-part2.bdf, ...) too: those this export "
                  "does not write are removed once it is written (else an existing one refuses the export); "
                  "never a capture");
    return cmd;
}

namespace {

namespace fs = std::filesystem;

constexpr const char* kStandardOutput = "-";

// A name ending in a separator names a folder, existing or not.
bool names_folder(const std::string& name) {
#ifdef _WIN32
    return name.back() == '/' || name.back() == '\\';
#else
    return name.back() == '/';
#endif
}

// Today's CSV of one capture: written beside the final name and renamed once complete,
// or straight into a pipe, a device or standard output.
int run_records_export(const std::string& capture, const std::optional<std::string>& out, bool replace) {
    const bool to_stdout = out && *out == kStandardOutput;
    std::FILE* said = to_stdout ? stderr : stdout;
    std::error_code ignored;
    using sensor::path_from_utf8;
    std::string csv = to_stdout ? sensor::capture_writer::kStandardOutputPath
                      : out && !out->empty() ? *out
                                             : sensor::defaultCsvPath(capture);
    // A folder, as for the other formats: the capture's CSV name in it.
    if (!to_stdout && out && !out->empty() && (names_folder(*out) || fs::is_directory(path_from_utf8(*out), ignored)))
        csv = sensor::utf8_from_path(path_from_utf8(*out) / path_from_utf8(sensor::defaultCsvPath(capture)).filename());
    const std::string shown = to_stdout ? "standard output" : csv;
    if (!to_stdout && fs::equivalent(path_from_utf8(capture), path_from_utf8(csv), ignored)) {
        fmt::print(stderr, "export failed: {} is the capture file itself; name another CSV file with --out\n", csv);
        return kExitUsage;
    }
    // Nor over any other capture, whatever its name (known by its header), --replace or not; looked
    // at again before the CSV is renamed into place, for one started meanwhile.
    const auto refuse_capture = [&] {
        if (to_stdout || sensor::capture_writer::capture_file_problem(csv)) return false;
        fmt::print(stderr, "export failed: the output {} is a capture file: an export never writes over a capture, "
                           "with --replace or not\n", csv);
        return true;
    };
    if (refuse_capture()) return kExitUsage;
    const bool in_place =
        to_stdout || (fs::exists(path_from_utf8(csv), ignored) && !fs::is_regular_file(path_from_utf8(csv), ignored));
    if (!in_place && fs::exists(path_from_utf8(csv), ignored) && !replace) {
        fmt::print(stderr, "export failed: {} exists; add --replace to replace it\n", csv);
        return kExitUsage;
    }
    // The conversion goes to a file beside the CSV, renamed once complete: a conversion that
    // fails or is interrupted leaves no partial CSV behind, and an existing one as it was.
    const InterruptGuard on_ctrl_c;  // from here on the partial file is removed at Ctrl-C
    const std::string partial = in_place ? csv : csv + ".partial-" + std::to_string(process_id());
    if (!in_place && !std::ofstream(path_from_utf8(partial))) {
        const fs::path folder = path_from_utf8(csv).parent_path();
        fmt::print(stderr, "export failed: the folder {} cannot be written to; nothing was converted\n",
                   folder.empty() ? "." : sensor::utf8_from_path(folder));
        return kExitFailed;
    }
    const auto drop_partial = [&] {
        if (!in_place) fs::remove(path_from_utf8(partial), ignored);
    };
    ExportProgressView view(stderr, is_terminal(stderr));
    sensor::CaptureExportProgress last;
    try {
        const auto result = sensor::exportCaptureToCsv(capture, partial,
                                                       [&](const sensor::CaptureExportProgress& p) {
                                                           if (interrupted()) throw ExportInterrupted{};
                                                           last = p;
                                                           view.update(p.bytes_read, p.bytes_total, p.rows_written);
                                                       });
        view.finish();
        if (!in_place && refuse_capture()) {
            drop_partial();
            return kExitUsage;
        }
        if (!in_place) fs::rename(path_from_utf8(partial), path_from_utf8(csv));
        // A damaged record ends the conversion: what came before it is kept, and the
        // command fails naming the damage, as `kelvana info` says it would.
        if (last.bytes_read < last.bytes_total) {
            fmt::print(stderr,
                       "export failed: {} is damaged at byte {} of {}; the {} rows of the records before it were "
                       "written to {}\n",
                       capture, last.bytes_read, last.bytes_total, result.rows_written, shown);
            return kExitFailed;
        }
        fmt::print(said, "{} rows written to {}\n", result.rows_written, shown);
        return kExitOk;
    } catch (const ExportInterrupted&) {
        view.finish();
        drop_partial();
        fmt::print(stderr, "export interrupted; {}\n", in_place ? shown + " is incomplete" : "no CSV written");
        return kExitInterrupted;
    } catch (const std::exception& e) {
        view.finish();
        drop_partial();
        fmt::print(stderr, "export failed: {}\n", with_final_name(e.what(), partial, csv));
        return kExitFailed;
    }
}

// The field's formats, and records of several captures at once, through the kit's
// conversions: nothing is renamed into place until every capture converted.
int run_conversion(const ExportCommandOptions& options, sensor::CaptureFormat format) {
    const bool to_stdout = options.out && *options.out == kStandardOutput;
    std::FILE* said = to_stdout ? stderr : stdout;
    const InterruptGuard on_ctrl_c;
    ExportProgressView view(stderr, is_terminal(stderr));
    sensor::CaptureConversionOptions conversion;
    conversion.format = format;
    conversion.out = options.out;
    conversion.replace = options.replace;
    conversion.on_progress = [&](const sensor::CaptureExportProgress& p) {
        if (interrupted()) throw ExportInterrupted{};
        view.update(p.bytes_read, p.bytes_total, -1);
    };
    try {
        const auto results = sensor::convertCaptures(options.captures, conversion);
        view.finish();
        for (const auto& r : results) {
            for (const auto& note : r.notes) fmt::print(stderr, "note: {}: {}\n", r.capture, note);
            for (const auto& f : r.files)
                fmt::print(said, "{} written to {}\n", r.capture, f == kStandardOutput ? "standard output" : f);
        }
        return kExitOk;
    } catch (const ExportInterrupted&) {
        view.finish();
        fmt::print(stderr, "export interrupted; nothing written\n");
        return kExitInterrupted;
    } catch (const std::invalid_argument& e) {
        view.finish();
        fmt::print(stderr, "export failed: {}; nothing written\n", e.what());
        return kExitUsage;
    } catch (const sensor::CaptureExportError& e) {
        view.finish();
        fmt::print(stderr, "export failed: {}\n", e.what());
        return kExitFailed;
    } catch (const std::exception& e) {
        view.finish();
        fmt::print(stderr, "export failed: {}; nothing written\n", e.what());
        return kExitFailed;
    }
}

}  // namespace

int run_export(const ExportCommandOptions& options) {
    const auto format = sensor::captureFormatFromName(options.format).value_or(sensor::CaptureFormat::Bdf);
    // Refused as an option the command line cannot take, before any capture is read.
    if (!sensor::capture_formats::format_available(format)) {
        fmt::print(stderr, "export failed: {}; nothing written\n", sensor::capture_formats::kEdfUnavailable);
        return kExitUsage;
    }
    for (const auto& capture : options.captures) {
        if (const auto problem = sensor::capture_writer::capture_file_problem(capture)) {
            fmt::print(stderr, "export failed: {}: {}\n", capture, *problem);
            return kExitFailed;
        }
    }
    if (format == sensor::CaptureFormat::Records && options.captures.size() == 1)
        return run_records_export(options.captures.front(), options.out, options.replace);
    return run_conversion(options, format);
}

}  // namespace kelvana
