#include "sensor/capture/capture_formats/capture_conversion.h"

#include "sensor/base/platform_os/calendar_time.h"
#include "sensor/base/platform_os/utf8_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "sensor/capture/capture_decoding/held_notifications.h"
#include "sensor/capture/capture_decoding/record_walk.h"
#include "sensor/capture/capture_export/capture_to_csv.h"
#include "sensor/capture/capture_formats/annotations.h"
#include "sensor/capture/capture_formats/capture_probe.h"
#include "sensor/capture/capture_formats/data_ranges.h"
#include "sensor/capture/capture_formats/edf_recording.h"
#include "sensor/capture/capture_formats/fill_bound.h"
#include "sensor/capture/capture_formats/input_groups.h"
#include "sensor/capture/capture_formats/lost_placeholders.h"
#include "sensor/capture/capture_formats/output_names.h"
#include "sensor/capture/capture_formats/output_staging.h"
#include "sensor/capture/capture_formats/record_plan.h"
#include "sensor/capture/capture_formats/recording_plan.h"
#include "sensor/capture/capture_formats/sample_table.h"

namespace sensor::capture_formats {

namespace fs = std::filesystem;
using capture_decoding::CaptureDamage;

namespace {

void require_capture(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path_from_utf8(path), ec))
        throw FileNotFoundError("bin file not found: " + path);
    if (fs::file_size(path_from_utf8(path), ec) == 0 && !ec) throw CaptureExportError(path, 0, 0, "an empty file holds no capture");
}

// EDF header texts are ASCII: anything else becomes '_'.
[[maybe_unused]] std::string ascii(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '_';
    return text;
}

