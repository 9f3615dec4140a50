#pragma once
// `kelvana export FILE... [--format bdf|edf|samples|records] [--out PATH] [--replace]`:
// converts captures into the formats analysis tools read, with a progress bar on a
// terminal and plain progress lines otherwise, and says what it wrote.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kelvana {

// Whether this build writes BDF+ and EDF+ (the Windows build has no EDF writer).
bool build_writes_bdf();
// The format a new user gets: BDF+ opens in the field's tools as it stands (MNE-Python,
// EEGLAB, EDFbrowser) and keeps the sensors' 24-bit resolution. A build without it
// writes the samples CSV, the nearest it has.
std::string default_export_format(bool writes_bdf = build_writes_bdf());
// The help of --format: every format, the default named, those the build cannot write marked.
std::string export_format_help(bool writes_bdf = build_writes_bdf());

struct ExportCommandOptions {
    std::vector<std::string> captures;
    std::string format = default_export_format();
    std::optional<std::string> out;
    bool replace = false;
};

// Adds the subcommand to `app`; run_export runs it once the command line is parsed.
CLI::App* add_export_command(CLI::App& app, ExportCommandOptions& options);
int run_export(const ExportCommandOptions& options);

// Shows a conversion's progress: a bar redrawn in place on a terminal, else one line
// per tenth of the capture; with the rows written so far when there is a count (rows >= 0).
class ExportProgressView {
public:
    ExportProgressView(std::FILE* out, bool terminal) : _out(out), _terminal(terminal) {}
    void update(std::uint64_t bytes_read, std::uint64_t bytes_total, std::int64_t rows);
    // Ends the bar's line (terminal only).
    void finish();

private:
    std::FILE* _out;
    bool _terminal;
    int _last_percent = -1;
};

}  // namespace kelvana
