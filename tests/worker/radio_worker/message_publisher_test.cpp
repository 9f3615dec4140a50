// Publishing and the publisher thread over in-memory channels with shortened limits.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <span>
#include <tuple>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "sensor/worker/radio_worker/message_publisher.h"
#include "sensor/channel/worker_queues/frame_codec.h"
#include "sensor/channel/worker_queues/memory_queue.h"
#include "sensor/channel/worker_queues/socket_queue.h"

namespace sensor {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

PublisherTiming fast_timing(std::size_t soft_limit = 2000) {
    PublisherTiming t;
    t.soft_limit = soft_limit;
    t.important_put = 30ms;
    t.data_put = 10ms;
    t.full_pause = 1ms;
    t.warning_interval = 10s;  // long enough that only the first warning of a test is written
    return t;
}

// Only a hung test waits this long; every wait ends at its event.
constexpr auto kLimit = 60s;

// Waits until the publisher's count of waiting messages is `count`.
bool wait_for_pending(const MessagePublisher& publisher, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (publisher.pending() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits until the publisher thread sleeps, waiting for a message.
bool wait_until_asleep(const MessagePublisher& publisher) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!publisher.asleep()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Rig {
    explicit Rig(PublisherTiming timing = fast_timing(), std::size_t result_bound = 100, std::size_t data_bound = 100)
        : results(std::make_shared<InMemoryQueue>(result_bound)),
          data(std::make_shared<InMemoryQueue>(data_bound)),
          publisher(results, data, exit_flag, timing) {}
    ~Rig() { stop(); }

    void start() {
        thread = std::thread([this] { publisher.run(); });
    }
    void stop() {
        set_exit();
        if (thread.joinable()) thread.join();
    }
    void set_exit() {
        exit_flag = true;
        publisher.wake();
    }
    std::vector<std::string> drain_types(InMemoryQueue& q) {
        std::vector<std::string> out;
        while (auto m = q.try_get()) out.push_back((*m)["type"].get<std::string>() + ":" + m->value("tag", ""));
        return out;
    }
    void pub(const char* type, const char* tag) { publisher.publish(type, Json{{"tag", tag}}); }

    struct ExitFlag {
        std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
        ExitFlag& operator=(bool v) {
            flag->store(v);
            return *this;
        }
        operator std::shared_ptr<const std::atomic<bool>>() const { return flag; }
    } exit_flag;
    std::shared_ptr<InMemoryQueue> results;
    std::shared_ptr<InMemoryQueue> data;
    MessagePublisher publisher;
    std::thread thread;
};

TEST(Publish, MessageKeepsTypeFirstAndFieldOrderAndWaitsForThePublisher) {
    Rig rig;
    rig.publisher.publish("state_changed", Json{{"device_mac", "M"}, {"state", "Connected"}});
    rig.publisher.publish("signal_batch", Json{{"device_mac", "M"}, {"data", Json::array()}});
    EXPECT_EQ(rig.results->size(), 0u);  // nothing moves before the publisher runs
    rig.start();
    auto r = rig.results->get(kLimit);
    auto d = rig.data->get(kLimit);
    ASSERT_TRUE(r && d);
    EXPECT_EQ(r->dump(), R"({"type":"state_changed","device_mac":"M","state":"Connected"})");
    EXPECT_EQ((*d)["type"], "signal_batch");
    EXPECT_EQ(rig.results->size(), 0u);
}

// Over the soft limit, without a publisher running.
TEST(Publish, OverflowRulesKeepImportantMessagesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> queued;
        std::pair<const char*, const char*> incoming;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"at the limit anything is appended",
         {{"error", "1"}, {"devices", "2"}, {"state_changed", "3"}},
         {"devices", "4"},
         {"error:1", "devices:2", "state_changed:3", "devices:4"}},
        {"droppable refused when over",
         {{"error", "1"}, {"devices", "2"}, {"state_changed", "3"}, {"devices", "4"}},
         {"scan_once_result", "5"},
         {"error:1", "devices:2", "state_changed:3", "devices:4"}},
        {"important is appended, discarding neither a batch nor an error queued before it",
         {{"state_changed", "Connected"}, {"signal_batch", "b1"}, {"state_changed", "Ready"}, {"error", "e"}},
         {"command_result", "answer"},
         {"state_changed:Connected", "state_changed:Ready", "error:e", "command_result:answer"}},
        {"important with nothing droppable is still appended",
         {{"state_changed", "Connected"}, {"state_changed", "Ready"}, {"power_changed", "p"}, {"backend_info", "b"}},
         {"command_result", "answer"},
         {"state_changed:Connected", "state_changed:Ready", "power_changed:p", "backend_info:b", "command_result:answer"}},
    };
    // Published one by one, all as one group, and as one group of frames their producer encoded:
    // the rules apply to each message in turn.
    for (const std::string how : {"one by one", "together", "encoded by the producer"}) {
        for (const auto& c : cases) {
            Rig rig(fast_timing(3));
            std::vector<Json> group;
            for (auto [type, tag] : c.queued) group.push_back(Json{{"type", type}, {"tag", tag}});
            group.push_back(Json{{"type", c.incoming.first}, {"tag", c.incoming.second}});
            if (how == "together") {
                rig.publisher.publish_messages(group);
                EXPECT_TRUE(group.empty());
            } else if (how == "one by one") {
                for (auto& msg : group) rig.publisher.publish_message(std::move(msg));
            } else {
                std::vector<EncodedFrame> frames(group.size());
                for (std::size_t i = 0; i < group.size(); ++i) encode_message(group[i], frames[i]);
                rig.publisher.publish_frames(frames);
                EXPECT_TRUE(frames.empty());
            }
            rig.start();
            rig.stop();
            EXPECT_EQ(rig.drain_types(*rig.results), c.expected) << c.name << " (" << how << ")";
            size_t batches = 0;
            for (auto [type, tag] : c.queued) batches += std::string_view(type) == "signal_batch";
            EXPECT_EQ(rig.data->size(), batches) << c.name << " (" << how << "): a batch was discarded";
        }
    }
}

// The mark behind a stream's last batches goes to the data channel in their order (by it the
// application tells which batches read after the stop's answer are the stream's). Over the soft
// limit it is appended at once, as an important result is, where a batch producer would wait.
TEST(Publish, AStreamsEndMarkFollowsItsBatchesOnTheDataChannel) {
    Rig rig(fast_timing(2));
    rig.pub("signal_batch", "b1");
    rig.pub("state_changed", "s");
    rig.pub("signal_batch", "b2");
    auto mark = std::async(std::launch::async, [&] { rig.pub("stream_end", "end"); });
    ASSERT_EQ(mark.wait_for(kLimit), std::future_status::ready);
    rig.start();
    rig.stop();
    EXPECT_EQ(rig.drain_types(*rig.data), (std::vector<std::string>{"signal_batch:b1", "signal_batch:b2", "stream_end:end"}));
    EXPECT_EQ(rig.drain_types(*rig.results), std::vector<std::string>{"state_changed:s"});
}

TEST(Publish, BatchProducerWaitsOverTheLimitUntilDrainedOrExit) {
    Rig rig(fast_timing(2));
    for (int i = 0; i < 3; ++i) rig.pub("state_changed", "s");
    auto producer = std::async(std::launch::async, [&] { rig.pub("signal_batch", "late"); });
    EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout);
    rig.start();  // the publisher brings the count down and releases the producer
    EXPECT_EQ(producer.wait_for(kLimit), std::future_status::ready);
    auto d = rig.data->get(kLimit);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["tag"], "late");
    rig.stop();

    Rig idle(fast_timing(0));
    idle.pub("state_changed", "s");
    auto waiting = std::async(std::launch::async, [&] { idle.pub("signal_batch", "kept"); });
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    idle.set_exit();
    EXPECT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(idle.publisher.pending(), 2u);  // appended even though released by the exit flag

    // A producer that must not block (the device client's loop) asks first, and a batch it
    // made anyway is queued over the limit instead of waiting.
    Rig shared_loop(fast_timing(1));
    EXPECT_FALSE(shared_loop.publisher.over_soft_limit());
    for (int i = 0; i < 2; ++i) shared_loop.pub("state_changed", "s");
    EXPECT_TRUE(shared_loop.publisher.over_soft_limit());
    std::vector<Json> made{Json{{"type", "signal_batch"}, {"tag", "not held"}}};
    auto unheld = std::async(std::launch::async, [&] { shared_loop.publisher.publish_messages(made, false); });
    EXPECT_EQ(unheld.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(shared_loop.publisher.pending(), 3u);
}

