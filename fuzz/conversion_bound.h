#pragma once
// The capture harness's check of what the conversions write: a capture converted to each
// format, each file held to the bound the conversions keep, which the samples the capture's
// decoding delivers and a fixed fill allowance per file set. A file past it traps.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

#include "kelvana/capture_formats.h"
#include "kelvana/signal_batch.h"
#include "sensor/capture/capture_formats/fill_bound.h"
#include "sensor/capture/capture_formats/kind_channels.h"
#include "sensor/capture/capture_formats/record_plan.h"

namespace kelvana_fuzz {

namespace fs = std::filesystem;

// What the decoding of a capture delivered of one kind.
struct DeliveredKind {
    std::uint64_t rows = 0;  // the longest channel of each batch, placeholders of lost samples included
    std::uint64_t values = 0;  // every channel's samples
    double min_rate = std::numeric_limits<double>::infinity();
    double max_rate = 0.0;
};

class ConversionBound {
public:
    void add(const sensor::SignalBatch& batch) {
        DeliveredKind& kind = _kinds[batch._signalKind];
        std::size_t rows = 0;
        for (const auto& list : batch._channelSamples) {
            rows = std::max(rows, list.size());
            kind.values += list.size();
        }
        kind.rows += rows;
        if (std::isfinite(batch._sampleRate) && batch._sampleRate > 0) {
            kind.min_rate = std::min(kind.min_rate, batch._sampleRate);
            kind.max_rate = std::max(kind.max_rate, batch._sampleRate);
        }
    }

    // Converts `capture` (of `data_records` data records) to every format into a folder of this
    // process, checks each file written and removes it. Refusals and damage are no finding.
    void check(const std::string& capture, std::uint64_t data_records) const {
        const fs::path out = out_folder();
        for (const auto format : {sensor::CaptureFormat::Samples, sensor::CaptureFormat::Bdf, sensor::CaptureFormat::Edf}) {
            std::error_code ec;
            fs::remove_all(out, ec);
            fs::create_directories(out, ec);
            sensor::CaptureConversionOptions options;
            options.format = format;
            options.out = out.string() + "/";
            options.replace = true;
            try {
                sensor::convertCaptures({capture}, options);
            } catch (const std::exception&) {
            }
            for (const auto& entry : fs::directory_iterator(out, ec)) {
                const std::string name = entry.path().filename().string();
                if (name.ends_with(".csv")) check_table(entry.path());
                else if (name.ends_with(".bdf") || name.ends_with(".edf")) check_edf(entry.path(), data_records);
            }
        }
        std::error_code ec;
        fs::remove_all(out, ec);
    }

private:
    [[noreturn]] static void past_bound(const fs::path& file, double written, double bound, const char* what) {
        std::fprintf(stderr, "fuzz_capture_file: %s holds %.0f %s, past the bound of %.0f\n", file.c_str(), written, what,
                     bound);
        __builtin_trap();
    }

    // A table of one kind ("<stem>_EEG.csv"): its delivered rows and the hour of lost rows, no
    // more than the values a file fills hold (a row costing at least TABLE_ROW_MIN_VALUES).
    void check_table(const fs::path& file) const {
        const std::string stem = file.stem().string();
        const DeliveredKind* kind = nullptr;
        for (const auto& [k, delivered] : _kinds)
            if (stem.ends_with("_" + sensor::capture_formats::kind_short_name(k))) kind = &delivered;
        std::ifstream in(file);
        double rows = -1.0;  // the header row
        for (std::string line; std::getline(in, line);) ++rows;
        namespace cf = sensor::capture_formats;
        const double fill = kind ? std::min(cf::FILL_ALLOWANCE_S * kind->max_rate, cf::FILL_ALLOWANCE_VALUES / cf::TABLE_ROW_MIN_VALUES)
                                 : 0.0;
        const double bound = kind ? double(kind->rows) + fill : 0.0;
        if (rows > bound) past_bound(file, rows, bound, "rows");
    }

