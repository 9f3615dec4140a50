// A recording whose process ends before it finalises: a terminate signal's step finalises
// it, and what a killed process left behind is cut back to whole records and put where it
// was to go.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "sensor/capture/capture_recording/capture_recording.h"
#include "sensor/capture/capture_recording/capture_rescue.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "tests/capture/capture_recording/recording_test_support.h"
#include "tests/support/capture_builder.h"

namespace capture_rescue_test {

using namespace recording_test;
namespace cr = sensor::capture_recording;
namespace cw = sensor::capture_writer;
using Json = nlohmann::ordered_json;
using capture_fixture::CaptureBuilder;

constexpr const char* kMac = "C0:FF:EE:00:00:01";

// The process's termination steps, as the worker's termination flush keeps them.
struct Steps {
    // Keyed by id, and since a map iterates in key order and ids only grow, run_all runs the steps
    // in the order they were added.
    std::map<int, std::function<void()>> steps;
    int next = 1;
    cr::CaptureRecordingOptions options(const TempDir& dir) {
        cr::CaptureRecordingOptions o;
        o.temp_root = dir / "tmp";
        // Both hooks capture this, so a Steps has to stay in place and outlive the recorder that
        // got its options. The tests declare it before the recorder, which is therefore destroyed
        // first.
        o.add_termination_step = [this](std::function<void()> step) {
            steps.emplace(next, std::move(step));
            // Returns the id the step was just stored under, then moves on: the first step gets 1
            // and next becomes 2.
            return next++;
        };
        o.remove_termination_step = [this](int id) { steps.erase(id); };
        return o;
    }
    void run_all() {
        // A step finalises its recording, which calls remove_termination_step and erases from
        // steps. Looping over the map itself would then lose the element, and the function being
        // run, in the middle of the loop.
        auto copy = steps;
        for (auto& [id, step] : copy) step();
    }
};

// Looks for the note beside the capture, in the recording's private directory. A missing or
// half-written note makes the parse throw, which fails the test.
Json note_of(const std::string& temp_path) {
    std::ifstream in(fs::path(temp_path).parent_path() / cr::kDestinationNoteName);
    return Json::parse(in);
}

TEST(RecordingOnTermination, ATerminateSignalsStepPutsTheCaptureWhereItWasToGo) {
    TempDir dir("terminate");
    Steps steps;
    const std::string out = dir / "out/capture.bin";
    auto rec = cr::make_capture_recorder_factory(false, steps.options(dir))(kMac, out);
    ASSERT_NE(rec, nullptr);
    rec->record_data(5, Bytes{0x42});
    // The step is there as soon as the recorder exists, before anything has asked it to finalise.
    ASSERT_EQ(steps.steps.size(), 1u);
    steps.run_all();  // the process ends here on a terminate signal
    const auto records = typed(read_records(out));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], (TypedPayload{cw::BIN_RECORD_DATA, {0x42}}));
    EXPECT_EQ(dir.entries("tmp"), 0u);
    EXPECT_TRUE(steps.steps.empty()) << "a finalised recording leaves no step behind";
}

TEST(RecordingOnTermination, AFinalisedRecordingTakesItsStepOff) {
    TempDir dir("finalised");
    Steps steps;
    // No destination is known at creation; the path comes only with finalize, and the step must
    // come off on that route too.
    auto rec = cr::make_capture_recorder_factory(false, steps.options(dir))(kMac, std::nullopt);
    ASSERT_NE(rec, nullptr);
    rec->finalize(dir / "out/capture.bin");
    EXPECT_TRUE(steps.steps.empty());
    // Destroying the recorder after finalize must cope with a step that is already gone and must
    // not add another.
    rec.reset();
    EXPECT_TRUE(steps.steps.empty());
}

