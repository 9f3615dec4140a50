/*
 * Turns link events, runs of lost samples and spans of fill into annotations, and fits their
 * number to a limit. Events must be passed in time order, because event_annotation carries the
 * stream and link state from one call to the next in its caller's flags. annotate_fill finds lost
 * links by their exact text, so they must be in the list before it runs. join_runs_to_fit then
 * merges lost runs that are not bad, and annotation_signals_for turns a count of annotations into
 * signals per datarecord.
 */
#include "sensor/capture/capture_formats/annotations.h"

#include <algorithm>

namespace sensor::capture_formats {

namespace {

// Short enough for the 40 bytes a text keeps: "BAD_lost 1234567 ImpX in 12345 runs".
std::string lost_text(std::int64_t samples, const std::string& kind_name, int runs, bool bad) {
    // For example, 5 samples of EEG in one bad run give "BAD_lost 5 EEG samples"; 12 of IMU in 3
    // runs, not bad, give "lost 12 IMU in 3 runs".
    std::string text = std::string(bad ? "BAD_" : "") + "lost " + std::to_string(samples) + " " + kind_name;
    text += runs > 1 ? " in " + std::to_string(runs) + " runs" : std::string(" samples");
    return text;
}

// Places of kinds of different rates meet within rounding.
constexpr double kMeet = 1e-9;

// `spans` sorted by start, those that overlap or meet joined.
std::vector<TimeSpan> joined(std::vector<TimeSpan> spans) {
    std::sort(spans.begin(), spans.end(), [](const TimeSpan& a, const TimeSpan& b) { return a.start_s < b.start_s; });
    std::vector<TimeSpan> out;
    for (const auto& s : spans) {
        // Empty and reversed spans are dropped, so what is returned has positive lengths.
        if (!(s.end_s > s.start_s)) continue;
        // Spans 0-2, 1-3 and 3-4 become 0-4. The larger end is kept because a later span may lie
        // inside an earlier one: 0-10 and 2-5 stay 0-10.
        if (!out.empty() && s.start_s <= out.back().end_s + kMeet)
            out.back().end_s = std::max(out.back().end_s, s.end_s);
        else
            out.push_back(s);
    }
    return out;
}

}  // namespace

std::optional<std::string> event_annotation(const std::string& event, bool& streaming, bool& link_lost) {
    if (event == "stream_start") {
        // Read before the flag is cleared below, or a restart after a lost link would look like a
        // first start.
        const bool restored = link_lost;
        streaming = true;
        link_lost = false;
        return restored ? "link restored, stream start" : "stream start";
    }
    if (event == "stream_stop") {
        streaming = false;
        return "stream stop";
    }
    if (event == "disconnect") {
        // Without a running stream a disconnect loses no data: it is named plainly and link_lost
        // is left as it was.
        if (!streaming) return "disconnect";
        streaming = false;
        link_lost = true;
        return "link lost";
    }
    // Other events keep their own name as text and change neither flag.
    return event.empty() ? std::nullopt : std::optional<std::string>(event);
}

Annotation lost_run_annotation(double onset_s, double duration_s, int kind, const std::string& kind_name,
                               std::int64_t samples, bool bad) {
    return {onset_s, duration_s, lost_text(samples, kind_name, 1, bad), kind, kind_name, samples, 1, bad};
}

bool main_signal(SignalKind kind) {
    return kind == SignalKind::NTF_EEG || kind == SignalKind::NTF_ECG || kind == SignalKind::NTF_EMG;
}

void annotate_fill(std::vector<Annotation>& annotations, std::vector<FillSpan> fill) {
    std::vector<TimeSpan> main;
    for (const auto& f : fill)
        if (f.main) main.push_back(f.span);
    std::vector<TimeSpan> links;
    // Lost links are taken out here and put back below with the extent of the fill. A negative
    // duration means none, so such a link counts as a single moment.
    std::erase_if(annotations, [&](const Annotation& a) {
        if (a.text != LINK_LOST_TEXT) return false;
        links.push_back({a.onset_s, a.onset_s + std::max(a.duration_s, 0.0)});
        return true;
    });
    // The spans a link overlaps or meets: joined, they are disjoint and in order, their ends too.
    const std::vector<TimeSpan> spans = joined(std::move(main));
    std::vector<bool> of_link(spans.size(), false);
    for (const auto& link : links) {
        // Searching by end works because the joined spans are disjoint and ordered. With spans
        // 0-2, 5-8 and 10-12, a link over 6-11 starts at 5-8 and marks the last two.
        auto it = std::lower_bound(spans.begin(), spans.end(), link.start_s - kMeet,
                                   [](const TimeSpan& span, double t) { return span.end_s < t; });
        // Settled before the loop moves the iterator on.
        const bool any = it != spans.end() && it->start_s <= link.end_s + kMeet;
        for (; it != spans.end() && it->start_s <= link.end_s + kMeet; ++it)
            of_link[static_cast<std::size_t>(it - spans.begin())] = true;
        if (!any) annotations.push_back({link.start_s, link.end_s - link.start_s, "link lost", -1, {}, 0, 1});
    }
    // The lost_kind of -1 keeps these spans out of the joining in join_runs_to_fit.
    for (std::size_t i = 0; i < spans.size(); ++i)
        annotations.push_back({spans[i].start_s, spans[i].end_s - spans[i].start_s,
                               of_link[i] ? LINK_LOST_TEXT : NO_DATA_TEXT, -1, {}, 0, 1});
    // Each other kind's fill on its own, in the order the kinds first come.
    std::vector<std::string> names;
    for (const auto& f : fill)
        if (!f.main && std::find(names.begin(), names.end(), f.kind_name) == names.end()) names.push_back(f.kind_name);
    for (const auto& name : names) {
        std::vector<TimeSpan> of_kind;
        for (const auto& f : fill)
            if (!f.main && f.kind_name == name) of_kind.push_back(f.span);
        for (const auto& span : joined(std::move(of_kind)))
            annotations.push_back({span.start_s, span.end_s - span.start_s, "no " + name + " data", -1, {}, 0, 1});
    }
}

// Each join removes one annotation, so 70 against a capacity of 64 ask for 6 joins. With only 4
// stretches to join across, 66 remain and 4 is returned.
std::uint64_t join_runs_to_fit(std::vector<Annotation>& annotations, std::uint64_t capacity) {
    if (annotations.size() <= capacity) return 0;
    const std::uint64_t excess = annotations.size() - capacity;
    // Each kind's runs in time order, and the stretch after each but its last.
    std::vector<std::vector<std::size_t>> runs;
    for (std::size_t i = 0; i < annotations.size(); ++i) {
        const Annotation& a = annotations[i];
        if (a.lost_kind < 0 || a.bad) continue;
        // Lists are indexed by kind number; a kind without runs leaves an empty list, which the
        // loops below pass over.
        if (runs.size() <= static_cast<std::size_t>(a.lost_kind)) runs.resize(static_cast<std::size_t>(a.lost_kind) + 1);
        runs[static_cast<std::size_t>(a.lost_kind)].push_back(i);
    }
    struct Stretch {
        double seconds;
        std::size_t kind, after;  // after the kind's run `after`
    };
    std::vector<Stretch> stretches;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        auto& of_kind = runs[k];
        // Only the indices are sorted, so the annotations keep their places.
        std::stable_sort(of_kind.begin(), of_kind.end(),
                         [&](std::size_t x, std::size_t y) { return annotations[x].onset_s < annotations[y].onset_s; });
        for (std::size_t r = 0; r + 1 < of_kind.size(); ++r) {
            const Annotation& a = annotations[of_kind[r]];
            // Measured from one run's end to the next one's onset: a run at 10 s lasting 2 s and
            // one at 15 s lie 3 s apart. Overlapping runs give a negative stretch and so are
            // joined first.
            stretches.push_back({annotations[of_kind[r + 1]].onset_s - (a.onset_s + std::max(a.duration_s, 0.0)), k, r});
        }
    }
    const std::size_t joins = static_cast<std::size_t>(std::min<std::uint64_t>(excess, stretches.size()));
    std::stable_sort(stretches.begin(), stretches.end(),
                     [](const Stretch& a, const Stretch& b) { return a.seconds < b.seconds; });
    std::vector<std::vector<bool>> joined(runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) joined[k].assign(runs[k].size(), false);
    // A true entry at r means that runs r and r + 1 of that kind become one.
    for (std::size_t j = 0; j < joins; ++j) joined[stretches[j].kind][stretches[j].after] = true;
    // Each chain of joined runs becomes its first, spanning to the last's end.
    std::vector<bool> gone(annotations.size(), false);
    for (std::size_t k = 0; k < runs.size(); ++k) {
        for (std::size_t r = 0; r < runs[k].size();) {
            Annotation& head = annotations[runs[k][r]];
            std::size_t next = r + 1;
            // With joins after runs 0 and 1, run 0 takes in 1 and 2, and the outer loop goes on at
            // run 3.
            for (; next < runs[k].size() && joined[k][next - 1]; ++next) {
                const Annotation& a = annotations[runs[k][next]];
                // The later end wins, so a run lying inside the head does not shorten it.
                head.duration_s = std::max(head.onset_s + std::max(head.duration_s, 0.0), a.onset_s + std::max(a.duration_s, 0.0)) -
                                  head.onset_s;
                head.lost_samples += a.lost_samples;
                head.merged_runs += a.merged_runs;
                gone[runs[k][next]] = true;
            }
            if (next > r + 1) head.text = lost_text(head.lost_samples, head.kind_name, head.merged_runs, head.bad);
            r = next;
        }
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < annotations.size(); ++i)
        if (!gone[i]) {
            // Survivors move down over the gaps in their old order; the test avoids moving an
            // element onto itself.
            if (at != i) annotations[at] = std::move(annotations[i]);
            ++at;
        }
    annotations.resize(at);
    return joins;
}

int annotation_signals_for(std::uint64_t expected, std::uint64_t records) {
    if (records == 0) records = 1;
    // Rounds up: 130 annotations over 60 datarecords need 3 signals. None expected gives 0, which
    // the clamp raises to 1.
    const std::uint64_t per_record = (expected + records - 1) / records;
    return static_cast<int>(std::clamp<std::uint64_t>(per_record, 1, MAX_ANNOTATION_SIGNALS));
}

}  // namespace sensor::capture_formats
