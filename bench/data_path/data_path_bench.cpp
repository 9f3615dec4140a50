// The data path from raw notification bytes to delivered batches, per core, for
// three streams: a 24-bit 8-channel EEG stream in plain framing, the armband's EMG
// in concatenated framing, and an EEG stream in the universal framing with response
// frames. Each stage is measured on its own too (checksum, framing, unpack, gate,
// cut, serialise, read-back), and a memcpy of the same bytes is the baseline.
// Run on demand:   build/<config>/bench/data_path/data_path_bench
// After the usual table it prints each case against memcpy and the heap allocations
// per package in steady state. EndToEnd hands each notification straight to the
// consumer's steps; EndToEndQueued goes through the raw queue as the device client
// fills it (its copy of every notification is one allocation of the producer's), and
// EndToEndQueuedReusing as a producer that refills the storage the consumer gave back.
// ConsumerLoop runs the consumer coroutine on its own loop thread, idle pauses
// included, and reports only its allocations. Allocations are counted on the
// benchmark's thread and that loop thread.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "sensor/base/common_tools/crc.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/frame_stream.h"
#include "sensor/data_path/vorlix/protocol.h"

// ---- heap allocation counter ------------------------------------------------------
namespace {
std::atomic<uint64_t> g_allocations{0};
}
// Counts the threads that carry the data path (the benchmark's and the consumer's
// loop), not the context's watchdog or the log writer.
thread_local bool t_counted = false;
void* operator new(size_t n) {
    if (t_counted) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
// Asio takes its coroutine frames and handler memory from aligned_alloc (recycled per
// thread), past operator new; they are counted too.
extern "C" void* aligned_alloc(size_t alignment, size_t size) noexcept {
    if (t_counted) g_allocations.fetch_add(1, std::memory_order_relaxed);
    return memalign(alignment, size);
}

namespace {

using namespace sensor;
using Bytes = std::vector<uint8_t>;

enum class Framing { Plain, Concat, Universal };

struct Layout {
    SignalKind kind;
    SignalBatchType slot;
    int bits;
    int channels;
    int rows;
    int delivered_rows;
    double rate;
};

constexpr Layout kEeg{SignalKind::NTF_EEG, SIGNAL_KIND_EEG, 24, 8, 10, 10, 250.0};
constexpr Layout kEmg{SignalKind::NTF_EMG, SIGNAL_KIND_EMG, 0, 8, 15, 15, 1000.0};
constexpr int kPackages = 65536;  // one whole index cycle, so replaying the stream keeps it unbroken
constexpr size_t kMtuPayload = 244;

Bytes make_package(const Layout& l, uint32_t index) {
    Bytes p{static_cast<uint8_t>(l.kind), static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
    for (int r = 0; r < l.rows; ++r)
        for (int c = 0; c < l.channels; ++c) {
            const uint32_t v = (index * 131u + static_cast<uint32_t>(r * 17 + c)) & 0x7FF;
            if (l.bits == 24) {
                const uint32_t u = v + 8388608u - 1000u;
                p.insert(p.end(), {uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)});
            } else {
                const uint16_t u = static_cast<uint16_t>(v << 4);  // mantissa, exponent 0
                p.insert(p.end(), {uint8_t(u), uint8_t(u >> 8)});
            }
        }
    return p;
}

Bytes frame(Framing f, uint8_t header, const Bytes& payload) {
    Bytes out{header, static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    if (f == Framing::Concat) {
        out.push_back(calc_crc8(payload));
    } else {
        const uint16_t c = crc16_cal(payload, static_cast<long>(payload.size()));
        out.insert(out.end(), {uint8_t(c), uint8_t(c >> 8)});
    }
    return out;
}

// A device's notifications: whole packages (plain), or the framed byte stream cut
// at the MTU payload size, with a response frame after every tenth package (universal).
struct Stream {
    Layout layout;
    Framing framing;
    std::vector<Bytes> packages;
    std::vector<Bytes> notifications;
    size_t bytes = 0;
};

Stream make_stream(const Layout& l, Framing f) {
    Stream s{l, f, {}, {}, 0};
    Bytes framed;
    for (uint32_t i = 0; i < kPackages; ++i) {
        s.packages.push_back(make_package(l, i));
        if (f == Framing::Plain) {
            s.notifications.push_back(s.packages.back());
            continue;
        }
        const Bytes fr = frame(f, 0x55, s.packages.back());
        framed.insert(framed.end(), fr.begin(), fr.end());
        if (f == Framing::Universal && i % 10 == 9) {
            const Bytes resp = frame(f, 0xAA, Bytes{0x10, 0x00, 0x01});
            framed.insert(framed.end(), resp.begin(), resp.end());
        }
    }
    for (size_t at = 0; at < framed.size(); at += kMtuPayload)
        s.notifications.emplace_back(framed.begin() + at, framed.begin() + std::min(framed.size(), at + kMtuPayload));
    for (const auto& n : s.notifications) s.bytes += n.size();
    return s;
}

const Stream& stream_for(int which) {
    static const Stream streams[] = {make_stream(kEeg, Framing::Plain), make_stream(kEmg, Framing::Concat),
                                     make_stream(kEeg, Framing::Universal)};
    return streams[which];
}
const char* kStreamNames[] = {"eeg24x8_plain", "emg_concat", "eeg_universal"};

std::shared_ptr<SignalBatch> slot_for(const Layout& l, const std::string& mac) {
    auto b = std::make_shared<SignalBatch>();
    b->_deviceMac = mac;
    b->_signalKind = l.kind;
    b->_resolutionBits = l.bits;
    b->_resolutionSigned = 1;
    b->_channelCount = l.channels;
    b->_channelMask = (uint64_t{1} << l.channels) - 1;
    b->_packageSampleCount = l.rows;
    b->_minPackageSampleCount = l.delivered_rows;
    b->_packageIndexLength = 2;
    b->K_ = 0.5;
    b->_sampleRate = l.rate;
    b->clear();
    return b;
}

// A streaming context without a device whose data callback only counts the batches,
// as an application that is done with them when the call returns.
struct Rig {
    explicit Rig(const Layout& l, Framing f, DataCtxClock clock = {}) {
        ctx = DeviceSessionDataCtx::create(nullptr, "AA:BB:CC:DD:EE:01", std::make_shared<RawQueue>(), {},
                                           std::move(clock));
        ctx->set_slot(l.slot, slot_for(l, ctx->deviceMac));
        ctx->_is_data_transfering.store(true);
        ctx->isNewEMG.store(true);
        ctx->_stream_start_ts_sec.store(1'700'000'000.0);
        if (f == Framing::Concat) ctx->notifyDataFlag.store(vorlix::DNF_CONCAT_BLE);
        ctx->_on_data_callback = [this](const std::vector<SignalBatchPtr>& batches) { delivered += batches.size(); };
    }
    ~Rig() { ctx->close(); }

    // One universal pass, synchronously: without a device client, response frames
    // are cut with no hand-over to wait for.
    void scan_universal() {
        auto& frames = ctx->_concatDataBuffer;
        frames.set_format(kUniversalFraming);
        auto pass = frames.begin_pass();
        Bytes response;
        ctx->_universal_scan_step(parsed, {}, pass, frames.generation(), response);
        ctx->_finish_scan_pass(pass);
    }

    // One notification, as the consumer handles it between two polls of the raw queue.
    void feed(const Stream& s, std::span<const uint8_t> n) {
        std::lock_guard lock(ctx->_decode_mutex);
        if (s.framing == Framing::Plain) {
            ctx->_processDataPackage(n, parsed, {});
        } else {
            ctx->_append_to_reassembly(n);
            if (s.framing == Framing::Concat) {
                ctx->_scan_concat_pass(parsed, {});
            } else {
                scan_universal();
            }
        }
        while (ctx->_drain_parsed_one(parsed)) {
        }
    }

    // The consumer's own cycle over notifications waiting on the raw queue: intake,
    // one scan pass, then delivery.
    void consume_queued(const Stream& s) {
        const bool universal = s.framing == Framing::Universal;
        ctx->_intake(parsed, {}, universal, "Unexpected error");
        {
            std::lock_guard lock(ctx->_decode_mutex);
            if (s.framing == Framing::Concat) {
                ctx->_scan_concat_pass(parsed, {});
            } else if (universal) {
                scan_universal();
            }
        }
        while (ctx->_drain_parsed_one(parsed)) {
        }
    }

    std::shared_ptr<DeviceSessionDataCtx> ctx;
    ParsedQueue parsed{2000};
    uint64_t delivered = 0;
};

int64_t samples_per_package(const Layout& l) { return int64_t{l.rows} * l.channels; }

void finish(benchmark::State& state, const Stream& s, uint64_t allocs_before) {
    const auto packages = state.iterations() * static_cast<int64_t>(s.packages.size());
    state.SetItemsProcessed(packages * samples_per_package(s.layout));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.bytes));
    state.counters["allocs/package"] =
        static_cast<double>(g_allocations.load() - allocs_before) / static_cast<double>(packages);
}

void BM_Memcpy(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    Bytes dst(kMtuPayload + 512);
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state) {
        for (const auto& n : s.notifications) {
            std::memcpy(dst.data(), n.data(), n.size());
            benchmark::ClobberMemory();
        }
    }
    finish(state, s, a0);
}

void BM_EndToEnd(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    Rig rig(s.layout, s.framing);
    for (const auto& n : s.notifications) rig.feed(s, n);  // warm the pools and buffers
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state)
        for (const auto& n : s.notifications) rig.feed(s, n);
    finish(state, s, a0);
    if (rig.ctx->signalBatchs[s.layout.slot]->_lostPackageCount != 0) state.SkipWithError("packages lost");
}

