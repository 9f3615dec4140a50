// The setup's child processes on Windows (CreateProcessW with both streams on pipes), run
// for real: cmd.exe, and this test program itself as a child that floods both streams or
// reports the arguments it received.
#include "sensor/dongle/usb_radio_pool/setup_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sensor::usb_radio_pool {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr wchar_t CHILD_FLAG[] = L"--kelvana-radio-child";
constexpr size_t FLOOD_BYTES = 1 << 20;  // far beyond a pipe's buffer, on each stream
constexpr char INHERITED_MARK[] = "inherited";

void write_all(HANDLE stream, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!::WriteFile(stream, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) return;
        done += n;
    }
}

std::string hex(const std::wstring& text) {
    std::string out;
    char digits[8];
    for (wchar_t c : text) {
        std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(c));
        out += digits;
    }
    return out;
}

// As a child, this program acts before the tests' main and never reaches it:
//   flood CODE   1 MiB on each stream, a block to each in turn, then exits with CODE
//   args ...     each argument after "args" on a line of its own, in hexadecimal UTF-16
//   write-to H   writes INHERITED_MARK to the handle numbered H, had it been inherited
int run_as_child_if_asked() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc < 3 || std::wstring(argv[1]) != CHILD_FLAG) return 0;
    const std::wstring mode = argv[2];
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    UINT code = 0;
    if (mode == L"flood" && argc > 3) {
        const std::string out_block(4096, 'o'), err_block(4096, 'e');
        for (size_t sent = 0; sent < FLOOD_BYTES; sent += 4096) {
            write_all(out, out_block);
            write_all(err, err_block);
        }
        code = static_cast<UINT>(std::stoi(argv[3]));
    } else if (mode == L"args") {
        std::string lines;
        for (int i = 3; i < argc; ++i) lines += hex(argv[i]) + "\n";
        write_all(out, lines);
    } else if (mode == L"write-to" && argc > 3) {
        write_all(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(argv[3]))), INHERITED_MARK);
    }
    ::ExitProcess(code);
}
[[maybe_unused]] const int child_mode = run_as_child_if_asked();

std::string this_program() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), out.data(), size, nullptr, nullptr);
    return out;
}

std::string child_flag() {
    const std::wstring flag = CHILD_FLAG;
    return std::string(flag.begin(), flag.end());
}

TEST(WindowsProcessRunner, RunsCmdWithBothStreamsAndItsExitCode) {
    auto runner = system_process_runner();
    struct Case {
        std::vector<std::string> argv;
        int exit_code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{"cmd.exe", "/c", "echo hello"}, 0, "hello\r\n", ""},
        {{"cmd.exe", "/c", "exit 3"}, 3, "", ""},
        {{"cmd", "/c", "exit 255"}, 255, "", ""},  // found on the search path without ".exe"
        {{"cmd.exe", "/c", "echo to out& echo to err 1>&2& exit 2"}, 2, "to out\r\n", "to err \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        const ProcessOutput result = runner->run_captured(c.argv);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(WindowsProcessRunner, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
    const ProcessOutput result = system_process_runner()->run_captured({this_program(), child_flag(), "flood", "7"});
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.out, std::string(FLOOD_BYTES, 'o'));
    EXPECT_EQ(result.err, std::string(FLOOD_BYTES, 'e'));
}

TEST(WindowsProcessRunner, ArgumentsReachTheChildIntact) {
    const std::vector<std::string> args = {
        "plain",
        "with space",
        "",
        "say \"hi\"",
        "\"",
        "trailing\\",
        "trailing space\\",
        "C:\\Program Files\\kit\\",
        "back\\\\\"slashes",
        "-Command",
        "& 'C:\\Users\\R\xC3\xA9my\\tools\\check_dongle_status.ps1' -Json",  // é
        "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",                          // 日本 and an emoji (a surrogate pair)
        "tab\there",
    };
    std::vector<std::string> argv = {this_program(), child_flag(), "args"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessOutput result = system_process_runner()->run_captured(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::string expected;
    for (const auto& a : args) {
        const int n = ::MultiByteToWideChar(CP_UTF8, 0, a.data(), static_cast<int>(a.size()), nullptr, 0);
        std::wstring wide(static_cast<size_t>(n), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, a.data(), static_cast<int>(a.size()), wide.data(), n);
        expected += hex(wide) + "\n";
    }
    EXPECT_EQ(result.out, expected);
}

TEST(WindowsProcessRunner, AMissingProgramIsALaunchError) {
    auto runner = system_process_runner();
    for (const std::string program : {"kelvana_no_such_program", "C:\\no such folder\\p\xC3\xA9.exe"}) {
        try {
            runner->run_captured({program, "-x"});
            ADD_FAILURE() << program << " ran";
        } catch (const LaunchError& e) {
            EXPECT_THAT(e.what(), StartsWith("[WinError ")) << program;
        }
        EXPECT_THROW(runner->start_detached({program}), LaunchError) << program;
    }
    EXPECT_THROW(runner->run_captured({}), LaunchError);
}

TEST(WindowsProcessRunner, DetachedChildReportsItsExitCodeOnceEnded) {
    auto child = system_process_runner()->start_detached({"cmd.exe", "/c", "echo dropped& exit 5"});
    std::optional<int> status;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(status = child->poll()) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status, 5);
    EXPECT_EQ(child->poll(), 5);  // asked again
}

// A child gets its own streams and nothing else the process holds inheritable: not the pipe of
// a run another thread is starting at that moment, say, which it would hold open while it runs.
TEST(WindowsProcessRunner, AChildInheritsNoOtherHandleOfTheProcess) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
    const std::string handle = std::to_string(reinterpret_cast<std::uintptr_t>(write_end));
    auto runner = system_process_runner();
    EXPECT_EQ(runner->run_captured({this_program(), child_flag(), "write-to", handle}).exit_code, 0);
    auto detached = runner->start_detached({this_program(), child_flag(), "write-to", handle});
    std::optional<int> status;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(status = detached->poll()) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status, 0);
    // With the children ended and this end closed, the pipe has no writer left: reading gives
    // whatever a child that held it wrote, then ends.
    ::CloseHandle(write_end);
    std::string written;
    char buffer[64];
    DWORD n = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) written.append(buffer, n);
    ::CloseHandle(read_end);
    EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace sensor::usb_radio_pool
