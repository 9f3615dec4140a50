// Writes the fuzzers' seed corpora from the simulated sensors' own captures: each sensor
// streams briefly through the kit's device client with capture recording on, and its
// capture, configuration, notifications and delivered batches become seeds.
//   fuzz_make_seeds <fuzz directory>
#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ble/sim/sim_radio.h"
#include "fuzz/session_message_input.h"
#include "sensor/capture/capture_recording/capture_recording.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "sensor/base/common_tools/crc.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/vorlix_device_client.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/frame_codec.h"
#include "tests/data_path/vorlix/vorlix_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace sim = ble::sim;
namespace cw = sensor::capture_writer;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Creates missing parent folders first, since opening an ofstream does not, and replaces any
// earlier file of that name. Binary mode keeps 0x0A bytes from being expanded on platforms that
// translate line ends.
void write_file(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// What one simulated run leaves behind. An empty config object means the capture held none, which
// is what main tests before borrowing from the previous source.
struct Recording {
    Json config;
    std::vector<Bytes> notifications;
    std::vector<sensor::SignalBatchPtr> batches;
    Bytes capture;
};

// Everything runs on this thread: coroutines progress only while io is run below, and simulated
// time moves only where the clock is advanced. Batches are gathered live through on_data, while
// config, notifications and raw capture are read back from the file after the session has closed.
Recording record(sim::SensorProfile profile, const fs::path& scratch) {
    asio::io_context io;
    auto clock = std::make_shared<sim::SimClock>(1'500'000'000'000);
    auto radio = std::make_shared<sim::SimRadio>(clock);
    auto sensor = radio->add_sensor(std::move(profile));
    auto client = vtest::make_client(sensor, io);
    client->set_wall_clock([c = clock] { return c->wall_ms(); });
    sensor::capture_recording::CaptureRecordingOptions options;
    options.temp_root = (scratch / "tmp").string();
    // Recording and its output path are set up before connect, so they are in place ahead of any
    // traffic.
    sensor::capture_recording::install_capture_recording(*client, options);
    const std::string capture_path = (scratch / "capture.bin").string();
    client->_bin_export_path_hint = capture_path;
    auto queue = std::make_shared<sensor::vorlix::Vorlix::RawQueue>(20000);
    vtest::run(io, client->connect([](ble::GattClient*) {}, queue));

    Recording out;
    auto raw = std::make_shared<sensor::RawQueue>(20000);
    auto ctx = sensor::DeviceSessionDataCtx::create(
        std::make_shared<sensor::VorlixDeviceClient>(std::shared_ptr<sensor::vorlix::Vorlix>(std::move(client))),
        sensor->address(), raw, {}, {});
    const bool universal_device = sensor->profile().family == sim::Family::RFSTAR;
    auto parsed = std::make_shared<sensor::ParsedQueue>(2000);
    // Keeps the first 8 batches of the run and lets later ones go, which bounds the size of the
    // seeds built from them.
    auto on_data = [&](std::vector<sensor::SignalBatchPtr> b) {
        for (auto& batch : b)
            if (out.batches.size() < 8) out.batches.push_back(batch);
    };
    // Spawned before init and streaming so the consumer is already waiting when packages arrive.
    // The family decides which of the two processing loops reads them.
    asio::co_spawn(io, universal_device ? ctx->_processUniversalData(parsed, on_data, nullptr)
                                        : ctx->_process_data(parsed, on_data, nullptr),
                   [](std::exception_ptr) {});
    // Runs io in short slices until the operation ends, by result or by exception. Both are
    // dropped, so the steps after it run even when init or a start reports failure.
    const auto drive = [&](asio::awaitable<bool> op) {
        bool done = false;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr, bool) { done = true; });
        while (!done) {
            // An io_context that ran out of work stays stopped, and run_for would then return at
            // once without running anything.
            io.restart();
            io.run_for(2ms);
        }
    };
    drive(ctx->init(16));
    drive(ctx->start_streaming());
    for (int step = 0; step < 30; ++step) {  // 300 ms of simulation time
        clock->advance(10ms);
        io.restart();
        io.run_for(2ms);
    }
    drive(ctx->stop_streaming());
    // After closing, handlers still queued get up to 50 ms of real time before the capture file is
    // read.
    ctx->close();
    io.restart();
    io.run_for(50ms);

    out.config = cw::read_bin_config(capture_path).value_or(Json::object());
    // Only data records count as notifications, and the first 60 are kept.
    for (const auto& rec : cw::iter_bin_records(capture_path))
        if (rec.record_type == cw::BIN_RECORD_DATA && out.notifications.size() < 60) out.notifications.push_back(rec.payload);
    std::ifstream in(capture_path, std::ios::binary);
    out.capture.assign(std::istreambuf_iterator<char>(in), {});
    return out;
}