// As BM_EndToEnd, but through the raw queue in bursts of eight notifications, as the
// consumer meets them; the producer's work on each notification is counted too.
// `reusing`: the producer refills the storage the consumer gave back instead of
// copying each notification into a new vector.
void end_to_end_queued(benchmark::State& state, bool reusing) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    Rig rig(s.layout, s.framing);
    RawQueue& raw = *rig.ctx->_rawDataBuffer;
    auto run_once = [&] {
        size_t i = 0;
        for (const auto& n : s.notifications) {
            if (reusing)
                raw.try_put_reusing([&](Bytes& into) { into.assign(n.begin(), n.end()); });
            else
                raw.try_put(Bytes(n.begin(), n.end()));
            if (++i % 8 == 0) rig.consume_queued(s);
        }
        rig.consume_queued(s);
    };
    run_once();
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state) run_once();
    finish(state, s, a0);
    if (rig.ctx->signalBatchs[s.layout.slot]->_lostPackageCount != 0) state.SkipWithError("packages lost");
}

void BM_EndToEndQueued(benchmark::State& state) { end_to_end_queued(state, false); }
void BM_EndToEndQueuedReusing(benchmark::State& state) { end_to_end_queued(state, true); }

// The consumer's idle pause, counted; short, since only allocations are measured.
asio::awaitable<void> counted_idle_pause(std::atomic<uint64_t>* pauses) {
    pauses->fetch_add(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::microseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
}

// The consumer coroutine itself on its own loop thread, idle waits included: the
// producer refills spare storage with a burst of eight notifications, then waits
// until the consumer has delivered it and paused again. Its time is mostly those
// pauses; what it shows is the allocations per package of the real loop.
void BM_ConsumerLoop(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    std::atomic<uint64_t> pauses{0};
    DataCtxClock clock;
    clock.sleep = [&pauses](double) { return counted_idle_pause(&pauses); };
    Rig rig(s.layout, s.framing, std::move(clock));
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto parsed = std::shared_ptr<ParsedQueue>(&rig.parsed, [](ParsedQueue*) {});
    DataCallback on_data = [&rig](const std::vector<SignalBatchPtr>& batches) { rig.delivered += batches.size(); };
    auto& ctx = *rig.ctx;
    asio::co_spawn(io, s.framing == Framing::Universal ? ctx._processUniversalData(parsed, on_data, {})
                                                       : ctx._process_data(parsed, on_data, {}),
                   asio::detached);
    std::thread loop([&] {
        t_counted = true;
        io.run();
    });
    RawQueue& raw = *ctx._rawDataBuffer;
    auto run = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i += 8) {
            for (size_t k = i; k < std::min(i + 8, to); ++k) {
                const Bytes& n = s.notifications[k];
                raw.try_put_reusing([&](Bytes& into) { into.assign(n.begin(), n.end()); });
            }
            const uint64_t before = pauses.load();
            while (!raw.empty() || pauses.load() == before) std::this_thread::yield();
        }
    };
    const size_t warm = s.notifications.size() / 8;
    run(0, warm);
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state) run(warm, s.notifications.size());
    const double allocations = static_cast<double>(g_allocations.load() - a0);
    ctx._is_running.store(false);
    work.reset();
    loop.join();
    // Packages in the measured notifications, in proportion for the framed streams.
    const double packages = static_cast<double>(state.iterations()) * static_cast<double>(s.packages.size()) *
                            static_cast<double>(s.notifications.size() - warm) / static_cast<double>(s.notifications.size());
    state.counters["allocs/package"] = allocations / packages;
    if (ctx.signalBatchs[s.layout.slot]->_lostPackageCount != 0) state.SkipWithError("packages lost");
}

