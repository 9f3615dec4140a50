// The worker executable itself on Windows, started as the application starts it: through the
// proxy, and alone, asked to end by its terminate event.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "sensor/app/worker_proxy/spawned_worker.h"
#include "sensor/channel/worker_queues/worker_process.h"
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {
namespace fs = std::filesystem;

std::unique_ptr<WorkerProxy> worker_proxy() {
    WorkerProxy::Options options;
    options.launcher = std::make_shared<SpawnedWorkerLauncher>(SpawnedWorkerLauncher::Options{
        .executable = fs::path(KELVANA_WORKER_PATH), .env = {{"KELVANA_BLE_BACKEND", "rudiz"}}});
    options.timing = fast_timing();
    options.timing.worker_join = 30s;  // the real worker's own shut-down, on a slow machine
    // Puts the value of a default-built WorkerProxyTiming back over whatever fast_timing() set, so
    // the exit status is waited for as long as with untouched timing.
    options.timing.exit_status_wait = WorkerProxyTiming{}.exit_status_wait;
    return std::make_unique<WorkerProxy>(std::move(options));
}

// The backend announcement, the worker's first message, once it came.
Json start_and_wait_for_worker(WorkerProxy& proxy) {
    // The handler stays set on the proxy after this function has returned, also after a timeout,
    // so it shares ownership of the promise instead of referring to a local.
    auto backend = std::make_shared<std::promise<Json>>();
    auto announced = backend->get_future();
    proxy.set_on_backend_info([backend](const Json& msg) {
        // A promise takes one value: a second announcement makes set_value throw future_error,
        // which is dropped here so that it does not reach the code that called the handler. The
        // first announcement is the one returned.
        try {
            backend->set_value(msg);
        } catch (const std::future_error&) {
        }
    });
    proxy.start();
    // The empty object has no "type", so the caller's value("type", "") gives "" and its
    // comparison fails with the round's number.
    if (announced.wait_for(120s) != std::future_status::ready) return Json::object();  // a bound for failures only
    return announced.get();
}

TEST(WindowsKelvanaWorker, TheProxyStartsItExchangesARequestAndStopsItTwice) {
    LogLines logs;
    auto proxy = worker_proxy();
    for (int round = 0; round < 2; ++round) {  // the second on fresh channels
        ASSERT_EQ(start_and_wait_for_worker(*proxy).value("type", ""), "backend_info") << round;
        Json cmd{{"type", "pause_replay_bin"}, {"device_mac", "AA:BB:CC:DD:EE:FF"}};
        // cmd is built without a cmd_id; the proxy writes one into it during the call. The
        // expected answer below reads it from there, so it has to be built after the call.
        const Json answer = proxy->send_command_sync(cmd, 30.0);
        EXPECT_EQ(answer, (Json{{"type", "command_result"},
                                {"cmd_id", cmd["cmd_id"]},
                                {"device_mac", "AA:BB:CC:DD:EE:FF"},
                                {"success", false},
                                {"result", "Error: no replay running"}}));
        proxy->stop();
        EXPECT_FALSE(proxy->started());
        EXPECT_TRUE(logs.proxy_lines().empty()) << logs.proxy_lines().front();
    }
}

// The terminate event ends it after what it logged is written, with the terminate status.
TEST(WindowsKelvanaWorker, TheTerminateEventKeepsWhatWasLogged) {
    const fs::path dir = fs::temp_directory_path() / ("kelvana_worker_event_" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    WorkerLogSettings log;
    // u8string() gives the folder's name in UTF-8, whatever the process's code page; its units are
    // copied into the plain string the settings take.
    const auto dir_text = dir.u8string();
    log.log_dir = std::string(dir_text.begin(), dir_text.end());
    log.debug_enabled = true;
    log.controller_log_path = *log.log_dir + "\\common.txt";
    auto channels = WorkerChannels::create();
    auto process = WorkerProcess::spawn({fs::path(KELVANA_WORKER_PATH), {{"KELVANA_BLE_BACKEND", "rudiz"}}}, channels, log);
    ASSERT_TRUE(channels.results->get(120s));  // the backend announcement
    ASSERT_TRUE(channels.commands->put(Json{{"type", "cancel_reconnect"}, {"cmd_id", "s1"}, {"device_mac", "AA:02"}}, 5s));
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
        const auto m = channels.results->get(1s);
        answered = m && m->value("cmd_id", "") == "s1";
    }
    // The end is asked for only after the answer: a terminate that overtook the command could
    // leave the line looked for below unwritten.
    ASSERT_TRUE(answered);
    process.terminate();
    ASSERT_TRUE(process.join(60s));
    EXPECT_EQ(process.exit_status(), kExitOnTerminateRequest);
    EXPECT_EQ(process.end_description(), "exit status 143, asked to end");
    std::ifstream in(dir / "common.txt");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("cancel_reconnect (user disconnect intent): AA:02"), std::string::npos) << text;
    EXPECT_FALSE(channels.results->get(30s));
    EXPECT_TRUE(channels.results->at_end());
    // Windows refuses to delete a file that this stream still holds open, so it is closed first. A
    // failed removal is reported in ec rather than thrown.
    in.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace sensor::testing
