// "start_notification" and "stop_notification" over the simulated radio.
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_streaming/streaming_rig.h"

namespace sensor::testing {
namespace {

TEST(StreamCommands, StartNeedsAnInitialisedContextAndAStopNeedsOnlyAContext) {
    StreamingRig rig;
    const std::string mac = rig.connect(rig.zaq());

    Json start = rig.command("start_notification", mac);
    EXPECT_EQ(start, answer_of(start["cmd_id"], mac, false, "Not initialized"));
    EXPECT_FALSE(rig.zaq()->streaming());

    // Never initialised, never streamed: the stop has nothing to do and succeeds (naming the
    // mark that ends the stream it did not have).
    Json stop = rig.command("stop_notification", mac);
    Json stopped = answer_of(stop["cmd_id"], mac, true, true);
    stopped["stream_end"] = 1;
    EXPECT_EQ(stop, stopped);

    rig.drop_link(rig.zaq());
    stop = rig.command("stop_notification", mac);
    EXPECT_EQ(stop, answer_of(stop["cmd_id"], mac, false, "Not initialized"));
}

TEST(StreamCommands, StartsOnceStopsAndDataFlowsInBetween) {
    for (bool zaq : {true, false}) {
        SCOPED_TRACE(zaq ? "zaq" : "rfstar");
        StreamingRig rig;
        auto sensor = zaq ? rig.zaq() : rig.rfstar();
        const std::string mac = rig.connect_and_init(sensor);

        Json start = rig.command("start_notification", mac);
        EXPECT_EQ(start, answer_of(start["cmd_id"], mac, true, true));
        EXPECT_TRUE(sensor->streaming());
        const size_t writes_after_start = sensor->writes().size();
        start = rig.command("start_notification", mac);
        EXPECT_EQ(start["success"], true);
        EXPECT_EQ(sensor->writes().size(), writes_after_start);  // the second start sent nothing
        EXPECT_TRUE(rig.rig->data->get(kEventLimit));             // decoded batches leave the worker

        Json stop = rig.command("stop_notification", mac);
        ASSERT_TRUE(stop.contains("stream_end"));
        Json stopped = answer_of(stop["cmd_id"], mac, true, true);
        stopped["stream_end"] = stop["stream_end"];
        EXPECT_EQ(stop, stopped);
        EXPECT_FALSE(rig.ctx(mac)->isDataTransfering());
        EXPECT_FALSE(sensor->streaming());
        // The data channel ends with the mark the answer names, behind the stream's last batch.
        std::optional<Json> last;
        size_t batches_after = 0;
        while (auto msg = rig.rig->data->get(0ms)) {
            if (last && (*last)["type"] == "stream_end") ++batches_after;
            last = msg;
        }
        ASSERT_TRUE(last);
        EXPECT_EQ(*last, (Json{{"type", "stream_end"}, {"device_mac", mac}, {"end", stop["stream_end"]}}));
        EXPECT_EQ(batches_after, 0u);
    }
}

TEST(StreamCommands, AStopWhoseDeviceSideHangsAnswersTimeoutAtItsLimitWithItsLogLines) {
    EXPECT_EQ(StreamingTiming{}.stop_notification_limit, 8000ms);  // the stream stop's 6 s plus 2 s

    LogCapture log;
    StreamingTiming timing;
    timing.stop_notification_limit = 300ms;
    StreamingRig rig(timing);
    // The universal stream stops by a subscription write, which the device answers late.
    const std::string mac = rig.connect_and_init(rig.rfstar());
    ASSERT_EQ(rig.command("start_notification", mac)["success"], true);
    rig.rfstar()->set_command_fault(vorlix::Command::SET_DATA_NOTIF_SWITCH, answering_after(2s));

    Json stop = rig.command("stop_notification", mac);
    EXPECT_EQ(stop, answer_of(stop["cmd_id"], mac, false, "Timeout"));
    EXPECT_FALSE(rig.ctx(mac)->isDataTransfering());
    // Device log (warning) and controller log.
    EXPECT_EQ(log.count("stop_notification: stop_streaming timed out: " + mac), 2);
}

}  // namespace
}  // namespace sensor::testing
