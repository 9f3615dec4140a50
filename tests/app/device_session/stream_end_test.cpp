// The end of a stream's data: its batches read after the result that ended it (results are read
// before data) are still its own up to the worker's mark, and reach the application ahead of
// its "off" and of whatever came after.
#include "session_test_support.h"
#include "stream_messages.h"


namespace sensor::testing {
namespace {

struct Step {
    enum What {
        Data,         // `count` samples of stream `stream` from index `first`
        Stop,         // a stop answered at once, naming mark `end` (0: none)
        Start,        // a start answered at once, with success
        StartSent,    // a start whose answer waits for Answer
        Answer,       // the waiting start answered: `ok`
        Mark,         // the worker's mark `end`
        State,        // the worker reports `state`, naming mark `end` (0: none)
        Recovered,    // waits for the restore after a reconnect to have started the stream
        WorkerEnded,  // the worker process ended
    } what;
    double stream = 0;
    int64_t first = 0;
    size_t count = 0;
    uint64_t end = 0;
    bool ok = true;
    const char* state = "";
};

Step data(double stream, int64_t first, size_t count) { return {Step::Data, stream, first, count}; }
Step stop(uint64_t end) { return {.what = Step::Stop, .end = end}; }
Step mark(uint64_t end) { return {.what = Step::Mark, .end = end}; }
Step state(const char* name, uint64_t end = 0) { return {.what = Step::State, .end = end, .state = name}; }
Step answer(bool ok) { return {.what = Step::Answer, .ok = ok}; }
Step step(Step::What what) { return {.what = what}; }

// Stream 1 runs; its first batch holds the data thread (a slow callback) while the steps run,
// so everything queues behind it. The application's data, transfer and state callbacks then
// get the rest in the order the data thread takes it; the pull buffer gets the same samples.
TEST(SessionStreamEnd, AStreamsDataComeBeforeItsEndAndTheNextStream) {
    const std::vector<std::string> kOff{"off"}, kSwitch{"off", "on"};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> seen;  // after "on" and the first sample of stream 1
    };
    const Case cases[] = {
        {"a stop's last batches read after its answer, then a start",
         {data(1, 1, 3), stop(1), data(1, 4, 2), mark(1), step(Step::Start), data(2, 1000, 2)},
         join({samples(1, 1, 6), kSwitch, samples(2, 1000, 1002)})},
        {"the next start answered before the stop's mark",
         {data(1, 1, 2), stop(1), step(Step::Start), data(1, 3, 2), mark(1), data(2, 1000, 2)},
         join({samples(1, 1, 5), kSwitch, samples(2, 1000, 1002)})},
        {"the next start sent before the stop's mark, answered after its first batches",
         {stop(1), step(Step::StartSent), data(1, 1, 2), mark(1), data(2, 1000, 2), answer(true), data(2, 1002, 1)},
         join({samples(1, 1, 3), kSwitch, samples(2, 1000, 1003)})},
        {"the same start refused: nothing of it",
         {stop(1), step(Step::StartSent), data(1, 1, 2), mark(1), data(2, 1000, 2), answer(false), data(2, 1002, 1)},
         join({samples(1, 1, 3), kOff})},
        {"the mark routed before the stop's answer",
         {data(1, 1, 2), mark(1), stop(1), step(Step::Start), data(2, 1000, 2)},
         join({samples(1, 1, 3), kSwitch, samples(2, 1000, 1002)})},
        {"a start while the stream runs: one stream",
         {data(1, 1, 2), step(Step::Start), data(1, 3, 2)},
         samples(1, 1, 5)},
        {"a lost link, its last batches read after the report, the stream restored",
         {data(1, 1, 2), state("Disconnected", 1), data(1, 3, 2), mark(1), state("Connected"), state("Ready"),
          step(Step::Recovered), data(2, 1000, 2)},
         join({samples(1, 1, 5), {"off", "Disconnected", "Connected", "Ready", "on"}, samples(2, 1000, 1002)})},
        {"the link lost while the next stream runs, before the stop's mark came",
         {stop(1), step(Step::Start), data(1, 1, 1), state("Disconnected", 2), mark(1), data(2, 1000, 2), mark(2)},
         join({samples(1, 1, 2), kSwitch, samples(2, 1000, 1002), {"off", "Disconnected"}})},
        {"a stale mark changes nothing",
         {data(1, 1, 1), stop(3), mark(2), data(1, 2, 1), mark(3), step(Step::Start), data(2, 1000, 1)},
         join({samples(1, 1, 3), kSwitch, samples(2, 1000, 1001)})},
        {"a mark named further ahead than any can be is not waited for",
         {data(1, 1, 2), stop(1000), data(1, 3, 1), step(Step::Start), data(2, 1000, 1)},
         join({samples(1, 1, 3), kSwitch, samples(2, 1000, 1001)})},
        {"the worker ends before the mark",
         {stop(1), data(1, 1, 1), step(Step::WorkerEnded)},
         join({samples(1, 1, 2), {"off", "Disconnected"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldDataThread held;
        auto& f = held.f;
        f.session->setOnStateChanged([&seen = held.seen](DeviceSession&, DeviceStateEx s) {
            const std::string name = to_string(s);
            seen.add(name.substr(name.find('.') + 1));
        });
        ASSERT_TRUE(held.start());
        std::future<std::optional<bool>> started;
        for (const auto& s : c.steps) {
            switch (s.what) {
                case Step::Data: f.deliver(stream_message(s.stream, s.first, s.count)); break;
                case Step::Stop:
                    f.worker->answer("stop_notification", s.end ? Json{{"success", true}, {"result", true}, {"stream_end", s.end}}
                                                                : Json{{"success", true}, {"result", true}});
                    ASSERT_EQ(f.session->stopDataNotification(), std::optional<bool>(true));
                    break;
                case Step::Start: ASSERT_EQ(f.session->startDataNotification(), std::optional<bool>(true)); break;
                case Step::StartSent: {
                    f.worker->hold("start_notification");
                    const size_t sent_before = f.worker->count();
                    started = f.session->asyncStartDataNotification();
                    ASSERT_TRUE(f.worker->wait_for_count(sent_before + 1));
                    break;
                }
                case Step::Answer:
                    f.worker->answer("start_notification", Json{{"success", s.ok}, {"result", s.ok}});
                    f.worker->release("start_notification");
                    ASSERT_EQ(started.get(), std::optional<bool>(s.ok));
                    break;
                case Step::Mark: f.deliver(stream_end_message(s.end)); break;
                case Step::State: {
                    Json msg = state_msg(s.state);
                    if (s.end) msg["stream_end"] = s.end;
                    f.deliver(msg);
                    break;
                }
                case Step::Recovered:
                    ASSERT_TRUE(f.log.wait_for("autoReconnect: data stream recovered for " + kMac));
                    break;
                case Step::WorkerEnded: device_session::report_worker_lost(*f.session, "exit status 1", "not restarted"); break;
            }
        }
        held.let_go();
        f.settle();
        auto items = held.seen.items();
        ASSERT_GE(items.size(), 2u);
        EXPECT_EQ(items[0], "on");
        EXPECT_EQ(items[1], "1#0");
        items.erase(items.begin(), items.begin() + 2);
        EXPECT_EQ(items, c.seen);

        expect_pull_buffer_holds(*f.session, join({{"1#0"}, c.seen}));
    }
}

}  // namespace
}  // namespace sensor::testing
