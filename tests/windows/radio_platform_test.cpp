// The radio side's Windows bindings, run for real: the administrator test, the worker's
// apartment set-up, link tuning without the Windows Runtime, the platform identifier and
// tools folder, libusb on a machine without USB devices, and the H4 transports' Windows
// answers.
#include "ble/hci/transport/h4_transport.h"
#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/link_tuning/link_tuning.h"
#include "sensor/dongle/rudiz_bumble/transport_probe.h"
#include "sensor/dongle/usb_radio_pool/dongle_discovery.h"
#include "sensor/dongle/usb_radio_pool/dongle_setup_check.h"
#include "sensor/dongle/usb_radio_pool/platform_id.h"
#include "sensor/dongle/usb_radio_pool/setup_host.h"
#include "sensor/dongle/usb_radio_pool/windows_script_runner.h"
#include "sensor/worker/radio_worker/apartment_setup.h"
#include "tests/dongle/usb_radio_pool/fake_host.h"
#include "tests/dongle/usb_radio_pool/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Wide, for comparison with CommandLineToArgvW's strings. The test that starts the child spells
// the same flag as a narrow literal, and the two have to agree.
constexpr wchar_t CHILD_FLAG[] = L"--kelvana-radio-tools-dir";

// Gives each UTF-16 unit four hexadecimal digits: "K" (0x4b) becomes "004b", and U+65E5 becomes
// "65e5". The result is ASCII, so a path with non-ASCII letters passes through the child's output
// pipe without a code page changing it.
std::string hex(const std::wstring& text) {
    std::string out;
    char digits[8];
    for (wchar_t c : text) {
        std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(c));
        out += digits;
    }
    return out;
}

// As a child started with CHILD_FLAG this program prints, in hexadecimal UTF-16, the tools
// folder the kit finds beside its binary, and ends before the tests' main.
int print_tools_dir_if_asked() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc < 2 || std::wstring(argv[1]) != CHILD_FLAG) return 0;
    const std::string text = hex(sensor::usb_radio_pool::default_tools_dir().wstring());
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::ExitProcess(0);
}
// Initialising this variable is what makes the call, before main; its value is never read. An
// ordinary run gets 0 and goes on to the tests. Other files' globals may not be initialised yet at
// this point, so what the function calls must not rely on them.
[[maybe_unused]] const int tools_dir_child = print_tools_dir_if_asked();

fs::path this_program() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, n));
}

// Administrator in the sense shell32's test has: the token holds the Administrators group
// enabled (an elevated administrator; a filtered token holds it for denial only).
bool token_is_administrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                    &administrators))
        return false;
    BOOL member = FALSE;
    // The null token stands for the calling thread's. The call's success and the membership are
    // separate answers, and a failed call counts as not an administrator.
    const bool asked = ::CheckTokenMembership(nullptr, administrators, &member);
    ::FreeSid(administrators);
    return asked && member;
}

TEST(WindowsAdministrator, AgreesWithTheTokensGroupMembership) {
    const bool admin = sensor::usb_radio_pool::_is_windows_admin();
    EXPECT_EQ(admin, token_is_administrator());
    EXPECT_EQ(sensor::usb_radio_pool::_is_windows_admin(), admin);  // asked again, same answer
    // The real host asks the same test.
    EXPECT_EQ(sensor::usb_radio_pool::SetupHost::system().is_windows_admin(), admin);
}

// The apartment the calling thread is in, as COM reports it.
std::optional<APTTYPE> apartment_of_this_thread() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    if (FAILED(::CoGetApartmentType(&type, &qualifier))) return std::nullopt;
    return type;
}

// Collects the messages the trace log hands to the application's sink while the object lives. The
// trace log is reset at both ends to keep tests apart. The mutex is there because the set-ups run
// on a thread of their own, while the object belongs to the test's thread. The sink holds this
// object's address, so the destructor takes it out before the members go.
struct RecordedLog {
    std::mutex mu;
    std::vector<std::string> lines;
    RecordedLog() {
        sensor::detail::reset_trace_log_for_tests();
        sensor::TraceLog::set_log_dir(std::nullopt, false);
        sensor::TraceLog::set_application_sink([this](const sensor::LogRecord& r) {
            std::lock_guard lock(mu);
            lines.push_back(r.message);
        });
    }
    ~RecordedLog() {
        sensor::TraceLog::set_application_sink({});
        sensor::detail::reset_trace_log_for_tests();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return lines;
    }
};

