// What the application's side spends per "signal_batch" message between the data socket's bytes
// and the batches the data callback gets, without the processes and wake-ups around it:
//   BM_LoopDecodesTree   the reader cuts the frames and decodes each into a tree (the result
//                        loop's share when nothing is kept as bytes; the baseline)
//   BM_LoopKeepsBytes    the reader cuts the frames and keeps each as its bytes, reading only
//                        what routing needs (the result loop's share now)
//   BM_TreeToBatches     the baseline's loop share, then the batches read from the tree (the
//                        session's data thread's share then)
//   BM_BytesToBatches    the loop's share now, then the batches read from the bytes
// One iteration is one read's worth of messages: two headbands' EEG message and its companion.
// Each also reports its allocations per message (every operator new of the process is counted).
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/support/ratio_reporter.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/channel/worker_queues/batch_frame.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/channel_message.h"
#include "sensor/channel/worker_queues/frame_buffers.h"
#include "sensor/channel/worker_queues/socket_queue.h"
#include "tests/support/allocation_counter.h"

namespace {
using namespace sensor;

SignalBatchPtr batch_of(int channels, int samples) {
    auto b = std::make_shared<SignalBatch>();
    b->_deviceMac = "C0:4B:10:00:00:01";
    b->_deviceName = "Headband";
    b->_sampleRate = 1000.0;
    b->_channelCount = channels;
    for (int c = 0; c < channels; ++c) {
        auto& list = b->_channelSamples.emplace_back();
        for (int i = 0; i < samples; ++i) {
            Sample s;
            s._channelIndex = c;
            s._sampleIndex = i;
            s._rawData = 1000 * c - i;
            s._data = 0.5 * s._rawData;
            s._absTimeStampInSec = 1700000000.0 + i / 1000.0;
            list.push_back(s);
        }
    }
    b->_startTimeStamp = 1700000000000;
    b->_delay = 3;
    b->_startTimeSec = 1700000000.0;
    return b;
}

// The bytes one read brings: two devices' EEG message (8 channels of 10 samples) and companion.
std::vector<std::uint8_t> one_read() {
    std::vector<std::uint8_t> stream;
    const std::vector<SignalBatchPtr> eeg{batch_of(8, 10)}, companion{batch_of(1, 1)};
    for (const char* mac : {"C0:4B:10:00:00:01", "C0:4B:10:00:00:02"}) {
        append_batches_frame(stream, "signal_batch", mac, eeg);
        append_batches_frame(stream, "signal_batch", mac, companion);
    }
    return stream;
}
constexpr int kMessagesPerRead = 4;

// A data channel's reader driven by its owner, fed the same read again and again.
struct Loop {
    explicit Loop(bool keep_bytes) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        ::close(fds[0]);  // credit goes nowhere
        reader = std::make_unique<SocketQueueReader>(fds[1], 2000, kDefaultMaxFrameBytes, "reader",
                                                     kDefaultMaxBufferedBytes, ReaderDrive::by_owner);
        reader->receive_through_owner();
        if (keep_bytes) reader->keep_batch_frames(std::make_shared<FrameBuffers>());
    }
    std::vector<ChannelMessage>& take(const std::vector<std::uint8_t>& bytes) {
        taken.clear();
        reader->take_in_received(bytes, false);
        reader->take_many(taken, kMessagesPerRead);
        if (taken.size() != kMessagesPerRead) throw std::runtime_error("a read's messages were not all taken");
        return taken;
    }
    std::unique_ptr<SocketQueueReader> reader;
    std::vector<ChannelMessage> taken;
};

// What the session's data thread does with one message's batches: read them, hand them back.
void read_batches(ChannelMessage& msg, FramePool& pool, std::vector<SignalBatchPtr>& batches) {
    batches.clear();
    if (msg.frame) batches_from_frame(msg.frame.body(), pool, batches);
    else batches = batches_from_wire(msg.json["data"], pool);
    for (auto& batch : batches) pool.release_signal_batch(std::move(batch));
}

void run(benchmark::State& state, bool keep_bytes, bool to_batches) {
    const auto bytes = one_read();
    Loop loop(keep_bytes);
    FramePool pool(32, 1024, 32, 8192);
    std::vector<SignalBatchPtr> batches;
    const long allocations_before = allocation_counter::allocations();
    for (auto _ : state) {
        auto& taken = loop.take(bytes);
        if (to_batches)
            for (auto& msg : taken) read_batches(msg, pool, batches);
        benchmark::DoNotOptimize(taken.data());
    }
    const auto messages = static_cast<double>(state.iterations() * kMessagesPerRead);
    state.SetItemsProcessed(state.iterations() * kMessagesPerRead);
    state.counters["allocs_per_msg"] = double(allocation_counter::allocations() - allocations_before) / messages;
}

void BM_LoopDecodesTree(benchmark::State& state) { run(state, false, false); }
void BM_LoopKeepsBytes(benchmark::State& state) { run(state, true, false); }
void BM_TreeToBatches(benchmark::State& state) { run(state, false, true); }
void BM_BytesToBatches(benchmark::State& state) { run(state, true, true); }
BENCHMARK(BM_LoopDecodesTree);
BENCHMARK(BM_LoopKeepsBytes);
BENCHMARK(BM_TreeToBatches);
BENCHMARK(BM_BytesToBatches);

}  // namespace

int main(int argc, char** argv) {
    return sensor::bench::run_with_ratios(argc, argv,
                                          sensor::bench::RatioOptions::per_item("BM_LoopDecodesTree", "messages")
                                              .show("allocs_per_msg"));
}