// A batch of a group that must wait over the limit first hands the messages before it to
// the publisher: an idle publisher that was never woken for them would hold the producer
// until exit.
TEST(Publish, GroupWhoseBatchWaitsWakesThePublisherForTheMessagesBeforeIt) {
    auto timing = fast_timing(1);
    Rig rig(timing);
    rig.start();
    rig.pub("power_changed", "first");
    ASSERT_TRUE(rig.results->get(kLimit));  // the publisher is idle (or about to be) now
    std::vector<Json> group{Json{{"type", "state_changed"}, {"tag", "a"}}, Json{{"type", "state_changed"}, {"tag", "b"}},
                            Json{{"type", "signal_batch"}, {"tag", "c"}}};
    auto producer = std::async(std::launch::async, [&] { rig.publisher.publish_messages(group); });
    ASSERT_EQ(producer.wait_for(kLimit), std::future_status::ready);
    auto batch = rig.data->get(kLimit);
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)["tag"], "c");
    ASSERT_TRUE(wait_for_pending(rig.publisher, 0));
    EXPECT_EQ(rig.drain_types(*rig.results), (std::vector<std::string>{"state_changed:a", "state_changed:b"}));
    rig.exit_flag = true;
    rig.pub("power_changed", "last");  // wakes the publisher to see the flag
    rig.stop();
}