// The header's start of a file beginning at `origin_s` (Unix seconds), none where EDF's
// two-digit years (1985 to 2084) cannot hold it.
[[maybe_unused]] std::optional<EdfStart> datable_edf_start(double origin_s) {
    if (!(std::abs(origin_s) < 1e15)) return std::nullopt;
    const auto whole = static_cast<std::time_t>(std::floor(origin_s));
    std::tm tm{};
    if (!local_calendar_time(whole, tm)) return std::nullopt;
    EdfStart start{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
    start.subsecond_100ns = static_cast<int>(std::llround((origin_s - static_cast<double>(whole)) * 1e7));
    if (start.subsecond_100ns > 9999999) start.subsecond_100ns = 9999999;
    if (start.year < 1985 || start.year > 2084) return std::nullopt;
    return start;
}

// A capture's own start outside those years keeps the format's default date, as it always has.
[[maybe_unused]] EdfStart edf_start(double origin_s) { return datable_edf_start(origin_s).value_or(EdfStart{}); }

struct PlannedCapture {
    std::string path;
    std::vector<std::string> continuations;  // files the recording went on in, in order
    // Its files (`path`, then each continuation) as they stood before the first read: every
    // read of the conversion takes these records, however the files grow meanwhile.
    std::vector<capture_decoding::CaptureExtent*> extents;
    CaptureProbe probe;
    double origin_s = 0.0;
    OutputNaming naming;
};

// A file of a recording (`continuation`: not its first) that grew while it was converted:
// converted as it stood when the conversion began.
std::string grown_text(const capture_decoding::CaptureExtent& extent, bool continuation, std::uint64_t grown) {
    return fmt::format("{} grew while it was converted: it was converted as it stood when the conversion began, its "
                       "first {} bytes of whole records; the {} bytes after them were left for another export",
                       continuation ? "its continuation " + extent.path() : std::string("the capture"), extent.bytes(),
                       grown);
}

// Captures of one aligned start share the earliest start, on a whole second so that
// readers that ignore a start's fraction line them up too.
void assign_origins(std::vector<PlannedCapture>& planned) {
    std::vector<PlannedCapture*> order;
    for (auto& p : planned) order.push_back(&p);
    std::sort(order.begin(), order.end(),
              [](auto* a, auto* b) { return a->probe.stream_start_s < b->probe.stream_start_s; });
    double group_start = 0.0;
    bool have_group = false;
    for (auto* p : order) {
        if (!have_group || p->probe.stream_start_s - group_start > ALIGNED_START_WINDOW_S) {
            group_start = p->probe.stream_start_s;
            have_group = true;
        }
        p->origin_s = std::floor(group_start);
    }
}

// The progress of a recording's files (`bytes_total` in all), read as one, for the caller's
// callback.
class RecordingProgress {
public:
    RecordingProgress(const CaptureExportProgressCallback& on_progress, std::uint64_t bytes_total)
        : _on_progress(on_progress), _total(bytes_total) {}
    // The progress within the file being read, after the bytes of the files done.
    CaptureExportProgress& file() { return _file; }
    void file_done(std::uint64_t bytes) {
        _done += bytes;
        _file = {};
    }
    void say() const {
        if (!_on_progress) return;
        CaptureExportProgress whole = _file;
        whole.bytes_read = _done + _file.bytes_read;
        whole.bytes_total = std::max(_total, whole.bytes_read);
        _on_progress(whole);
    }

private:
    const CaptureExportProgressCallback& _on_progress;
    std::uint64_t _total;
    std::uint64_t _done = 0;
    CaptureExportProgress _file;
};

// The progress said every so many samples handed to the outputs or written by them, besides
// every few thousand records: a long stretch of fill, or a batch of many placeholders, then
// never runs long without it (a caller cancels a conversion by throwing from it).
class WorkPulse {
public:
    explicit WorkPulse(const RecordingProgress& progress) : _progress(progress) {}
    void operator()(std::uint64_t samples) {
        _since += samples;
        if (_since < kSamplesPerPulse) return;
        _since = 0;
        _progress.say();
    }
    void operator()(const SignalBatch& batch) {
        std::uint64_t samples = 0;
        for (const auto& list : batch._channelSamples) samples += list.size();
        (*this)(samples);
    }
    static constexpr std::uint64_t kSamplesPerPulse = 1 << 16;

private:
    const RecordingProgress& _progress;
    std::uint64_t _since = 0;
};

[[maybe_unused]] std::string kinds_suffix(const std::vector<KindLayout>& kinds, const RecordGroup& group) {
    std::string suffix;
    for (const auto m : group.members) suffix += (suffix.empty() ? "" : "-") + kind_short_name(kinds[m].kind);
    return suffix;
}

#if KELVANA_EDF_EXPORT
// The note for a kind no datarecord length fits.
std::string left_out_text(const KindLayout& kind) {
    const std::string name = kind_short_name(kind.kind);
    const auto shortest = record_units_for_rate(kind.rate);
    if (!shortest)
        return fmt::format("{} at {:g} Hz: no datarecord length up to 60 s gives its rate whole samples, so it was "
                           "left out",
                           name, kind.rate);
    const std::int64_t units = lengthened_to_minimum(*shortest);
    return fmt::format("{} at {:.10g} Hz: its shortest datarecord with whole samples, {:g} s, holds {:.0f} samples "
                       "over its channels, more than the {} a datarecord holds, so it was left out",
                       name, kind.rate, static_cast<double>(units) / RECORD_UNITS_PER_SECOND,
                       static_cast<double>(samples_per_record(kind.rate, units)) * static_cast<double>(kind.channels.size()),
                       MAX_RECORD_SAMPLES);
}

// One capture's outputs in the EDF family, fed batch by batch.
class EdfOutputs {
public:
    // No `staged`: a planning read, which writes nothing and whose notes are not said.
    // `max_files`: the files the recording may go on in.
    EdfOutputs(const PlannedCapture& planned, EdfKind kind, StagedOutputs* staged, std::vector<std::string>& notes,
               FillBudget& budget, WorkPulse& pulse, std::vector<RecordingPlan>& plans, const ValueSpans& spans,
               std::uint64_t max_files = 1)
        : _capture(planned.path)
    {
        const CaptureProbe& probe = planned.probe;
        std::vector<RecordKind> record_kinds;
        for (const auto& k : probe.kinds) record_kinds.push_back({k.rate, static_cast<std::int64_t>(k.channels.size())});
        const auto groups = group_by_record_length(record_kinds);
        // Each file's plan, laid out by the planning read.
        if (!staged) plans.assign(groups.size(), RecordingPlan{});
        if (groups.size() > 1)
            notes.push_back(fmt::format("no datarecord length up to 60 s gives every rate whole samples within the {} "
                                        "samples a datarecord holds: the kinds went to {} files",
                                        MAX_RECORD_SAMPLES, groups.size()));
        const double duration_s = std::max(0.0, probe.end_s - planned.origin_s) + 1.0;
        const double lost_per_s = probe.decoded_s > 0 ? static_cast<double>(probe.lost_runs_seen) / probe.decoded_s
                                                       : static_cast<double>(probe.lost_runs_seen);
        // A first guess of the annotation signals, from the head: each file is given those its own
        // annotations need when it is completed (edf_file.h), so a guess off only costs a copy of
        // the file. Each event may come with a span of fill (a restart's gap) of the main signals
        // and one of each other kind, and so may the file's ends. The estimate of a capture dated
        // absurdly far is held to 2^63: past it, as past what 64 annotation signals a datarecord
        // hold, it plans the same.
        const double spans_per_event = 1.0 + static_cast<double>(probe.kinds.size());
        const double estimate =
            spans_per_event * (static_cast<double>(probe.events) + 2) + lost_per_s * duration_s;
        const auto expected = static_cast<std::uint64_t>(std::min(estimate, 0x1p63));
        const std::string extension = kind == EdfKind::Bdf ? ".bdf" : ".edf";
        // EDF's 16 bits span what the data hold (measured by the planning read); BDF's 24 keep
        // the full scale.
        std::vector<KindLayout> kinds = probe.kinds;
        if (kind == EdfKind::Edf && staged) fit_ranges_to_values(kinds, spans.spans());
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const RecordGroup& group = groups[g];
            if (!group.record_units) {
                notes.push_back(left_out_text(probe.kinds[group.members.front()]));
                continue;
            }
            EdfRecordingSetup setup;
            setup.header.kind = kind;
            setup.header.record_units = *group.record_units;
            const double record_s = static_cast<double>(*group.record_units) / RECORD_UNITS_PER_SECOND;
            setup.header.annotation_signals =
                annotation_signals_for(expected, static_cast<std::uint64_t>(std::ceil(duration_s / record_s)));
            setup.header.start = edf_start(planned.origin_s);
            setup.header.patient = "X";
            setup.header.equipment = ascii(probe.device_name.empty() ? "kelvana sensor" : probe.device_name);
            // Short: the recording field keeps 40 characters for the device's name and these.
            setup.header.recording_additional =
                ascii(probe.device_mac + (probe.firmware.empty() ? "" : " fw " + probe.firmware));
            // Its lost samples are granted as they are handed on, a sample each channel; the file
            // takes what it fills beside them from the export's budget itself.
            for (const auto m : group.members) {
                setup.kinds.push_back(kinds[m]);
                _kinds.push_back(kinds[m].kind);
                budget.charge_per_sample(kinds[m].kind, static_cast<double>(kinds[m].channels.size()));
            }
            setup.origin_s = planned.origin_s;
            setup.budget = &budget;
            setup.plan = g < plans.size() ? &plans[g] : nullptr;
            setup.on_work = [&pulse](std::uint64_t samples) { pulse(samples); };
            setup.max_files = max_files;
            if (!staged) {
                _recordings.push_back(std::make_unique<EdfRecording>(std::string(), std::move(setup)));
                continue;
            }
            const std::string suffix = groups.size() > 1 ? kinds_suffix(probe.kinds, group) : "";
            const std::string final_path = output_path(planned.naming, suffix, extension, groups.size() == 1);
            // A stretch the budget cannot fill: the recording goes on in a next file, staged with the others.
            setup.next_part = [&staged = *staged, final_path](int part, double start_s) {
                const std::string name = part_path(final_path, part);
                // A next file's start is the one place its samples' times are said: one no header
                // can hold would date them wrong.
                const auto start = datable_edf_start(start_s);
                if (!start)
                    throw UndatableMark(fmt::format("the recording goes on in {} at {:.0f} s after 1970 (UTC), a start "
                                                    "EDF+ cannot date: its header holds the years 1985 to 2084",
                                                    name, start_s));
                return EdfPartFile{staged.stage(name), name, *start};
            };
            _recordings.push_back(std::make_unique<EdfRecording>(staged->stage_recording(final_path), std::move(setup)));
            const auto& ranges = _recordings.back()->ranges();
            notes.insert(notes.end(), ranges.begin(), ranges.end());
        }
    }

    // Whether a file holds `kind` (a kind no datarecord length fits is in none).
    bool writes(SignalKind kind) const { return std::find(_kinds.begin(), _kinds.end(), kind) != _kinds.end(); }
    void add_batch(const SignalBatch& batch) {
        refusing([&] {
            for (auto& r : _recordings) r->add_batch(batch);
        });
    }
    void add_event(double onset_s, const std::string& name) {
        refusing([&] {
            for (auto& r : _recordings) r->add_capture_event(onset_s, name);
        });
    }
    void finish(std::vector<std::string>& notes) {
        refusing([&] {
            for (auto& r : _recordings) {
                auto more = r->finish();
                notes.insert(notes.end(), more.begin(), more.end());
            }
        });
    }

private:
    // A refusal of one of the files, which names what in it (a file's parts are written as the
    // data come), said of the capture: one of several converted together.
    template <class Work>
    void refusing(Work&& work) const {
        try {
            work();
        } catch (const FillRefused& e) {
            throw std::runtime_error(_capture + ": " + e.what());
        } catch (const UndatableMark& e) {
            throw std::runtime_error(_capture + ": " + e.what());
        } catch (const AnnotationsRefused& e) {
            throw std::runtime_error(_capture + ": " + e.what());
        }
    }

    std::vector<std::unique_ptr<EdfRecording>> _recordings;
    std::vector<SignalKind> _kinds;
    std::string _capture;
};
#else
// Without the EDF writer convert_captures refuses these formats before any capture is read,
// so this is never made.
class EdfOutputs {
public:
    EdfOutputs(const PlannedCapture&, EdfKind, StagedOutputs*, std::vector<std::string>&, FillBudget&, WorkPulse&,
               std::vector<RecordingPlan>&, const ValueSpans&, std::uint64_t = 1) {
        throw std::logic_error(kEdfUnavailable);
    }
    bool writes(SignalKind) const { return false; }
    void add_batch(const SignalBatch&) {}
    void add_event(double, const std::string&) {}
    void finish(std::vector<std::string>&) {}
};
#endif

