// "get_param" and "set_param" over the simulated radio: answers, and what reaches the device.
#include <filesystem>
#include <fstream>

#include "kelvana/device_enums.h"
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_streaming/streaming_rig.h"

namespace sensor::testing {
namespace {
using vorlix::Command;

// One request and the answer it must get. param() sends a non-null value for either command, so a
// "get_param" row that has one puts it on the wire too.
struct ParamCase {
    const char* key;  // nullptr: the command has no key
    Json value;       // set_param only
    bool success;
    std::string result;
};

// A null key or value is left out of the request altogether, so a row can test a missing field but
// not an explicit JSON null.
Json param(StreamingRig& rig, const char* type, const std::string& mac, const ParamCase& c) {
    Json fields = Json::object();
    if (c.key) fields["key"] = c.key;
    if (!c.value.is_null()) fields["value"] = c.value;
    return rig.command(type, mac, fields);
}

// Rows run in order against the same device, so each one sees the state the earlier rows left
// behind. The whole answer is compared, so an unexpected extra field fails as well. The cmd_id is
// copied from the answer because the rig makes it up; the rig has already matched it to the
// request.
void expect_answers(StreamingRig& rig, const char* type, const std::string& mac, const std::vector<ParamCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key ? c.key : "(no key)") + " = " + c.value.dump());
        const Json answer = param(rig, type, mac, c);
        EXPECT_EQ(answer, answer_of(answer["cmd_id"], mac, c.success, c.result));
    }
}

TEST(ParamCommands, AnswerOnlyForAnInitialisedContext) {
    StreamingRig rig;
    const std::string mac = rig.connect(rig.zaq());
    for (const char* type : {"get_param", "set_param"}) {
        SCOPED_TRACE(type);
        expect_answers(rig, type, mac, {{"NTF_EEG", "ON", false, "Error: Not initialized"}});
    }
    // drop_link returns only once the client and the data context are gone from the device table.
    // Without that wait the commands below could still meet the old context and get the "Not
    // initialized" text.
    rig.drop_link(rig.zaq());
    for (const char* type : {"get_param", "set_param"}) {
        SCOPED_TRACE(type);
        expect_answers(rig, type, mac, {{"NTF_EEG", "ON", false, "Error: Please connect first"}});
    }
}

TEST(GetParam, ReadsEveryKeyOfAnInitialisedHeadband) {
    StreamingRig rig;
    const std::string mac = rig.connect_and_init(rig.zaq());
    // Written straight into the map because "set_param" would bring NTF_IMU into step with its
    // parts, and the disagreement set up here could not arise.
    rig.ctx(mac)->notify_map.set("NTF_VORLIX_GYRO", "OFF");
    rig.ctx(mac)->notify_map.set("NTF_IMU", "ON");  // not consulted: the four parts decide
    // An export path that was never set reads as a success with empty text, while a key that
    // cannot be read is a failure. FILTER is readable only as the whole list, not one filter at a
    // time.
    expect_answers(rig, "get_param", mac,
                   {
                       {"FILTER", nullptr, true, "FILTER_50HZ|ON|FILTER_60HZ|ON|FILTER_HPF|ON|FILTER_LPF|ON"},
                       {"FILTER_50HZ", nullptr, false, "Error: Not supported"},
                       {"NTF_EEG", nullptr, true, "ON"},
                       {"NTF_IMU", nullptr, true, "OFF"},
                       {"NTF_PPG_RAW", nullptr, false, "Error: Not supported"},
                       {"EEG_SAMPLE_RATE", nullptr, true, "250"},
                       {"EEG_SAMPLE_RATE_LIST", nullptr, true, "250|500|1000"},
                       {"DEBUG_BLE_DATA_PATH", nullptr, true, ""},
                       {"DEBUG_LOG_PATH", nullptr, true, ""},
                       {nullptr, nullptr, false, "Error: Not supported"},
                   });
    // The NTF answer alternates keys and values in key order.
    const Json all = rig.command("get_param", mac, {{"key", "NTF"}});
    const std::string text = all["result"];
    // rfind with position 0 matches only at the start, so this is a prefix test; the keys that
    // follow are left open.
    EXPECT_EQ(text.rfind("NTF_BRTH|ON|NTF_ECG|ON|NTF_EEG|ON|", 0), 0u) << text;
    EXPECT_NE(text.find("NTF_VORLIX_GYRO|OFF"), std::string::npos);
}