TEST(RecordingDestinationNote, NamesTheDeviceTheCaptureAndWhereItGoesAsThatChanges) {
    TempDir dir("note");
    cr::CaptureRecordingOptions options;
    options.temp_root = dir / "tmp";
    cr::BinCaptureRecorder rec(kMac, std::nullopt, false, options);
    const std::string name = fs::path(rec.temp_path()).filename().string();
    // The note holds the bare file name of the capture, not its path, and an unset destination is
    // an explicit null rather than a missing key. An ordered_json comparison also depends on the
    // order of the keys.
    EXPECT_EQ(note_of(rec.temp_path()), (Json{{"device_mac", kMac}, {"capture", name}, {"destination", nullptr}}));
    rec.switch_export(dir / "out/a.bin");
    EXPECT_EQ(note_of(rec.temp_path())["destination"], dir / "out/a.bin");
    rec.switch_export(std::nullopt);
    EXPECT_TRUE(note_of(rec.temp_path())["destination"].is_null());
}

// What a killed recording leaves: its private directory with the capture (the last
// record possibly cut short) and the note.
struct LeftBehind {
    // The rescue tests rely on this prefix: a directory called "something-else" with the same
    // contents has to be left alone.
    std::string dir_name = "kelvana-capture-Ab12Cd";
    // Without a value the note says null, as for a recording that was given nowhere to go.
    std::optional<std::string> destination;
    Bytes capture;
    // Writes below "root", apart from the "out" paths used as destinations, so that counting the
    // entries of root shows only what the rescue left there.
    void write(const TempDir& root) const {
        const fs::path dir = root.path / "root" / dir_name;
        fs::create_directories(dir);
        std::ofstream(dir / "C0FFEE000001_data_1.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.data()), static_cast<std::streamsize>(capture.size()));
        const Json note = {{"device_mac", kMac},
                           {"capture", "C0FFEE000001_data_1.bin"},
                           {"destination", destination ? Json(*destination) : Json(nullptr)}};
        std::ofstream(dir / cr::kDestinationNoteName) << note.dump();
    }
};

// Four whole records: header, configuration and two data records. Its size is the mark the tests
// compare against after a cut tail has been dropped.
Bytes whole_capture() {
    CaptureBuilder c;
    c.header(1000).config(1001, capture_fixture::replay_config(kMac)).data(1010, {1, 2, 3}).data(1020, {4, 5, 6});
    return c.bytes();
}

TEST(RescueCaptures, ACutLastRecordIsDroppedAndTheCaptureGoesToItsDestination) {
    TempDir dir("rescue");
    Bytes cut = whole_capture();
    CaptureBuilder tail;
    tail.truncated(cw::BIN_RECORD_DATA, 1030, {7, 8, 9, 10}, 15);
    // The cut record follows directly on whole ones, so the right place to cut is exactly
    // whole_capture().size().
    cut.insert(cut.end(), tail.bytes().begin(), tail.bytes().end());
    LeftBehind left{.destination = dir / "out/capture.bin", .capture = cut};
    left.write(dir);

    const auto rescued = cr::rescue_captures(dir / "root");
    ASSERT_EQ(rescued.size(), 1u);
    EXPECT_TRUE(rescued[0].at_destination) << rescued[0].problem;
    EXPECT_EQ(rescued[0].device_mac, kMac);
    EXPECT_EQ(rescued[0].path, dir / "out/capture.bin");
    // An equal size shows that the cut fell on the record boundary: no byte of the tail remains
    // and no whole record went with it.
    EXPECT_EQ(fs::file_size(dir / "out/capture.bin"), whole_capture().size());
    EXPECT_EQ(read_records(dir / "out/capture.bin").size(), 4u);
    EXPECT_EQ(dir.entries("root"), 0u) << "the emptied directory stays behind";
}

TEST(RescueCaptures, ACaptureWithoutItsNoteStaysWholeWhereItIsAndSaysWhy) {
    TempDir dir("no_note");
    Bytes cut = whole_capture();
    cut.push_back(cw::BIN_RECORD_DATA);  // a record that got no further than its type
    LeftBehind left{.destination = dir / "out/capture.bin", .capture = cut};
    left.write(dir);
    // Removed after write, which creates capture and note together; everything else is as in a
    // rescue that succeeds.
    fs::remove(dir.path / "root" / left.dir_name / cr::kDestinationNoteName);

    const auto rescued = cr::rescue_captures(dir / "root");
    ASSERT_EQ(rescued.size(), 1u);
    EXPECT_FALSE(rescued[0].at_destination);
    EXPECT_EQ(rescued[0].path, (dir.path / "root" / left.dir_name / "C0FFEE000001_data_1.bin").string());
    EXPECT_EQ(rescued[0].problem, "its destination note is missing");
    // The capture is not moved, yet it is still trimmed in place: the single extra byte is gone.
    EXPECT_EQ(fs::file_size(rescued[0].path), whole_capture().size());
    EXPECT_FALSE(fs::exists(dir / "out/capture.bin"));
}

// A note may name anything: the capture itself (whatever its size) stays where it is, whole,
// and a destination cut short is not appended to.
TEST(RescueCaptures, ANoteNamingTheCaptureItselfOrADamagedDestinationKeepsTheCapture) {
    Bytes large = whole_capture();
    // Adds 200 records of 200 payload bytes each, so 40,000 bytes of payload on top of the small
    // capture. Each builder makes just one data record, without a second header.
    for (int i = 0; i < 200; ++i) {
        CaptureBuilder c;
        c.data(2000 + static_cast<uint64_t>(i), Bytes(200, 7));
        large.insert(large.end(), c.bytes().begin(), c.bytes().end());
    }
    struct Case {
        const char* name;
        Bytes capture;
        bool damaged_destination;
    };
    const Case cases[] = {{"small, itself", whole_capture(), false},
                          {"large, itself", large, false},
                          {"destination cut short", whole_capture(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("rescue_refused");
        // Has to match the default dir_name and the file name in LeftBehind::write, or the
        // "itself" cases would name some other file.
        const fs::path capture = dir.path / "root" / "kelvana-capture-Ab12Cd" / "C0FFEE000001_data_1.bin";
        const std::string destination = c.damaged_destination ? dir / "out.bin" : capture.string();
        Bytes cut_short = whole_capture();
        // Three bytes are less than a record header, so this destination ends inside a record.
        cut_short.insert(cut_short.end(), {cw::BIN_RECORD_DATA, 0, 0});
        // In the "itself" cases the destination is the capture, which left.write creates below.
        if (c.damaged_destination)
            std::ofstream(destination, std::ios::binary)
                .write(reinterpret_cast<const char*>(cut_short.data()), static_cast<std::streamsize>(cut_short.size()));
        LeftBehind left{.destination = destination, .capture = c.capture};
        left.write(dir);

        const auto rescued = cr::rescue_captures(dir / "root");
        ASSERT_EQ(rescued.size(), 1u);
        EXPECT_FALSE(rescued[0].at_destination);
        EXPECT_EQ(rescued[0].path, capture.string());
        EXPECT_NE(rescued[0].problem, "");
        // Nothing was cut short in these captures, so the full size must remain.
        EXPECT_EQ(fs::file_size(capture), c.capture.size());
        if (c.damaged_destination) EXPECT_EQ(fs::file_size(destination), cut_short.size());
    }
}

TEST(RescueCaptures, LeavesWhatNoRecordingMadeAndDropsWhatNeverReachedTheDiskOrHadNowhereToGo) {
    TempDir dir("foreign");
    // Three bytes of a header hold no whole record, so nothing is left to deliver, although the
    // note names a destination.
    LeftBehind empty{.destination = dir / "out/empty.bin", .capture = {cw::BIN_RECORD_HEADER, 0, 0}};
    empty.write(dir);
    LeftBehind nowhere{.dir_name = "kelvana-capture-Zz99Yy", .capture = whole_capture()};
    nowhere.write(dir);
    // Has a valid note and a whole capture, so only the directory's name keeps it from being
    // rescued.
    LeftBehind foreign{.dir_name = "something-else", .destination = dir / "out/x.bin", .capture = whole_capture()};
    foreign.write(dir);

    // Dropped captures are not reported, unlike one that is kept with a problem.
    EXPECT_TRUE(cr::rescue_captures(dir / "root").empty());
    EXPECT_FALSE(fs::exists(dir / "out/empty.bin"));
    EXPECT_FALSE(fs::exists(dir / "out/x.bin"));
    EXPECT_TRUE(fs::exists(dir.path / "root" / "something-else"));
    EXPECT_FALSE(fs::exists(dir.path / "root" / empty.dir_name));
    EXPECT_FALSE(fs::exists(dir.path / "root" / nowhere.dir_name));
}

}  // namespace capture_rescue_test