void BM_Checksum(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state)
        for (const auto& p : s.packages) {
            if (s.framing == Framing::Concat)
                benchmark::DoNotOptimize(calc_crc8(p));
            else
                benchmark::DoNotOptimize(crc16_cal(p, static_cast<long>(p.size())));
        }
    finish(state, s, a0);
}

void BM_Framing(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    FrameReassembler frames(s.framing == Framing::Concat ? kConcatFraming : kUniversalFraming);
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state)
        for (const auto& n : s.notifications) {
            frames.append(n);
            auto pass = frames.begin_pass();
            while (auto f = frames.next_frame(pass)) frames.take(pass, *f);
            frames.finish(pass);
        }
    finish(state, s, a0);
}

void BM_Unpack(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    Rig rig(s.layout, s.framing);
    SignalBatch& slot = *rig.ctx->signalBatchs[s.layout.slot];
    slot._lastPackageCounter = 0;
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state)
        for (const auto& p : s.packages) {
            rig.ctx->readSamples(p, slot, 3, 0, 0);
            for (auto& ch : slot._channelSamples) ch.clear();
        }
    finish(state, s, a0);
}

void BM_Gate(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    Rig rig(s.layout, s.framing);
    SignalBatch& slot = *rig.ctx->signalBatchs[s.layout.slot];
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state)
        for (const auto& p : s.packages) benchmark::DoNotOptimize(rig.ctx->checkReadSamples(p, slot, 3, -1));
    finish(state, s, a0);
}