// The two keys differ on such a device: the rate is a successful "0", the list is a refusal. A
// caller cannot take "0" for an error.
TEST(GetParam, ADeviceWithoutEegOrEcgHasRateZeroAndNoRateList) {
    StreamingRig rig;
    const std::string mac = rig.connect_and_init(rig.armband());
    expect_answers(rig, "get_param", mac,
                   {{"EEG_SAMPLE_RATE", nullptr, true, "0"}, {"EEG_SAMPLE_RATE_LIST", nullptr, false, "Error: Not supported"}});
}

TEST(SetParam, AnswersEveryKeyWithItsTextAndChangesOnlyWhatItAccepts) {
    StreamingRig rig;
    const std::string mac = rig.connect_and_init(rig.zaq());
    // Taken after init, so it holds the subscription init made. No accepted row below is a
    // notification switch, so the mask must come out unchanged.
    const uint32_t mask_before = rig.zaq()->subscription();
    // The refused rows come first, so the device state checked afterwards stems from the accepted
    // ones. Values are case-sensitive, and each Pelmox key has its own words: "APP_REMOTE" is
    // valid for the mode but not for the app control. "abc" fails as a number, 333 parses but is
    // not in the list, and " 500 " is accepted with its blanks.
    expect_answers(rig, "set_param", mac,
                   {
                       {"NTF_UNKNOWN", "ON", false, "Error: Not supported"},
                       {"NTF_EEG", "on", false, "Error: Not supported"},
                       {"FILTER_HPF", "True", false, "Error: Not supported"},
                       {"PELMOX_SET_MODE", "OPEN", false, "Error: Not supported"},
                       {"PELMOX_APP_CONTROL", "APP_REMOTE", false, "Error: Not supported"},
                       {nullptr, nullptr, false, "Error: Not supported"},
                       {"EEG_SAMPLE_RATE", "abc", false, "Error: invalid sample rate: abc"},
                       {"EEG_SAMPLE_RATE", "333", false, "Error: unsupported sample rate 333, valid: 250|500|1000"},
                       {"EEG_SAMPLE_RATE", " 500 ", true, "OK"},
                       {"FILTER_HPF", "OFF", true, "OK"},
                       {"PELMOX_SET_MODE", "APP_REMOTE", true, "OK"},
                       {"PELMOX_APP_CONTROL", "CLOSE", true, "OK"},
                       {"DEBUG_LOG_PATH", "", true, "OK"},
                   });
    EXPECT_EQ(rig.zaq()->subscription(), mask_before);
    // One rate key sets both the EEG and the ECG configuration.
    EXPECT_EQ(rig.zaq()->config_of(Command::GET_EEG_CONFIG).fs, 500);
    EXPECT_EQ(rig.zaq()->config_of(Command::GET_ECG_CONFIG).fs, 500);
    // 1 + 2 + 8 = 11, which leaves out only the bit worth 4.
    EXPECT_EQ(rig.zaq()->filter_bits(), 1 | 2 | 8);  // every filter but the high-pass
    EXPECT_EQ(rig.zaq()->pelmox_mode(), 1);
    EXPECT_EQ(rig.zaq()->pelmox_app_control(), 2);  // the close flag
    // The rate reads back as the plain number, without the blanks it was sent with.
    expect_answers(rig, "get_param", mac, {{"EEG_SAMPLE_RATE", nullptr, true, "500"}});
}