TEST(Publisher, FullResultChannelDropsDroppableAndHoldsImportantInOrderWhileDataFlows) {
    testing::LogCapture log;
    Rig rig(fast_timing(), /*result_bound=*/1);
    ASSERT_TRUE(rig.results->try_put(Json{{"type", "blocker"}}));
    rig.pub("devices", "dropped");
    rig.pub("state_changed", "Connected");
    rig.pub("signal_batch", "b1");
    rig.pub("state_changed", "Ready");
    rig.pub("error", "also dropped");
    rig.pub("command_result", "answer");
    rig.start();

    // Data keeps flowing while the important messages wait.
    auto batch = rig.data->get(kLimit);
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)["tag"], "b1");

    // Wait until only the three important messages are left, held back by the full channel
    // (the count falls only as messages are settled, so 3 is reached once and then holds).
    ASSERT_TRUE(wait_for_pending(rig.publisher, 3));
    std::this_thread::sleep_for(5ms);  // retries of the held messages leave the count alone
    ASSERT_EQ(rig.publisher.pending(), 3u);
    std::vector<std::string> order;
    ASSERT_TRUE(rig.results->get(kLimit));  // the blocker
    for (int i = 0; i < 3; ++i) {
        auto m = rig.results->get(kLimit);
        ASSERT_TRUE(m);
        order.push_back((*m)["tag"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Connected", "Ready", "answer"}));
    rig.stop();
    EXPECT_EQ(rig.results->size(), 0u);
    EXPECT_EQ(log.count("Result queue is full, dropping message: "), 1);  // rate limited
}

// A result channel that is always full and notes how many messages the publisher counts as
// waiting at every attempt to place one.
class FullChannelCountingPending final : public QueueWriter {
public:
    const MessagePublisher* publisher = nullptr;

    bool try_put(const QueueMessage&) override { return note(); }
    bool put(const QueueMessage&, std::chrono::milliseconds) override { return note(); }
    bool closed() const override { return false; }
    void close() override {}
    std::size_t maxsize() const override { return 1; }

    // The counts seen at the first `attempts` attempts.
    std::vector<std::size_t> first(std::size_t attempts) {
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, kLimit, [&] { return _seen.size() >= attempts; });
        return {_seen.begin(), _seen.begin() + long(std::min(attempts, _seen.size()))};
    }

private:
    bool note() {
        const std::size_t count = publisher->pending();
        {
            std::lock_guard lock(_mutex);
            _seen.push_back(count);
        }
        _cv.notify_all();
        return false;
    }
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<std::size_t> _seen;
};

// The message being placed (first try, or a retry of a held one) still counts as waiting.
TEST(Publisher, MessageBeingPlacedStillCountsAsWaiting) {
    auto results = std::make_shared<FullChannelCountingPending>();
    auto exit_flag = std::make_shared<std::atomic<bool>>(false);
    MessagePublisher publisher(results, std::make_shared<InMemoryQueue>(10), exit_flag, fast_timing());
    results->publisher = &publisher;
    publisher.publish("state_changed", Json{{"tag", "Connected"}});
    publisher.publish("state_changed", Json{{"tag", "Ready"}});
    std::thread thread([&] { publisher.run(); });
    const auto seen = results->first(6);  // the first put, then retries of the held messages
    exit_flag->store(true);
    publisher.wake();
    thread.join();
    EXPECT_EQ(seen, std::vector<std::size_t>(6, 2));
    EXPECT_EQ(publisher.pending(), 2u);  // both left to the flush
}

// A batch that finds the data channel full waits for room, the batches behind it in their
// order; the results behind it do not wait with them (a stop's answer would otherwise come
// only after every batch queued before it). At the exit the waiting batch is not dropped:
// the publisher ends and leaves it to the flush, which places it once the reader makes room.
TEST(Publisher, FullDataChannelHoldsTheBatchesUntilRoomButNotTheResultsBehindThem) {
    Rig rig(fast_timing(), 100, /*data_bound=*/1);
    ASSERT_TRUE(rig.data->try_put(Json{{"type", "signal_batch"}, {"tag", "old"}}));
    rig.pub("signal_batch", "waiting");
    rig.pub("command_result", "stop");
    rig.pub("signal_batch", "next");
    rig.pub("state_changed", "Ready");
    rig.start();
    for (const char* tag : {"command_result:stop", "state_changed:Ready"}) {
        auto result = rig.results->get(kLimit);
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["type"].get<std::string>() + ":" + result->value("tag", ""), tag);
    }
    EXPECT_EQ(rig.data->size(), 1u);
    for (const char* tag : {"old", "waiting", "next"}) {
        auto batch = rig.data->get(kLimit);
        ASSERT_TRUE(batch);
        EXPECT_EQ((*batch)["tag"], tag);
    }

    ASSERT_TRUE(rig.data->try_put(Json{{"type", "signal_batch"}}));
    rig.pub("signal_batch", "kept");
    std::this_thread::sleep_for(20ms);
    rig.stop();
    EXPECT_EQ(rig.data->size(), 1u);
    EXPECT_EQ(rig.publisher.pending(), 1u);
    ASSERT_TRUE(rig.data->try_get());
    rig.publisher.flush();
    EXPECT_EQ(rig.drain_types(*rig.data), std::vector<std::string>{"signal_batch:kept"});
}

