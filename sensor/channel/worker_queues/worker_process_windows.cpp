// The worker process on Windows: CreateProcessW with exactly the handles meant for it, the
// channels connected back (worker_channels.h), an event to ask it to end.
#include "sensor/channel/worker_queues/worker_process.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>

#include "sensor/base/platform_os/handle_list.h"
#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/base/trace_log/process_environment.h"

namespace sensor {
namespace {
namespace fs = std::filesystem;

std::optional<fs::path> existing_beside(const fs::path& file) {
    std::error_code ec;
    if (file.empty()) return std::nullopt;
    const fs::path candidate = fs::absolute(file, ec).parent_path() / kWorkerExecutableName;
    if (!ec && fs::is_regular_file(candidate, ec)) return candidate;
    return std::nullopt;
}

fs::path module_file(HMODULE module) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        if (n < name.size()) {
            name.resize(n);
            return fs::path(name);
        }
        name.resize(name.size() * 2);  // cut short: a longer path
    }
}

// One argument as CommandLineToArgvW reads it back: quoted when it has to be, backslashes
// doubled only where they come before a quote.
void append_quoted(std::wstring& out, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        out += arg;
        return;
    }
    out += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote each backslash is doubled and the quote escaped; elsewhere they stand.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');  // before the closing quote
    out += L'"';
}

std::wstring_view variable_name(std::wstring_view entry) {
    // A hidden "=C:=C:\\dir" entry has its name after the leading '='.
    return entry.substr(0, entry.find(L'=', 1));
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The application's environment with `set` on top (Windows names know no case), sorted by
// name as CreateProcess expects, in one block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::wstring> entries;
    std::vector<std::wstring> names;
    for (const auto& [name, value] : set) names.push_back(wide_from_utf8(name));
    for (const std::string& entry : environment_snapshot()) {
        std::wstring wide = wide_from_utf8(entry);
        const auto name = variable_name(wide);
        if (std::none_of(names.begin(), names.end(), [&](const std::wstring& n) { return same_name(n, name); }))
            entries.push_back(std::move(wide));
    }
    for (const auto& [name, value] : set) entries.push_back(wide_from_utf8(name + "=" + value));
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const auto x = variable_name(a), y = variable_name(b);
        return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
               CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    if (entries.empty()) block += L'\0';
    return block;
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h) ::CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// An inheritable copy of one of this process's standard handles, or null when it has none.
Handle inheritable_standard(DWORD which) {
    const HANDLE h = ::GetStdHandle(which);
    if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return Handle(copy);
}

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}
}  // namespace

std::vector<std::string> utf8_arguments() {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (!wide) return out;
    for (int i = 0; i < count; ++i) out.push_back(utf8_from_wide(wide[i]));
    ::LocalFree(wide);
    return out;
}

std::wstring command_line(const fs::path& program, const std::vector<std::string>& args) {
    // The program's name is read up to its closing quote, no escapes: a path holds no quote.
    std::wstring out = L"\"" + program.wstring() + L"\"";
    for (const auto& arg : args) {
        out += L' ';
        append_quoted(out, wide_from_utf8(arg));
    }
    return out;
}

std::optional<fs::path> find_worker_executable(const std::optional<fs::path>& explicit_path) {
    std::error_code ec;
    if (explicit_path) {
        if (fs::is_regular_file(*explicit_path, ec)) return fs::absolute(*explicit_path, ec);
        return std::nullopt;
    }
    HMODULE self = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&find_worker_executable), &self)) {
        if (auto found = existing_beside(module_file(self))) return found;
    }
    return existing_beside(module_file(nullptr));
}

// ---- process ------------------------------------------------------------------------------