TEST(WindowsApartment, StartUpPutsTheWorkersThreadInASingleThreadedApartment) {
    const auto setup = sensor::ApartmentSetup::platform();
    EXPECT_EQ(setup.os_name, "Windows");
    ASSERT_TRUE(setup.allow_sta);
    RecordedLog log;
    // A fresh thread stands for the worker's main thread, which nothing has set up before.
    std::thread([&] {
        // COM counts initialisations per thread, a repeated one in the same mode included, so the
        // two set-ups here are balanced by two CoUninitialize calls at the end.
        EXPECT_NO_THROW(sensor::run_apartment_setup(setup));
        const auto type = apartment_of_this_thread();
        // COM reports the first single-threaded apartment of the process as APTTYPE_MAINSTA and
        // later ones as APTTYPE_STA; which this is depends on what ran before in the process.
        EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << (type ? int(*type) : -1);
        // A second set-up of the same thread in the same mode is no failure.
        EXPECT_NO_THROW(sensor::run_apartment_setup(setup));
        ::CoUninitialize();
        ::CoUninitialize();
    }).join();
    EXPECT_THAT(log.snapshot(), IsEmpty());
}

TEST(WindowsApartment, AThreadInTheMultiThreadedApartmentFailsLoudly) {
    RecordedLog log;
    std::thread([&] {
        // A thread's apartment mode cannot be changed while it is initialised, so the
        // single-threaded set-up asked for next has to fail. A failed ASSERT_TRUE leaves only this
        // lambda.
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // Not a missing set-up: the failure reaches the caller, and nothing is logged for it.
        try {
            sensor::run_apartment_setup(sensor::ApartmentSetup::platform());
            ADD_FAILURE() << "the set-up succeeded on a multi-threaded thread";
        } catch (const sensor::ApartmentSetupMissing& e) {
            ADD_FAILURE() << "taken for a missing set-up: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("0x80010106"));  // RPC_E_CHANGED_MODE
        }
        // The refused set-up leaves the thread as it was and adds nothing to COM's count, so a
        // single CoUninitialize follows.
        EXPECT_EQ(apartment_of_this_thread(), APTTYPE_MTA);
        ::CoUninitialize();
    }).join();
    EXPECT_THAT(log.snapshot(), IsEmpty());
}

// What the platform writes to the debugger's log: OutputDebugString raises an exception that a
// vectored handler sees before the system's own handler swallows it.
struct DebugOutputCapture {
    // Static because a vectored handler is a plain function with no context argument. Captures
    // therefore share one list, which the constructor clears, so only one may be alive at a time.
    static inline std::mutex mu;
    static inline std::vector<std::string> lines;
    PVOID handler;
    DebugOutputCapture() {
        std::lock_guard lock(mu);
        lines.clear();
        handler = ::AddVectoredExceptionHandler(1, &on_exception);
    }
    ~DebugOutputCapture() { ::RemoveVectoredExceptionHandler(handler); }
    static LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
        const auto* record = info->ExceptionRecord;
        // For this code, parameter 0 is the length and parameter 1 the address of the narrow text.
        // The text is copied at once, as it belongs to the code that raised the exception.
        if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2) {
            std::lock_guard lock(mu);
            lines.emplace_back(reinterpret_cast<const char*>(record->ExceptionInformation[1]));
        }
        // The handler also sees exceptions that have nothing to do with debug output, C++ throws
        // included, so it passes them on for the catch blocks they are meant for.
        return EXCEPTION_CONTINUE_SEARCH;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return lines;
    }
};

// A client that does offer a requester, so the refusal expected below cannot come from a missing
// device object. It counts the requests set on it, and the count has to stay 0.
struct ConnectedClient : sensor::link_tuning::NativeClient {
    struct Device : sensor::link_tuning::DeviceObject {
        sensor::link_tuning::RequestOperation request_member(std::string_view) override { return {}; }
    };
    std::shared_ptr<sensor::link_tuning::DeviceObject> requester() override { return std::make_shared<Device>(); }
    void set_high_throughput_request(sensor::link_tuning::ObjectPtr) override { ++requests; }
    int requests = 0;
};

