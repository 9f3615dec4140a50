// Conversions after the kit's own shut-down (the process-wide flag, the shared loop, the logs):
// each case runs in a child process, which the shut-down leaves for good.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "kelvana/capture_export.h"
#include "kelvana/capture_formats.h"
#include "sensor/app/worker_proxy/spawned_worker.h"
#include "sensor/app/worker_proxy/worker_proxy.h"
#include "tests/app/device_hub/hub_test_support.h"
#include "tests/support/capture_builder.h"

namespace sensor::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t T0 = 1700000000000;

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Twenty EEG packages of five samples: 100 samples, in batches of ten: 10 parsed rows in the records CSV.
void write_capture(const fs::path& path) {
    capture_fixture::CaptureBuilder c;
    c.config(T0, capture_fixture::replay_config("AA:BB:CC:DD:EE:01"));
    c.event(T0 + 1, "stream_start");
    // The packages are stamped one millisecond apart, from T0 + 2 to T0 + 21, which keeps them
    // between the start event and the stop event at T0 + 40.
    for (std::uint16_t i = 0; i < 20; ++i) {
        std::vector<std::vector<std::uint8_t>> rows;
        // The five rows run from {1, 10} to {5, 50}, two values in each.
        for (std::uint8_t r = 0; r < 5; ++r) rows.push_back({std::uint8_t(r + 1), std::uint8_t(10 * (r + 1))});
        c.data(T0 + 2 + i, capture_fixture::eeg_package_8bit(i, rows));
    }
    c.event(T0 + 40, "stream_stop");
    c.write(path.string());
}

// A hub whose shut-down steps are the kit's own, its worker started or not, terminated; then
// the capture converted to the records CSV and to the samples CSVs.
[[noreturn]] void convert_after_terminate(bool start_worker, const fs::path& dir) {
    try {
        WorkerProxy::Options options;
        SpawnedWorkerLauncher::Options launch;
        launch.executable = fs::path(KELVANA_WORKER_PATH);
        // The bus address names a socket path that is not meant to exist, which keeps a started
        // worker away from the machine's real system bus.
        launch.env = {{"KELVANA_SIM_SCENARIO", ""}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvana-no-bus"}};
        options.launcher = std::make_shared<SpawnedWorkerLauncher>(std::move(launch));
        HubOptions o;
        o.port = device_hub::make_proxy_port(std::make_shared<WorkerProxy>(std::move(options)));
        auto hub = HubAccess::create(std::move(o));
        // Without this call the hub is terminated with no worker started by the test, which is the
        // other case to cover.
        if (start_worker) HubAccess::core(*hub)._ensure_worker_proxy();
        hub->terminate();

        const fs::path capture = dir / "cap.bin";
        write_capture(capture);
        exportCaptureToCsv(capture.string(), (dir / "records.csv").string());
        // The commas on both sides make the match a whole field, so the word inside a longer field
        // is not counted.
        const int parsed = count_of(text_of(dir / "records.csv"), ",parsed,");
        CaptureConversionOptions samples;
        samples.format = CaptureFormat::Samples;
        samples.out = (dir / "samples").string() + "/";
        fs::create_directories(dir / "samples");
        const auto results = convertCaptures({capture.string()}, samples);
        // One is taken off for the header line. Anything but one result with one file gives -1,
        // which cannot pass for a row count.
        const int rows = results.size() == 1 && results[0].files.size() == 1
                             ? count_of(text_of(results[0].files[0]), "\n") - 1
                             : -1;
        // The parent matches this text on stderr, and it shows both counts when the case fails.
        std::fprintf(stderr, "parsed rows %d, sample rows %d\n", parsed, rows);
        // _Exit ends the child without running static destructors or exit handlers, so nothing
        // after the conversions can change the result. The code is 0 for the expected counts, 1
        // for other counts and 2 for an exception.
        std::_Exit(parsed == 10 && rows == 100 ? 0 : 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        std::_Exit(2);
    }
}

// The parameter says whether the worker is started before the shut-down.
class ConvertAfterTerminate : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        fs::remove_all(_dir);
        fs::create_directories(_dir);
    }
    void TearDown() override { fs::remove_all(_dir); }
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const fs::path _dir = fs::temp_directory_path() / ("kelvana_convert_after_terminate_" + std::to_string(::getpid()));
};

TEST_P(ConvertAfterTerminate, TheCaptureConvertsWhole) {
    // In this style the child starts the test program afresh and runs this test up to the exit
    // check, instead of going on from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both the exit code and the text must match, so a child that dies early or converts a part
    // fails the case.
    EXPECT_EXIT(convert_after_terminate(GetParam(), _dir), ::testing::ExitedWithCode(0),
                "parsed rows 10, sample rows 100");
}

INSTANTIATE_TEST_SUITE_P(WorkerStartedOrNot, ConvertAfterTerminate, ::testing::Bool());

}  // namespace
}  // namespace sensor::testing
