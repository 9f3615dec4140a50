// Cost of copying a published callback: std::atomic<std::shared_ptr> (the baseline, what the
// kit used before) against the kit's AtomicSharedPtr, alone and with other threads copying
// the same one at the same time (the argument: how many).
#include "sensor/base/common_tools/atomic_shared_ptr.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Callback = std::function<void()>;

// Threads that copy `slot` until the benchmark ends.
template <typename Slot>
struct OtherReaders {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    OtherReaders(Slot& slot, int count) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(slot.load());
            });
    }
    ~OtherReaders() {
        stop = true;
        for (auto& t : threads) t.join();
    }
};

template <typename Slot>
void copy_loop(benchmark::State& state, Slot& slot) {
    OtherReaders<Slot> others(slot, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto copy = slot.load();
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StdAtomicSharedPtrBaseline(benchmark::State& state) {
    std::atomic<std::shared_ptr<const Callback>> slot(std::make_shared<const Callback>([] {}));
    copy_loop(state, slot);
}

void BM_AtomicSharedPtr(benchmark::State& state) {
    sensor::AtomicSharedPtr<const Callback> slot(std::make_shared<const Callback>([] {}));
    copy_loop(state, slot);
}

BENCHMARK(BM_StdAtomicSharedPtrBaseline)->Arg(0)->Arg(1)->Arg(3)->UseRealTime();
BENCHMARK(BM_AtomicSharedPtr)->Arg(0)->Arg(1)->Arg(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    using sensor::bench::RatioOptions;
    return sensor::bench::run_with_ratios(argc, argv,
                                          RatioOptions::per_item("BM_StdAtomicSharedPtrBaseline", "copies")
                                              .name_arg("0", "alone")
                                              .name_arg("1", "one other reader")
                                              .name_arg("3", "three other readers"));
}