TEST(WindowsLinkTuning, WithoutTheRuntimeApplyingSaysWhyAtDebugLevelAndChangesNothing) {
    auto platform = sensor::link_tuning::windows_platform();
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->os_name(), "Windows");
    EXPECT_EQ(sensor::link_tuning::windows_platform(), platform);  // one per process
    EXPECT_THROW(platform->client_class(), std::runtime_error);
    EXPECT_THROW(platform->preferred_parameters_class(), std::runtime_error);

    // The list expected below is exact and in order: one line for each of the two apply calls,
    // then one from _set_high_throughput, matched by its beginning because a reason follows. Other
    // debug output caught in the meantime would fail the test.
    DebugOutputCapture debug;
    EXPECT_NO_THROW(sensor::link_tuning::apply(platform));
    EXPECT_NO_THROW(sensor::link_tuning::apply(platform));  // the worker may apply it again
    ConnectedClient client;
    EXPECT_FALSE(sensor::link_tuning::_set_high_throughput(*platform, client));
    EXPECT_EQ(client.requests, 0);
    EXPECT_THAT(debug.snapshot(),
                ::testing::ElementsAre(
                    "sensor.link_tuning: rudiz WinRT backend not available: no native Windows GATT client class in this build\n",
                    "sensor.link_tuning: rudiz WinRT backend not available: no native Windows GATT client class in this build\n",
                    StartsWith("sensor.link_tuning: winrt BluetoothLEPreferredConnectionParameters not available: ")));
}

TEST(WindowsSetupHost, TheRealHostIsWindowsAndFindsItsToolsBesideTheBinary) {
    EXPECT_THAT(sensor::usb_radio_pool::current_platform(), StartsWith("win"));
    EXPECT_TRUE(sensor::usb_radio_pool::is_windows_platform(sensor::usb_radio_pool::current_platform()));
    const auto host = sensor::usb_radio_pool::SetupHost::system();
    EXPECT_EQ(host.platform, sensor::usb_radio_pool::current_platform());
    EXPECT_EQ(host.tools_dir, this_program().parent_path() / "tools");
    EXPECT_TRUE(fs::is_directory(host.temp_dir)) << host.temp_dir;
    EXPECT_FALSE(host.is_root());
    EXPECT_FALSE(host.has_controlling_terminal());
}

TEST(WindowsSetupHost, ToolsFolderOfABinaryInAFolderWithSpacesAndNonAsciiLetters) {
    sensor::usb_radio_pool::testing::TempDir temp;
    const fs::path folder = temp.path() / L"Kit R\u00e9my \u65e5\u672c";
    fs::create_directories(folder);
    const fs::path copy = folder / L"kelvana t\u00e9st.exe";
    fs::copy_file(this_program(), copy);
    // The copy has to see the flag exactly as CHILD_FLAG has it: without a match it would go on to
    // main and run the tests, this one included, which would start a further copy. The folder is
    // expected beside the copy, not beside the program that started it.
    const auto output = sensor::usb_radio_pool::system_process_runner()->run_captured(
        {copy.string(), std::string("--kelvana-radio-tools-dir")});
    EXPECT_EQ(output.exit_code, 0) << output.err;
    EXPECT_EQ(output.out, hex((folder / "tools").wstring())) << copy.string();
}

