// What the client hands a capture recorder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sensor/data_path/vorlix/vorlix.h"
#include "tests/data_path/vorlix/vorlix_test_support.h"

using namespace vtest;
using namespace std::chrono_literals;
namespace v = sensor::vorlix;
namespace sim = ble::sim;
using v::Vorlix;

namespace {

// Keeps what it is handed in call order, so a test can compare whole vectors after the run. It
// copies the bytes because a span does not own them.
class FakeRecorder : public v::CaptureRecorder {
public:
    void record_data(int64_t ts, std::span<const uint8_t> b) override { data.emplace_back(ts, Bytes(b.begin(), b.end())); }
    // Goes through record_data and then adds the stamp, so entry i of stamps belongs to entry i of
    // data. A packet handed to plain record_data would lengthen data alone, which a comparison of
    // the two sizes shows.
    void record_data_at(int64_t ts, std::span<const uint8_t> b, std::optional<int64_t> received_ns) override {
        record_data(ts, b);
        stamps.push_back(received_ns);
    }
    void record_command_sent(int64_t, std::span<const uint8_t> b) override { sent.emplace_back(b.begin(), b.end()); }
    void record_command_received(int64_t, std::span<const uint8_t> b) override { received.emplace_back(b.begin(), b.end()); }
    void record_config(int64_t, const nlohmann::ordered_json& c) override { configs.push_back(c.dump()); }
    void record_event(int64_t ts, std::string_view name) override { events.emplace_back(ts, std::string(name)); }
    void finalize(const std::optional<std::string>& path) override { finalized.push_back(path.value_or("<none>")); }
    void switch_export(const std::optional<std::string>& path) override { exports.push_back(path.value_or("<none>")); }

    std::vector<std::pair<int64_t, Bytes>> data;
    std::vector<std::optional<int64_t>> stamps;  // of the data, in order
    std::vector<Bytes> sent, received;
    std::vector<std::string> configs, finalized, exports;
    std::vector<std::pair<int64_t, std::string>> events;
};

}  // namespace

// Follows one recording from opening to finalizing. The recorder is kept in rec as well, so its
// contents can still be read after the client has let go of its writer.
TEST(VorlixCapture, RecorderSeesCommandsResponsesDataEventsAndConfig) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    auto rec = std::make_shared<FakeRecorder>();
    std::optional<std::string> hint;
    b.client->_bin_export_path_hint = "/tmp/cap.bin";
    b.client->set_capture_recorder_factory([&](const std::string&, const std::optional<std::string>& h) {
        hint = h;
        return rec;
    });
    b.connect();
    EXPECT_EQ(b.client->_bin_writer(), nullptr) << "opened with the first stream, not at connect";
    // Opened by hand ahead of the subscription. Left to start_streaming, the recorder would come
    // after the mask command and its response, and sent and received would be empty.
    b.client->_open_capture_writer();
    EXPECT_EQ(hint, std::optional<std::string>("/tmp/cap.bin"));
    run(b.io, b.client->set_subscription(v::DNF_EEG));
    run(b.io, b.client->start_streaming(b.queue));
    b.client->write_bin_config(nlohmann::ordered_json{{"version", 1}});
    // One EEG package holds 10 rows, which at 250 Hz is 40 ms, so this step yields exactly one
    // data record.
    b.advance(40ms);
    b.client->log_bin_event("disconnect");
    b.client->switch_bin_export(std::nullopt);
    b.client->finalize_capture_writer("/tmp/final.bin");

    // The subscription is the one command recorded: start_streaming shows up as an event here, not
    // as a command.
    ASSERT_EQ(rec->sent.size(), 1u);
    // The mask bytes 00 00 01 00, read low byte first, give 0x00010000.
    EXPECT_EQ(rec->sent[0], (Bytes{0x10, 0x00, 0x00, 0x01, 0x00}));  // command code, then the mask LE
    EXPECT_EQ(static_cast<uint8_t>(v::Command::SET_DATA_NOTIF_SWITCH), rec->sent[0][0]);
    ASSERT_EQ(rec->received.size(), 1u);
    // A response repeats the command code and then carries the result, 0x00 for success.
    EXPECT_EQ(rec->received[0], (Bytes{0x10, 0x00}));
    ASSERT_EQ(rec->data.size(), 1u);
    // The package falls due at the very end of the 40 ms step and the clock has not moved since,
    // so the times can be compared for equality.
    EXPECT_EQ(rec->data[0].first, b.clock->wall_ms());
    ASSERT_EQ(rec->events.size(), 2u);
    // The client logs this event itself when streaming starts; the second one comes from the
    // log_bin_event call above.
    EXPECT_EQ(rec->events[0].second, "stream_start");
    EXPECT_EQ(rec->events[1].second, "disconnect");
    EXPECT_EQ(rec->configs, (std::vector<std::string>{R"({"version":1})"}));
    EXPECT_EQ(rec->exports, (std::vector<std::string>{"<none>"}));
    EXPECT_EQ(rec->finalized, (std::vector<std::string>{"/tmp/final.bin"}));
    // Finalizing also drops the client's writer.
    EXPECT_EQ(b.client->_bin_writer(), nullptr);
}

