// The channels between two real Windows processes: a stand-in worker (channel_peer.cpp)
// started as the application starts the worker, connecting back with the start's key; the
// worker's command line through CreateProcess; asking the worker to end, and killing it.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/base/trace_log/process_environment.h"
#include "sensor/channel/worker_queues/winsock_setup.h"
#include "sensor/channel/worker_queues/worker_process.h"

namespace sensor {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

fs::path this_directory() {
    std::wstring name(32768, L'\0');
    name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
    return fs::path(name).parent_path();
}

fs::path peer_path() { return this_directory() / "windows_channel_peer.exe"; }

struct Peer {
    WorkerChannels channels;
    WorkerProcess process;
};

Peer spawn_peer(const std::string& mode, const WorkerLogSettings& log = {}, const ChannelBounds& bounds = {},
                std::vector<std::pair<std::string, std::string>> env = {}) {
    auto channels = WorkerChannels::create(bounds);
    env.emplace_back("PEER_MODE", mode);
    env.emplace_back("KELVANA_DATA_LOG_ENABLED", "1");
    auto process = WorkerProcess::spawn({peer_path(), env, "C:\\capture root\\ø"}, channels, log);
    return {std::move(channels), std::move(process)};
}

// What the peer's flush writes.
std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowsWorkerProcess, ArgumentsAndEnvironmentReachTheWorkerAndTheKeyStaysInIt) {
    WorkerLogSettings log;
    log.log_dir = "C:\\logs dir\\Jürgen \"quoted\" \\";  // spaces, non-ASCII, quotes, a trailing backslash
    log.file_output_enabled = false;
    log.debug_enabled = true;
    log.controller_log_path = "C:\\x\\\\common log.txt";
    auto peer = spawn_peer("report", log, {5, 7, 9});
    auto report = peer.channels.results->get(30s);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["log_dir"], *log.log_dir);
    EXPECT_EQ((*report)["file_output"], false);
    EXPECT_EQ((*report)["debug"], true);
    EXPECT_EQ((*report)["controller_log_path"], *log.controller_log_path);
    EXPECT_EQ((*report)["capture_root"], "C:\\capture root\\ø");
    EXPECT_EQ((*report)["bounds"], Json::array({5, 7, 9}));
    EXPECT_EQ((*report)["data_log_env"], "1");
    // Read, and gone from its environment: nothing it starts inherits the key.
    EXPECT_EQ((*report)["key_visible"], false);
    EXPECT_EQ((*report)["terminate_event"], true);
    peer.channels.commands->close();
    EXPECT_TRUE(peer.process.join(30s));
    EXPECT_EQ(peer.process.exit_status(), 0);
    EXPECT_EQ(peer.process.end_description(), "exit status 0");
}

// The application's environment reaches the worker whole, non-ASCII values too, with the
// options' variables on top of it whatever the case of their names (Windows names have none).
TEST(WindowsWorkerProcess, TheApplicationsEnvironmentReachesTheWorkerWithTheOptionsOnTop) {
    const std::string value = "Jürgen ø 日本 =x";
    set_environment_variable("KELVANA_CHANNEL_TEST_INHERITED", value);
    set_environment_variable("KELVANA_DATA_LOG_ENABLED", "1");
    const auto snapshot = environment_snapshot();
    EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), "KELVANA_CHANNEL_TEST_INHERITED=" + value), snapshot.end());

    auto channels = WorkerChannels::create();
    auto process = WorkerProcess::spawn({peer_path(), {{"PEER_MODE", "report"}, {"kelvana_data_log_enabled", "0"}}},
                                        channels, {});
    auto report = channels.results->get(30s);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["inherited"], value);
    EXPECT_EQ((*report)["data_log_env"], "0");
    channels.commands->close();
    EXPECT_TRUE(process.join(30s));
}