class SampleOutputs {
public:
    // No `staged`: a planning read, which writes nothing.
    SampleOutputs(const PlannedCapture& planned, StagedOutputs* staged, FillBudget& budget, WorkPulse& pulse)
        : _link_gaps(budget), _pulse(pulse) {
        const auto& kinds = planned.probe.kinds;
        for (const auto& k : kinds) {
            const std::string final_path = output_path(planned.naming, kind_short_name(k.kind), ".csv", kinds.size() == 1);
            if (staged)
                _tables.push_back(std::make_unique<SampleTable>(staged->stage(final_path), k, planned.probe.stream_start_s));
            // A lost row costs its channels and its own columns.
            budget.charge_per_sample(k.kind, static_cast<double>(k.channels.size()) + TABLE_ROW_VALUES);
        }
    }
    void add_batch(const SignalBatch& batch) {
        _link_gaps.pass(batch, [&](const SignalBatch& b) {
            for (auto& t : _tables) t->add_batch(b);
            if (&b != &batch) _pulse(b);  // a gap's placeholders; the batch itself is counted by the caller
        });
    }
    void add_event(const std::string& name) {
        const bool was_lost = _link_lost;
        event_annotation(name, _streaming, _link_lost);
        if (_link_lost && !was_lost) _link_gaps.link_lost();
    }
    void finish() {
        for (auto& t : _tables) t->close();
    }

private:
    std::vector<std::unique_ptr<SampleTable>> _tables;
    // A lost link's gap is rows of lost samples, as a lost package's are: the file's rows
    // then run on at the kind's rate, as BDF+/EDF+ fill the gap.
    LinkGapSamples _link_gaps;
    WorkPulse& _pulse;
    bool _streaming = false;
    bool _link_lost = false;
};