WorkerProcess WorkerProcess::spawn(const Options& options, WorkerChannels& channels, const WorkerLogSettings& log) {
    struct CloseEnds {
        WorkerChannels& channels;
        ~CloseEnds() { channels.close_worker_ends(); }
    } close_ends{channels};

    // Manual reset: once asked, the worker stays asked. This process keeps its own handle; the
    // worker inherits a copy made for it alone.
    Handle terminate_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!terminate_event) throw_last_error("CreateEvent");
    HANDLE child_event = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), terminate_event.get(), ::GetCurrentProcess(), &child_event, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        throw_last_error("DuplicateHandle");
    const Handle child_event_copy(child_event);

    WorkerLaunchArgs launch;
    launch.channel_port = channels.worker_port();
    launch.terminate_event = reinterpret_cast<std::uintptr_t>(child_event);
    launch.bounds = channels.bounds();
    launch.log = log;
    launch.capture_root = options.capture_root;
    std::wstring line = command_line(options.executable, worker_arguments(launch));

    // The key is this start's, whatever the options say.
    auto variables = options.env;
    const std::wstring key_name = wide_from_utf8(kWorkerKeyVariable);
    std::erase_if(variables, [&](const auto& kv) { return same_name(wide_from_utf8(kv.first), key_name); });
    variables.emplace_back(kWorkerKeyVariable, channels.worker_key());
    std::wstring environment = environment_block(variables);

    // The worker's output goes where the application's goes, as a Linux worker's does.
    const Handle standard[3] = {inheritable_standard(STD_INPUT_HANDLE), inheritable_standard(STD_OUTPUT_HANDLE),
                                inheritable_standard(STD_ERROR_HANDLE)};
    std::vector<HANDLE> inherited{child_event};
    for (const auto& h : standard)
        if (h) inherited.push_back(h.get());

    // Only these handles reach the worker, whatever else this process holds inheritable.
    InheritedHandleList list;
    if (!list.init(inherited)) throw_last_error("the list of inherited handles");

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard[0].get();
    startup.StartupInfo.hStdOutput = standard[1].get();
    startup.StartupInfo.hStdError = standard[2].get();
    startup.lpAttributeList = list.get();
    // With the application's console the worker shares it (and its Ctrl-C, which it leaves to
    // the application); an application without one gets no window popping up for the worker.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (!::GetConsoleWindow()) flags |= CREATE_NO_WINDOW;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(options.executable.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                          nullptr, &startup.StartupInfo, &info))
        throw_last_error("CreateProcess " + utf8_from_path(options.executable));
    ::CloseHandle(info.hThread);
    WorkerProcess process(info.hProcess, info.dwProcessId, terminate_event.release());
    channels.accept_worker(info.hProcess, options.connect_limit);
    return process;
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : _process(std::exchange(other._process, nullptr)),
      _pid(std::exchange(other._pid, 0)),
      _terminate_event(std::exchange(other._terminate_event, nullptr)),
      _ended(other._ended),
      _kill_sent(other._kill_sent),
      _exit_status(other._exit_status),
      _term_signal(other._term_signal) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
    if (this != &other) {
        if (_process) ::CloseHandle(_process);
        if (_terminate_event) ::CloseHandle(_terminate_event);
        _process = std::exchange(other._process, nullptr);
        _pid = std::exchange(other._pid, 0);
        _terminate_event = std::exchange(other._terminate_event, nullptr);
        _ended = other._ended;
        _kill_sent = other._kill_sent;
        _exit_status = other._exit_status;
        _term_signal = other._term_signal;
    }
    return *this;
}

// A Windows process leaves nothing to reap: its handles go, the process runs on.
WorkerProcess::~WorkerProcess() {
    if (_process) ::CloseHandle(_process);
    if (_terminate_event) ::CloseHandle(_terminate_event);
}

bool WorkerProcess::reap(bool wait) {
    if (_ended) return true;
    if (!_process) return false;
    if (::WaitForSingleObject(_process, wait ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    _ended = true;
    DWORD code = 0;
    // A status of NTSTATUS size (a crash: 0xC0000005) reads as a negative number.
    if (::GetExitCodeProcess(_process, &code)) _exit_status = static_cast<int>(code);
    return true;
}

bool WorkerProcess::alive() { return _process && !reap(false); }

bool WorkerProcess::join(std::chrono::milliseconds timeout) {
    if (_ended) return true;
    if (!_process) return false;
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
    ::WaitForSingleObject(_process, static_cast<DWORD>(ms));
    return reap(false);
}

void WorkerProcess::terminate() {
    if (_terminate_event && !_ended) ::SetEvent(_terminate_event);
}

void WorkerProcess::kill() {
    if (_process && !_ended && ::TerminateProcess(_process, kExitWhenKilled)) _kill_sent = true;
}

std::string WorkerProcess::end_description() const {
    if (!_exit_status) return "exit status unknown";
    const auto code = static_cast<std::uint32_t>(*_exit_status);
    if (code >= 0xC0000000u) {
        // An exception ended it (0xC0000005: an access violation): its code, as Windows names it.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
        return std::string("exit status ") + hex;
    }
    const std::string status = "exit status " + std::to_string(code);
    if (code == kExitOnTerminateRequest) return status + ", asked to end";
    if (code == kExitOnConsoleClose) return status + ", console closed";
    if (code == kExitWhenKilled && _kill_sent) return status + ", killed";
    return status;
}

}  // namespace sensor