// Builds the layout split_notifications reads: AA BB followed by an empty notification becomes 02
// AA BB 00.
Bytes length_prefixed(const std::vector<Bytes>& notifications) {
    Bytes out;
    for (const auto& n : notifications) {
        // The length must fit in one byte, so a longer notification is left out whole rather than
        // cut.
        if (n.size() > 255) continue;
        out.push_back(static_cast<uint8_t>(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds <fuzz directory>\n");
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path scratch = fs::temp_directory_path() / "kelvana_fuzz_seeds";
    struct Source {
        const char* name;
        sim::SensorProfile profile;
    };
    // Order matters: a source without a capture borrows from the one before it, and a source's
    // position is both its selector byte and its place in the generated configuration list.
    const Source sources[] = {{"headband_zaq", sim::SensorProfile::eeg_headband(sim::Family::ZAQ)},
                              {"headband_rfstar", sim::SensorProfile::eeg_headband(sim::Family::RFSTAR)},
                              {"armband", sim::SensorProfile::emg_armband()}};
    std::string configs = "// Written by fuzz_make_seeds: the simulated sensors' replay configurations.\n";
    uint8_t selector = 0;
    Recording previous;
    for (const auto& source : sources) {
        // Cleared for each source, so a capture left by the previous one cannot be read as this
        // one's.
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        Recording r = record(source.profile, scratch);
        if (r.config.empty() && !previous.config.empty()) {
            // No capture of this stream: the previous device's configuration and packages,
            // framed as the universal stream frames them.
            r.config = previous.config;
            r.config["is_universal_stream"] = true;
            r.notifications.clear();
            for (const auto& package : previous.notifications) {
                // Framing adds four bytes, so a 250-byte package becomes 254 and still fits the
                // one-byte length prefix.
                if (package.size() < 2 || package.size() > 250) continue;
                Bytes frame{0x55, static_cast<uint8_t>(package.size())};
                frame.insert(frame.end(), package.begin(), package.end());
                // The checksum covers the package alone, not the two bytes before it, and goes out
                // low byte first: 0x1234 is stored as 34 12.
                const uint16_t check = sensor::crc16_cal(package, static_cast<long>(package.size()));
                frame.insert(frame.end(), {static_cast<uint8_t>(check & 0xFF), static_cast<uint8_t>(check >> 8)});
                r.notifications.push_back(frame);
            }
        }
        previous = r;
        // The raw string delimiter lets the JSON's own quotes stand unescaped, and the trailing
        // comma makes each line one element of an initializer list.
        configs += "R\"json(" + r.config.dump() + ")json\",\n";
        const fs::path corpus = root / "corpus";
        write_file(corpus / "capture_file" / source.name, r.capture);
        Bytes stream{selector++};
        const Bytes notes = length_prefixed(r.notifications);
        stream.insert(stream.end(), notes.begin(), notes.end());
        write_file(corpus / "notification_stream" / source.name, stream);
        Bytes replay = Json::to_msgpack(r.config);
        // Taken before the prefix and notifications are added, so it counts the MessagePack bytes
        // only. A size of 300 is 0x012C, stored as 2C 01, which the replay fuzzer reads back as
        // 300.
        const auto length = static_cast<uint16_t>(replay.size());
        replay.insert(replay.begin(), {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)});
        replay.insert(replay.end(), notes.begin(), notes.end());
        write_file(corpus / "replay_config" / source.name, replay);
        // A run that delivered no batches writes none of these three seeds; front() below needs at
        // least one.
        if (!r.batches.empty()) {
            Json message = {{"type", "signal_batch"}, {"device_mac", "C0:FF:EE:00:00:01"},
                            {"data", sensor::batches_to_wire(r.batches)}};
            write_file(corpus / "worker_frame" / source.name, sensor::encode_frame(message));
            write_file(corpus / "batch_wire" / source.name, r.batches.front()->to_flatbuffers());
            write_file(corpus / "session_messages" / source.name,
                       session_fuzz::lifecycle_seed(sensor::batches_to_wire(r.batches)));
        }
    }
    // Written after the loop, whose write_file calls have by then created the root folder if it
    // was missing.
    std::ofstream(root / "seed_configs.inc") << configs;
    fs::remove_all(scratch);
    return 0;
}