// A scale factor that gives no finite range, or values beyond single precision (which the
// kit's batches carry samples in, and refuse what leaves it), is the capture's fault:
// refused naming the kind (or the IMU's signal) and the configuration, whatever the format.
void refuse_unscalable_kinds(const std::string& capture, const CaptureProbe& probe) {
    if (!probe.unscalable_kinds.empty())
        throw CaptureExportError(capture, probe.config_record, probe.config_offset,
                                 fmt::format("{}", fmt::join(probe.unscalable_kinds, "; ")));
    for (const auto& kind : probe.kinds) {
        for (const auto& c : kind.channels) {
            const bool finite = std::isfinite(c.physical_min) && std::isfinite(c.physical_max);
            constexpr double kFloatMax = std::numeric_limits<float>::max();
            if (finite && std::abs(c.physical_min) <= kFloatMax && std::abs(c.physical_max) <= kFloatMax) continue;
            throw CaptureExportError(
                capture, probe.config_record, probe.config_offset,
                fmt::format("{}: the capture's configuration gives it a scale factor of {}, so its values {}", c.label,
                            c.resolution,
                            finite ? "leave the single-precision range the kit carries samples in"
                                   : "have no physical range a file could hold"));
        }
    }
}

// A capture of which nothing decodes, refused at the place that says why: its end, reached
// without a configuration record (nothing decodes without one) or without data records, named
// by its count of records and its size; else the configuration, which may have refused every
// kind's scale factor.
[[noreturn]] void refuse_nothing_decoded(capture_decoding::CaptureExtent& extent, const CaptureProbe& probe) {
    const std::string& capture = extent.path();
    std::uint64_t records = 0, configs = 0, data = 0;
    CaptureExportProgress read;
    capture_decoding::RecordWalkSetup walk;
    walk.extent = &extent;
    capture_decoding::walk_records(
        capture, read,
        [&](const capture_writer::BinRecord& r) {
            ++records;
            configs += r.record_type == capture_writer::BIN_RECORD_CONFIG;
            data += r.record_type == capture_writer::BIN_RECORD_DATA;
            return true;
        },
        walk);
    if (configs == 0)
        throw CaptureExportError(capture, records, read.bytes_read,
                                 fmt::format("the capture ends without a device configuration record, which decoding "
                                             "needs, so its {} data records hold no samples to convert",
                                             data));
    if (data == 0)
        throw CaptureExportError(capture, records, read.bytes_read,
                                 "the capture ends without data records: it holds no samples to convert");
    std::string why = "no data record decoded";
    for (const auto& refused : probe.refused_kinds) why += "; " + refused;
    throw CaptureExportError(capture, probe.config_record, probe.config_offset,
                             "the capture holds no decoded samples to convert (" + why + ")");
}

