// The channels between two real processes: a spawned stand-in worker on the other side.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/worker_process.h"

namespace sensor {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

struct Peer {
    WorkerChannels channels;
    WorkerProcess process;
};

Peer spawn_peer(const std::string& mode, const WorkerLogSettings& log = {}, const ChannelBounds& bounds = {}) {
    auto channels = WorkerChannels::create(bounds);
    auto exe = find_worker_executable(std::filesystem::path(QUEUE_PEER_PATH));
    EXPECT_TRUE(exe);
    // PEER_MODE picks the peer's behaviour; the second variable is read back as "data_log_env" in
    // the report test.
    auto process = WorkerProcess::spawn({*exe, {{"PEER_MODE", mode}, {"KELVANA_DATA_LOG_ENABLED", "1"}}}, channels, log);
    return {std::move(channels), std::move(process)};
}

TEST(CrossProcess, ArgumentsEnvironmentAndOnlyTheChannelsReachTheWorker) {
    WorkerLogSettings log;
    // The space shows that the path arrives as one argument and is not split.
    log.log_dir = "/tmp/logs dir";
    log.file_output_enabled = false;
    log.debug_enabled = true;
    // Three different bounds, so a mix-up between channels would show.
    auto peer = spawn_peer("report", log, {5, 7, 9});
    auto report = peer.channels.results->get(10s);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["log_dir"], "/tmp/logs dir");
    EXPECT_EQ((*report)["file_output"], false);
    EXPECT_EQ((*report)["debug"], true);
    // A path that was never set must arrive as null, not as an empty string.
    EXPECT_TRUE((*report)["controller_log_path"].is_null());
    EXPECT_EQ((*report)["bounds"], Json::array({5, 7, 9}));
    EXPECT_EQ((*report)["data_log_env"], "1");
    EXPECT_EQ((*report)["open_fds"], 3);
    peer.channels.commands->close();
    EXPECT_TRUE(peer.process.join(10s));
    EXPECT_EQ(peer.process.exit_status(), 0);
}

TEST(CrossProcess, TenThousandBatchesCrossIntactAndInOrder) {
    auto peer = spawn_peer("echo");
    constexpr int kCount = 10000;
    // Sends from a second thread because the channels are bounded: sending all 10000 before
    // reading any echo could fill them and make `put` time out.
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            Json msg;
            msg["type"] = "signal_batch";
            msg["device_mac"] = "AA:BB:CC:DD:EE:FF";
            // Sizes run from 64 to 263 and so cross from 255 to 256, where MessagePack needs a
            // longer length field: i = 191 gives 255 bytes, i = 192 gives 256.
            std::vector<std::uint8_t> bytes(64 + i % 200);
            // Each byte depends on message and position: i = 10, k = 0 gives 310, stored as 54.
            // The next message starts 31 higher, so mixed-up payloads are noticed.
            for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(i * 31 + k);
            msg["data"] = Json::array({Json{{"fb", Json::binary(std::move(bytes))}, {"seq", i}}});
            ASSERT_TRUE(peer.channels.commands->put(msg, 10s));
        }
    });
    for (int i = 0; i < kCount; ++i) {
        auto got = peer.channels.data->get(10s);
        ASSERT_TRUE(got) << i;
        const auto& batch = (*got)["data"][0];
        ASSERT_EQ(batch["seq"], i);
        const auto& bytes = batch["fb"].get_binary();
        ASSERT_EQ(bytes.size(), 64u + i % 200);
        for (std::size_t k = 0; k < bytes.size(); ++k) ASSERT_EQ(bytes[k], static_cast<std::uint8_t>(i * 31 + k));
        // ordered_json keeps the order of insertion; sorted keys would put "data" first.
        ASSERT_EQ(got->begin().key(), "type");
    }
    producer.join();
    peer.channels.commands->close();
    EXPECT_TRUE(peer.process.join(10s));
}

TEST(CrossProcess, WorkerDeathIsSeenAsEndOfFile) {
    auto peer = spawn_peer("die");
    ASSERT_TRUE(peer.channels.commands->put(Json{{"type", "anything"}}, 5s));
    EXPECT_TRUE(peer.process.join(10s));
    EXPECT_EQ(peer.process.exit_status(), 3);
    // Both directions notice: the readers report their end, the writer refuses.
    EXPECT_FALSE(peer.channels.results->get(5s));
    EXPECT_TRUE(peer.channels.results->at_end());
    EXPECT_FALSE(peer.channels.data->get(5s));
    EXPECT_TRUE(peer.channels.data->at_end());
    bool refused = false;
    // A put may still be accepted before the writer notices that the other end is gone, so up to
    // 100 are tried, each waiting at most 100 ms: about 10 s in all.
    for (int i = 0; i < 100 && !refused; ++i) refused = !peer.channels.commands->put(Json{{"n", i}}, 100ms);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(peer.channels.commands->closed());
}

TEST(WorkerArguments, RoundTripAndRefuseMalformed) {
    WorkerLaunchArgs a{{3, 4, 5}, {50, 2000, 2000}, {std::string(""), true, false, std::string("/x/common.txt")}};
    auto args = worker_arguments(a);
    // Slot 0 stands for the program name. The other pointers refer into `args`, which must stay
    // unchanged until parsing is done.
    std::vector<const char*> argv{"w"};
    for (auto& s : args) argv.push_back(s.c_str());
    const auto back = parse_worker_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(back.fds.results, 4);
    EXPECT_EQ(back.bounds.commands, 50u);
    // An empty directory is a set value and must not come back as absent.
    EXPECT_EQ(back.log.log_dir, std::optional<std::string>(""));
    EXPECT_FALSE(back.log.debug_enabled);
    EXPECT_EQ(back.log.controller_log_path, std::optional<std::string>("/x/common.txt"));

    // In order: no options, a missing descriptor, one that is not a number, two bounds instead of
    // three, a flag value that is not accepted, an unknown option and an option without its value.
    const std::vector<std::vector<const char*>> bad = {
        {"w"},
        {"w", "--cmd-fd", "3", "--result-fd", "4"},
        {"w", "--cmd-fd", "3", "--result-fd", "4", "--data-fd", "x"},
        {"w", "--cmd-fd", "3", "--result-fd", "4", "--data-fd", "5", "--bounds", "1,2"},
        {"w", "--cmd-fd", "3", "--result-fd", "4", "--data-fd", "5", "--debug", "yes"},
        {"w", "--cmd-fd", "3", "--result-fd", "4", "--data-fd", "5", "--what", "1"},
        {"w", "--cmd-fd", "3", "--result-fd", "4", "--data-fd"},
    };
    for (const auto& v : bad) EXPECT_THROW(parse_worker_arguments(static_cast<int>(v.size()), v.data()), std::invalid_argument);
}

TEST(WorkerExecutable, ExplicitPathMustExist) {
    EXPECT_FALSE(find_worker_executable(std::filesystem::path("/nonexistent/kelvana_worker")));
    EXPECT_EQ(find_worker_executable(std::filesystem::path(QUEUE_PEER_PATH)), std::filesystem::path(QUEUE_PEER_PATH));
}

}  // namespace
}  // namespace sensor
