// "set_pelmox_mode" and "set_pelmox_app_control" over the simulated radio.
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_streaming/streaming_rig.h"

namespace sensor::testing {
namespace {

// A connection is enough here, whereas "set_param" refuses every key until the context is
// initialised.
TEST(PelmoxCommands, PassTheValuesToAConnectedDeviceEvenWithoutInit) {
    StreamingRig rig;
    const std::string mac = rig.connect(rig.zaq());
    struct Case {
        const char* type;
        Json fields;
        int mode;     // what the device then holds
        int control;  // bits: open 1, close 2, stop 4
    };
    // The rows share one device, so the empty requests prove that a missing field is sent as zero
    // or false and does not keep the old value: mode 5 drops to 0. Open and stop give 1 + 4 = 5,
    // which the last row clears.
    const Case cases[] = {
        {"set_pelmox_mode", {{"mode", 5}}, 5, 0},
        {"set_pelmox_mode", Json::object(), 0, 0},
        {"set_pelmox_app_control", {{"open", true}, {"stop", true}}, 0, 5},
        {"set_pelmox_app_control", Json::object(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.fields.dump());
        const Json answer = rig.command(c.type, mac, c.fields);
        EXPECT_EQ(answer, answer_of(answer["cmd_id"], mac, true, "OK"));
        EXPECT_EQ(rig.zaq()->pelmox_mode(), c.mode);
        EXPECT_EQ(rig.zaq()->pelmox_app_control(), c.control);
    }
}

TEST(PelmoxCommands, ARefusalIsDeliveredAsUnknownErrorAndAMissingClientAsNotConnected) {
    LogCapture log;
    StreamingRig rig;
    const std::string mac = rig.connect(rig.zaq());
    // The device's refusal does not fail the request: success stays true and only the result text
    // tells, so a caller has to read both.
    rig.zaq()->set_command_fault(vorlix::Command::SET_PELMOX_MODE, answering(vorlix::ResponseCode::BUSY));
    Json answer = rig.command("set_pelmox_mode", mac, {{"mode", 1}});
    EXPECT_EQ(answer, answer_of(answer["cmd_id"], mac, true, "Error: Unknown error"));

    // A value the device client cannot carry fails the request, logged with the handler's name.
    answer = rig.command("set_pelmox_app_control", mac, {{"open", "yes"}});
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(log.count("_do_set_pelmox_app_control failed: " + mac), 1);

    // Once the client is gone, success is false, unlike the refusal above.
    rig.drop_link(rig.zaq());
    for (const char* type : {"set_pelmox_mode", "set_pelmox_app_control"}) {
        answer = rig.command(type, mac);
        EXPECT_EQ(answer, answer_of(answer["cmd_id"], mac, false, "Not connected"));
    }
}

}  // namespace
}  // namespace sensor::testing
