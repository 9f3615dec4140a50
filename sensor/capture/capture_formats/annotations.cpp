#include "sensor/capture/capture_formats/annotations.h"

#include <algorithm>

namespace sensor::capture_formats {

namespace {

// Short enough for the 40 bytes a text keeps: "BAD_lost 1234567 ImpX samples".
std::string lost_text(std::int64_t samples, const std::string& kind_name, bool bad) {
    return std::string(bad ? "BAD_" : "") + "lost " + std::to_string(samples) + " " + kind_name + " samples";
}

// Places of kinds of different rates meet within rounding.
constexpr double kMeet = 1e-9;

// `spans` sorted by start, those that overlap or meet joined.
std::vector<TimeSpan> joined(std::vector<TimeSpan> spans) {
    std::sort(spans.begin(), spans.end(), [](const TimeSpan& a, const TimeSpan& b) { return a.start_s < b.start_s; });
    std::vector<TimeSpan> out;
    for (const auto& s : spans) {
        if (!(s.end_s > s.start_s)) continue;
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
                               std::int64_t samples, bool bad) {
    return {onset_s, duration_s, lost_text(samples, kind_name, bad), kind, kind_name, samples, bad};
}

bool main_signal(SignalKind kind) {
    return kind == SignalKind::NTF_EEG || kind == SignalKind::NTF_ECG || kind == SignalKind::NTF_EMG;
}

void annotate_fill(std::vector<Annotation>& annotations, std::vector<FillSpan> fill) {
    std::vector<TimeSpan> main;
    for (const auto& f : fill)
        if (f.main) main.push_back(f.span);
    std::vector<TimeSpan> links;
    std::erase_if(annotations, [&](const Annotation& a) {
        if (a.text != LINK_LOST_TEXT) return false;
        links.push_back({a.onset_s, a.onset_s + std::max(a.duration_s, 0.0)});
        return true;
    });
    // The spans a link overlaps or meets: joined, they are disjoint and in order, their ends too.
    const std::vector<TimeSpan> spans = joined(std::move(main));
    std::vector<bool> of_link(spans.size(), false);
    for (const auto& link : links) {
        auto it = std::lower_bound(spans.begin(), spans.end(), link.start_s - kMeet,
                                   [](const TimeSpan& span, double t) { return span.end_s < t; });
        const bool any = it != spans.end() && it->start_s <= link.end_s + kMeet;
        for (; it != spans.end() && it->start_s <= link.end_s + kMeet; ++it)
            of_link[static_cast<std::size_t>(it - spans.begin())] = true;
        if (!any) annotations.push_back({link.start_s, link.end_s - link.start_s, "link lost", -1, {}, 0});
    }
    for (std::size_t i = 0; i < spans.size(); ++i)
        annotations.push_back({spans[i].start_s, spans[i].end_s - spans[i].start_s,
                               of_link[i] ? LINK_LOST_TEXT : NO_DATA_TEXT, -1, {}, 0});
    // Each other kind's fill on its own, in the order the kinds first come.
    std::vector<std::string> names;
    for (const auto& f : fill)
        if (!f.main && std::find(names.begin(), names.end(), f.kind_name) == names.end()) names.push_back(f.kind_name);
    for (const auto& name : names) {
        std::vector<TimeSpan> of_kind;
        for (const auto& f : fill)
            if (!f.main && f.kind_name == name) of_kind.push_back(f.span);
        for (const auto& span : joined(std::move(of_kind)))
            annotations.push_back({span.start_s, span.end_s - span.start_s, "no " + name + " data", -1, {}, 0});
    }
}

int annotation_signals_for(std::uint64_t expected, std::uint64_t records) {
    if (records == 0) records = 1;
    const std::uint64_t per_record = (expected + records - 1) / records;
    return static_cast<int>(std::clamp<std::uint64_t>(per_record, 1, MAX_ANNOTATION_SIGNALS));
}

}  // namespace sensor::capture_formats
