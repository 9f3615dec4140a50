#pragma once
// The worker's data messages as a session's tests send them: a stream's batches and the mark
// behind its last ones.
#include <atomic>
#include <initializer_list>
#include <latch>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "session_test_support.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "tests/support/batch_fixtures.h"

namespace sensor::testing {

// `count` samples of one channel from stream index `first`, in a batch of the stream started at
// `start_sec` (how an application tells the streams apart).
inline Json stream_message(double start_sec, int64_t first, size_t count) {
    auto batch = std::make_shared<SignalBatch>(batch_fixtures::configured_batch({0}));
    batch->_channelSamples = batch_fixtures::channels({count}, first);
    batch->_startTimeSec = start_sec;
    std::vector<SignalBatchPtr> list{batch};
    return {{"type", "signal_batch"}, {"device_mac", kMac}, {"data", batches_to_wire(list)}};
}

// The mark the worker puts behind a stream's last batches; the result that ended the stream
// names its number.
inline Json stream_end_message(uint64_t end) {
    return {{"type", "stream_end"}, {"device_mac", kMac}, {"end", end}};
}

// "<stream>#<index>" for each sample of stream `stream` from `first` up to `end`.
inline std::vector<std::string> samples(int stream, int64_t first, int64_t end) {
    std::vector<std::string> out;
    for (int64_t i = first; i < end; ++i) out.push_back(std::to_string(stream) + "#" + std::to_string(i));
    return out;
}

inline std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The pull buffer holds the samples of `seen` ("<stream>#<index>", reports among them) once
// each, in that order, none counted dropped.
inline void expect_pull_buffer_holds(DeviceSession& session, const std::vector<std::string>& seen) {
    std::vector<double> times;
    for (const auto& item : seen)
        if (const auto hash = item.find('#'); hash != std::string::npos)
            times.push_back(batch_fixtures::sample(0, std::stoll(item.substr(hash + 1)))._absTimeStampInSec);
    const auto block = session.readSamples(SignalKind::NTF_PPG);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->timestamps, times);
    EXPECT_EQ(block->droppedSamples, 0u);
}

// A streaming session whose application records each sample as "<stream>#<index>" and each
// transfer report as "on" / "off"; its first data call (stream 1's sample 0, once start()
// has run) holds the data thread until let_go(), as a slow callback would, so that whatever the
// test routes meanwhile queues behind it.
struct HeldDataThread {
    Reports seen;
    std::latch first_running{1};
    std::atomic<bool> released{false};
    bool first_call = true;  // data thread
    SessionFixture f;        // after what its callbacks touch, which outlives it

    HeldDataThread() {
        f.session->setSampleBufferSeconds(60);
        f.session->setOnDataCallback([this](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
            for (const auto& b : batches)
                for (const auto& sample : b->channelSamples().at(0))
                    seen.add(std::to_string(int(b->_startTimeSec)) + "#" + std::to_string(sample._sampleIndex));
            if (std::exchange(first_call, false)) {
                first_running.count_down();
                released.wait(false);
            }
        });
        f.session->setOnDataTransferStateChange([this](DeviceSession&, bool on) { seen.add(on ? "on" : "off"); });
        f.make_streaming();
    }
    // Waits for the first start's "on", then holds the data thread in stream 1's first sample.
    [[nodiscard]] bool start() {
        if (!seen.wait_for(1)) return false;
        f.deliver(stream_message(1, 0, 1));
        first_running.wait();
        return true;
    }
    void let_go() {
        released.store(true);
        released.notify_all();
    }

private:
    // However a test ends, the data thread is let go before the fixture ends.
    struct LetGo {
        HeldDataThread& held;
        ~LetGo() { held.let_go(); }
    } _let_go{*this};
};

}  // namespace sensor::testing