TEST(WindowsUsb, DiscoveryInitialisesLibusbAndFindsNoDongleWithoutError) {
    sensor::usb_radio_pool::testing::LogCapture log;
    auto& usb = sensor::usb_radio_pool::system_usb_backend();
    // Checked first, so that the empty lists below mean that nothing is plugged in and not that
    // libusb could not be used.
    ASSERT_TRUE(usb.available());
    EXPECT_NO_THROW({
        auto context = usb.open_context();
        ASSERT_TRUE(context);
        EXPECT_THAT(context->devices(), IsEmpty());  // the machine has no USB devices
    });
    const auto detection = sensor::usb_radio_pool::detect_usb_dongle_specs_with_topology();
    EXPECT_FALSE(detection.failed);
    EXPECT_THAT(detection.specs, IsEmpty());
    EXPECT_THAT(detection.topo_map, IsEmpty());
    EXPECT_THAT(sensor::usb_radio_pool::detect_usb_dongle_specs(), IsEmpty());
    EXPECT_FALSE(sensor::usb_radio_pool::_known_dongle_plugged(usb));
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(WindowsUsb, SetupCheckWithoutItsScriptsSaysWhichIsMissingAndRunsNothing) {
    sensor::usb_radio_pool::testing::LogCapture log;
    auto host = sensor::usb_radio_pool::SetupHost::system();
    sensor::usb_radio_pool::testing::TempDir empty_tools;
    host.tools_dir = empty_tools.path();
    auto runner = std::make_shared<sensor::usb_radio_pool::testing::FakeRunner>();
    // Only the folder and the runner are replaced; the rest is the real Windows host. The fake
    // records what it is asked to run, so an empty record shows that nothing was started.
    host.runner = runner;
    const std::string result = sensor::usb_radio_pool::check_setup_dongle(host);
    const std::string expected =
        "dongle setup script not found: " + (empty_tools.path() / "setup_dongle_winusb.ps1").string();
    EXPECT_EQ(result, "Error: " + expected);
    EXPECT_THAT(runner->runs, IsEmpty());
    const std::string no_status_script =
        "dongle check script not found: " + (empty_tools.path() / "check_dongle_status.ps1").string();
    // The missing status script comes first and is only warned about; the missing setup script is
    // warned about too and is what the result reports, after "Error: ".
    EXPECT_THAT(log.warnings(), ::testing::ElementsAre(no_status_script, expected));
}

TEST(WindowsTransports, UnixSocketsAreRefusedAndComPortsAreOpenedByName) {
    struct Case {
        std::string spec;
        const char* problem;  // null: usable
    };
    // Each text is the beginning of the expected problem. The serial ones stop after the colon,
    // where the system's reason follows, and repeat the port's name as the spec gave it. The USB
    // specs are judged by their form: usb:0 and usb:1-2.3 pass with no device attached.
    const Case cases[] = {
        {"unix:C:\\kit\\hci.sock", "unix sockets are not available on Windows: C:\\kit\\hci.sock"},
        {"serial:COM250", "open COM250: "},
        {"serial:\\\\.\\COM251", "open \\\\.\\COM251: "},
        {"serial:NUL", nullptr},  // a device that opens, as /dev/null does on Linux
        {"tcp:localhost:1234", "unknown transport scheme: tcp"},
        {"usb:0", nullptr},
        {"usb:1-2.3", nullptr},
        {"usb:first", "not a USB transport spec: first"},
    };
    for (const auto& c : cases) {
        const auto problem = sensor::rudiz_bumble::transport_problem(c.spec);
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt) << c.spec;
            continue;
        }
        ASSERT_TRUE(problem) << c.spec;
        EXPECT_THAT(*problem, StartsWith(c.problem)) << c.spec;
        if (c.spec.starts_with("serial:")) {
            EXPECT_GT(problem->size(), std::string(c.problem).size()) << "the system's reason follows";
        }
    }
}

TEST(WindowsTransports, OpeningAUnixSocketOrAMissingComPortThrowsTheReason) {
    auto loop = sensor::EventLoop::create("h4 open test");
    try {
        ble::hci::H4Transport::open_unix(loop, "C:\\kit\\hci.sock");
        ADD_FAILURE() << "a unix socket opened";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), StartsWith("unix sockets are not available on Windows: C:\\kit\\hci.sock"));
    }
    try {
        ble::hci::H4Transport::open_serial(loop, "COM250");
        ADD_FAILURE() << "COM250 opened";
    } catch (const std::system_error& e) {
        // what() of a system_error begins with the text given to it and goes on with the code's
        // message. The code tells a port that does not exist from one in use, which gives
        // ERROR_ACCESS_DENIED.
        EXPECT_THAT(e.what(), StartsWith("open COM250: "));
        EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND);
    }
}

}  // namespace