// Batches waiting one behind the other go to the data channel together where there is room,
// each its own entry; the first that finds no room holds the publisher's batches as a lone
// one would (the result behind them goes ahead), and the ones still in its hands count as
// waiting.
TEST(Publisher, BatchesWaitingTogetherKeepTheirOrderAndEveryRule) {
    Rig rig(fast_timing(), 100, /*data_bound=*/3);
    for (const char* tag : {"b1", "b2", "b3", "b4", "b5"}) rig.pub("signal_batch", tag);
    rig.pub("state_changed", "s");
    rig.pub("signal_batch", "b6");
    rig.start();
    auto s = rig.results->get(60s);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["tag"], "s");
    // Held at b4: b4 being placed and b5 in hand, b6 in the local queue, the same three as
    // when taken one at a time.
    for (int i = 0; i < 60000 && !(rig.data->size() == 3 && rig.publisher.pending() == 3); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rig.publisher.pending(), 3u);
    std::vector<std::string> order;
    for (int i = 0; i < 6; ++i) {
        auto m = rig.data->get(60s);
        ASSERT_TRUE(m) << i;
        order.push_back((*m)["tag"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5", "b6"}));
    rig.stop();
    EXPECT_EQ(rig.publisher.pending(), 0u);
}

TEST(Publisher, IdlePublisherHandsEachMessageOnAsItArrives) {
    auto timing = fast_timing();
    Rig rig(timing);
    rig.start();
    // Each message is published once the previous one went out, so the publisher is idle
    // (or about to be) every time; a missed wake-up leaves the message for an hour.
    for (int i = 0; i < 20; ++i) {
        rig.pub("signal_batch", "b");
        ASSERT_TRUE(rig.data->get(60s)) << "message " << i;
        rig.pub("state_changed", "s");
        ASSERT_TRUE(rig.results->get(60s)) << "message " << i;
    }
    rig.exit_flag = true;
    rig.pub("power_changed", "last");  // wakes the publisher to see the flag
    rig.stop();
    // A publisher between an empty look and its look at the flag ends without the message
    // published after the flag; the shut-down flush, as in the worker, hands it on then.
    rig.publisher.flush();
    EXPECT_EQ(rig.drain_types(*rig.results), std::vector<std::string>{"power_changed:last"});
}

// A data channel that notes how many entries each write carried, and can keep the publisher
// inside a write until let go.
class WriteRecordingChannel final : public QueueWriter {
public:
    bool try_put(const QueueMessage& msg) override { return try_put_many(std::span(&msg, 1)) == 1; }
    bool put(const QueueMessage& msg, std::chrono::milliseconds) override { return try_put(msg); }
    std::size_t try_put_many(std::span<const QueueMessage> msgs) override {
        std::unique_lock lock(_mutex);
        ++_entered;
        _cv.notify_all();
        _cv.wait(lock, [&] { return !_held; });
        for (const auto& msg : msgs) _entries.push_back(msg.value("tag", ""));
        _writes.push_back(msgs.size());
        _writers.push_back(std::this_thread::get_id());
        _cv.notify_all();
        return msgs.size();
    }
    std::size_t put_many(std::span<const QueueMessage> msgs, std::chrono::milliseconds) override {
        return try_put_many(msgs);
    }
    bool closed() const override { return false; }
    void close() override {}
    std::size_t maxsize() const override { return 1000; }

    void hold() { set_held(true); }
    void let_go() { set_held(false); }
    bool wait_entered(std::size_t writes) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, kLimit, [&] { return _entered >= writes; });
    }
    // The thread of every write, once `count` entries are in.
    std::vector<std::thread::id> wait_writers(std::size_t count) {
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, kLimit, [&] { return _entries.size() >= count; });
        return _writers;
    }
    // The tags written once `count` entries are in, and the size of every write.
    std::pair<std::vector<std::string>, std::vector<std::size_t>> wait_entries(std::size_t count) {
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, kLimit, [&] { return _entries.size() >= count; });
        return {_entries, _writes};
    }

