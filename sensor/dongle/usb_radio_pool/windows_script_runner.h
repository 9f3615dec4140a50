#pragma once
// Windows: runs one script of the tools folder with administrator rights. An
// administrator runs it directly with captured output; anyone else gets an elevated
// PowerShell through the User Account Control prompt, whose output goes to a log file
// in the temporary folder ("kelvana_<script name>.log") that is read back afterwards.
#include "sensor/dongle/usb_radio_pool/setup_host.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sensor::usb_radio_pool {

// Only the end of an elevated run's log is kept.
inline constexpr size_t SETUP_LOG_TAIL_CHARS = 2000;

// (exit code, detail).
std::pair<int, std::string> _run_tool_ps1(const SetupHost& host, const std::string& script,
                                          const std::vector<std::string>& extra_args = {});

// The command text the non-elevated PowerShell runs to start the elevated one.
std::string elevated_outer_command(const std::string& script, const std::vector<std::string>& extra_args,
                                   const std::string& log_file);
// A PowerShell single-quoted literal's content: every "'" doubled.
std::string powershell_literal_escape(std::string_view text);

std::filesystem::path setup_log_path(const SetupHost& host, const std::string& script);

// The tail of a log, UTF-16 when it starts with a UTF-16 byte order mark, else UTF-8;
// empty when it cannot be read.
std::string _read_setup_log(const std::filesystem::path& log_file);

// shell32's administrator test; false off Windows or when the test fails.
bool _is_windows_admin();

}  // namespace sensor::usb_radio_pool