// One delivered batch's worth of samples, as the cut finds them in the slot.
std::shared_ptr<SignalBatch> filled_slot(Rig& rig, const Stream& s) {
    auto slot = slot_for(s.layout, rig.ctx->deviceMac);
    slot->_lastPackageCounter = 0;
    rig.ctx->readSamples(s.packages[0], *slot, 3, 0, 0);
    return slot;
}

void BM_Cut(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    Rig rig(s.layout, s.framing);
    auto slot = filled_slot(rig, s);
    const auto samples = slot->_channelSamples;
    std::vector<SignalBatchPtr> cut;
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state)
        for (size_t i = 0; i < s.packages.size(); ++i) {
            for (size_t c = 0; c < samples.size(); ++c) slot->_channelSamples[c].assign(samples[c].begin(), samples[c].end());
            rig.ctx->_cut_signal_batches(*slot, cut);
            for (auto& b : cut) rig.ctx->_object_pool->release_signal_batch(std::move(b));
            cut.clear();
        }
    finish(state, s, a0);
}

void BM_Serialise(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    Rig rig(s.layout, s.framing);
    auto batch = filled_slot(rig, s);
    Bytes out = rig.ctx->_object_pool->acquire_flatbuffer();
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state)
        for (size_t i = 0; i < s.packages.size(); ++i) {
            batch->to_flatbuffers(out);
            benchmark::DoNotOptimize(out.data());
        }
    finish(state, s, a0);
}

void BM_ReadBack(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    Rig rig(s.layout, s.framing);
    const Bytes bytes = filled_slot(rig, s)->to_flatbuffers();
    FramePool& pool = *rig.ctx->_object_pool;
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state)
        for (size_t i = 0; i < s.packages.size(); ++i) {
            auto b = pool.acquire_signal_batch();
            SignalBatch::from_flatbuffers_pooled(bytes, *b, &pool);
            pool.release_signal_batch(std::move(b));
        }
    finish(state, s, a0);
}


void streams(benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(1)->Arg(2); }
void framed_streams(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(2); }

BENCHMARK(BM_Memcpy)->Apply(streams);
BENCHMARK(BM_EndToEnd)->Apply(streams);
BENCHMARK(BM_EndToEndQueued)->Apply(streams);
BENCHMARK(BM_EndToEndQueuedReusing)->Apply(streams);
BENCHMARK(BM_ConsumerLoop)->Apply(streams)->Iterations(1);
BENCHMARK(BM_Checksum)->Apply(framed_streams);
BENCHMARK(BM_Framing)->Apply(framed_streams);
BENCHMARK(BM_Unpack)->Apply(streams);
BENCHMARK(BM_Gate)->Apply(streams);
BENCHMARK(BM_Cut)->Apply(streams);
BENCHMARK(BM_Serialise)->Apply(streams);
BENCHMARK(BM_ReadBack)->Apply(streams);

}  // namespace

int main(int argc, char** argv) {
    t_counted = true;
    auto options = sensor::bench::RatioOptions::per_item("BM_Memcpy", "samples").show("allocs/package");
    for (int i = 0; i < 3; ++i) options.name_arg(std::to_string(i), kStreamNames[i]);
    return sensor::bench::run_with_ratios(argc, argv, std::move(options));
}
