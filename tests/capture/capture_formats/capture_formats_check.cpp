// capture_formats_check CAPTURE FILE [FILE...]: reads each BDF+/EDF+ FILE written from
// CAPTURE with EDFlib's own reader and checks it against the kit's decoding of the
// capture: labels, rates, units, sample counts, every sample within one digital step, and
// the onsets of the lost-sample annotations within one sample period, and that every kind
// the kit decodes is in one of the FILEs. Prints what
// it expects of each file as JSON (for the MNE-Python side of the test) and exits 1
// with the first mismatch.
#include <edflib.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sensor/capture/capture_formats/capture_probe.h"
#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_formats/edf_file.h"
#include "sensor/capture/capture_formats/record_plan.h"

namespace cf = sensor::capture_formats;

namespace {

struct Expected {
    std::vector<double> values;  // physical; NaN where nothing was delivered
    std::vector<std::int64_t> lost_run_starts;
    std::int64_t last_lost = -2;
    double anchor = -1.0;  // the stream start the samples count from
    std::int64_t anchor_position = 0;
};

int fail(const std::string& what) {
    fmt::print(stderr, "capture_formats_check: {}\n", what);
    return 1;
}

std::string trimmed(const char* text) {
    std::string s(text);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: capture_formats_check CAPTURE FILE...");
    const std::string capture = argv[1];
    const cf::CaptureProbe probe = cf::probe_capture(capture);
    nlohmann::ordered_json report = nlohmann::ordered_json::array();
    // The kinds whose samples the kit decodes, and those some file holds: every one must be in one.
    std::set<int> decoded_kinds, kinds_in_files;
    for (int f = 2; f < argc; ++f) {
        const std::string file = argv[f];
        edf_hdr_struct hdr{};
        if (edfopen_file_readonly(file.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS) != 0)
            return fail(file + ": EDFlib cannot open it (" + std::to_string(hdr.filetype) + ")");
        // The file's time origin, from its own header.
        std::tm tm{};
        tm.tm_year = hdr.startdate_year - 1900;
        tm.tm_mon = hdr.startdate_month - 1;
        tm.tm_mday = hdr.startdate_day;
        tm.tm_hour = hdr.starttime_hour;
        tm.tm_min = hdr.starttime_minute;
        tm.tm_sec = hdr.starttime_second;
        tm.tm_isdst = -1;
        const double origin_s = static_cast<double>(std::mktime(&tm)) + hdr.starttime_subsecond / 1e7;
        // Signals by label: the kit's batches of each kind are placed by their samples' times.
        std::map<std::string, int> signal_of;
        for (int s = 0; s < hdr.edfsignals; ++s) signal_of[trimmed(hdr.signalparam[s].label)] = s;
        std::map<int, Expected> expected;
        std::map<int, double> rate_of;
        std::map<int, std::string> kit_label_of;
        nlohmann::ordered_json signals = nlohmann::ordered_json::array();
        for (const auto& kind : probe.kinds) {
            for (std::size_t c = 0; c < kind.channels.size(); ++c) {
                const auto it = signal_of.find(cf::edf_label(kind.channels[c]));
                if (it == signal_of.end()) continue;
                const auto& p = hdr.signalparam[it->second];
                const double rate = double(p.smp_in_datarecord) * EDFLIB_TIME_DIMENSION / double(hdr.datarecord_duration);
                if (std::abs(rate - kind.rate) > 1e-9) return fail(fmt::format("{}: {} at {} Hz, not {}", file, kind.channels[c].label, rate, kind.rate));
                if (trimmed(p.physdimension) != kind.channels[c].unit)
                    return fail(fmt::format("{}: {} in '{}', not '{}'", file, kind.channels[c].label, p.physdimension, kind.channels[c].unit));
                kinds_in_files.insert(static_cast<int>(kind.kind));
                rate_of[it->second] = rate;
                kit_label_of[it->second] = kind.channels[c].label;
                expected[it->second];
            }
        }
        if (expected.empty()) return fail(file + ": no signal of the capture's kinds");
        sensor::capture_decoding::CapturePassCallbacks callbacks;
        callbacks.on_batches = [&](const std::vector<sensor::SignalBatchPtr>& batches) {
            for (const auto& b : batches) {
                if (!b->_channelSamples.empty() && !b->_channelSamples.front().empty())
                    decoded_kinds.insert(static_cast<int>(b->_signalKind));
                for (const auto& kind : probe.kinds) {
                    if (kind.kind != b->_signalKind) continue;
                    for (std::size_t c = 0; c < kind.channels.size() && c < b->_channelSamples.size(); ++c) {
                        const auto it = signal_of.find(cf::edf_label(kind.channels[c]));
                        if (it == signal_of.end()) continue;
                        Expected& e = expected[it->second];
                        for (const auto& sample : b->_channelSamples[c]) {
                            // Each stream's start on the file's grid, then one place per index.
                            const double anchor = sample._absTimeStampInSec - double(sample._sampleIndex) / kind.rate;
                            if (e.anchor < 0 || std::abs(anchor - e.anchor) > 0.25 / kind.rate) {
                                e.anchor = anchor;
                                e.anchor_position = cf::grid_place(anchor - origin_s, kind.rate);
                            }
                            const std::int64_t pos = e.anchor_position + sample._sampleIndex;
                            if (pos < 0) continue;
                            if (e.values.size() <= std::size_t(pos)) e.values.resize(std::size_t(pos) + 1, NAN);
                            if (!std::isnan(e.values[std::size_t(pos)])) continue;  // the first placed stays, as in the file
                            e.values[std::size_t(pos)] = sample._isLost ? 0.0 : sample._data;  // lost: filled
                            if (sample._isLost) {
                                if (e.last_lost != pos - 1) e.lost_run_starts.push_back(pos);
                                e.last_lost = pos;
                            }
                        }
                    }
                }
            }
        };
        sensor::capture_decoding::decode_capture(capture, callbacks);
        for (auto& [s, e] : expected) {
            const auto& p = hdr.signalparam[s];
            const double step = (p.phys_max - p.phys_min) / double(p.dig_max - p.dig_min);
            std::vector<int> digital(static_cast<std::size_t>(p.smp_in_file));
            edfseek(hdr.handle, s, 0, EDFSEEK_SET);
            if (edfread_digital_samples(hdr.handle, s, int(digital.size()), digital.data()) != int(digital.size()))
                return fail(file + ": cannot read " + trimmed(p.label));
            std::size_t delivered = 0;
            for (std::size_t i = 0; i < e.values.size(); ++i) {
                if (std::isnan(e.values[i])) continue;
                ++delivered;
                if (i >= digital.size()) return fail(fmt::format("{}: {} ends before sample {}", file, trimmed(p.label), i));
                const double read = (digital[i] - p.dig_min) * step + p.phys_min;
                const double want = std::clamp(e.values[i], p.phys_min, p.phys_max);
                if (std::abs(read - want) > step * 1.0000001)
                    return fail(fmt::format("{}: {} sample {}: {} read, {} decoded (step {})", file, trimmed(p.label), i, read, want, step));
            }
            if (digital.size() < e.values.size())
                return fail(fmt::format("{}: {} holds {} samples, the capture {}", file, trimmed(p.label), digital.size(), e.values.size()));
            signals.push_back({{"label", trimmed(p.label)}, {"kit_label", kit_label_of[s]}, {"unit", trimmed(p.physdimension)}, {"rate", rate_of[s]},
                               {"samples", e.values.size()}, {"delivered", delivered}, {"step", step}});
        }
        // Every run of lost samples has an annotation at its onset, within one sample period.
        std::vector<double> lost_onsets;
        for (long long i = 0; i < hdr.annotations_in_file; ++i) {
            edf_annotation_struct a{};
            edf_get_annotation(hdr.handle, int(i), &a);
            // "BAD_lost 5 EEG samples" of a main signal, "lost 2 IMU samples" of another kind.
            const std::string text = a.annotation;
            if (text.starts_with("BAD_lost ") || text.starts_with("lost "))
                lost_onsets.push_back(double(a.onset) / EDFLIB_TIME_DIMENSION);
        }
        nlohmann::ordered_json runs = nlohmann::ordered_json::array();
        for (const auto& [s, e] : expected) {
            if (hdr.signalparam[s].smp_in_datarecord == 0) continue;
            const double rate = rate_of[s];
            for (const auto start : e.lost_run_starts) {
                const double onset = double(start) / rate;
                bool found = false;
                for (const double o : lost_onsets) found = found || std::abs(o - onset) <= 1.0 / rate;
                if (!found) return fail(fmt::format("{}: no lost-samples annotation at {} s ({})", file, onset, trimmed(hdr.signalparam[s].label)));
                runs.push_back(onset);
            }
        }
        edfclose_file(hdr.handle);
        report.push_back({{"file", file}, {"signals", signals}, {"lost_onsets", runs}});
    }
    for (const int kind : decoded_kinds)
        if (!kinds_in_files.contains(kind))
            return fail(fmt::format("{}: the kit decodes {} samples, which no file holds", capture,
                                    cf::kind_short_name(static_cast<sensor::SignalKind>(kind))));
    fmt::print("{}\n", report.dump());
    return 0;
}
