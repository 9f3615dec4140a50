// Throughput of one channel: signal_batch-sized messages through a socketpair channel
// (MessagePack frames and credit bytes), against the in-memory channel as the baseline of
// the same run. Arg: body bytes per message.
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/support/ratio_reporter.h"
#include "sensor/channel/worker_queues/memory_queue.h"
#include "sensor/channel/worker_queues/socket_queue.h"

namespace {
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
// The same bound goes to every channel here, so that the ratios compare the transport and not the
// room for queued messages.
constexpr std::size_t kBound = 2000;
constexpr int kMessages = 2000;

Json batch_message(std::size_t bytes) {
    // Only "fb" grows with the argument. The byte rates count this body alone, not the other
    // fields or the framing.
    return Json{{"type", "signal_batch"},
                {"device_mac", "AA:BB:CC:DD:EE:FF"},
                {"data", Json::array({Json{{"fb", Json::binary(std::vector<std::uint8_t>(bytes, 0x5a))},
                                           {"start_timestamp", 123456},
                                           {"delay", 12},
                                           {"start_time_sec", 1.7e9}}})}};
}

// Runs the producer on a thread of its own and reads on the benchmark's. Both sides count to
// kMessages, and the join ends the iteration, so no message is left for the next one. Starting the
// thread is part of the measured time.
void pump(benchmark::State& state, sensor::QueueWriter& writer, sensor::QueueReader& reader) {
    const Json msg = batch_message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::thread producer([&] {
            for (int i = 0; i < kMessages; ++i) writer.put(msg, 10s);
        });
        for (int i = 0; i < kMessages; ++i) benchmark::DoNotOptimize(reader.get(10s));
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    // With an argument of 256, one iteration counts 2000 * 256 = 512,000 body bytes.
    state.SetBytesProcessed(state.iterations() * kMessages * state.range(0));
}

void BM_InMemoryChannel(benchmark::State& state) {
    sensor::InMemoryQueue q(kBound);
    pump(state, q, q);
}

// The two ends of a channel's socket; false (the run marked skipped) when there is none.
bool socket_pair(benchmark::State& state, int (&fds)[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) return true;
    // SkipWithError() only marks the run and does not leave the function, so the caller has to
    // return on false.
    state.SkipWithError("socketpair");
    return false;
}

void BM_SocketChannel(benchmark::State& state) {
    int fds[2];
    if (!socket_pair(state, fds)) return;
    sensor::SocketQueueWriter writer(fds[0], kBound);
    sensor::SocketQueueReader reader(fds[1], kBound);
    pump(state, writer, reader);
}

// The reader without a thread, taken as the proxy's result loop takes it: wait until the
// socket is readable, then everything there at once.
void BM_SocketChannelReadByOwner(benchmark::State& state) {
    int fds[2];
    if (!socket_pair(state, fds)) return;
    sensor::SocketQueueWriter writer(fds[0], kBound);
    sensor::SocketQueueReader reader(fds[1], kBound, sensor::kDefaultMaxFrameBytes, "queue_reader",
                                     sensor::kDefaultMaxBufferedBytes, sensor::ReaderDrive::by_owner);
    const Json msg = batch_message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::thread producer([&] {
            for (int i = 0; i < kMessages; ++i) writer.put(msg, 10s);
        });
        // No reader thread takes data off the socket, so this loop must. It polls only after an
        // empty take: if the first call yields 300 messages, taken is 300 and it tries again at
        // once.
        for (std::size_t taken = 0; taken < kMessages;) {
            auto got = reader.try_get_many(kMessages);
            taken += got.size();
            benchmark::DoNotOptimize(got.data());
            if (!got.empty()) continue;
            // POLLOUT is requested only while the reader has something to write. A socket is
            // writable most of the time, so asking for it always would make poll() return
            // immediately and the loop spin.
            pollfd pfd{reader.readable_descriptor(), static_cast<short>(POLLIN | (reader.wants_writable() ? POLLOUT : 0)), 0};
            (void)::poll(&pfd, 1, 10'000);
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.SetBytesProcessed(state.iterations() * kMessages * state.range(0));
}

// Wall time is the measure because the producer works on another thread, whose CPU time the
// benchmark thread's own clock would not show.
BENCHMARK(BM_InMemoryChannel)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_SocketChannel)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_SocketChannelReadByOwner)->Arg(256)->Arg(4096)->UseRealTime();
}  // namespace

int main(int argc, char** argv) {
    using sensor::bench::RatioOptions;
    return sensor::bench::run_with_ratios(argc, argv, RatioOptions::per_item("BM_InMemoryChannel", "messages"));
}
