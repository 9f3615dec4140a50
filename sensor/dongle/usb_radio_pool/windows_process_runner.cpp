// Child processes on Windows (compiled there only): CreateProcessW with both output
// streams on pipes, read by two threads so a child filling one never blocks. Output
// arrives in the system's ANSI code page and is handed on as UTF-8.
#include "sensor/dongle/usb_radio_pool/setup_host.h"

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "sensor/base/platform_os/handle_list.h"
#include "sensor/base/platform_os/utf8_path.h"

namespace sensor::usb_radio_pool {
namespace {

// The first call, given no buffer, returns the number of wide characters needed, and the second
// fills the string. Empty text returns early because MultiByteToWideChar treats a length of zero
// as an error.
std::wstring wide_from_ansi(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Call it directly after the failed call: the error code is kept per thread, and a system call in
// between may replace it.
std::string last_error_text() {
    const DWORD code = ::GetLastError();
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // here, hence the cast below. The pointer stays null when no message is found, and the result
    // then carries the number alone.
    wchar_t* buffer = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = buffer ? buffer : L"";
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    return "[WinError " + std::to_string(code) + "] " + utf8_from_wide(text);
}

// One argument as CommandLineToArgvW reads it back.
std::wstring quote_argument(const std::wstring& arg) {
    // An empty argument needs the quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        // Backslashes are special only in front of a quote, so each run is counted first and
        // written once the next character is known. One backslash before a quote becomes three (1
        // * 2 + 1): a pair for itself and one that escapes the quote.
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        out += arg[i];
    }
    return out + L"\"";
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& a : argv) line += (line.empty() ? L"" : L" ") + quote_argument(wide_from_utf8(a));
    return line;
}

// Owns one handle. Null and INVALID_HANDLE_VALUE both count as empty, because CreateFileW reports
// failure with the latter. Pass it by reference: a copy would close the same handle a second time.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
};

// ReadFile fails once the last write end is closed, which ends the loop. Conversion waits for all
// the bytes, since a multi-byte character may be split between two reads.
std::string read_all(HANDLE pipe) {
    std::string bytes;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    return utf8_from_wide(wide_from_ansi(bytes));
}

// This process's standard input as a handle the child may inherit; null when there is none.
HANDLE inheritable_standard_input(Handle& copy) {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!in || in == INVALID_HANDLE_VALUE) return nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), in, ::GetCurrentProcess(), &copy.h, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy.h;
}

// `out` and `err` must be inheritable. The child inherits them and standard input alone: any
// other inheritable handle of the process (a pipe of a run another thread is starting, a
// socket) would keep that object open for as long as the child runs.
PROCESS_INFORMATION create(const std::vector<std::string>& argv, HANDLE out, HANDLE err) {
    if (argv.empty()) throw LaunchError("empty command");
    Handle in_copy;
    const HANDLE in = inheritable_standard_input(in_copy);
    std::vector<HANDLE> inherited{out};
    if (err != out) inherited.push_back(err);  // a handle listed twice is refused
    if (in) inherited.push_back(in);

    InheritedHandleList list;
    if (!list.init(inherited)) throw LaunchError(last_error_text());

    STARTUPINFOEXW startup{};
    // The size of the extended structure, together with EXTENDED_STARTUPINFO_PRESENT, makes
    // CreateProcessW read the attribute list.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = list.get();
    // CreateProcessW may write into the command line, so it gets a modifiable string of its own.
    std::wstring line = command_line(argv);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &startup.StartupInfo, &info))
        throw LaunchError(last_error_text());
    return info;
}

// Takes over both handles that create returned. Closing them does not end the child, which may
// outlive this object.
class WindowsChild final : public ChildProcess {
public:
    explicit WindowsChild(PROCESS_INFORMATION info) : _info(info) {}
    ~WindowsChild() override {
        ::CloseHandle(_info.hThread);
        ::CloseHandle(_info.hProcess);
    }
    std::optional<int> poll() override {
        // A timeout of zero only tests the state. The exit code could not tell, since a finished
        // process may itself return 259, the value of STILL_ACTIVE.
        if (::WaitForSingleObject(_info.hProcess, 0) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 1;
        ::GetExitCodeProcess(_info.hProcess, &code);
        return static_cast<int>(code);
    }

private:
    PROCESS_INFORMATION _info;
};

class WindowsProcessRunner final : public ProcessRunner {
public:
    ProcessOutput run_captured(const std::vector<std::string>& argv) override {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle out_read, out_write, err_read, err_write;
        if (!::CreatePipe(&out_read.h, &out_write.h, &inherit, 0) || !::CreatePipe(&err_read.h, &err_write.h, &inherit, 0))
            throw LaunchError(last_error_text());
        ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
        PROCESS_INFORMATION info = create(argv, out_write.h, err_write.h);
        // The parent's write ends must be closed before reading: while one is open the pipe never
        // reports its end, and read_all would wait forever.
        out_write.reset();
        err_write.reset();
        ProcessOutput result;
        std::thread err_reader([&] { result.err = read_all(err_read.h); });
        result.out = read_all(out_read.h);
        // The join must precede any use of result.err, which the other thread fills.
        err_reader.join();
        ::WaitForSingleObject(info.hProcess, INFINITE);
        DWORD code = 1;
        ::GetExitCodeProcess(info.hProcess, &code);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
        result.exit_code = static_cast<int>(code);
        return result;
    }

    std::unique_ptr<ChildProcess> start_detached(const std::vector<std::string>& argv) override {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle null_device;
        // One handle serves both streams, which is the case create handles by listing it once. The
        // parent's copy closes on return; the child keeps its own.
        null_device.h = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        if (null_device.h == INVALID_HANDLE_VALUE) throw LaunchError(last_error_text());
        return std::make_unique<WindowsChild>(create(argv, null_device.h, null_device.h));
    }
};

}  // namespace

// The pointer is allocated and never freed, so the shared runner stays usable while static objects
// are destroyed at exit.
std::shared_ptr<ProcessRunner> system_process_runner() {
    static auto* runner = new std::shared_ptr<ProcessRunner>(std::make_shared<WindowsProcessRunner>());
    return *runner;
}

}  // namespace sensor::usb_radio_pool