    // A BDF+/EDF+ file: its time line no longer than the time the delivered samples of every
    // kind take, the hour of fill (at the highest rate a kind's rows were granted at, over its
    // lowest), half a second kept before the data after each cut (one a data record at most),
    // and the datarecords the end and a stop add; its size what its header says; a datarecord's
    // data samples no more than MAX_RECORD_SAMPLES, and all of them no more than the values
    // delivered, twice the values a file fills, and a datarecord for each cut, the start and
    // the end.
    void check_edf(const fs::path& file, std::uint64_t data_records) const {
        std::ifstream in(file, std::ios::binary);
        std::string header(256, '\0');
        if (!in.read(header.data(), 256)) past_bound(file, 0, 0, "bytes of a header cut short:");
        const long records = std::atol(header.substr(236, 8).c_str());
        const double record_s = std::atof(header.substr(244, 8).c_str());
        const int signals = std::atoi(header.substr(252, 4).c_str());
        double data_s = 0.0, most_stretched = 1.0;
        for (const auto& [k, delivered] : _kinds) {
            if (!(delivered.max_rate > 0)) continue;
            data_s += double(delivered.rows) / delivered.min_rate;
            most_stretched = std::max(most_stretched, delivered.max_rate / delivered.min_rate);
        }
        const double bound_s = data_s + sensor::capture_formats::FILL_ALLOWANCE_S * most_stretched +
                               sensor::capture_formats::ARRIVAL_SLACK_S * double(data_records) + 2 * record_s + 1.0;
        if (double(records) * record_s > bound_s) past_bound(file, double(records) * record_s, bound_s, "s of time line");
        // Each signal's samples a datarecord, 2 or 3 bytes each: the file is its header and its records.
        std::string signal_headers(std::size_t(std::max(signals, 0)) * 256, '\0');
        in.read(signal_headers.data(), std::streamsize(signal_headers.size()));
        const std::size_t samples_at = std::size_t(signals) * (16 + 80 + 8 + 8 + 8 + 8 + 8 + 80);
        std::uintmax_t record_bytes = 0;
        double data_per_record = 0.0;
        for (int s = 0; s < signals; ++s) {
            const auto samples = std::atol(signal_headers.substr(samples_at + std::size_t(s) * 8, 8).c_str());
            record_bytes += std::uintmax_t(samples);
            if (signal_headers.substr(std::size_t(s) * 16, 16).find("Annotations") == std::string::npos)
                data_per_record += double(samples);
        }
        namespace cf = sensor::capture_formats;
        if (data_per_record > double(cf::MAX_RECORD_SAMPLES))
            past_bound(file, data_per_record, double(cf::MAX_RECORD_SAMPLES), "samples a datarecord");
        double delivered_values = 0.0;
        for (const auto& [k, delivered] : _kinds) delivered_values += double(delivered.values);
        // The time line's fill, and as much again beside the data of other kinds.
        const double values_bound =
            delivered_values + 2 * cf::FILL_ALLOWANCE_VALUES + double(data_records + 2) * data_per_record;
        if (double(records) * data_per_record > values_bound)
            past_bound(file, double(records) * data_per_record, values_bound, "data samples");
        record_bytes *= file.extension() == ".bdf" ? 3 : 2;
        const std::uintmax_t size = fs::file_size(file);
        const std::uintmax_t expected = 256 * std::uintmax_t(signals + 1) + std::uintmax_t(records) * record_bytes;
        if (size > expected) past_bound(file, double(size), double(expected), "bytes");
    }

    static fs::path out_folder() {
        std::error_code ec;
        // Files written in memory where a tmpfs is at hand: an hour of fill is tens of MB.
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        return base / ("kelvana_fuzz_out_" + std::to_string(::getpid()));
    }

    std::map<sensor::SignalKind, DeliveredKind> _kinds;
};

}  // namespace kelvana_fuzz
