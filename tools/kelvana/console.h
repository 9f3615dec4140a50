#pragma once
// What the tool needs of the console and the process that differs between Linux and Windows.
#include <cstdio>
#include <string>
#include <vector>

namespace kelvana {

// True when `stream` is an interactive terminal (a console on Windows), not a file or pipe.
bool is_terminal(std::FILE* stream);

int process_id();

// The command line in UTF-8. Linux passes argv as it came; Windows gives main() its arguments
// in the ANSI code page, which cannot hold every file name, so there they are read again in
// UTF-16 from the system and converted.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// While it lives, the console shows the tool's UTF-8 output as UTF-8 (Windows; nothing to do
// on Linux). The console's code page is put back at the end, since the console outlives the
// tool.
class Utf8Console {
public:
    Utf8Console();
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    [[maybe_unused]] unsigned _previous_output_cp = 0;  // Windows only
};

}  // namespace kelvana