private:
    void set_held(bool held) {
        {
            std::lock_guard lock(_mutex);
            _held = held;
        }
        _cv.notify_all();
    }
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _held = false;
    std::size_t _entered = 0;
    std::vector<std::string> _entries;
    std::vector<std::size_t> _writes;
    std::vector<std::thread::id> _writers;
};

struct RecordingRig {
    RecordingRig() {
        auto timing = fast_timing();
        publisher = std::make_unique<MessagePublisher>(results, data, exit_flag, timing);
        thread = std::thread([this] { publisher->run(); });
    }
    ~RecordingRig() {
        data->let_go();
        exit_flag->store(true);
        publisher->wake();
        thread.join();
    }
    static std::vector<Json> batches(std::initializer_list<const char*> tags) {
        std::vector<Json> out;
        for (const char* tag : tags) out.push_back(Json{{"type", "signal_batch"}, {"device_mac", "M"}, {"tag", tag}});
        return out;
    }
    std::shared_ptr<InMemoryQueue> results = std::make_shared<InMemoryQueue>(100);
    std::shared_ptr<WriteRecordingChannel> data = std::make_shared<WriteRecordingChannel>();
    std::shared_ptr<std::atomic<bool>> exit_flag = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<MessagePublisher> publisher;
    std::thread thread;
};

// Published together, messages go out in their order, each its own entry, batches in one
// write; a message of another type between batches still ends their run.
TEST(PublishTogether, MessagesKeepTheirOrderAndBatchesShareOneWrite) {
    RecordingRig rig;
    auto group = RecordingRig::batches({"b1", "b2", "b3"});
    rig.publisher->publish_messages(group);
    EXPECT_TRUE(group.empty());
    auto [entries, writes] = rig.data->wait_entries(3);
    EXPECT_EQ(entries, (std::vector<std::string>{"b1", "b2", "b3"}));
    EXPECT_EQ(writes, std::vector<std::size_t>{3});

    group = RecordingRig::batches({"b4", "b5"});
    group.insert(group.begin() + 1, Json{{"type", "state_changed"}, {"tag", "s"}});
    rig.publisher->publish_messages(group);
    std::tie(entries, writes) = rig.data->wait_entries(5);
    EXPECT_EQ(entries, (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5"}));
    EXPECT_EQ(writes, (std::vector<std::size_t>{3, 1, 1}));
    auto s = rig.results->get(kLimit);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dump(), R"({"type":"state_changed","tag":"s"})");
}

// Messages that arrive while a write is under way (the publisher's, or a producer's of its own)
// are not lost for want of a wake-up, and whatever several producers left meanwhile goes out
// after it in the next write, each producer's messages in their order.
TEST(PublishTogether, WhatArrivesDuringAWriteGoesInTheNextOneWithoutAWakeUp) {
    RecordingRig rig;
    rig.data->hold();
    // Written by the publisher or, finding it asleep, by its producer: either way the write
    // holds what comes next.
    std::thread first([&rig] { rig.publisher->publish_message(RecordingRig::batches({"first"}).front()); });
    ASSERT_TRUE(rig.data->wait_entered(1));
    std::vector<std::thread> producers;
    for (const char* device : {"A", "B", "C"})
        producers.emplace_back([&rig, device] {
            auto group = RecordingRig::batches({device, device});
            group[1]["tag"] = std::string(device) + "2";
            rig.publisher->publish_messages(group);
        });
    for (auto& p : producers) p.join();
    rig.data->let_go();
    first.join();
    auto [entries, writes] = rig.data->wait_entries(7);
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(writes, (std::vector<std::size_t>{1, 6}));
    for (const std::string device : {"A", "B", "C"}) {
        const auto one = std::find(entries.begin(), entries.end(), device);
        const auto two = std::find(entries.begin(), entries.end(), device + "2");
        EXPECT_TRUE(one != entries.end() && two == one + 1) << device;
    }
    // Idle again: the next message wakes it.
    rig.publisher->publish_message(RecordingRig::batches({"last"}).front());
    std::tie(entries, writes) = rig.data->wait_entries(8);
    EXPECT_EQ(entries.back(), "last");
}

// Batches that find the publisher asleep with nothing ahead of them go out in one write on
// their producer's thread, without a hand-over; a group with another type in it does not.
TEST(PublishTogether, BatchesFindingThePublisherAsleepAreWrittenByTheirProducer) {
    RecordingRig rig;
    ASSERT_TRUE(wait_until_asleep(*rig.publisher));
    auto group = RecordingRig::batches({"b1", "b2"});
    rig.publisher->publish_messages(group);
    auto writers = rig.data->wait_writers(2);
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_EQ(writers[0], std::this_thread::get_id());
    EXPECT_EQ(rig.publisher->pending(), 0u);

    ASSERT_TRUE(wait_until_asleep(*rig.publisher));
    group = RecordingRig::batches({"b3"});
    group.push_back(Json{{"type", "state_changed"}, {"tag", "s"}});
    rig.publisher->publish_messages(group);
    writers = rig.data->wait_writers(3);
    ASSERT_EQ(writers.size(), 2u);
    EXPECT_NE(writers[1], std::this_thread::get_id());  // the publisher's
    EXPECT_TRUE(rig.results->get(kLimit));
}

// What a direct write finds no room for is the publisher's, in order and still counted, and
// goes out as room comes.
TEST(PublishTogether, WhatADirectWriteHasNoRoomForGoesToThePublisherInOrder) {
    Rig rig(fast_timing(), 100, /*data_bound=*/2);
    ASSERT_TRUE(rig.data->try_put(Json{{"type", "signal_batch"}, {"tag", "old"}}));
    rig.start();
    ASSERT_TRUE(wait_until_asleep(rig.publisher));
    std::vector<Json> group;
    for (const char* tag : {"b1", "b2", "b3"}) group.push_back(Json{{"type", "signal_batch"}, {"tag", tag}});
    rig.publisher.publish_messages(group);
    EXPECT_EQ(rig.publisher.pending(), 2u);  // b2 and b3 wait for room, queued or in the publisher's hands
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        auto m = rig.data->get(kLimit);
        ASSERT_TRUE(m) << i;
        order.push_back((*m)["tag"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"old", "b1", "b2", "b3"}));
    EXPECT_TRUE(wait_for_pending(rig.publisher, 0));
}

