#pragma once
// Sends the process's common log to a fresh file for one test and reads it back.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kelvana/trace_log.h"

namespace sensor::testing {

class LogCapture {
public:
    LogCapture() {
        detail::reset_trace_log_for_tests();
        _dir = std::filesystem::temp_directory_path() / ("rw_log_" + std::to_string(::getpid()) + "_" +
                                                         std::to_string(_counter++));
        std::filesystem::create_directories(_dir);
        TraceLog::assign_debug_enabled(true);
        TraceLog::set_log_dir(_dir.string(), true, (_dir / "common.txt").string());
    }
    ~LogCapture() {
        detail::reset_trace_log_for_tests();
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
    // Closes the log and returns its lines.
    std::vector<std::string> lines() {
        TraceLog::stop();
        std::vector<std::string> out;
        std::ifstream in(_dir / "common.txt");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // How many lines contain `text`.
    int count(const std::string& text) {
        int n = 0;
        for (const auto& l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    const std::filesystem::path& dir() const { return _dir; }

private:
    static inline int _counter = 0;
    std::filesystem::path _dir;
};

}  // namespace sensor::testing
