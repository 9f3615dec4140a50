#pragma once
// The capture harness's check of what the conversions write: a capture converted to each
// format, the files of each held together to the bound the conversions keep: the samples the
// capture's decoding delivers, plus the fill an export may make for the capture's notification
// bytes (fill_bound.h). A format past it traps.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kelvana/capture_formats.h"
#include "kelvana/signal_batch.h"
#include "sensor/capture/capture_formats/fill_bound.h"
#include "sensor/capture/capture_formats/kind_channels.h"
#include "sensor/capture/capture_formats/record_plan.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace kelvana_fuzz {

namespace fs = std::filesystem;

// What the decoding of a capture delivered of one kind.
struct DeliveredKind {
    std::uint64_t real_rows = 0;    // rows holding a sample that is no placeholder of a lost one
    std::uint64_t real_values = 0;  // every channel's samples that are no placeholders
    std::uint64_t batches = 0;      // each may follow a gap, which one lost row marks
};

class ConversionBound {
public:
    void add(const sensor::SignalBatch& batch) {
        DeliveredKind& kind = _kinds[batch._signalKind];
        std::size_t rows = 0;
        for (const auto& list : batch._channelSamples) {
            std::size_t real = 0;
            for (const auto& s : list) real += !s._isLost;
            rows = std::max(rows, real);
            kind.real_values += real;
        }
        kind.real_rows += rows;
        ++kind.batches;
    }

    // Converts `capture` to every format into a folder of this process, checks the files of
    // each format and removes them. Refusals and damage are no finding.
    void check(const std::string& capture) const {
        std::uint64_t held = 0;
        {
            sensor::capture_writer::BinRecordReader reader(capture);
            sensor::capture_writer::BinRecord record;
            while (reader.next(record))
                if (record.record_type == sensor::capture_writer::BIN_RECORD_DATA) held += record.payload.size();
        }
        const double allowance = sensor::capture_formats::fill_allowance(held);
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
            double table_fill = 0.0, table_marks = 0.0, edf_samples = 0.0, edf_slack = 0.0;
            fs::path last;
            for (const auto& entry : fs::directory_iterator(out, ec)) {
                last = entry.path();
                const std::string name = last.filename().string();
                if (name.ends_with(".csv")) check_table(last, table_fill, table_marks);
                else if (name.ends_with(".bdf") || name.ends_with(".edf")) check_edf(last, edf_samples, edf_slack);
            }
            if (table_fill > allowance + table_marks) past_bound(last, table_fill, allowance + table_marks, "values of lost rows in all");
            const double edf_bound = delivered_values() + allowance + edf_slack;
            if (edf_samples > edf_bound) past_bound(last, edf_samples, edf_bound, "data samples in all its files");
        }
        std::error_code ec;
        fs::remove_all(out, ec);
    }

private:
    [[noreturn]] static void past_bound(const fs::path& file, double written, double bound, const char* what) {
        std::fprintf(stderr, "fuzz_capture_file: %s's format holds %.0f %s, past the bound of %.0f\n", file.c_str(),
                     written, what, bound);
        __builtin_trap();
    }

    double delivered_values() const {
        double values = 0.0;
        for (const auto& [k, delivered] : _kinds) values += double(delivered.real_values);
        return values;
    }

    // A table of one kind ("<stem>_EEG.csv"): its rows past those that hold samples are lost
    // rows, each costing its channels and TABLE_ROW_VALUES of the allowance; one before each
    // row of samples or batch may mark a gap past it.
    void check_table(const fs::path& file, double& fill, double& marks) const {
        const std::string stem = file.stem().string();
        const DeliveredKind* kind = nullptr;
        for (const auto& [k, delivered] : _kinds)
            if (stem.ends_with("_" + sensor::capture_formats::kind_short_name(k))) kind = &delivered;
        std::ifstream in(file);
        std::string header;
        std::getline(in, header);
        const double channels = double(std::count(header.begin(), header.end(), ',')) - 3.0;
        double rows = 0.0;
        for (std::string line; std::getline(in, line);) ++rows;
        const double cost = channels + sensor::capture_formats::TABLE_ROW_VALUES;
        fill += std::max(0.0, rows - (kind ? double(kind->real_rows) : 0.0)) * cost;
        marks += (kind ? double(kind->real_rows + kind->batches) : 0.0) * cost;
    }

    // A BDF+/EDF+ file: its size what its header says, a datarecord's data samples no more than
    // MAX_RECORD_SAMPLES; its data samples count to its format's, and a datarecord of them to
    // the slack (the end of its last, which no file goes without).
    static void check_edf(const fs::path& file, double& samples, double& slack) {
        std::ifstream in(file, std::ios::binary);
        std::string header(256, '\0');
        if (!in.read(header.data(), 256)) past_bound(file, 0, 0, "bytes of a header cut short:");
        const long records = std::atol(header.substr(236, 8).c_str());
        const int signals = std::atoi(header.substr(252, 4).c_str());
        // Each signal's samples a datarecord, 2 or 3 bytes each: the file is its header and its records.
        std::string signal_headers(std::size_t(std::max(signals, 0)) * 256, '\0');
        in.read(signal_headers.data(), std::streamsize(signal_headers.size()));
        const std::size_t samples_at = std::size_t(signals) * (16 + 80 + 8 + 8 + 8 + 8 + 8 + 80);
        std::uintmax_t record_bytes = 0;
        double data_per_record = 0.0;
        for (int s = 0; s < signals; ++s) {
            const auto n = std::atol(signal_headers.substr(samples_at + std::size_t(s) * 8, 8).c_str());
            record_bytes += std::uintmax_t(n);
            if (signal_headers.substr(std::size_t(s) * 16, 16).find("Annotations") == std::string::npos)
                data_per_record += double(n);
        }
        namespace cf = sensor::capture_formats;
        if (data_per_record > double(cf::MAX_RECORD_SAMPLES))
            past_bound(file, data_per_record, double(cf::MAX_RECORD_SAMPLES), "samples a datarecord");
        samples += double(records) * data_per_record;
        slack += data_per_record;
        record_bytes *= file.extension() == ".bdf" ? 3 : 2;
        const std::uintmax_t size = fs::file_size(file);
        const std::uintmax_t expected = 256 * std::uintmax_t(signals + 1) + std::uintmax_t(records) * record_bytes;
        if (size > expected) past_bound(file, double(size), double(expected), "bytes");
    }

    static fs::path out_folder() {
        std::error_code ec;
        // Files written in memory where a tmpfs is at hand: an export's fill is tens of MB.
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        return base / ("kelvana_fuzz_out_" + std::to_string(::getpid()));
    }

    std::map<sensor::SignalKind, DeliveredKind> _kinds;
};

}  // namespace kelvana_fuzz