// The same over the worker's real data channel with its socket full long before its bound: the
// producer (the device loop, which must never block) returns at once and the publisher
// thread sends the rest as the reader reads.
TEST(PublishTogether, ADirectWriteNeverWaitsOnAFullDataSocket) {
    constexpr int kBatches = 400;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto data = std::make_shared<SocketQueueWriter>(fds[0], 2000);
    SocketQueueReader reader(fds[1], 2000, kDefaultMaxFrameBytes, "data_reader", kDefaultMaxBufferedBytes,
                             ReaderDrive::by_owner);  // reads only when taken from
    auto exit_flag = std::make_shared<std::atomic<bool>>(false);
    MessagePublisher publisher(std::make_shared<InMemoryQueue>(100), data, exit_flag, fast_timing());
    std::thread publishing([&] { publisher.run(); });
    ASSERT_TRUE(wait_until_asleep(publisher));
    std::vector<Json> group;
    for (int i = 0; i < kBatches; ++i)
        group.push_back(Json{{"type", "signal_batch"}, {"tag", std::to_string(i)}, {"payload", std::string(1000, 'x')}});
    // The old channel waited in its send until the reader read: only a hung call takes this long.
    auto writing = std::async(std::launch::async, [&] { publisher.publish_messages(group, /*may_wait=*/false); });
    if (writing.wait_for(kLimit) != std::future_status::ready) reader.close();  // frees the hung send
    EXPECT_EQ(writing.wait_for(0s), std::future_status::ready) << "the producer waited on the socket";
    EXPECT_GT(publisher.pending(), 0u);  // the rest is the publisher's
    for (int i = 0; i < kBatches; ++i) {
        auto m = reader.get(kLimit);
        ASSERT_TRUE(m) << i;
        ASSERT_EQ((*m)["tag"], std::to_string(i));
    }
    EXPECT_TRUE(wait_for_pending(publisher, 0));
    exit_flag->store(true);
    publisher.wake();
    publishing.join();
}

