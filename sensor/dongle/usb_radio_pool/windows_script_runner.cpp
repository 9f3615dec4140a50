/*
 * Runs a PowerShell script with administrator rights and returns its exit code with a text for the
 * user. An administrator's run is captured straight from the pipes. Otherwise a plain PowerShell
 * starts an elevated one, whose output is redirected to a log file, and the exit code travels back
 * through both shells. The log must be deleted before the run and read only after it.
 */
#include "sensor/dongle/usb_radio_pool/windows_script_runner.h"

#include "sensor/dongle/usb_radio_pool/text_codec.h"

#include <fstream>
#include <sstream>

namespace sensor::usb_radio_pool {

namespace fs = std::filesystem;

std::string powershell_literal_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

// A quote in a path is doubled twice: it's is it''s in the inner command and it''''s in the outer
// one, and each shell undoes one level.
std::string elevated_outer_command(const std::string& script, const std::vector<std::string>& extra_args,
                                   const std::string& log_file) {
    std::string joined;
    for (size_t i = 0; i < extra_args.size(); ++i) joined += (i ? " " : "") + extra_args[i];
    // Each path is a literal of its own inside the inner command, escaped there, so a
    // quote in a path cannot end the literal and append commands; the whole inner
    // command is then a literal of the outer one and escaped again.
    const std::string inner = "& '" + powershell_literal_escape(script) + "' " + joined + " *> '" +
                              powershell_literal_escape(log_file) + "'; exit $LASTEXITCODE";
    // -ErrorAction Stop turns a refused prompt into an error that catch sees, so the message
    // reaches standard error and the exit code is 1.
    return "try { $p = Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru -ArgumentList "
           "@('-NoProfile','-ExecutionPolicy','Bypass','-Command','" +
           powershell_literal_escape(inner) +
           "') -ErrorAction Stop; exit $p.ExitCode } catch { Write-Error $_.Exception.Message; exit 1 }";
}

// The name depends only on the script's stem, so successive runs of one script share a log file.
fs::path setup_log_path(const SetupHost& host, const std::string& script) {
    return host.temp_dir / ("kelvana_" + fs::path(script).stem().string() + ".log");
}

std::string _read_setup_log(const fs::path& log_file) {
    std::ifstream in(log_file, std::ios::binary);
    if (!in) return "";
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return "";
    const std::string bytes = buffer.str();
    std::u32string text;
    // Windows PowerShell's redirection writes UTF-16; FF FE marks little-endian, FE FF big-endian.
    // The two mark bytes are dropped before decoding.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
        text = decode_utf16(std::string_view(bytes).substr(2), false);
    else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF)
        text = decode_utf16(std::string_view(bytes).substr(2), true);
    else
        text = decode_utf8(bytes);
    // Trimming comes first so trailing blank lines do not use up the limit, and cutting decoded
    // text cannot split a character's bytes.
    return encode_utf8(last_chars(trim_unicode(text), SETUP_LOG_TAIL_CHARS));
}

std::pair<int, std::string> _run_tool_ps1(const SetupHost& host, const std::string& script,
                                          const std::vector<std::string>& extra_args) {
    const std::string name = fs::path(script).filename().string();
    if (host.is_windows_admin()) {
        std::vector<std::string> argv{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        try {
            const ProcessOutput output = host.runner->run_captured(argv);
            return {output.exit_code, encode_utf8(trim_unicode(decode_utf8(output.out) + decode_utf8(output.err)))};
        } catch (const std::exception& e) {
            return {1, "failed to launch " + name + ": " + e.what()};
        }
    }
    const fs::path log_file = setup_log_path(host, script);
    std::error_code ignored;
    // Without this, a refused prompt would leave the previous run's log to be reported as this
    // run's detail.
    fs::remove(log_file, ignored);
    ProcessOutput output;
    try {
        output = host.runner->run_captured(
            {"powershell", "-NoProfile", "-Command", elevated_outer_command(script, extra_args, log_file.string())});
    } catch (const std::exception& e) {
        return {1, "failed to launch elevated " + name + ": " + e.what()};
    }
    std::string detail = _read_setup_log(log_file);
    if (detail.empty()) detail = trimmed(output.err);  // e.g. the refused prompt's message
    return {output.exit_code, detail};
}

}  // namespace sensor::usb_radio_pool
