/*
 * Gives the tool one interface to the terminal, process id, arguments and output encoding, with a
 * Windows and a POSIX version chosen at compile time. On POSIX the arguments pass through
 * unchanged and Utf8Console does nothing.
 */
#include "tools/kelvana/console.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <io.h>
#include <process.h>

#include "sensor/base/platform_os/utf8_path.h"
#else
#include <unistd.h>
#endif

namespace kelvana {

#ifdef _WIN32
bool is_terminal(std::FILE* stream) {
    // _isatty is true for any character device, NUL included: only a console counts.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

int process_id() { return ::_getpid(); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // If the system cannot split the command line, the arguments from main() are used as they
    // came.
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(sensor::utf8_from_wide(wide[i]));
    ::LocalFree(wide);
    return out;
}

Utf8Console::Utf8Console() {
    _previous_output_cp = ::GetConsoleOutputCP();
    // Code page 0 means there is no console to ask. A console already on UTF-8 is left alone, and
    // the destructor tests the same condition, so it restores only what was changed here.
    if (_previous_output_cp != 0 && _previous_output_cp != CP_UTF8) ::SetConsoleOutputCP(CP_UTF8);
}

Utf8Console::~Utf8Console() {
    if (_previous_output_cp != 0 && _previous_output_cp != CP_UTF8) ::SetConsoleOutputCP(_previous_output_cp);
}
#else
bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

int process_id() { return static_cast<int>(::getpid()); }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;
#endif

}  // namespace kelvana
