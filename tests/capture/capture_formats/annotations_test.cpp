#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/core.h>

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

// Past what a file holds, only runs that are no bad spans (a kind beside the main signals) are
// joined, across the shortest stretches between runs of one kind wherever they lie in the file,
// and no more than it takes; events and the main signals' runs stay as they are.
TEST(Annotations, OnlyRunsThatAreNoBadSpansAreJoinedAcrossTheirShortestStretches) {
    std::vector<Annotation> base;
    base.push_back({0.0, -1.0, "stream start", -1, {}, 0, 1});
    for (const double at : {1.0, 2.0, 4.0, 5.0}) base.push_back(lost_run_annotation(at, 0.02, 0, "EEG", 5, true));
    for (const double at : {1.0, 1.5, 3.0, 3.1, 6.0}) base.push_back(lost_run_annotation(at, 0.1, 1, "ACC", 3, false));
    struct Case {
        std::uint64_t capacity;
        std::uint64_t joined;
        std::vector<std::string> acc;  // the ACC spans left, as "text at onset for duration"
    };
    const Case cases[] = {
        {10, 0, {"lost 3 ACC samples at 1 for 0.1", "lost 3 ACC samples at 1.5 for 0.1", "lost 3 ACC samples at 3 for 0.1",
                 "lost 3 ACC samples at 3.1 for 0.1", "lost 3 ACC samples at 6 for 0.1"}},
        // The runs 0.0 s apart first, then those 0.4 s apart, though they come earlier.
        {9, 1, {"lost 3 ACC samples at 1 for 0.1", "lost 3 ACC samples at 1.5 for 0.1", "lost 6 ACC in 2 runs at 3 for 0.2",
                "lost 3 ACC samples at 6 for 0.1"}},
        {8, 2, {"lost 6 ACC in 2 runs at 1 for 0.6", "lost 6 ACC in 2 runs at 3 for 0.2", "lost 3 ACC samples at 6 for 0.1"}},
        // Even one ACC span a file is too many: all joined, and the file does not fit (refused).
        {4, 4, {"lost 15 ACC in 5 runs at 1 for 5.1"}},
    };
    for (const auto& c : cases) {
        auto a = base;
        EXPECT_EQ(join_runs_to_fit(a, c.capacity), c.joined) << c.capacity;
        std::vector<std::string> acc;
        std::int64_t lost = 0;
        for (const auto& x : a) {
            lost += x.lost_samples;
            if (x.lost_kind == 1) acc.push_back(x.text + " at " + fmt::format("{:g} for {:g}", x.onset_s, x.duration_s));
        }
        EXPECT_EQ(acc, c.acc) << c.capacity;
        EXPECT_EQ(lost, 4 * 5 + 5 * 3) << c.capacity;  // no lost sample goes unaccounted
        EXPECT_EQ(a.size(), 5 + c.acc.size()) << c.capacity;
        EXPECT_EQ(std::count_if(a.begin(), a.end(), [](const Annotation& x) { return x.bad && x.lost_kind == 0; }), 4) << c.capacity;
        EXPECT_EQ(a.front().text, "stream start");
    }
}

// The main signals' fill of different rates that meets is one bad span, exactly over it: a
// lost link's where it overlaps the link's span, but no wider than that fill and not over the
// main signals' data within the span; a link without their fill about it is no bad span. The
// other kinds' fill (impedance a second after each start) is a span of its own per kind, which
// widens no bad span. Other annotations stay as they were.
TEST(Annotations, BadSpansLieExactlyOverTheMainSignalsFill) {
    std::vector<Annotation> a;
    a.push_back({0.3, -1.0, "stream start", -1, {}, 0, 1});
    a.push_back({2.5, 1.0, LINK_LOST_TEXT, -1, {}, 0, 1});  // reported lost at 2.5 s, restarted at 3.5 s
    a.push_back({8.0, 0.5, LINK_LOST_TEXT, -1, {}, 0, 1});  // the main signals' data go on through it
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