// Some keys are aliases or sums of others. The test checks that a change to one side also lands in
// the map entries on the other side.
TEST(SetParam, NotificationSwitchesKeepTheirCompanionKeysInStep) {
    StreamingRig rig;
    const std::string mac = rig.connect_and_init(rig.zaq());
    auto ctx = rig.ctx(mac);
    // The raw PPG key is only another name for NTF_PPG: the value is stored there and no entry of
    // its own appears.
    expect_answers(rig, "set_param", mac, {{"NTF_PPG_RAW", "OFF", true, "OK"}});
    EXPECT_EQ(ctx->notify_map.get("NTF_PPG"), "OFF");
    EXPECT_FALSE(ctx->notify_map.get("NTF_PPG_RAW"));

    // All four parts are set directly, so the steps below start from a known state whatever init
    // chose.
    for (const char* key : {"NTF_VORLIX_ACC", "NTF_VORLIX_GYRO", "NTF_VORLIX_QUAT", "NTF_VORLIX_EULER"})
        ctx->notify_map.set(key, "ON");
    // NTF_IMU is on only while all four parts are on, so switching one part off turns it off, and
    // switching that part back on restores it.
    expect_answers(rig, "set_param", mac, {{"NTF_VORLIX_ACC", "OFF", true, "OK"}});
    EXPECT_EQ(ctx->notify_map.get("NTF_IMU"), "OFF");
    expect_answers(rig, "set_param", mac, {{"NTF_VORLIX_ACC", "ON", true, "OK"}});
    EXPECT_EQ(ctx->notify_map.get("NTF_IMU"), "ON");
    // The other direction: setting NTF_IMU itself overwrites all four parts.
    expect_answers(rig, "set_param", mac, {{"NTF_IMU", "OFF", true, "OK"}});
    for (const char* key : {"NTF_IMU", "NTF_VORLIX_ACC", "NTF_VORLIX_GYRO", "NTF_VORLIX_QUAT", "NTF_VORLIX_EULER"})
        EXPECT_EQ(ctx->notify_map.get(key), "OFF") << key;
}

TEST(SetParam, EmgAndGestureOfTheNewFamilyGoToTheDeviceAsTheFunctionSwitch) {
    StreamingRig rig;
    const std::string mac = rig.connect_and_init(rig.armband());
    auto ctx = rig.ctx(mac);
    // The expectations below hold only for this family, so the test stops here if the device was
    // classed differently.
    ASSERT_TRUE(ctx->isNewEMG.load());
    struct Step {
        const char* key;
        const char* value;
        const char* emg;
        const char* gest;
        int function_switch;
    };
    // The steps build on each other. Switching gesture on with both off also switches EMG on and
    // sends 3; switching gesture off again leaves EMG on and sends 2; with both off the switch is
    // 0.
    const Step steps[] = {
        {"NTF_EMG", "OFF", "OFF", "OFF", 0},
        {"NTF_GEST", "ON", "ON", "ON", 3},
        {"NTF_GEST", "OFF", "ON", "OFF", 2},
        {"NTF_EMG", "OFF", "OFF", "OFF", 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.key) + "=" + s.value);
        // Counted anew in each step, since init and the earlier steps have sent masks too.
        const size_t masks = commands_sent(*rig.armband(), Command::SET_DATA_NOTIF_SWITCH);
        expect_answers(rig, "set_param", mac, {{s.key, s.value, true, "OK"}});
        EXPECT_EQ(ctx->notify_map.get("NTF_EMG"), s.emg);
        EXPECT_EQ(ctx->notify_map.get("NTF_GEST"), s.gest);
        EXPECT_EQ(rig.armband()->function_switch(), s.function_switch);
        // A ZAQ-chip device then gets its mask again.
        EXPECT_EQ(commands_sent(*rig.armband(), Command::SET_DATA_NOTIF_SWITCH), masks + 1);
        // Counting the write is not enough: the mask the device holds must also equal the flags
        // the context believes are active.
        EXPECT_EQ(rig.armband()->subscription(), static_cast<uint32_t>(ctx->notifyDataFlag.load()));
    }
}

TEST(SetParam, EmgAndGestureOfTheOlderFamilyExcludeEachOtherWithoutAFunctionSwitch) {
    StreamingRig rig;
    const std::string mac = rig.connect_and_init(rig.old_armband());
    auto ctx = rig.ctx(mac);
    ASSERT_FALSE(ctx->isNewEMG.load());
    // Baseline after init, so only switches caused by the requests below would count.
    const size_t switches = commands_sent(*rig.old_armband(), Command::SET_FUNCTION_SWITCH);
    ctx->notify_map.set("NTF_EMG", "OFF");
    // The later request wins: gesture is accepted first, then switching EMG on turns gesture off.
    // Both answer "OK", so the caller is not told about the side effect.
    expect_answers(rig, "set_param", mac, {{"NTF_GEST", "ON", true, "OK"}, {"NTF_EMG", "ON", true, "OK"}});
    EXPECT_EQ(ctx->notify_map.get("NTF_GEST"), "OFF");
    EXPECT_EQ(ctx->notify_map.get("NTF_EMG"), "ON");
    EXPECT_EQ(commands_sent(*rig.old_armband(), Command::SET_FUNCTION_SWITCH), switches);
    // No firmware filters on this family.
    expect_answers(rig, "get_param", mac, {{"FILTER", nullptr, true, ""}});
}

