/*
 * Builds captures on disk, sends JSON commands to an in-process worker and collects what it
 * publishes. A test writes a capture through CaptureFolder, passes its path in a replay command to
 * ReplayRig, and waits for the answer with the same cmd_id. That answer's published_data_msgs then
 * tells read_batches how many messages to take from the data channel, so the answer has to be read
 * first.
 */
#pragma once
// A worker with replay installed and no radio at all, running in-process, plus capture
// files written into a fresh folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/worker/worker_replay/worker_replay.h"
#include "kelvana/signal_batch.h"
#include "tests/support/capture_builder.h"
#include "tests/worker/worker_connection/connection_rig.h"

namespace sensor::testing {

using namespace capture_fixture;
inline constexpr uint64_t T0 = 1'700'000'000'000;

// One package of the fixture's EEG slot: row r carries r+1 (+bump) on channel 0.
inline Bytes package(std::uint16_t index, std::uint8_t bump = 0) {
    std::vector<std::vector<std::uint8_t>> rows;
    // Channel 1 carries ten times the row number plus bump: with bump 2, row 4 is {7, 52}. The
    // casts wrap at 256, so channel 1's last row restarts from 0 at bump 206.
    for (std::uint8_t r = 0; r < 5; ++r) rows.push_back({std::uint8_t(r + 1 + bump), std::uint8_t(10 * (r + 1) + bump)});
    return eeg_package_8bit(index, rows);
}

class CaptureFolder {
public:
    CaptureFolder() {
        // The process id separates test processes running at once, the counter the folders within
        // one process.
        static int counter = 0;
        _dir = std::filesystem::temp_directory_path() /
               ("replay_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(_dir);
    }
    ~CaptureFolder() {
        // With an error code a failed removal is ignored; the throwing overload would end the
        // process from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
    std::string write(const std::string& name, const CaptureBuilder& b) const {
        const auto p = (_dir / name).string();
        b.write(p);
        return p;
    }
    std::string path(const std::string& name) const { return (_dir / name).string(); }

private:
    std::filesystem::path _dir;
};

inline Json replay_cmd(const std::string& id, const std::string& mac, const std::string& path, bool realtime) {
    return Json{{"type", "replay_bin"}, {"cmd_id", id}, {"device_mac", mac}, {"path", path}, {"realtime", realtime}};
}
inline Json control_cmd(const std::string& type, const std::string& id, const std::string& mac) {
    return Json{{"type", type}, {"cmd_id", id}, {"device_mac", mac}};
}
inline Json pause_cmd(const std::string& id, const std::string& mac, bool paused) {
    auto cmd = control_cmd("pause_replay_bin", id, mac);
    cmd["paused"] = paused;
    return cmd;
}

// Reads `count` "signal_batch" messages of `mac` from the data channel and returns
// their batches.
inline std::vector<SignalBatchPtr> read_batches(WorkerRig& rig, FramePool& pool, const std::string& mac, int64_t count) {
    // Counts messages, not batches, since one message may hold several. The first wait that times
    // out fails the test and ends the loop, so the result can be short.
    std::vector<SignalBatchPtr> out;
    for (int64_t i = 0; i < count; ++i) {
        auto msg = rig.data->get(kEventLimit);
        EXPECT_TRUE(msg);
        if (!msg) break;
        EXPECT_EQ((*msg)["type"], "signal_batch");
        EXPECT_EQ((*msg)["device_mac"], mac);
        for (auto& b : batches_from_wire((*msg)["data"], pool)) out.push_back(b);
    }
    return out;
}

class ReplayRig {
public:
    explicit ReplayRig(ReplayTiming timing = {})
        : core(std::make_shared<ConnectionCore>(quick_connection_timing())) {
        RadioWorkerOptions options{fast_worker_timing(), {}};
        options.owns_process = false;
        // Both sets of handlers must be in the options before these are moved into the worker.
        install_connection_handlers(options.handlers, core);
        install_replay_handlers(options.handlers, core, std::move(timing));
        rig = std::make_unique<WorkerRig>(std::move(options));
        rig->start();
    }
    Json request(Json cmd) {
        // The command needs a string cmd_id. Without an answer in time the test is marked failed
        // and an empty object returned.
        const std::string id = cmd["cmd_id"];
        rig->send(cmd);
        auto answer = rig->answer(id, kEventLimit);
        EXPECT_TRUE(answer) << id;
        return answer.value_or(Json::object());
    }
    bool has_context(const std::string& mac) const {
        auto entry = core->devices().get(mac);
        return entry && entry->data_ctx;
    }

    // Declared before the worker, so it is released after it.
    std::shared_ptr<ConnectionCore> core;
    std::unique_ptr<WorkerRig> rig;
};

}  // namespace sensor::testing
