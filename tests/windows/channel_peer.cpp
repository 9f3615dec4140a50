// Stand-in worker for the Windows channel tests: started by WorkerProcess::spawn, it connects
// its channels back like the worker does and acts as PEER_MODE says.
//   echo       every command goes back on results ("signal_batch" on data); ends at end of file
//              or after echoing "terminate", as the worker ends
//   report     first puts one message with its arguments and environment, then echoes
//   die        takes one command, then exits with 3 at once, closing nothing
//   flush      registers a terminate step that writes "kept" to PEER_OUT, says "ready", then
//              waits (for the terminate event, or to be killed)
//   wrong-key  connects with a key one bit off; exits 4 once its channels end, as refused
//   exception  ends at once with an exception's code (0xC0000409), as a crashed process does
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/worker_process.h"
#include "sensor/worker/radio_worker/termination_flush.h"

namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// In UTF-8, from the wide environment: the narrow one is in the ANSI code page.
std::string variable(const char* name) {
    const std::string narrow = name;
    const wchar_t* value = ::_wgetenv(std::wstring(narrow.begin(), narrow.end()).c_str());
    if (!value) return "";
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// In the C library's copy or the system's (which a process started from here inherits).
bool key_visible() {
    const std::string name = sensor::kWorkerKeyVariable;
    wchar_t buffer[8];
    return std::getenv(name.c_str()) != nullptr ||
           ::GetEnvironmentVariableW(std::wstring(name.begin(), name.end()).c_str(), buffer, 8) != 0 ||
           ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}
}  // namespace

int main() {
    const auto arguments = sensor::utf8_arguments();
    std::vector<const char*> argv;
    for (const auto& arg : arguments) argv.push_back(arg.c_str());
    const auto args = sensor::parse_worker_arguments(static_cast<int>(argv.size()), argv.data());
    std::string key = sensor::take_worker_key();
    const std::string mode = variable("PEER_MODE").empty() ? "echo" : variable("PEER_MODE");
    if (mode == "flush") {
        sensor::install_termination_flush();
        sensor::watch_terminate_event(args.terminate_event);
        const std::string out = variable("PEER_OUT");
        sensor::add_termination_flush([out] { std::ofstream(out, std::ios::app) << "kept\n"; });
        const int removed = sensor::add_termination_flush([out] { std::ofstream(out, std::ios::app) << "removed\n"; });
        sensor::remove_termination_flush(removed);
    }
    if (mode == "exception") ::ExitProcess(0xC0000409u);
    if (mode == "wrong-key") key[0] = key[0] == '0' ? '1' : '0';
    auto ends = sensor::open_worker_endpoints(args.channel_port, key, args.bounds);
    if (mode == "wrong-key") {
        // Refused: the application closes each connection unread, so the commands end.
        while (!ends.commands->get(1s) && !ends.commands->at_end()) {
        }
        return ends.commands->at_end() ? 4 : 5;
    }

    if (mode == "report") {
        Json r;
        r["type"] = "report";
        r["log_dir"] = args.log.log_dir ? Json(*args.log.log_dir) : Json(nullptr);
        r["file_output"] = args.log.file_output_enabled;
        r["debug"] = args.log.debug_enabled;
        r["controller_log_path"] = args.log.controller_log_path ? Json(*args.log.controller_log_path) : Json(nullptr);
        r["capture_root"] = args.capture_root ? Json(*args.capture_root) : Json(nullptr);
        r["bounds"] = {args.bounds.commands, args.bounds.results, args.bounds.data};
        r["data_log_env"] = variable("KELVANA_DATA_LOG_ENABLED");
        r["inherited"] = variable("KELVANA_CHANNEL_TEST_INHERITED");
        r["key_visible"] = key_visible();
        r["terminate_event"] = args.terminate_event != 0;
        ends.results->put(r, 5s);
    }
    if (mode == "flush") {
        ends.results->put(Json{{"type", "ready"}}, 5s);
        for (;;) ::Sleep(INFINITE);
    }
    for (;;) {
        auto cmd = ends.commands->get(100ms);
        if (!cmd) {
            if (ends.commands->at_end()) return 0;
            continue;
        }
        if (mode == "die") std::_Exit(3);
        const std::string type = cmd->value("type", "");
        auto& out = type == "signal_batch" ? ends.data : ends.results;
        while (!out->put(*cmd, 1s)) {
            if (out->closed()) return 2;
        }
        if (type == "terminate") return 0;
    }
}