// Commands placed before the worker has connected wait in the channel and come first, in order.
TEST(WindowsWorkerProcess, FramesCrossBothWaysUnderTheBoundsInOrder) {
    const ChannelBounds bounds{4, 3, 5};
    auto channels = WorkerChannels::create(bounds);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(channels.commands->try_put(Json{{"type", "early"}, {"seq", i}}));
    EXPECT_FALSE(channels.commands->try_put(Json{{"type", "early"}, {"seq", 4}}));  // the bound holds before, too
    auto process = WorkerProcess::spawn({peer_path(), {{"PEER_MODE", "echo"}}}, channels, {});

    constexpr int kCount = 2000;
    std::atomic<bool> sent_all{false};
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            Json msg{{"type", i % 3 == 0 ? "signal_batch" : "result"}, {"seq", i}};
            std::vector<std::uint8_t> bytes(16 + i % 300);
            for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(i * 31 + k);
            msg["data"] = Json::binary(std::move(bytes));
            if (!channels.commands->put(msg, 30s)) return;
        }
        sent_all = true;
    });
    for (int i = 0; i < 4; ++i) {
        auto got = channels.results->get(30s);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ((*got)["seq"], i);
    }
    for (int i = 0; i < kCount; ++i) {
        auto& reader = i % 3 == 0 ? channels.data : channels.results;
        auto got = reader->get(30s);
        ASSERT_TRUE(got) << i;
        ASSERT_EQ((*got)["seq"], i);
        const auto& bytes = (*got)["data"].get_binary();
        ASSERT_EQ(bytes.size(), 16u + i % 300);
        for (std::size_t k = 0; k < bytes.size(); ++k) ASSERT_EQ(bytes[k], static_cast<std::uint8_t>(i * 31 + k));
    }
    producer.join();
    EXPECT_TRUE(sent_all);
    channels.commands->close();
    EXPECT_TRUE(process.join(30s));
    EXPECT_EQ(process.exit_status(), 0);
    // The worker's end reached both readers.
    EXPECT_FALSE(channels.results->get(30s));
    EXPECT_TRUE(channels.results->at_end());
    EXPECT_FALSE(channels.data->get(30s));
    EXPECT_TRUE(channels.data->at_end());
}

TEST(WindowsWorkerProcess, WorkerDeathIsSeenAsEndOfFile) {
    auto peer = spawn_peer("die");
    ASSERT_TRUE(peer.channels.commands->put(Json{{"type", "anything"}}, 5s));
    EXPECT_TRUE(peer.process.join(30s));
    EXPECT_EQ(peer.process.exit_status(), 3);
    EXPECT_FALSE(peer.channels.results->get(30s));
    EXPECT_TRUE(peer.channels.results->at_end());
    EXPECT_FALSE(peer.channels.data->get(30s));
    EXPECT_TRUE(peer.channels.data->at_end());
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) refused = !peer.channels.commands->put(Json{{"n", i}}, 100ms);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(peer.channels.commands->closed());
}

// The terminate request runs the registered steps (not the removed one) before the end; a
// kill runs nothing. Each end says what it was.
TEST(WindowsWorkerProcess, TerminateRunsTheFlushStepsAndKillRunsNone) {
    struct Case {
        bool kill;
        int status;
        std::string written;
        std::string description;
    };
    const Case cases[] = {
        {false, kExitOnTerminateRequest, "kept\n", "exit status 143, asked to end"},
        {true, kExitWhenKilled, "", "exit status 137, killed"},
    };
    for (const auto& c : cases) {
        const fs::path out = fs::temp_directory_path() / ("channel_flush_" + std::to_string(::GetCurrentProcessId()));
        fs::remove(out);
        auto peer = spawn_peer("flush", {}, {}, {{"PEER_OUT", out.string()}});
        auto ready = peer.channels.results->get(30s);
        ASSERT_TRUE(ready);
        EXPECT_EQ((*ready)["type"], "ready");
        EXPECT_TRUE(peer.process.alive());
        if (c.kill) peer.process.kill();
        else peer.process.terminate();
        ASSERT_TRUE(peer.process.join(30s));
        EXPECT_EQ(peer.process.exit_status(), c.status);
        EXPECT_EQ(read_file(out), c.written);
        EXPECT_EQ(peer.process.end_description(), c.description);
        EXPECT_TRUE(peer.channels.results->get(30s) == std::nullopt);
        EXPECT_TRUE(peer.channels.results->at_end());
        fs::remove(out);
    }
}

