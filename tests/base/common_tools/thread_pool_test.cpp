/*
 * Holds a pool's workers at a gate so that work piles up, then checks what becomes of the queue:
 * its order, draining or cancelling on shutdown, and refusal of anything new. Submitted callables
 * report through futures, while posted task objects stay with the caller and are told through
 * run() or cancel(). The gate has to open before a test waits for queued work or for the workers
 * to end, as both depend on the blocked tasks finishing.
 */
#include "sensor/base/common_tools/thread_pool.h"

#include "sensor/base/common_tools/daemon_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sensor::ThreadPool;

// Holds the pool's workers until released, so work queues up behind them.
struct Gate {
    std::promise<void> promise;
    // Shared so that several workers can wait on it at once. It is initialized from `promise`,
    // which therefore has to be declared before it.
    std::shared_future<void> opened = promise.get_future().share();
    // May be called once per gate: a second set_value() on a promise throws.
    void open() { promise.set_value(); }
};

TEST(ThreadPool, RunsInSubmissionOrderWithResultsAndErrors) {
    ThreadPool pool(1, "order");
    Gate gate;
    std::vector<int> order;
    pool.submit([&] { gate.opened.wait(); });
    std::vector<sensor::Future<int>> futures;
    // `i` is captured by value because the loop moves on while the task is queued. `order` needs
    // no lock, as the single worker does all the appending and the test reads it after the futures
    // are done.
    for (int i = 0; i < 5; ++i) futures.push_back(pool.submit([&order, i] {
        order.push_back(i);
        return i * i;
    }));
    auto failing = pool.submit([]() -> int { throw std::runtime_error("bad"); });
    gate.open();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(futures[size_t(i)].get(2s), i * i);
    EXPECT_THROW(failing.get(2s), std::runtime_error);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ThreadPool, ShutdownWithoutWaitStillRunsQueuedWorkAndRefusesNew) {
    auto pool = std::make_unique<ThreadPool>(2, "drain");
    Gate gate;
    std::atomic<int> ran{0};
    std::vector<sensor::Future<void>> futures;
    // Two workers can hold at most two of the six tasks at the gate, so at least four are still
    // queued when shutdown is called.
    for (int i = 0; i < 6; ++i) futures.push_back(pool->submit([&] {
        gate.opened.wait();
        ++ran;
    }));
    // Waiting here would hang, since the gate is opened further down by this same thread.
    pool->shutdown(/*wait=*/false);
    EXPECT_TRUE(pool->is_shutdown());
    try {
        pool->submit([] {});
        FAIL() << "accepted work after shutdown";
    } catch (const sensor::PoolShutdownError& e) {
        EXPECT_STREQ(e.what(), "cannot schedule new futures after shutdown");
    }
    gate.open();
    for (auto& f : futures) EXPECT_TRUE(f.wait_for(2s));
    EXPECT_EQ(ran.load(), 6);
    EXPECT_LE(pool->thread_count(), 2u);
}

TEST(ThreadPool, CancelledQueuedWorkIsSkipped) {
    ThreadPool pool(1, "cancel");
    Gate gate;
    std::atomic<bool> second_ran{false}, third_ran{false};
    std::promise<void> started;
    auto first = pool.submit([&] {
        started.set_value();
        gate.opened.wait();
    });
    started.get_future().wait();  // the worker holds `first`; the rest stays queued
    auto second = pool.submit([&] { second_ran = true; });
    auto third = pool.submit([&] { third_ran = true; });
    EXPECT_TRUE(second.cancel());
    // The queued third task is cancelled by the time this returns, even though the worker is still
    // busy with the first.
    pool.shutdown(/*wait=*/false, /*cancel_futures=*/true);
    EXPECT_TRUE(third.cancelled());
    gate.open();
    first.get(2s);
    // A repeated shutdown is allowed, and this one waits for the worker to end, so neither flag
    // can change after it.
    pool.shutdown(/*wait=*/true);
    EXPECT_FALSE(second_ran);
    EXPECT_FALSE(third_ran);
}