// A recording's files read in order, as one: each continuation begins after its worker
// ended under the stream, which is a lost link to whoever reads the output, so a stream
// still running at the end of a file is ended there as the link's loss, at its last data.
// Progress counts the bytes of every file, `dropped_before_config` the notifications each file
// had before its configuration past the bound of what waits for it. Reading stops at the
// first damaged file.
struct FileDamage {
    std::string file;
    CaptureDamage damage;
};

std::optional<FileDamage> read_recording(const PlannedCapture& planned,
                                         const capture_decoding::CapturePassCallbacks& callbacks,
                                         RecordingProgress& progress,
                                         std::uint64_t& dropped_before_config, std::uint64_t& unsettled_anchors,
                                         bool values_unwanted) {
    std::vector<std::string> files{planned.path};
    files.insert(files.end(), planned.continuations.begin(), planned.continuations.end());
    capture_decoding::CapturePassCallbacks each = callbacks;
    each.on_progress = [&] { progress.say(); };
    bool streaming = false;
    each.on_event = [&](std::uint64_t ts_ms, const std::string& name) {
        if (name == "stream_start") streaming = true;
        if (name == "stream_stop" || name == "disconnect") streaming = false;
        if (callbacks.on_event) callbacks.on_event(ts_ms, name);
    };
    capture_decoding::CapturePassOptions options;
    options.values_unwanted = values_unwanted;
    for (std::size_t i = 0; i < files.size(); ++i) {
        options.extent = planned.extents[i];
        const auto summary = capture_decoding::decode_capture(files[i], each, options, progress.file());
        progress.say();
        dropped_before_config += summary.dropped_before_config;
        unsettled_anchors += summary.unsettled_anchors;
        if (summary.damage) return FileDamage{files[i], *summary.damage};
        progress.file_done(summary.bytes_total);
        const bool continued = i + 1 < files.size();
        if (continued && streaming && summary.first_data_ts && callbacks.on_event)
            callbacks.on_event(summary.last_data_ts, "disconnect");
        streaming = false;
    }
    return std::nullopt;
}


// What a planning read of a recording measured: the fill that comes first (its lost samples and,
// in BDF+/EDF+, the fill beside data and the datarecords its next files would begin and end
// with), and its records that a next file could begin before (data and events).
struct FillPlan {
    double first_values = 0.0;
    std::uint64_t records = 0;
    std::vector<RecordingPlan> recordings;  // of BDF+/EDF+: one a file
    ValueSpans spans;                       // of EDF+'s kinds, whose ranges follow them
};