// A crash's status is an exception's code, which reads as Windows writes it.
TEST(WindowsWorkerProcess, AnExceptionsCodeIsDescribedInHex) {
    auto peer = spawn_peer("exception");
    EXPECT_TRUE(peer.process.join(30s));
    EXPECT_EQ(peer.process.end_description(), "exit status 0xC0000409");
    EXPECT_FALSE(peer.channels.results->get(30s));  // it never connected: the channels end
}

// A worker whose key is wrong is never connected: its channels end, on both sides.
TEST(WindowsWorkerProcess, ConnectionWithoutTheKeyIsRefused) {
    auto peer = spawn_peer("wrong-key");
    EXPECT_TRUE(peer.process.join(30s));
    EXPECT_EQ(peer.process.exit_status(), 4);
    EXPECT_FALSE(peer.channels.results->get(30s));
    EXPECT_TRUE(peer.channels.results->at_end());
    EXPECT_FALSE(peer.channels.data->get(30s));
    EXPECT_TRUE(peer.channels.data->at_end());
}

// Idle connections made before the start, as many as the application keeps waiting for a key:
// a real worker still gets in, within the default time each has to show the key.
TEST(WindowsWorkerProcess, IdleConnectionsMadeBeforeTheStartDoNotKeepTheWorkerOut) {
    auto channels = WorkerChannels::create();
    std::vector<NativeSocket> strangers;
    for (int i = 0; i < 16; ++i) strangers.push_back(winsock::connect_loopback(channels.worker_port()));
    auto process = WorkerProcess::spawn({peer_path(), {{"PEER_MODE", "report"}}}, channels, {});
    auto report = channels.results->get(30s);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["key_visible"], false);
    channels.commands->close();
    EXPECT_TRUE(process.join(30s));
    EXPECT_EQ(process.exit_status(), 0);
    for (const NativeSocket stranger : strangers) winsock::close(stranger);
}

TEST(WindowsWorkerProcess, MissingExecutableFailsTheSpawnAndEndsTheChannels) {
    auto channels = WorkerChannels::create();
    try {
        WorkerProcess::spawn({this_directory() / "no such worker.exe", {}}, channels, {});
        ADD_FAILURE() << "spawned";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND) << e.what();
    }
    EXPECT_FALSE(channels.results->get(5s));
    EXPECT_TRUE(channels.results->at_end());
    EXPECT_FALSE(channels.commands->put(Json{{"type", "x"}}, 1s));
    EXPECT_TRUE(channels.commands->closed());
}

// The first `count` bytes of the key the worker shows, from its hex form.
std::string key_bytes(const WorkerChannels& channels, std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(std::stoi(channels.worker_key().substr(2 * i, 2), nullptr, 16));
    return bytes;
}

// A frame crosses each of the three channels, each way it goes.
template <typename Ends>
void expect_frames_cross(WorkerChannels& channels, Ends& ends) {
    ASSERT_TRUE(channels.commands->put(Json{{"type", "c"}}, 5s));
    auto command = ends.commands->get(30s);
    ASSERT_TRUE(command);
    EXPECT_EQ((*command)["type"], "c");
    ASSERT_TRUE(ends.results->put(Json{{"type", "r"}}, 5s));
    ASSERT_TRUE(ends.data->put(Json{{"type", "signal_batch"}}, 5s));
    auto result = channels.results->get(30s);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["type"], "r");
    auto batch = channels.data->get(30s);
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)["type"], "signal_batch");
}

// In one process, with another connection first that presents a wrong key: that one is closed
// unread, the right ones carry the channels.
TEST(WindowsWorkerChannels, InProcessEndsConnectAndAWrongKeyIsClosed) {
    auto channels = WorkerChannels::create({2, 2, 2});
    const NativeSocket stranger = winsock::connect_loopback(channels.worker_port());
    std::string hello = key_bytes(channels, 32) + '\0';
    hello[5] ^= 1;
    hello[32] = 1;  // the results channel
    ASSERT_EQ(::send(static_cast<SOCKET>(stranger), hello.data(), static_cast<int>(hello.size()), 0), 33);

    auto ends = channels.take_worker_endpoints();
    char byte;
    EXPECT_LE(::recv(static_cast<SOCKET>(stranger), &byte, 1, 0), 0);  // closed unread
    winsock::close(stranger);

    expect_frames_cross(channels, ends);
}