// The capture calls are made with no writer open, where they must simply do nothing. Starting the
// stream, which would otherwise open a writer, must still work and leave none.
TEST(VorlixCapture, NoFactoryMeansNothingIsRecordedAndNothingFails) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    b.client->write_bin_config(nlohmann::ordered_json::object());
    b.client->log_bin_event("x");
    b.client->finalize_capture_writer(std::nullopt);
    run(b.io, b.client->start_streaming(b.queue));
    EXPECT_EQ(b.client->_bin_writer(), nullptr);
}

// Each packet keeps the moment it reached the radio stack (the counter the stack stamps its
// writes with), not the moment the client got round to it.
TEST(VorlixCapture, EachNotificationIsRecordedWithTheMomentTheLinkReceivedIt) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    auto rec = std::make_shared<FakeRecorder>();
    b.client->set_capture_recorder_factory([&](const std::string&, const std::optional<std::string>&) { return rec; });
    b.connect();
    run(b.io, b.client->set_subscription(v::DNF_EEG));
    run(b.io, b.client->start_streaming(b.queue));
    // Simulation time one step at a time: each packet is stamped inside the step that sent it.
    for (int step = 0; step < 400; ++step) {
        // The clock is read on both sides of a step, so a packet's stamp must lie in the window
        // (before, now]. With 1 ms steps that window is narrow enough to tell the arrival time
        // from a later one.
        const int64_t before = b.clock->now().count();
        // Packets recorded in earlier steps have been checked against their own windows, so
        // checking resumes at the first new one.
        const size_t seen = rec->stamps.size();
        b.advance(1ms);
        for (size_t i = seen; i < rec->stamps.size(); ++i) {
            ASSERT_TRUE(rec->stamps[i]) << "packet " << i;
            EXPECT_GT(*rec->stamps[i], before) << "packet " << i;
            EXPECT_LE(*rec->stamps[i], b.clock->now().count()) << "packet " << i;
        }
    }
    // 400 ms at one package per 40 ms leaves room for about ten. The lower bound keeps the test
    // from passing when no packet arrived and the inner loop checked nothing.
    EXPECT_GE(rec->stamps.size(), 5u);
    EXPECT_EQ(rec->stamps.size(), rec->data.size());
}

// Bad stamps must cost the stamp, not the packet. Here the test delivers packets through the link
// itself, so it can choose the stamp.
TEST(VorlixCapture, ANotificationWithoutAUsableStampIsRecordedWithoutOne) {
    asio::io_context io;
    auto handle = std::make_shared<StampedHandle>();
    Vorlix client(ble::BLEDevice{"00:00:00:00:00:03", "stamped", handle}, "a", "b", false, &io, &io,
                  v::BLEChipType::ZAQ);
    auto rec = std::make_shared<FakeRecorder>();
    client.set_capture_recorder_factory([&](const std::string&, const std::optional<std::string>&) { return rec; });
    auto queue = std::make_shared<Vorlix::RawQueue>(10);
    run(io, client.connect(nullptr, queue));
    run(io, client.start_streaming(queue));
    // A link that keeps no stamp, and one whose reading a capture record cannot hold.
    for (std::optional<int64_t> stamp : {std::optional<int64_t>(5'000'000'000), std::optional<int64_t>(),
                                         std::optional<int64_t>(-1), std::optional<int64_t>(0)})
        handle->made->deliver(stamp);
    // The entries follow the order of delivery: the missing stamp and -1 both become empty, while
    // 0 is kept, so the limit lies just below zero.
    EXPECT_EQ(rec->stamps, (std::vector<std::optional<int64_t>>{5'000'000'000, std::nullopt, std::nullopt, 0}));
    EXPECT_EQ(rec->data.size(), 4u);
}