// Decodes the whole recording into its outputs (none are written with no `staged`, where
// `plan` is measured); returns the damage, if any. A kind the first look did not find (its
// first batch came after the look's head, or in a continuation) goes into `late`, with every
// other such kind to the end of the recording, and then nothing more into the outputs or the
// result: the caller converts the recording again with them.
std::optional<FileDamage> read_into(const PlannedCapture& planned, const CaptureConversionOptions& options,
                                    StagedOutputs* staged, FillBudget& budget, RecordingProgress& progress,
                                    WorkPulse& pulse, std::vector<std::string>& notes, std::vector<KindLayout>& late,
                                    FillPlan& plan) {
    std::optional<EdfOutputs> edf;
    std::optional<SampleOutputs> samples;
    if (options.format == CaptureFormat::Samples)
        samples.emplace(planned, staged, budget, pulse);
    else
        edf.emplace(planned, options.format == CaptureFormat::Bdf ? EdfKind::Bdf : EdfKind::Edf, staged, notes,
                    budget, pulse, plan.recordings, plan.spans, plan.records + 1);
    capture_decoding::CapturePassCallbacks callbacks;
    const auto planned_kind = [&](SignalKind kind) {
        const auto& kinds = planned.probe.kinds;
        return std::any_of(kinds.begin(), kinds.end(), [&](const KindLayout& k) { return k.kind == kind; });
    };
    const DeviceSessionDataCtx* context = nullptr;
    SkippedSamples skipped(budget);
    // The planning read of EDF+ measures the span of each channel's values too.
    const bool measures_spans = !staged && options.format == CaptureFormat::Edf;
    if (measures_spans) plan.spans = ValueSpans(planned.probe.kinds);
    const BatchSink to_outputs = [&](const SignalBatch& batch) {
        if (edf) edf->add_batch(batch);
        if (samples) samples->add_batch(batch);
        pulse(batch);
    };
    callbacks.on_record = [&](const capture_writer::BinRecord& record) {
        if (!staged && record.record_type == capture_writer::BIN_RECORD_DATA) ++plan.records;
    };
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches) {
            const SignalKind kind = b->_signalKind;
            if (!planned_kind(kind) && context && b->_sampleRate > 0 && b->_channelCount > 0 &&
                std::none_of(late.begin(), late.end(), [&](const KindLayout& k) { return k.kind == kind; }))
                late.push_back(kind_layout(*b, context->signalBatchs));
            // A kind no file holds (no datarecord length fits it, as its note says) is filled
            // nowhere, and no note says it was not.
            if (!late.empty() || !(edf ? edf->writes(kind) : planned_kind(kind))) continue;
            if (measures_spans) plan.spans.add(*b);
            skipped.pass(*b, to_outputs);
        }
    };
    callbacks.on_event = [&](std::uint64_t ts_ms, const std::string& name) {
        if (!staged) ++plan.records;
        if (edf) edf->add_event(static_cast<double>(ts_ms) / 1000.0 - planned.origin_s, name);
        if (samples) samples->add_event(name);
    };
    // Every configuration past the first look (and each continuation's) is held to what the
    // look held the head to: refused as the probe's would be, naming its record.
    std::vector<std::string> refused_kinds = planned.probe.refused_kinds;
    // Each file's context, from before its first batch (a continuation's is its own).
    callbacks.on_config = [&](const nlohmann::ordered_json&, DeviceSessionDataCtx& ctx) { context = &ctx; };
    callbacks.on_config_loaded = [&](DeviceSessionDataCtx& ctx) {
        context = &ctx;
        const auto problems = scale_problems(ctx.signalBatchs);
        add_refused_kinds(refused_kinds, problems);
        if (!problems.unscalable.empty())
            throw std::runtime_error(fmt::format("{}", fmt::join(problems.unscalable, "; ")));
    };
    std::uint64_t dropped_before_config = 0, unsettled_anchors = 0;
    // A planning read of what holds no values (it writes nothing, and measures no spans) takes
    // indices and times alone: the decoder converts no value for it.
    const bool values_unwanted = !staged && !measures_spans;
    const auto damage = read_recording(planned, callbacks, progress, dropped_before_config, unsettled_anchors, values_unwanted);
    if (!late.empty()) return damage;
    if (edf) edf->finish(notes);
    if (samples) samples->finish();
    if (!staged) {
        plan.first_values = budget.first_values();
        return damage;
    }
    if (dropped_before_config > 0) notes.push_back(capture_decoding::dropped_before_config_text(dropped_before_config));
    if (unsettled_anchors > 0) notes.push_back(capture_decoding::unsettled_anchors_text(unsettled_anchors));
    const auto unfilled = budget.notes();
    notes.insert(notes.end(), unfilled.begin(), unfilled.end());
    notes.insert(notes.end(), refused_kinds.begin(), refused_kinds.end());
    return damage;
}

