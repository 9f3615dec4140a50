// The worker executable as the application starts it: spawned with its channels.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/worker_process.h"

extern char** environ;

namespace sensor {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct SpawnedWorker {
    WorkerChannels channels;
    WorkerProcess process;
    fs::path log_dir;

    std::optional<Json> answer(const std::string& cmd_id) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = channels.results->get(50ms);
            if (m && (*m)["type"] == "command_result" && (*m)["cmd_id"] == cmd_id) return m;
        }
        return std::nullopt;
    }
    std::string log_text() {
        std::ifstream in(log_dir / "common.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

SpawnedWorker spawn(const std::string& name, std::optional<std::string> capture_root = std::nullopt) {
    const fs::path dir = fs::temp_directory_path() / ("kelvana_worker_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    WorkerLogSettings log;
    log.log_dir = dir.string();
    log.debug_enabled = true;
    log.controller_log_path = (dir / "common.txt").string();
    auto channels = WorkerChannels::create();
    auto exe = find_worker_executable(fs::path(KELVANA_WORKER_PATH));
    EXPECT_TRUE(exe);
    // The native backend without a radio, whatever the machine has.
    auto process = WorkerProcess::spawn({*exe, {{"KELVANA_BLE_BACKEND", "rudiz"}}, std::move(capture_root)}, channels, log);
    return {std::move(channels), std::move(process), dir};
}

TEST(WorkerProcess, AnnouncesItsBackendFirstAndEndsOnTerminate) {
    auto w = spawn("terminate");
    auto first = w.channels.results->get(20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dump(), R"({"type":"backend_info","backend":"rudiz","transport":""})");

    // Key order survives the trip both ways.
    ASSERT_TRUE(w.channels.commands->put(Json{{"device_mac", "AA:01"}, {"cmd_id", "q1"}, {"type", "cancel_reconnect"}}, 5s));
    auto answer = w.answer("q1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"type":"command_result","cmd_id":"q1","device_mac":"AA:01","success":true,"result":true})");

    ASSERT_TRUE(w.channels.commands->put(Json{{"type", "terminate"}}, 5s));
    ASSERT_TRUE(w.process.join(5s));
    EXPECT_EQ(w.process.exit_status(), 0);
    EXPECT_TRUE(w.channels.results->get(2s) == std::nullopt);
    EXPECT_TRUE(w.channels.results->at_end());
}

TEST(WorkerProcess, EndOfItsCommandChannelEndsItInOrder) {
    auto w = spawn("eof");
    ASSERT_TRUE(w.channels.results->get(20s));
    w.channels.commands->close();  // as when the application process dies
    ASSERT_TRUE(w.process.join(5s));
    EXPECT_EQ(w.process.exit_status(), 0);
    EXPECT_NE(w.log_text().find("command channel closed, shutting down"), std::string::npos);
}

// An application killed by SIGKILL cannot remove its worker's capture root: the worker,
// ending once the application's channel is gone, takes it away when nothing was kept in it.
TEST(WorkerProcess, ApplicationGoneTakesAwayTheEmptyCaptureRootOnly) {
    for (const bool holds_a_capture : {false, true}) {
        SCOPED_TRACE(holds_a_capture ? "a capture kept" : "empty");
        const fs::path root = fs::temp_directory_path() / ("kelvana_capture_root_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        if (holds_a_capture) {
            fs::create_directories(root / "kelvana-capture-x");
            std::ofstream(root / "kelvana-capture-x" / "kept.bin") << "capture";
        }
        auto w = spawn("root", root.string());
        ASSERT_TRUE(w.channels.results->get(20s));
        w.channels.commands->close();
        ASSERT_TRUE(w.process.join(60s));
        EXPECT_EQ(w.process.exit_status(), 0);
        EXPECT_EQ(fs::exists(root), holds_a_capture);
        if (holds_a_capture) EXPECT_TRUE(fs::exists(root / "kelvana-capture-x" / "kept.bin"));
        fs::remove_all(root);
    }
}

TEST(WorkerProcess, TerminateSignalKeepsWhatWasLogged) {
    auto w = spawn("sigterm");
    ASSERT_TRUE(w.channels.results->get(20s));
    ASSERT_TRUE(w.channels.commands->put(Json{{"type", "stop_scan"}}, 5s));
    ASSERT_TRUE(w.channels.commands->put(Json{{"type", "cancel_reconnect"}, {"cmd_id", "s1"}, {"device_mac", "AA:02"}}, 5s));
    ASSERT_TRUE(w.answer("s1"));
    w.process.terminate();
    ASSERT_TRUE(w.process.join(5s));
    EXPECT_EQ(w.process.exit_status(), 128 + SIGTERM);
    const std::string log = w.log_text();
    EXPECT_NE(log.find("stop_scan"), std::string::npos);
    EXPECT_NE(log.find("cancel_reconnect (user disconnect intent): AA:02"), std::string::npos);
}

// The peer's exit status (or -1 when a signal ended it) and what its flush steps wrote.
struct PeerEnd {
    int status = -1;
    std::string written;
};

// Runs the termination peer in `mode`; in "wait" mode sends it `signals` once it is ready.
PeerEnd run_termination_peer(const std::string& mode, std::initializer_list<int> signals = {SIGTERM}) {
    const fs::path out = fs::temp_directory_path() / ("termination_" + std::to_string(::getpid()) + ".txt");
    fs::remove(out);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const std::string exe = TERMINATION_PEER_PATH;
    const std::string arg = out.string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(arg.c_str()), const_cast<char*>(mode.c_str()),
                    nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        ADD_FAILURE() << "posix_spawn " << exe << ": " << spawned;
        return {};
    }
    if (mode == "wait") {
        char ready[6] = {};
        EXPECT_EQ(::read(pipe_fds[0], ready, 5), 5);  // "ready": the steps are registered
        for (int sig : signals) EXPECT_EQ(::kill(pid, sig), 0);
    }
    ::close(pipe_fds[0]);

    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    PeerEnd end;
    if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
    std::ifstream in(out);
    end.written.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(out);
    return end;
}

TEST(TerminationFlush, RegisteredStepsRunBeforeTheProcessEnds) {
    const PeerEnd end = run_termination_peer("wait");
    EXPECT_EQ(end.status, 128 + SIGTERM);
    EXPECT_EQ(end.written, "kept\n");
}

// A terminal's Ctrl-C reaches the worker with the application: it is the application's to
// answer, so it ends nothing here (the SIGTERM after it does; SIGINT used to end it first).
TEST(TerminationFlush, CtrlCIsLeftToTheApplication) {
    const PeerEnd end = run_termination_peer("wait", {SIGINT, SIGTERM});
    EXPECT_EQ(end.status, 128 + SIGTERM);
    EXPECT_EQ(end.written, "kept\n");
}

// The proxy's SIGTERM after its grace period can meet a worker already inside exit(): the
// steps' owners and the statics are going, so the signal must leave the end to exit().
TEST(TerminationFlush, SignalDuringTheNormalEndRunsNoStep) {
    const PeerEnd end = run_termination_peer("late-signal");
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.written, "");
}

// The whole data path of the worker: publisher, bounded socket data channel, reader.
TEST(WorkerDataPath, TenThousandBatchesCrossIntactAndInOrder) {
    auto channels = WorkerChannels::create();
    WorkerEndpoints ends = channels.take_worker_endpoints();
    WorkerLogSettings quiet;
    quiet.file_output_enabled = false;
    quiet.debug_enabled = false;
    RadioWorker worker(ends.commands, ends.results, ends.data, quiet);
    auto run = std::async(std::launch::async, [&] { return worker.run(); });

    constexpr int kCount = 10000;
    auto make_batch = [](int i) {
        auto b = std::make_shared<SignalBatch>();
        b->_deviceMac = "AA:03";
        b->_signalKind = SignalKind::NTF_EEG;
        b->_channelCount = 1;
        b->_channelSamples.resize(1);
        for (int k = 0; k < 1 + i % 16; ++k) {
            Sample s;
            s._sampleIndex = i * 16 + k;
            s._rawData = (i * 31 + k) % 100000;
            b->_channelSamples[0].push_back(s);
        }
        b->_startTimeStamp = i;
        b->_delay = i % 7;
        return b;
    };
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            const std::vector<SignalBatchPtr> one{make_batch(i)};
            worker.publish_signal_batch("AA:03", one);
        }
    });
    SignalBatch read;
    for (int i = 0; i < kCount; ++i) {
        auto m = channels.data->get(10s);
        ASSERT_TRUE(m) << i;
        ASSERT_EQ(m->begin().key(), "type");
        ASSERT_EQ((*m)["device_mac"], "AA:03");
        ASSERT_EQ((*m)["data"].size(), 1u);
        batch_from_wire((*m)["data"][0], read);
        ASSERT_EQ(read, *make_batch(i)) << i;
    }
    producer.join();
    ASSERT_TRUE(channels.commands->put(Json{{"type", "terminate"}}, 5s));
    EXPECT_EQ(run.get().status, 0);
}

}  // namespace
}  // namespace sensor
