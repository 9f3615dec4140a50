#include <gtest/gtest.h>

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

TEST(Annotations, RunsOfOneKindMergeUntilTheyFitAndEventsStay) {
    std::vector<Annotation> a;
    a.push_back({0.0, -1.0, "stream start", -1, {}, 0, 1});
    for (int i = 0; i < 8; ++i) a.push_back(lost_run_annotation(1.0 + i, 0.1, i % 2, i % 2 ? "ACC" : "EEG", 3));
    std::uint64_t dropped = 0;
    const auto merged = fit_annotations(a, 5, dropped);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(merged, 4u);
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0].text, "stream start");
    EXPECT_EQ(a[1].text, "BAD_lost 6 EEG in 2 runs");
    EXPECT_DOUBLE_EQ(a[1].onset_s, 1.0);
    EXPECT_DOUBLE_EQ(a[1].duration_s, 2.1);  // from the first run's start to the second's end
    std::int64_t total = 0;
    for (const auto& x : a) total += x.lost_samples;
    EXPECT_EQ(total, 24);  // no lost sample goes unaccounted

    std::vector<Annotation> events(3, Annotation{0.0, -1.0, "disconnect", -1, {}, 0, 1});
    EXPECT_EQ(fit_annotations(events, 2, dropped), 0u);
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace sensor::capture_formats