// Converts the recording: a planning read first, which writes nothing, then the read into the
// files with the export's fill planned over the whole capture (read_into, whose `late` this
// returns with).
std::optional<FileDamage> convert_one(const PlannedCapture& planned, const CaptureConversionOptions& options,
                                      StagedOutputs& staged, CaptureConversionResult& result,
                                      std::vector<KindLayout>& late) {
    std::uint64_t bytes_total = 0;
    for (const auto* extent : planned.extents) bytes_total += extent->bytes();
    RecordingProgress progress(options.on_progress, bytes_total);
    WorkPulse pulse(progress);
    // What this export fills is bounded by the notifications the capture holds; of it the
    // recording's lost samples and fill beside data come first (measured by a read that
    // writes nothing, which refuses what the files would), and a stretch without data is
    // filled from what is left.
    const double allowance = fill_allowance(notification_bytes(planned.extents, [&] { progress.say(); }));
    FillPlan plan;
    {
        // Said as nothing converted yet, every so many samples read (through which a caller
        // may cancel it), and not for its files' ends.
        const CaptureExportProgressCallback unsaid_progress;
        RecordingProgress planning(unsaid_progress, bytes_total);
        WorkPulse planning_pulse(progress);
        FillBudget first_only(allowance);
        first_only.plan_first_only();
        std::vector<std::string> unsaid;
        const auto damage =
            read_into(planned, options, nullptr, first_only, planning, planning_pulse, unsaid, late, plan);
        if (!late.empty()) return damage;
    }
    FillBudget budget(allowance);
    budget.hold(plan.first_values);
    RecordingPlan::decide(plan.recordings, plan.first_values, allowance);
    return read_into(planned, options, &staged, budget, progress, pulse, result.notes, late, plan);
}

std::optional<FileDamage> convert_records(const std::string& capture, const OutputNaming& naming,
                                          const CaptureConversionOptions& options, StagedOutputs& staged) {
    const std::string final_path = output_path(naming, "", ".csv", true);
    capture_export::ExportOptions export_options;
    CaptureExportProgress last;
    export_options.on_progress = [&](const CaptureExportProgress& p) {
        last = p;
        if (options.on_progress) options.on_progress(p);
    };
    capture_export::capture_export(capture, staged.stage(final_path), export_options);
    if (last.bytes_read < last.bytes_total)
        if (const auto damage = capture_decoding::find_damage(capture)) return FileDamage{capture, *damage};
    return std::nullopt;
}

}  // namespace

bool format_available(CaptureFormat format) {
    return KELVANA_EDF_EXPORT || (format != CaptureFormat::Bdf && format != CaptureFormat::Edf);
}