// More idle connections than the application keeps waiting for a key, made before the
// worker's, one of them with a part of the key: each has a short time to show the key, the
// worker's wait in the listener's backlog meanwhile and get in, and the idle ones are closed.
TEST(WindowsWorkerChannels, IdleConnectionsDoNotKeepTheWorkerOut) {
    auto channels = WorkerChannels::create({2, 2, 2});
    std::vector<NativeSocket> strangers;
    for (int i = 0; i < 17; ++i) strangers.push_back(winsock::connect_loopback(channels.worker_port()));
    const std::string part = key_bytes(channels, 10);
    ASSERT_EQ(::send(static_cast<SOCKET>(strangers[3]), part.data(), static_cast<int>(part.size()), 0), 10);

    auto ends = open_worker_endpoints(channels.worker_port(), channels.worker_key(), channels.bounds());
    // Had the whole limit passed, the channels would have been given up, and the frames below
    // could not cross.
    channels.accept_worker(nullptr, kWorkerConnectLimit, 200ms);
    for (const NativeSocket stranger : strangers) {
        char byte;
        EXPECT_LE(::recv(static_cast<SOCKET>(stranger), &byte, 1, 0), 0);  // closed unread
        winsock::close(stranger);
    }

    expect_frames_cross(channels, ends);
}

// The worker's command line comes back as it was given, through the rules CommandLineToArgvW
// reads by (and the C runtime's, which are the same for these).
TEST(WindowsCommandLine, ArgumentsComeBackWhole) {
    const std::vector<std::string> args = {
        "plain", "two words", "", "tab\there", "quote\"inside", "\"quoted\"", "trailing\\", "trailing space\\",
        "back\\\\slashes\\\\", "\\\\server\\share\\", "a\\\"b", "Jürgen ø 日本", "--log-dir", "C:\\x y\\",
    };
    const fs::path program = this_directory() / "some program.exe";
    std::wstring line = command_line(program, args);
    int count = 0;
    LPWSTR* back = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(count, static_cast<int>(args.size()) + 1);
    EXPECT_EQ(fs::path(back[0]), program);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::wstring w = back[i + 1];
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(n), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), utf8.data(), n, nullptr, nullptr);
        EXPECT_EQ(utf8, args[i]) << i;
    }
    ::LocalFree(back);
}

TEST(WindowsWorkerArguments, RoundTripAndRefuseMalformed) {
    WorkerLaunchArgs a;
    a.channel_port = 50123;
    a.terminate_event = 0x1f4;
    a.bounds = {50, 2000, 2000};
    a.log = {std::string(""), true, false, std::string("C:\\x\\common.txt")};
    auto args = worker_arguments(a);
    std::vector<const char*> argv{"w"};
    for (auto& s : args) argv.push_back(s.c_str());
    const auto back = parse_worker_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(back.channel_port, 50123);
    EXPECT_EQ(back.terminate_event, 0x1f4u);
    EXPECT_EQ(back.bounds.results, 2000u);
    EXPECT_EQ(back.log.log_dir, std::optional<std::string>(""));
    EXPECT_FALSE(back.log.debug_enabled);
    EXPECT_EQ(back.log.controller_log_path, std::optional<std::string>("C:\\x\\common.txt"));

    const std::vector<std::vector<const char*>> bad = {
        {"w"},
        {"w", "--terminate-event", "12"},
        {"w", "--channel-port", "0"},
        {"w", "--channel-port", "65536"},
        {"w", "--channel-port", "x"},
        {"w", "--channel-port", "80", "--terminate-event", "-1"},
        {"w", "--channel-port", "80", "--cmd-fd", "3"},
        {"w", "--channel-port", "80", "--bounds", "1,2"},
        {"w", "--channel-port"},
    };
    for (const auto& v : bad) EXPECT_THROW(parse_worker_arguments(static_cast<int>(v.size()), v.data()), std::invalid_argument);
}

TEST(WindowsWorkerExecutable, ExplicitPathMustExist) {
    EXPECT_FALSE(find_worker_executable(this_directory() / "nonexistent" / "kelvana_worker.exe"));
    EXPECT_EQ(find_worker_executable(peer_path()), peer_path());
}

}  // namespace
}  // namespace sensor