// Tasks the caller keeps: posted ones run in their place among submitted work, through a
// queue that wraps and grows; queued ones are handed back through cancel() on a cancelling
// shutdown; a post after shutdown is refused and leaves the task with the caller.
struct RecordingTask final : sensor::PoolTask {
    RecordingTask(std::vector<std::string>& log, std::mutex& mutex, std::string name)
        : log(log), mutex(mutex), name(std::move(name)) {}
    void run() noexcept override { note("ran "); }
    void cancel() noexcept override { note("cancelled "); }
    void note(const std::string& what) {
        std::lock_guard lock(mutex);
        log.push_back(what + name);
    }
    // The log and the mutex belong to the test and must outlive the task.
    std::vector<std::string>& log;
    std::mutex& mutex;
    std::string name;
};

TEST(ThreadPool, PostedTasksKeepTheirPlaceAndAreHandedBackOnCancel) {
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<std::unique_ptr<RecordingTask>> tasks;
    for (int i = 0; i < 24; ++i) tasks.push_back(std::make_unique<RecordingTask>(log, mutex, std::to_string(i)));

    // Declared after the tasks and so destroyed before them: the pool works on task objects it
    // does not own.
    ThreadPool pool(1, "post");
    Gate gate;
    std::promise<void> started;
    auto first = pool.submit([&] {
        started.set_value();
        gate.opened.wait();
    });
    started.get_future().wait();  // the queue's head has moved: what follows wraps, then grows
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        // Tasks 0, 3, 6 and so on are submitted and the rest posted. Both kinds log the same text,
        // so one expected list shows that they share a single order.
        if (i % 3 == 0) {
            pool.submit([&, i] { tasks[i]->note("ran "); });
        } else {
            pool.post(*tasks[i]);
        }
        expected.push_back("ran " + std::to_string(i));
    }
    gate.open();
    pool.submit([] {}).get(60s);  // behind everything queued
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(log, expected);
        log.clear();
    }

    // A new gate is needed because an opened one cannot be closed again.
    Gate second_gate;
    std::promise<void> second_started;
    auto blocker = pool.submit([&] {
        second_started.set_value();
        second_gate.opened.wait();
    });
    second_started.get_future().wait();
    pool.post(*tasks[20]);
    pool.post(*tasks[21]);
    pool.shutdown(/*wait=*/false, /*cancel_futures=*/true);
    // The refused task gets no cancel() call either, which is why the final log holds nothing for
    // 22.
    EXPECT_THROW(pool.post(*tasks[22]), sensor::PoolShutdownError);
    second_gate.open();
    pool.shutdown(/*wait=*/true);
    std::lock_guard lock(mutex);
    EXPECT_EQ(log, (std::vector<std::string>{"cancelled 20", "cancelled 21"}));
}

TEST(ThreadPool, WorkersAreNamedAndBounded) {
    ThreadPool pool(3, "DeviceHub cb");
    Gate gate;
    std::mutex mutex;
    std::set<std::string> names;
    std::vector<sensor::Future<void>> futures;
    for (int i = 0; i < 9; ++i) futures.push_back(pool.submit([&] {
        gate.opened.wait();
        std::lock_guard lock(mutex);
        names.insert(sensor::this_thread_name());
    }));
    gate.open();
    for (auto& f : futures) f.get(2s);
    EXPECT_EQ(pool.thread_count(), 3u);
    // A worker's name is the pool's name plus an underscore and an index from 0. One worker may
    // take several tasks, so the test does not demand that all three names turn up.
    for (const auto& n : names) EXPECT_TRUE(n == "DeviceHub cb_0" || n == "DeviceHub cb_1" || n == "DeviceHub cb_2") << n;
}

TEST(ThreadPool, DestroyedFromItsOwnWorkerDoesNotDeadlock) {
    auto pool = std::make_shared<ThreadPool>(1, "self");
    // Watches for the pool's destruction without keeping it alive.
    std::weak_ptr<ThreadPool> weak = pool;
    Gate gate;
    auto done = pool->submit([p = pool, opened = gate.opened]() mutable {
        opened.wait();
        p.reset();  // the last reference: the pool is destroyed on its own worker
    });
    // The test lets go before opening the gate, which leaves the task holding the last reference.
    pool.reset();
    gate.open();
    // Completion means p.reset() has returned, so the destructor did not wait for the very thread
    // it ran on.
    done.get(2s);
    for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
