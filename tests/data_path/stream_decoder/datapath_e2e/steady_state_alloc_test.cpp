// Once warm, the data path allocates nothing per package: from a producer refilling
// the raw queue's spare storage, through framing, sequencing, decoding, cutting and
// the parse-result queue, to the data callback, in each of the three framings, through
// each reader that decodes its kind itself, and on a producer's turn. This executable
// counts the heap allocations of the thread under test by replacing operator new and
// aligned_alloc.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "kelvana/device_info.h"
#include "sensor/base/common_tools/async_doorbell.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace {
// Both are per thread, so work on other threads leaves the figure alone. The flag must therefore
// be switched on by the very thread to be measured.
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;

void* counted_alloc(size_t n) {
    if (t_counting) ++t_allocations;
    // malloc(0) may return null, which operator new would take for a failure, so an empty request
    // asks for one byte.
    return std::malloc(n ? n : 1);
}
}  // namespace

// The plain form may not return null, so failure has to become an exception here; the nothrow
// forms below hand the null on to the caller.
void* operator new(size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
// Asio takes its coroutine frames and handler memory from aligned_alloc, past operator new.
extern "C" void* aligned_alloc(size_t alignment, size_t size) noexcept {
    if (t_counting) ++t_allocations;
    // Calling aligned_alloc here would call this replacement again without end. Memory from
    // memalign can be released with free, as callers of aligned_alloc expect.
    return memalign(alignment, size);
}
// Each form of new above gets its memory from malloc, so each matching delete must give it back
// with free. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace sensor::test {
namespace {

// The order matters: framing_name() uses the value as an index into its table of names.
enum class Framing { Plain, Concat, Universal };

constexpr int kChannels = 8;
constexpr int kRows = 10;
constexpr size_t kMtuPayload = 244;

// 24-bit samples, 8 channels, 10 rows, 2-byte index.
Bytes eeg_package(int index) {
    // The index field is two bytes wide, so a running index above 65535 wraps to 0 here.
    Bytes p = package(SignalKind::NTF_EEG, index & 0xFFFF, 2);
    for (int v = 0; v < kRows * kChannels; ++v) {
        // A value is 0x800000 plus an offset of at most 1023, written high byte first. Index 1
        // with v = 2 gives 31 + 2 = 33, which is 0x800021 and goes out as 80 00 21.
        const uint32_t u = 8388608u + static_cast<uint32_t>((index * 31 + v) & 0x3FF);
        p.insert(p.end(), {uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)});
    }
    return p;
}

// The notifications of packages [from, to): whole packages, or the framed stream cut
// at the MTU payload, with a response frame after every tenth (universal).
std::vector<Bytes> notifications(Framing framing, int from, int to) {
    std::vector<Bytes> out;
    Bytes stream;
    for (int i = from; i < to; ++i) {
        if (framing == Framing::Plain) {
            // A plain package is a notification of its own. `stream` stays empty in this framing,
            // so the cutting loop below adds nothing.
            out.push_back(eeg_package(i));
            continue;
        }
        append(stream, framing == Framing::Concat ? concat_frame(eeg_package(i)) : universal_frame(0x55, eeg_package(i)));
        if (framing == Framing::Universal && i % 10 == 9) append(stream, universal_frame(0xAA, {0x10, 0x00, 0x01}));
    }
    // The cuts take no notice of frame borders, so a frame may be spread over two notifications
    // and has to be put together again. The last piece may be shorter. As each call ends with a
    // whole frame, a following call can carry on at a frame border.
    for (size_t at = 0; at < stream.size(); at += kMtuPayload)
        out.emplace_back(stream.begin() + at, stream.begin() + std::min(stream.size(), at + kMtuPayload));
    return out;
}

SlotSpec eeg_slot() {
    return SlotSpec{.bits = 24, .is_signed = true, .channels = kChannels, .mask = 0xFF, .package_samples = kRows,
                    .min_samples = kRows, .index_length = 2};
}

class SteadyStateAllocTest : public DataPathTest, public ::testing::WithParamInterface<Framing> {
protected:
    SteadyStateAllocTest() {
        configure(SIGNAL_KIND_EEG, eeg_slot());
        if (GetParam() == Framing::Concat) ctx.notifyDataFlag.store(vorlix::DNF_CONCAT_BLE);
        // The callback only adds up sizes. Keeping the batches in a container would allocate and
        // spoil the count.
        ctx._on_data_callback = [this](const std::vector<SignalBatchPtr>& batches) {
            for (const auto& b : batches) samples += b->_channelSamples.at(0).size();
        };
    }

    // The producer refills spare storage; the consumer runs its steps every eight
    // notifications: intake, one scan pass, delivery.
    void stream(const std::vector<Bytes>& notes) {
        size_t n = 0;
        for (const auto& note : notes) {
            // assign() reuses the storage the vector already has and allocates only when the note
            // is larger than its capacity. This is why spare buffers have to be warmed up first.
            ctx._rawDataBuffer->try_put_reusing([&](Bytes& into) { into.assign(note.begin(), note.end()); });
            if (++n % 8 == 0) consume();
        }
        // Takes in what is left when the number of notifications is not a multiple of eight;
        // otherwise it is an extra run with no new input, which must not allocate either.
        consume();
    }

    // Runs the consumer's steps by hand on the test's own thread, so that its counter sees them.
    // Intake comes first, the framed streams then need a scan to turn buffered bytes into
    // packages, and drain() delivers the results.
    void consume() {
        const bool universal = GetParam() == Framing::Universal;
        ctx._intake(parsed, {}, universal, "Unexpected error");
        if (GetParam() == Framing::Concat) ctx._scan_concat_pass(parsed, {});
        if (universal) {
            // The lock is held from before the pass begins until it is finished, so the frame
            // buffer cannot change hands halfway.
            std::lock_guard lock(ctx._decode_mutex);
            auto& frames = ctx._concatDataBuffer;
            frames.set_format(kUniversalFraming);
            auto pass = frames.begin_pass();
            // An empty vector takes no heap memory, so declaring one on each call does not disturb
            // the count.
            Bytes response;
            ASSERT_EQ(ctx._universal_scan_step(parsed, {}, pass, frames.generation(), response),
                      DeviceSessionDataCtx::UniversalStep::End);
            ctx._finish_scan_pass(pass);
        }
        drain();
    }

    uint64_t samples = 0;
};

TEST_P(SteadyStateAllocTest, NoHeapAllocationPerPackageOnceWarm) {
    constexpr int kWarm = 300, kMeasured = 1000;
    // Input for both phases is built before counting starts, since building it allocates. The
    // measured part goes on from index 300, because a jump in the numbering would count as lost
    // packages.
    const auto warm = notifications(GetParam(), 0, kWarm);
    const auto measured = notifications(GetParam(), kWarm, kWarm + kMeasured);
    stream(warm);
    // The warm-up must have delivered everything, 300 packages of 10 rows, or leftovers would be
    // added to the measured phase.
    ASSERT_EQ(samples, uint64_t{kWarm} * kRows);

    t_allocations = 0;
    // Nothing but the streaming happens while the flag is up. It is lowered before the
    // expectations, which may allocate for their own messages.
    t_counting = true;
    stream(measured);
    t_counting = false;
    EXPECT_EQ(t_allocations, 0u);
    EXPECT_EQ(samples, uint64_t{kWarm + kMeasured} * kRows);
    EXPECT_EQ(ctx.signalBatchs[SIGNAL_KIND_EEG]->_lostPackageCount, 0);
    EXPECT_TRUE(errors.empty());
}

std::string framing_name(const ::testing::TestParamInfo<Framing>& info) {
    static const char* const names[] = {"Plain", "Concat", "Universal"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Framings, SteadyStateAllocTest,
                         ::testing::Values(Framing::Plain, Framing::Concat, Framing::Universal), framing_name);

// The consumer coroutine itself, polled on this thread, with idle pauses shaped as the
// real ones (a coroutine awaiting a timer), so the loop's own steps are covered too.
asio::awaitable<void> timer_pause(int* pauses) {
    // The body of an awaitable starts only when it is awaited, so the count rises at the moment
    // the consumer really goes idle, which stream() watches for.
    ++*pauses;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Even a wait of zero seconds completes through the io_context and not in place, so control
    // returns to the polling loop at each pause.
    timer.expires_after(std::chrono::seconds(0));
    co_await timer.async_wait(asio::use_awaitable);
}

// Here the real consumer coroutine runs, with one thread both putting notifications and polling.
// The replaced sleep makes pauses short and countable, so stream() can tell when a burst has been
// dealt with.
class ConsumerLoopAllocTest : public ::testing::TestWithParam<Framing> {
protected:
    ConsumerLoopAllocTest() {
        DataCtxClock clock;
        clock.sleep = [this](double) { return timer_pause(&pauses); };
        ctx = DeviceSessionDataCtx::create(nullptr, unique_mac(), std::make_shared<RawQueue>(), {}, std::move(clock));
        ctx->set_slot(SIGNAL_KIND_EEG, make_slot(ctx->deviceMac, eeg_slot()));
        // Set before the coroutine first runs, so that it finds a transfer already in progress.
        ctx->_is_data_transfering.store(true);
        if (GetParam() == Framing::Concat) ctx->notifyDataFlag.store(vorlix::DNF_CONCAT_BLE);
        auto parsed = std::make_shared<ParsedQueue>(2000);
        DataCallback on_data = [this](const std::vector<SignalBatchPtr>& batches) {
            for (const auto& b : batches) samples += b->_channelSamples.at(0).size();
        };
        // Spawning only queues the coroutine. It takes its first step when stream() polls the
        // io_context.
        consumer = asio::co_spawn(io, GetParam() == Framing::Universal ? ctx->_processUniversalData(parsed, on_data, {})
                                                                      : ctx->_process_data(parsed, on_data, {}),
                                  asio::use_future);
    }
    ~ConsumerLoopAllocTest() override {
        // The order matters: the flag tells the loop to end, run() then lets it finish, and only
        // after that can get() return without blocking, as no other thread drives this io_context.
        // The context is closed once its coroutine is gone.
        ctx->_is_running.store(false);
        io.restart();
        io.run();
        consumer.get();
        ctx->close();
    }

    // Bursts of eight notifications, each run until the consumer has delivered it and
    // paused again.
    void stream(const std::vector<Bytes>& notes) {
        for (size_t i = 0; i < notes.size(); i += 8) {
            for (size_t k = i; k < std::min(i + 8, notes.size()); ++k)
                ctx->_rawDataBuffer->try_put_reusing([&](Bytes& into) { into.assign(notes[k].begin(), notes[k].end()); });
            const int before = pauses;
            // A burst is done when a new pause has begun and the raw queue is empty; a pause alone
            // could have started before the data was picked up. The guard makes a consumer that
            // never pauses fail the assertion below instead of hanging the test.
            for (int guard = 0; guard < 100000 && (pauses == before || !ctx->_rawDataBuffer->empty()); ++guard) {
                // An io_context that has run out of work counts as stopped, and poll_one() would
                // then do nothing until it is restarted.
                io.restart();
                io.poll_one();
            }
            ASSERT_GT(pauses, before);
        }
    }

    // Declared before the members that depend on it, so it is destroyed after them.
    asio::io_context io;
    int pauses = 0;
    uint64_t samples = 0;
    std::shared_ptr<DeviceSessionDataCtx> ctx;
    std::future<void> consumer;
};

TEST_P(ConsumerLoopAllocTest, IdleCyclesAndPackagesAllocateNothingOnceWarm) {
    constexpr int kWarm = 200, kMeasured = 800;
    const auto warm = notifications(GetParam(), 0, kWarm);
    const auto measured = notifications(GetParam(), kWarm, kWarm + kMeasured);
    stream(warm);
    const int warm_pauses = pauses;

    t_allocations = 0;
    t_counting = true;
    stream(measured);
    t_counting = false;
    EXPECT_EQ(t_allocations, 0u);
    // Each burst of eight ends in at least one pause. In plain framing, 800 notifications make 100
    // bursts and so at least 100 pauses.
    EXPECT_GE(pauses - warm_pauses, static_cast<int>(measured.size() / 8));
    // Everything but a frame cut at the end of the stream was delivered.
    EXPECT_GE(samples, uint64_t{kWarm + kMeasured - 1} * kRows);
    EXPECT_EQ(ctx->signalBatchs[SIGNAL_KIND_EEG]->_lostPackageCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Framings, ConsumerLoopAllocTest,
                         ::testing::Values(Framing::Plain, Framing::Concat, Framing::Universal), framing_name);

// Turns of a producer's event loop (the device client's loop): each puts a notification and its
// companion, and the turn's end steps the idle routine in its place, delivering both and
// running what the delivery hook left for the turn's end. Counted on the producer's thread.
void at_turn_end_noop() {}

// Three threads take part: this one sets up and submits, one runs the idle routine, and the
// producer's loop does the measured work. The locals captured by reference stay valid because both
// other threads are ended before the function returns.
TEST(ProducerTurnAllocTest, TurnsAllocateNothingOnceWarm) {
    std::promise<void> paused;
    std::atomic<bool> paused_once{false};
    DataCtxClock clock;
    clock.idle_wait = [&](AsyncDoorbell& arrivals, double) {
        // A promise can be fulfilled only once and a second set_value() throws, so the flag lets
        // just the first wait through.
        if (!paused_once.exchange(true)) paused.set_value();
        // An hour is far longer than the test runs, so the routine is not woken by its timeout and
        // the steps come from arrivals.
        return arrivals.wait(std::chrono::hours(1));
    };
    auto ctx = DeviceSessionDataCtx::create(nullptr, unique_mac(), std::make_shared<RawQueue>(), {}, std::move(clock));
    ctx->set_slot(SIGNAL_KIND_EEG, make_slot(ctx->deviceMac, eeg_slot()));
    ctx->_is_data_transfering.store(true);
    uint64_t samples = 0;  // on the producer's thread only
    DataCallback on_data = [&](const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches) samples += b->_channelSamples.at(0).size();
    };
    ConsumerOptions options;
    // Permits the producer's turn to run the consumer's steps itself, which is the path measured
    // here.
    options.may_step_on_producer_turn = [] { return true; };
    options.on_delivery_run_end = [] { DeviceSessionDataCtx::at_producer_turn_end(at_turn_end_noop); };
    asio::io_context io;
    auto routine = asio::co_spawn(io, ctx->_process_data(std::make_shared<ParsedQueue>(2000), on_data, {}, options),
                                  asio::use_future);
    std::thread routine_thread([&] { io.run(); });
    // The producer starts only when the routine is idle, since a paused routine is what its turns
    // are meant to step.
    paused.get_future().wait();

    auto producer = EventLoop::create("producer");
    auto producer_thread = start_loop_thread(producer, "producer");
    const auto notes = notifications(Framing::Plain, 0, 1200);
    // One turn per pair, each put once the one before has (nearly always) ended: turns queued
    // all at once would be one turn, holding more notifications than the raw queue keeps spares.
    auto turns = [&](size_t from, size_t to) {
        // Pairs are taken without checking for a last single one, so both bounds must be even, as
        // 0, 200 and 1200 are.
        for (size_t i = from; i < to; i += 2) {
            producer->submit([&, i] {
                for (size_t k = i; k < i + 2; ++k)
                    ctx->_rawDataBuffer->try_put_reusing([&](Bytes& into) { into.assign(notes[k].begin(), notes[k].end()); });
            }).get(std::chrono::seconds(60));
            // An empty task is put behind the pair and waited for, which gives the turn holding
            // the pair time to reach its end, where delivery happens.
            producer->submit([] {}).get(std::chrono::seconds(60));
        }
    };
    turns(0, 200);
    // The counter belongs to the thread that runs this, so it is reset and switched on in a task
    // on the producer's loop; setting it here would measure the wrong thread. Submitting tasks
    // allocates on this thread and is not counted.
    producer->submit([] { t_allocations = 0, t_counting = true; }).get(std::chrono::seconds(60));
    turns(200, notes.size());
    const uint64_t allocations = producer->submit([] {
        t_counting = false;
        return t_allocations;
    }).get(std::chrono::seconds(60));
    EXPECT_EQ(allocations, 0u);
    // The total is read on the producer's thread, the one that writes it, so it needs no lock. It
    // must be 1200 packages of 10 rows, 12,000 samples, which also shows that the deliveries took
    // place.
    EXPECT_EQ(producer->submit([&] { return samples; }).get(std::chrono::seconds(60)), uint64_t{notes.size()} * kRows);

    // Closing the context ends the routine, with which io.run() runs out of work and its thread
    // can be joined. The producer's loop is likewise stopped before its thread is joined.
    ctx->close();
    EXPECT_EQ(routine.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    routine_thread.join();
    producer->stop();
    producer_thread.join_for(std::chrono::seconds(60));
}

// The kinds whose readers decode packages themselves, one package at a time.
struct ReaderCase {
    const char* name;
    void (*setup)(DeviceSessionDataCtx& ctx, const std::string& mac);
    Bytes (*make)(int index);
    bool (*read)(DeviceSessionDataCtx& ctx, const Bytes& p, ParsedQueue& buf);
};

// Without this, gtest would print the parameter as a dump of its bytes, pointers included.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

void put_le(Bytes& b, uint32_t v, int width) {
    // Low byte first, and bits beyond `width` bytes are cut off: 0x1234 with width 2 becomes 34
    // 12.
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void imu_slots(DeviceSessionDataCtx& ctx, const std::string& mac, bool aggregate) {
    // The same IMU package feeds both IMU cases. This flag chooses whether it comes out as a batch
    // per kind or as one combined batch.
    ctx.isNewEMG.store(aggregate);
    ctx.isContainQAT6.store(true);
    SlotSpec motion{.kind = SignalKind::NTF_ACC, .bits = 16, .is_signed = true, .channels = 3, .mask = 255,
                    .package_samples = 2, .min_samples = 2, .index_length = 2};
    ctx.set_slot(SIGNAL_KIND_ACC, make_slot(mac, motion));
    motion.kind = SignalKind::NTF_GYRO;
    ctx.set_slot(SIGNAL_KIND_GYRO, make_slot(mac, motion));
    ctx.set_slot(SIGNAL_KIND_QUATERNION, make_slot(mac, SlotSpec{.kind = SignalKind::NTF_QUATERNION, .bits = 31, .is_signed = true,
                                                 .channels = 4, .mask = 14, .package_samples = 2, .min_samples = 2,
                                                 .index_length = 2, .K = 9.313225746154785e-10}));
    ctx.set_slot(SIGNAL_KIND_EULER, make_slot(mac, SlotSpec{.kind = SignalKind::NTF_EULER_DATA, .bits = 0,
                                                            .is_signed = true, .channels = 3, .mask = 7,
                                                            .package_samples = 2, .min_samples = 2, .index_length = 0}));
}

Bytes imu_package(int index) {
    Bytes p = package(SignalKind::NTF_IMU, index & 0xFFFF, 2);
    // A frame is six 16-bit motion values and three 32-bit quaternion values, 24 bytes, and the
    // two frames match the slots' package size of 2.
    for (int frame = 0; frame < 2; ++frame) {
        for (int v = 0; v < 6; ++v) put_le(p, static_cast<uint32_t>(index + v), 2);
        // Twenty bits shifted up by eight stay below 2 to the power of 28, so with the
        // quaternion's K each component is less than 0.25.
        for (int v = 0; v < 3; ++v) put_le(p, static_cast<uint32_t>((index * 7 + v) & 0xFFFFF) << 8, 4);
    }
    return p;
}

const ReaderCase kReaderCases[] = {
    {"Impedance",
     [](DeviceSessionDataCtx& ctx, const std::string& mac) {
         auto info = std::make_shared<DeviceInfo>();
         // The counts add up to 2 + 1 + 1 = 4, which must match the four channels and the mask 0xF
         // of the impedance slot.
         info->EegChannelCount = 2;
         info->EcgChannelCount = 1;
         info->EmgChannelCount = 1;
         ctx._device_info.store(info);
         ctx.set_slot(SIGNAL_KIND_IMPEDANCE, make_slot(mac, SlotSpec{.kind = SignalKind::NTF_IMPEDANCE, .channels = 4,
                                                                     .mask = 0xF, .index_length = 2}));
     },
     [](int index) {
         Bytes p = package(SignalKind::NTF_IMPEDANCE, index & 0xFFFF, 2);
         // The bit pattern of the float is sent low byte first: index 1 with v = 0 gives 1.0,
         // which is 0x3F800000 and goes out as 00 00 80 3F.
         for (int v = 0; v < 8; ++v) put_le(p, std::bit_cast<uint32_t>(static_cast<float>(index + v)), 4);
         return p;
     },
     [](DeviceSessionDataCtx& ctx, const Bytes& p, ParsedQueue& buf) {
         return ctx._process_impedance_samples(p[0], p, buf, {});
     }},
    {"Gesture",
     [](DeviceSessionDataCtx& ctx, const std::string& mac) {
         ctx.set_slot(SIGNAL_KIND_GEST, make_slot(mac, SlotSpec{.kind = SignalKind::NTF_GEST, .bits = 0, .index_length = 2}));
     },
     [](int index) { return package(SignalKind::NTF_GEST, index & 0xFFFF, 2, {5, 5, 50, 60}); },
     [](DeviceSessionDataCtx& ctx, const Bytes& p, ParsedQueue& buf) {
         return ctx._process_gesture_samples(p[0], p, buf, {});
     }},
    {"ImuSeparate", [](DeviceSessionDataCtx& ctx, const std::string& mac) { imu_slots(ctx, mac, false); }, imu_package,
     [](DeviceSessionDataCtx& ctx, const Bytes& p, ParsedQueue& buf) { return ctx._process_imu_samples(p, buf, {}); }},
    {"ImuAggregate", [](DeviceSessionDataCtx& ctx, const std::string& mac) { imu_slots(ctx, mac, true); }, imu_package,
     [](DeviceSessionDataCtx& ctx, const Bytes& p, ParsedQueue& buf) { return ctx._process_imu_samples(p, buf, {}); }},
};

// Calls one reader directly, without raw queue or framing, so an allocation found here lies in the
// reader or in the delivery after it.
class ReaderAllocTest : public DataPathTest, public ::testing::WithParamInterface<ReaderCase> {
protected:
    ReaderAllocTest() {
        GetParam().setup(ctx, h.mac);
        // Batches are counted and not samples, because the kinds differ in what a sample is and in
        // how many batches a package gives.
        ctx._on_data_callback = [this](const std::vector<SignalBatchPtr>& batches) { delivered_batches += batches.size(); };
    }
    void stream(int from, int to) {
        for (int i = from; i < to; ++i) {
            ASSERT_TRUE(GetParam().read(ctx, packages.at(static_cast<size_t>(i)), parsed)) << i;
            // The results are delivered after each package, so the queue does not fill up and
            // finished batches can be used again.
            drain();
        }
    }
    std::vector<Bytes> packages;
    uint64_t delivered_batches = 0;
};

TEST_P(ReaderAllocTest, NoHeapAllocationPerPackageOnceWarm) {
    constexpr int kWarm = 100, kMeasured = 400;
    // All packages are built in advance, as growing this vector while counting would show up as
    // allocations.
    for (int i = 0; i < kWarm + kMeasured; ++i) packages.push_back(GetParam().make(i));
    stream(0, kWarm);
    const uint64_t warm_batches = delivered_batches;
    // With no batches at all, the comparison at the end would be 0 against 0 and prove nothing.
    ASSERT_GT(warm_batches, 0u);

    t_allocations = 0;
    t_counting = true;
    stream(kWarm, kWarm + kMeasured);
    t_counting = false;
    EXPECT_EQ(t_allocations, 0u);
    // Multiplying before dividing keeps the integer arithmetic exact: 400 batches from the 100
    // warm packages would mean 400 * 500 / 100 = 2000 after all 500.
    EXPECT_EQ(delivered_batches, warm_batches * (kWarm + kMeasured) / kWarm);  // the same batches per package
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReaderAllocTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sensor::test
