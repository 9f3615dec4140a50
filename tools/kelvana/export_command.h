#pragma once
// `kelvana export FILE [--out CSV]`: converts a capture file to CSV, with a progress
// bar on a terminal and plain progress lines otherwise, and the row count at the end.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace kelvana {

struct ExportCommandOptions {
    std::string capture;
    std::optional<std::string> out;
};

// Adds the subcommand to `app`; run_export runs it once the command line is parsed.
CLI::App* add_export_command(CLI::App& app, ExportCommandOptions& options);
int run_export(const ExportCommandOptions& options);

// Shows a conversion's progress: a bar redrawn in place on a terminal, else one line
// per tenth of the capture.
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