std::vector<CaptureConversionResult> convert_captures(const std::vector<std::string>& captures,
                                                      const CaptureConversionOptions& options) {
    if (!format_available(options.format)) throw std::invalid_argument(kEdfUnavailable);
    // A BDF+ or EDF+ header is completed once the data is written: no stream to write as it goes.
    if (options.out == STANDARD_OUTPUT && (options.format == CaptureFormat::Bdf || options.format == CaptureFormat::Edf))
        throw std::invalid_argument("standard output takes a CSV only; a BDF+ or EDF+ conversion needs a file or folder");
    for (const auto& c : captures) require_capture(c);
    // The records CSV is of one file's records: continuations are converted each on their own.
    std::vector<InputGroup> groups;
    if (options.format == CaptureFormat::Records)
        for (const auto& c : captures) groups.push_back({{c}});
    else
        groups = group_inputs(captures);
    std::vector<PlannedCapture> planned;
    std::vector<std::string> stems;
    for (const auto& g : groups) {
        PlannedCapture p;
        p.path = g.files.front();
        p.continuations.assign(g.files.begin() + 1, g.files.end());
        p.naming = output_naming(p.path, options.out, groups.size() > 1);
        if (!p.naming.exact || *p.naming.exact != STANDARD_OUTPUT) require_writable_folder(p.naming.folder);
        stems.push_back(p.naming.stem);
        planned.push_back(std::move(p));
    }
    refuse_shared_outputs(groups, stems, options.format);
    std::vector<std::unique_ptr<capture_decoding::CaptureExtent>> extents;
    if (options.format != CaptureFormat::Records) {
        // Each capture as it stands before its first read (the records CSV reads it once).
        for (auto& p : planned) {
            p.extents.push_back(extents.emplace_back(std::make_unique<capture_decoding::CaptureExtent>(p.path)).get());
            for (const auto& next : p.continuations)
                p.extents.push_back(extents.emplace_back(std::make_unique<capture_decoding::CaptureExtent>(next)).get());
        }
        for (auto& p : planned) {
            // A table sent to standard output as it goes cannot be taken back to start again
            // with a late kind: its capture is looked at whole first. So is one whose head
            // decodes nothing.
            const bool to_standard_output = p.naming.exact && *p.naming.exact == STANDARD_OUTPUT;
            const auto look_whole = [&] {
                std::function<void()> heartbeat;  // told now and then, with nothing converted yet
                if (options.on_progress)
                    heartbeat = [&options, total = p.extents.front()->bytes()] { options.on_progress({0, total, 0}); };
                return probe_capture(p.path, true, heartbeat, p.extents.front());
            };
            p.probe = to_standard_output ? look_whole() : probe_capture(p.path, false, {}, p.extents.front());
            if (p.probe.kinds.empty() && !to_standard_output) p.probe = look_whole();
            refuse_unscalable_kinds(p.path, p.probe);
            if (p.probe.kinds.empty()) refuse_nothing_decoded(*p.extents.front(), p.probe);
            // The output runs to the end of the last continuation.
            for (std::size_t i = 0; i < p.continuations.size(); ++i) {
                const CaptureProbe more = probe_capture(p.continuations[i], to_standard_output, {}, p.extents[i + 1]);
                p.probe.end_s = std::max(p.probe.end_s, more.end_s);
                p.probe.events += more.events + 2;  // and the lost link between them
                if (!to_standard_output) continue;
                for (const auto& k : more.kinds)
                    if (std::none_of(p.probe.kinds.begin(), p.probe.kinds.end(),
                                     [&](const KindLayout& known) { return known.kind == k.kind; }))
                        p.probe.kinds.push_back(k);
            }
        }
        assign_origins(planned);
    }
    std::vector<CaptureConversionResult> results;
    std::optional<FileDamage> first_damage;
    // One staging for every output: two outputs of one name are refused however they came
    // about, their temporary names never meet, and none is any capture read.
    StagedOutputs staged(options.replace, captures);
    for (auto& p : planned) {
        CaptureConversionResult result;
        result.capture = p.path;
        if (!p.continuations.empty()) {
            std::string names;
            for (const auto& c : p.continuations) names += (names.empty() ? "" : ", ") + c;
            result.notes.push_back("converted as one recording with its continuation" +
                                   std::string(p.continuations.size() > 1 ? "s " : " ") + names +
                                   "; the worker's end between them reads as a lost link");
        }
        const std::size_t staged_before = staged.final_paths().size();
        std::optional<FileDamage> damage;
        try {
            if (options.format == CaptureFormat::Records) {
                damage = convert_records(p.path, p.naming, options, staged);
            } else {
                const auto notes_before = result.notes;
                // Kinds that start late: converted again with them (each time with a kind more).
                for (std::vector<KindLayout> late;; late.clear()) {
                    damage = convert_one(p, options, staged, result, late);
                    if (late.empty()) break;
                    staged.discard_since(staged_before);
                    result.notes = notes_before;
                    p.probe.kinds.insert(p.probe.kinds.end(), late.begin(), late.end());
                    refuse_unscalable_kinds(p.path, p.probe);
                }
            }
        } catch (const std::system_error& e) {
            staged.rethrow_naming_finals(e);
        }
        result.files.assign(staged.final_paths().begin() + static_cast<std::ptrdiff_t>(staged_before),
                            staged.final_paths().end());
        for (std::size_t i = 0; i < p.extents.size(); ++i)
            if (const auto grown = p.extents[i]->grown_by())
                result.notes.push_back(grown_text(*p.extents[i], i > 0, grown));
        if (damage && !first_damage) first_damage = damage;
        results.push_back(std::move(result));
    }
    for (auto& note : staged.commit())
        for (auto& r : results)
            if (std::find(r.files.begin(), r.files.end(), note.file) != r.files.end()) r.notes.push_back(std::move(note.text));
    if (first_damage) {
        std::string files;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto& p = planned[i];
            const bool damaged_here = p.path == first_damage->file ||
                                      std::find(p.continuations.begin(), p.continuations.end(), first_damage->file) !=
                                          p.continuations.end();
            if (damaged_here)
                for (const auto& f : results[i].files) files += (files.empty() ? "" : ", ") + f;
        }
        const CaptureDamage& d = first_damage->damage;
        throw CaptureExportError(first_damage->file, d.record_index, d.byte_offset,
                                 capture_decoding::damage_text(d) + "; the records before it were converted" +
                                     (files.empty() ? std::string() : " into " + files));
    }
    return results;
}

}  // namespace sensor::capture_formats
