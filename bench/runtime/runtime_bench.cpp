// Cost of handing work to another thread: a plain post-and-wait on an event loop (the
// baseline), a spawned coroutine, a time-limited one, the blocking bridge, and the
// thread pool.
#include "sensor/base/common_tools/call_bridge.h"
#include "sensor/base/common_tools/thread_pool.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <chrono>

namespace {

using namespace std::chrono_literals;

struct Loop {
    // Declared before thread because thread's initialiser uses it; members are initialised in the
    // order they are declared.
    std::shared_ptr<sensor::EventLoop> loop = sensor::EventLoop::create("bench");
    sensor::DaemonThread thread = sensor::start_loop_thread(loop, "bench loop");
    Loop() { loop->wait_until_running(2s); }
    // The loop is stopped first so that its thread can leave; the join then waits at most two
    // seconds.
    ~Loop() {
        loop->stop();
        thread.join_for(2s);
    }
};

asio::awaitable<int> answer() { co_return 42; }

void BM_SubmitBaseline(benchmark::State& state) {
    Loop l;
    // get() blocks until the result is back, so an iteration is one complete round trip and no
    // second task is queued meanwhile.
    for (auto _ : state) benchmark::DoNotOptimize(l.loop->submit([] { return 42; }).get());
    state.SetItemsProcessed(state.iterations());
}

void BM_Spawn(benchmark::State& state) {
    Loop l;
    for (auto _ : state) benchmark::DoNotOptimize(l.loop->spawn(answer()).get());
    state.SetItemsProcessed(state.iterations());
}

void BM_SpawnWithTimeout(benchmark::State& state) {
    Loop l;
    // answer() returns at once, far inside the 10 s limit, so the difference from BM_Spawn is the
    // price of the wrapper.
    for (auto _ : state) benchmark::DoNotOptimize(l.loop->spawn(sensor::with_timeout(answer(), 10s)).get());
    state.SetItemsProcessed(state.iterations());
}

void BM_SyncCall(benchmark::State& state) {
    sensor::common_tools::CallBridge bridge;
    for (auto _ : state) benchmark::DoNotOptimize(bridge.sync_call(answer()));
    state.SetItemsProcessed(state.iterations());
}

void BM_ThreadPoolSubmit(benchmark::State& state) {
    sensor::ThreadPool pool(1, "bench");
    for (auto _ : state) benchmark::DoNotOptimize(pool.submit([] { return 42; }).get());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SubmitBaseline);
BENCHMARK(BM_Spawn);
BENCHMARK(BM_SpawnWithTimeout);
BENCHMARK(BM_SyncCall);
BENCHMARK(BM_ThreadPoolSubmit);

}  // namespace

int main(int argc, char** argv) {
    using sensor::bench::RatioOptions;
    // One item is one call, since each benchmark reports its iterations as items. The name must
    // match the baseline function, or the summary prints "(no baseline run)".
    return sensor::bench::run_with_ratios(argc, argv, RatioOptions::per_item("BM_SubmitBaseline", "calls"));
}
