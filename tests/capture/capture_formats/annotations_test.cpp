#include <gtest/gtest.h>

#include <algorithm>

#include "sensor/capture/capture_formats/annotations.h"

namespace sensor::capture_formats {
namespace {

TEST(Annotations, LinkEventsSayWhatHappenedToTheStream) {
    bool streaming = false, lost = false;
    const std::vector<std::pair<std::string, std::string>> seen = {
        {"stream_start", "stream start"}, {"disconnect", "link lost"}, {"stream_start", "link restored, stream start"},
        {"stream_stop", "stream stop"},   {"disconnect", "disconnect"},
    };
    for (const auto& [event, text] : seen) EXPECT_EQ(event_annotation(event, streaming, lost), text) << event;
    EXPECT_EQ(event_annotation("", streaming, lost), std::nullopt);
}

TEST(Annotations, SignalsPlannedForWhatIsExpectedWithinTheFormatsBounds) {
    EXPECT_EQ(annotation_signals_for(0, 100), 1);
    EXPECT_EQ(annotation_signals_for(100, 100), 1);
    EXPECT_EQ(annotation_signals_for(101, 100), 2);
    EXPECT_EQ(annotation_signals_for(1000000, 10), MAX_ANNOTATION_SIGNALS);
    EXPECT_EQ(annotation_signals_for(5, 0), 5);
}

// The main signals' fill of different rates that meets is one bad span, exactly over it: a
// lost link's where it overlaps the link's span, but no wider than that fill and not over the
// main signals' data within the span; a link without their fill about it is no bad span. The
// other kinds' fill (impedance a second after each start) is a span of its own per kind, which
// widens no bad span. Other annotations stay as they were.
TEST(Annotations, BadSpansLieExactlyOverTheMainSignalsFill) {
    std::vector<Annotation> a;
    a.push_back({0.3, -1.0, "stream start", -1, {}, 0});
    a.push_back({2.5, 1.0, LINK_LOST_TEXT, -1, {}, 0});  // reported lost at 2.5 s, restarted at 3.5 s
    a.push_back({8.0, 0.5, LINK_LOST_TEXT, -1, {}, 0});  // the main signals' data go on through it
    a.push_back(lost_run_annotation(1.0, 0.1, 0, "EEG", 25, true));
    a.push_back(lost_run_annotation(1.5, 0.2, 1, "IMU", 10, false));
    const auto eeg = [](double from, double to) { return FillSpan{TimeSpan{from, to}, true, "EEG"}; };
    const auto imp = [](double from, double to) { return FillSpan{TimeSpan{from, to}, false, "Imp"}; };
    const auto acc = [](double from, double to) { return FillSpan{TimeSpan{from, to}, false, "ACC"}; };
    annotate_fill(a, {eeg(0.0, 0.32), eeg(0.0, 0.25), imp(0.0, 1.3), acc(0.0, 0.3), eeg(2.42, 2.6), eeg(2.6, 3.0),
                      eeg(3.4, 3.52), imp(2.42, 4.5), eeg(5.0, 5.5), eeg(5.5, 6.0), imp(5.0, 6.0), eeg(7.0, 7.0)});
    std::sort(a.begin(), a.end(), [](const Annotation& x, const Annotation& y) {
        return x.onset_s != y.onset_s ? x.onset_s < y.onset_s : x.text < y.text;
    });
    struct Want {
        double onset_s, duration_s;
        std::string text;
    };
    const std::vector<Want> want = {
        {0.0, 0.32, NO_DATA_TEXT},  {0.0, 0.3, "no ACC data"},       {0.0, 1.3, "no Imp data"},
        {0.3, -1.0, "stream start"}, {1.0, 0.1, "BAD_lost 25 EEG samples"}, {1.5, 0.2, "lost 10 IMU samples"},
        {2.42, 0.58, LINK_LOST_TEXT}, {2.42, 2.08, "no Imp data"},    {3.4, 0.12, LINK_LOST_TEXT},
        {5.0, 1.0, NO_DATA_TEXT},    {5.0, 1.0, "no Imp data"},       {8.0, 0.5, "link lost"}};
    ASSERT_EQ(a.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(a[i].text, want[i].text) << i;
        EXPECT_NEAR(a[i].onset_s, want[i].onset_s, 1e-12) << a[i].text;
        EXPECT_NEAR(a[i].duration_s, want[i].duration_s, 1e-12) << a[i].text;
    }
}

}  // namespace
}  // namespace sensor::capture_formats