// Frames their producers encoded and messages encoded on publishing reach the data socket as one
// stream of whole frames, each the bytes its message encodes to, in publishing order: written by
// the producer (the publisher asleep) or by the publisher thread, alone or several in one write.
TEST(PublishTogether, ProducerEncodedFramesReachTheSocketByteForByteInOrder) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto data = std::make_shared<SocketQueueWriter>(fds[0], 2000);
    auto results = std::make_shared<InMemoryQueue>(100);
    auto exit_flag = std::make_shared<std::atomic<bool>>(false);
    MessagePublisher publisher(results, data, exit_flag, fast_timing());
    std::thread publishing([&] { publisher.run(); });

    std::vector<std::uint8_t> expected;
    int next = 0;
    const auto batch = [&] {
        Json msg{{"type", "signal_batch"}, {"device_mac", "M"}, {"seq", next}, {"payload", std::string(next * 37, 'x')}};
        ++next;
        append_frame(expected, msg);
        return msg;
    };
    const auto frames_of = [&](int count) {
        std::vector<EncodedFrame> frames(static_cast<std::size_t>(count));
        for (auto& frame : frames) encode_message(batch(), frame);
        return frames;
    };
    const Json state{{"type", "state_changed"}, {"tag", "s"}};

    ASSERT_TRUE(wait_until_asleep(publisher));
    auto frames = frames_of(3);  // written by the producer
    publisher.publish_frames(frames);
    publisher.publish_message(batch());
    std::vector<Json> mixed{state, batch(), batch(), batch()};  // the publisher's: a result, then a run
    publisher.publish_messages(mixed);
    ASSERT_TRUE(results->get(kLimit));
    for (int i = 0; i < 40; ++i) {  // frames and messages in turn, whoever writes them
        frames = frames_of(i % 3 + 1);
        publisher.publish_frames(frames, /*may_wait=*/false);
        publisher.publish_message(batch());
    }

    std::vector<std::uint8_t> received(expected.size());
    std::size_t got = 0;
    while (got < received.size()) {
        pollfd readable{fds[1], POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, int(std::chrono::milliseconds(kLimit).count())), 1) << got;
        const ssize_t n = ::read(fds[1], received.data() + got, received.size() - got);
        ASSERT_GT(n, 0);
        got += std::size_t(n);
    }
    EXPECT_TRUE(received == expected);
    EXPECT_TRUE(wait_for_pending(publisher, 0));
    exit_flag->store(true);
    publisher.wake();
    publishing.join();
    ::close(fds[1]);
}

TEST(Publisher, DeliversEverythingQueuedAfterTheExitFlagThenEnds) {
    Rig rig;
    for (int i = 0; i < 50; ++i) rig.pub("power_changed", "p");
    rig.exit_flag = true;
    rig.start();
    rig.stop();
    EXPECT_EQ(rig.results->size(), 50u);
    EXPECT_EQ(rig.publisher.pending(), 0u);
}

TEST(Publisher, MalformedMessageIsLoggedAndSkipped) {
    testing::LogCapture log;
    Rig rig(fast_timing(), /*result_bound=*/1);
    rig.publisher.publish_message(Json::array({1, 2}));
    rig.pub("power_changed", "after");
    // The channel is full now: the dropped message's warning falls in the same interval as the
    // error line, and the two kinds share one limit.
    rig.pub("devices", "dropped");
    rig.start();
    ASSERT_TRUE(wait_for_pending(rig.publisher, 0));
    rig.stop();
    EXPECT_EQ(rig.drain_types(*rig.results), std::vector<std::string>{"power_changed:after"});
    EXPECT_EQ(log.count("Error in publisher_loop: message is not a dictionary"), 1);
    EXPECT_EQ(log.count("Result queue is full, dropping message: "), 0);
}

// A result channel whose reader takes one entry each time a put meets it full: a flush that
// gives up on a full channel at once loses the message it was putting, one that waits for the
// reader places it.
class ReaderOnCue final : public QueueWriter {
public:
    explicit ReaderOnCue(std::size_t bound) : _queue(bound), _reader([this] { read_on_cue(); }) {}
    ~ReaderOnCue() override {
        {
            std::lock_guard lock(_mutex);
            _done = true;
        }
        _cv.notify_all();
        _reader.join();
    }
    bool try_put(const QueueMessage& msg) override {
        if (_queue.try_put(msg)) return true;
        cue();
        return false;
    }
    bool put(const QueueMessage& msg, std::chrono::milliseconds timeout) override {
        if (_queue.try_put(msg)) return true;
        cue();
        return _queue.put(msg, timeout);
    }
    bool closed() const override { return false; }
    void close() override {}
    std::size_t maxsize() const override { return _queue.maxsize(); }
    InMemoryQueue& queue() { return _queue; }
    // Entries the reader took, in order, once the writer is done.
    std::vector<std::string> taken() {
        std::lock_guard lock(_mutex);
        return _taken;
    }

private:
    void cue() {
        std::lock_guard lock(_mutex);
        ++_cues;
        _cv.notify_all();
    }
    void read_on_cue() {
        std::unique_lock lock(_mutex);
        for (std::size_t served = 0;; ++served) {
            _cv.wait(lock, [&] { return _done || _cues > served; });
            if (_done) return;
            if (auto m = _queue.try_get()) _taken.push_back((*m)["type"].get<std::string>() + ":" + m->value("tag", ""));
        }
    }