TEST(SetParam, ASwitchOrRateReachesTheDeviceByFamilyAndStreamState) {
    struct Case {
        const char* name;
        bool zaq;
        bool streaming;
        const char* key;
        const char* value;
        size_t masks;       // subscription writes the change causes
        bool restarted;     // the stream was stopped and started again
    };
    // A running ZAQ stream starts and stops through its data notifications, so a changed switch
    // costs one extra mask write and a new rate none. The universal stream uses the mask itself:
    // an empty one to stop and the full one to start, 2 writes, with the new switch already in the
    // second.
    const Case cases[] = {
        {"zaq idle: the mask at once", true, false, "NTF_ECG", "OFF", 1, false},
        {"rfstar idle: nothing", false, false, "NTF_ECG", "OFF", 0, false},
        {"zaq streaming: stop, mask, start", true, true, "NTF_ECG", "OFF", 1, true},
        // The universal stream stops and starts by its subscription writes.
        {"rfstar streaming: stop, start", false, true, "NTF_ECG", "OFF", 2, true},
        {"zaq streaming, new rate: configuration, stop, start", true, true, "EEG_SAMPLE_RATE", "1000", 0, true},
        {"rfstar streaming, new rate: configuration, stop, start", false, true, "EEG_SAMPLE_RATE", "1000", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case, so no stream, rate or switch carries over from the one
        // before.
        StreamingRig rig;
        auto sensor = c.zaq ? rig.zaq() : rig.rfstar();
        const std::string mac = rig.connect_and_init(sensor);
        if (c.streaming) {
            ASSERT_EQ(rig.command("start_notification", mac)["success"], true);
        }
        // Both baselines are taken after the optional start, so its own writes are not counted as
        // effects of the change.
        const size_t masks = commands_sent(*sensor, Command::SET_DATA_NOTIF_SWITCH);
        const size_t writes = sensor->writes().size();
        expect_answers(rig, "set_param", mac, {{c.key, c.value, true, "OK"}});
        if (std::string(c.key) == "EEG_SAMPLE_RATE") {
            EXPECT_EQ(sensor->config_of(Command::GET_EEG_CONFIG).fs, 1000);
        }
        EXPECT_EQ(commands_sent(*sensor, Command::SET_DATA_NOTIF_SWITCH) - masks, c.masks);
        if (!c.streaming && !c.zaq) {
            // Compares all writes, not just masks: an idle universal device must receive nothing
            // whatsoever.
            EXPECT_EQ(sensor->writes().size(), writes);
        } else if (c.masks > 0) {
            EXPECT_EQ(sensor->subscription(), static_cast<uint32_t>(rig.ctx(mac)->notifyDataFlag.load()));
        }
        // A change must leave the stream as it found it, both in the context and on the device:
        // running if it ran, idle if it was idle.
        EXPECT_EQ(rig.ctx(mac)->isDataTransfering(), c.streaming);
        EXPECT_EQ(sensor->streaming(), c.streaming);
        if (c.restarted) {
            // The stop came before the start: the data notifications (ZAQ) or the mask (universal) went off and on.
            std::vector<bool> on_off;
            const auto all = sensor->writes();
            for (size_t i = writes; i < all.size(); ++i) {
                const auto& w = all[i];
                // For a ZAQ device the evidence is the write to the data characteristic's
                // notification descriptor (CCCD), where a non-zero first byte means on.
                if (c.zaq && w.cccd && w.uuid == sensor->data_char()) {
                    on_off.push_back(w.data.at(0) != 0);
                } else if (!c.zaq && !w.cccd && w.data.size() >= 5 &&
                           w.data[0] == static_cast<uint8_t>(Command::SET_DATA_NOTIF_SWITCH)) {
                    // Byte 0 is the command code and bytes 1 to 4 carry the mask, hence the size
                    // check of 5. All four zero is the stop; any bit set is the start.
                    on_off.push_back((w.data[1] | w.data[2] | w.data[3] | w.data[4]) != 0);
                }
            }
            // Exactly one off followed by one on. A start without a stop, the reverse order or a
            // second restart would fail.
            EXPECT_EQ(on_off, (std::vector<bool>{false, true}));
        }
    }
}

TEST(SetParam, CaptureExportPathRules) {
    // Declared before the rig, so it is destroyed after it and outlives the worker.
    LogCapture log;  // file output on
    StreamingRig rig;
    const std::string mac = rig.connect_and_init(rig.zaq());
    auto ctx = rig.ctx(mac);

    // "True" asks for a generated default path; the read below returns that path and not the word.
    expect_answers(rig, "set_param", mac, {{"DEBUG_BLE_DATA_PATH", "True", true, "OK"}});
    const auto path = ctx->data_log_export_path();
    ASSERT_TRUE(path);
    const std::string file = std::filesystem::path(*path).filename().string();
    EXPECT_EQ(file.rfind(rig.zaq()->profile().name + "_", 0), 0u) << *path;
    expect_answers(rig, "get_param", mac, {{"DEBUG_BLE_DATA_PATH", nullptr, true, *path}});

    // A path that reads like an error is stored, but reads back as a failure.
    expect_answers(rig, "set_param", mac, {{"DEBUG_BLE_DATA_PATH", "Error-file.bin", true, "OK"}});
    expect_answers(rig, "get_param", mac, {{"DEBUG_BLE_DATA_PATH", nullptr, false, "Error-file.bin"}});

    // A path that can never take the file is refused at once; the earlier one stays.
    const auto scratch = log.dir() / "capture_paths";
    // Also creates capture_paths itself, which the file on the next line needs as its parent. The
    // directory is named like a file on purpose.
    std::filesystem::create_directories(scratch / "folder.bin");
    std::ofstream(scratch / "plain.bin") << "a file";
    const std::string folder = (scratch / "folder.bin").string(), plain = (scratch / "plain.bin").string();
    // The message names the part of the path that is in the way: for plain.bin/sub/c.bin that is
    // plain.bin, not the missing "sub".
    expect_answers(rig, "set_param", mac,
                   {{"DEBUG_BLE_DATA_PATH", folder, false, "Error: " + folder + " is a directory"},
                    {"DEBUG_BLE_DATA_PATH", plain + "/sub/c.bin", false, "Error: " + plain + " is not a directory"},
                    {"DEBUG_BLE_DATA_PATH", plain + "/c.bin", false, "Error: " + plain + " is not a directory"}});
    EXPECT_EQ(ctx->data_log_export_path(), std::optional<std::string>("Error-file.bin"));
    const std::string fresh = (scratch / "new" / "dirs" / "c.bin").string();  // made at the export
    expect_answers(rig, "set_param", mac, {{"DEBUG_BLE_DATA_PATH", fresh, true, "OK"}});
    // Missing parent directories are no reason to refuse, unlike a file standing where a directory
    // is needed.
    EXPECT_EQ(ctx->data_log_export_path(), std::optional<std::string>(fresh));

    // "False" clears both the path and the enabled flag, which gives the last check below a clean
    // starting point.
    expect_answers(rig, "set_param", mac, {{"DEBUG_BLE_DATA_PATH", "False", true, "OK"}});
    EXPECT_FALSE(ctx->data_log_export_path());
    EXPECT_FALSE(ctx->_data_log_enabled.load());

    // File output off: the default path is refused and nothing changes.
    TraceLog::set_log_dir(log.dir().string(), false);
    expect_answers(rig, "set_param", mac, {{"DEBUG_BLE_DATA_PATH", "True", false, "Error: SDK file output disabled"}});
    EXPECT_FALSE(ctx->_data_log_enabled.load());
}

TEST(CaptureFilePrefix, KeepsLettersDigitsAndFourMarksAndReplacesEveryOtherCharacter) {
    // Each replaced character gives one underscore, with no merging: the blank and the # in "EEG
    // #1 (L)" give two, and "../" gives three. The literal "a\xFF" "b" is split because the
    // compiler would otherwise read the b as another hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"EEG #1 (L)", "EEG__1_(L)"},
        {"AA:BB:CC:DD:EE:FF", "AA_BB_CC_DD_EE_FF"},
        {"Kelvana-H1", "Kelvana-H1"},
        {"../x/y", "___x_y"},
        {"K\xC3\xA9pi \xE6\x97\xA5", "K\xC3\xA9pi_\xE6\x97\xA5"},  // letters of other scripts stay
        {"a\xFF" "b", "a_b"},                                       // a byte that is no UTF-8
        {"", ""},
    };
    for (const auto& [name, prefix] : cases) EXPECT_EQ(capture_file_prefix(name), prefix) << name;
}

}  // namespace
}  // namespace sensor::testing
