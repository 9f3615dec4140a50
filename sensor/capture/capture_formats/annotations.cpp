#include "sensor/capture/capture_formats/annotations.h"

#include <algorithm>

namespace sensor::capture_formats {

namespace {

// Short enough for the 40 bytes a text keeps: "BAD_lost 1234567 ImpX in 12345 runs".
std::string lost_text(std::int64_t samples, const std::string& kind_name, int runs) {
    std::string text = "BAD_lost " + std::to_string(samples) + " " + kind_name;
    text += runs > 1 ? " in " + std::to_string(runs) + " runs" : std::string(" samples");
    return text;
}

}  // namespace

std::optional<std::string> event_annotation(const std::string& event, bool& streaming, bool& link_lost) {
    if (event == "stream_start") {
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
        if (!streaming) return "disconnect";
        streaming = false;
        link_lost = true;
        return "link lost";
    }
    return event.empty() ? std::nullopt : std::optional<std::string>(event);
}

Annotation lost_run_annotation(double onset_s, double duration_s, int kind, const std::string& kind_name,
                               std::int64_t samples) {
    return {onset_s, duration_s, lost_text(samples, kind_name, 1), kind, kind_name, samples, 1};
}

void annotate_fill(std::vector<Annotation>& annotations, std::vector<TimeSpan> fill) {
    struct Part {
        TimeSpan span;
        bool link = false;
    };
    std::vector<Part> parts;
    for (const auto& f : fill)
        if (f.end_s > f.start_s) parts.push_back({f, false});
    if (parts.empty()) return;
    std::erase_if(annotations, [&](const Annotation& a) {
        if (a.text != LINK_LOST_TEXT) return false;
        parts.push_back({{a.onset_s, a.onset_s + std::max(a.duration_s, 0.0)}, true});
        return true;
    });
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.span.start_s < b.span.start_s; });
    // Places of kinds of different rates meet within rounding.
    constexpr double kMeet = 1e-9;
    for (std::size_t i = 0; i < parts.size();) {
        TimeSpan joined = parts[i].span;
        bool link = parts[i].link;
        std::size_t j = i + 1;
        for (; j < parts.size() && parts[j].span.start_s <= joined.end_s + kMeet; ++j) {
            joined.end_s = std::max(joined.end_s, parts[j].span.end_s);
            link = link || parts[j].link;
        }
        annotations.push_back({joined.start_s, joined.end_s - joined.start_s, link ? LINK_LOST_TEXT : NO_DATA_TEXT, -1, {}, 0, 1});
        i = j;
    }
}

int annotation_signals_for(std::uint64_t expected, std::uint64_t records) {
    if (records == 0) records = 1;
    const std::uint64_t per_record = (expected + records - 1) / records;
    return static_cast<int>(std::clamp<std::uint64_t>(per_record, 1, MAX_ANNOTATION_SIGNALS));
}

std::uint64_t fit_annotations(std::vector<Annotation>& annotations, std::uint64_t capacity, std::uint64_t& dropped) {
    std::stable_sort(annotations.begin(), annotations.end(),
                     [](const Annotation& a, const Annotation& b) { return a.onset_s < b.onset_s; });
    dropped = 0;
    std::uint64_t merged = 0;
    // Each pass merges every second neighbouring pair of one kind's runs, halving them.
    while (annotations.size() > capacity) {
        std::vector<Annotation> out;
        std::vector<std::ptrdiff_t> last_of_kind;  // index in out of the last run of each kind, when mergeable
        bool merged_any = false;
        for (auto& a : annotations) {
            if (a.lost_kind < 0) {
                out.push_back(std::move(a));
                continue;
            }
            const auto k = static_cast<std::size_t>(a.lost_kind);
            if (last_of_kind.size() <= k) last_of_kind.resize(k + 1, -1);
            if (last_of_kind[k] >= 0) {
                Annotation& prev = out[static_cast<std::size_t>(last_of_kind[k])];
                const double end = std::max(prev.onset_s + std::max(prev.duration_s, 0.0), a.onset_s + std::max(a.duration_s, 0.0));
                prev.duration_s = end - prev.onset_s;
                prev.lost_samples += a.lost_samples;
                prev.merged_runs += a.merged_runs;
                prev.text = lost_text(prev.lost_samples, prev.kind_name, prev.merged_runs);
                last_of_kind[k] = -1;
                ++merged;
                merged_any = true;
                continue;
            }
            out.push_back(std::move(a));
            last_of_kind[k] = static_cast<std::ptrdiff_t>(out.size() - 1);
        }
        annotations = std::move(out);
        if (!merged_any) break;
    }
    if (annotations.size() > capacity) {
        dropped = annotations.size() - capacity;
        annotations.resize(capacity);
    }
    return merged;
}

}  // namespace sensor::capture_formats