    InMemoryQueue _queue;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::size_t _cues = 0;
    bool _done = false;
    std::vector<std::string> _taken;
    std::thread _reader;
};

// Every result left at the exit reaches a reader that is still taking them, droppable ones
// too (an error at the exit is news), and none is discarded to make room; a reader that takes
// nothing costs the flush one wait, and the loss is counted.
TEST(Flush, ResultsWaitForRoomWhileTheReaderTakesThem) {
    testing::LogCapture log;
    PublisherTiming timing = fast_timing();
    timing.important_put = kLimit;  // only room ends a wait
    auto results = std::make_shared<ReaderOnCue>(1);
    auto data = std::make_shared<InMemoryQueue>(100);
    Rig::ExitFlag exit_flag;
    MessagePublisher publisher(results, data, exit_flag, timing);
    ASSERT_TRUE(results->queue().try_put(Json{{"type", "state_changed"}, {"tag", "first"}}));
    for (auto [type, tag] : {std::pair{"error", "e"}, {"command_result", "stop"}, {"devices", "d"},
                             {"state_changed", "Disconnected"}})
        publisher.publish(type, Json{{"tag", tag}});
    exit_flag = true;
    publisher.flush();
    std::vector<std::string> got = results->taken();
    while (auto m = results->queue().try_get()) got.push_back((*m)["type"].get<std::string>() + ":" + m->value("tag", ""));
    EXPECT_EQ(got, (std::vector<std::string>{"state_changed:first", "error:e", "command_result:stop", "devices:d",
                                             "state_changed:Disconnected"}));
    EXPECT_EQ(publisher.pending(), 0u);

    Rig stalled(fast_timing(), /*result_bound=*/1);
    ASSERT_TRUE(stalled.results->try_put(Json{{"type", "state_changed"}}));
    for (const char* type : {"command_result", "error", "state_changed"}) stalled.pub(type, "lost");
    stalled.exit_flag = true;
    stalled.publisher.flush();
    EXPECT_EQ(stalled.publisher.pending(), 0u);
    // The reader that took everything cost no warning; the one that took nothing, one.
    EXPECT_EQ(log.count("Result queue full at exit"), 1);
    EXPECT_EQ(log.count("Result queue full at exit, messages dropped: 3"), 1);
}

// Data recorded before the exit reaches a reader that is still taking it, however full
// the data channel is when the flush begins (a capture would otherwise lose its last
// batches). A reader that takes nothing costs the flush one wait, not one per batch.
TEST(Flush, BatchesWaitForRoomWhileTheReaderTakesThem) {
    testing::LogCapture log;
    PublisherTiming timing = fast_timing();
    timing.important_put = kLimit;  // only room ends the wait
    Rig rig(timing, 100, /*data_bound=*/1);
    ASSERT_TRUE(rig.data->try_put(Json{{"type", "signal_batch"}, {"tag", "b0"}}));
    for (const char* tag : {"b1", "b2", "b3", "b4"}) rig.pub("signal_batch", tag);
    rig.pub("command_result", "stopped");
    rig.exit_flag = true;
    std::vector<std::string> taken;
    std::thread reader([&] {
        while (taken.size() < 5)
            if (auto m = rig.data->get(kLimit)) taken.push_back((*m)["tag"].get<std::string>());
            else return;
    });
    rig.publisher.flush();
    reader.join();
    EXPECT_EQ(taken, (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
    EXPECT_EQ(rig.drain_types(*rig.results), std::vector<std::string>{"command_result:stopped"});

    Rig stalled(fast_timing(), 100, /*data_bound=*/1);
    ASSERT_TRUE(stalled.data->try_put(Json{{"type", "signal_batch"}}));
    for (const char* tag : {"b1", "b2", "b3"}) stalled.pub("signal_batch", tag);
    stalled.exit_flag = true;
    stalled.publisher.flush();
    EXPECT_EQ(stalled.publisher.pending(), 0u);
    EXPECT_EQ(log.count("Data queue full at exit, signal batches dropped: 3"), 1);
}

}  // namespace
}  // namespace sensor
