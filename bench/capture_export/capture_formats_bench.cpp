// BDF+, EDF+, sample-table and records-CSV conversion of a full-rate 8-channel EEG capture
// (1000 Hz, 24-bit samples, ten rows per package), in CPU time per sample, each as a ratio to
// decoding the same capture without writing anything (the baseline, in the same run; the goals:
// BDF+ at most 2, the sample table at most 2.5). Then the peak memory of converting a one-hour capture to BDF+, in
// a process of its own, against the same process converting a one-minute capture: the
// conversion streams records, so the figure must not grow with the capture's length
// (the goal is within 64 MB).
// Run on demand: build/release/bench/capture_export/capture_formats_bench [SECONDS]
// With `SECONDS decode|bdf|samples|records [RUNS]` it runs only that one, RUNS times (default
// 20), and prints its CPU per sample: a steady loop for a profiler. bench/capture_export/side_by_side.sh
// runs two builds' benches in turn that way and prints each one's ratios.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kelvana/capture_formats.h"
#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record.h"

namespace {

namespace fs = std::filesystem;
namespace cw = sensor::capture_writer;

constexpr int kChannels = 8;
constexpr int kRows = 10;
constexpr int kPackagesPerSecond = 100;

fs::path scratch(const std::string& name) {
    return fs::temp_directory_path() / ("kelvana_formats_bench_" + std::to_string(::getpid()) + "_" + name);
}

void put_record(std::FILE* f, int type, std::uint64_t ts, const std::vector<std::uint8_t>& payload) {
    const auto header = cw::pack_record_header({static_cast<std::uint8_t>(type), ts, static_cast<std::uint32_t>(payload.size())});
    std::fwrite(header.data(), 1, header.size(), f);
    std::fwrite(payload.data(), 1, payload.size(), f);
}

// Written record by record: an hour's capture is never held whole, here either.
std::string write_capture(int seconds, const std::string& name) {
    nlohmann::ordered_json config = {{"version", 3},          {"device_mac", "AA:BB:CC:DD:EE:01"},
                                     {"device_name", "Bench"}, {"chip_type", 1},
                                     {"is_universal_stream", false}, {"feature_map", 0x400000},
                                     {"notify_data_flag", 0},  {"is_new_emg", false},
                                     {"is_contain_qat6", false}, {"ppg_model", 2},
                                     {"device_info", nlohmann::ordered_json::object()}};
    config["signal_batchs"] = nlohmann::ordered_json::array(
        {{{"type_index", 0}, {"signal_kind", 16}, {"sample_rate", 1000.0}, {"channel_count", kChannels},
          {"package_sample_count", kRows}, {"min_package_sample_count", kRows}, {"package_index_length", 2},
          {"resolution_bits", 24}, {"resolution_signed", 1}, {"channel_mask", 0xFF}, {"k", 0.02235174179077148}}});
    const std::string path = scratch(name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const std::uint64_t t0 = 1700000000000;
    put_record(f, cw::BIN_RECORD_HEADER, t0, std::vector<std::uint8_t>(16, 0));
    const auto bytes = cw::encode_bin_config(config);
    put_record(f, cw::BIN_RECORD_CONFIG, t0, {bytes.begin(), bytes.end()});
    put_record(f, cw::BIN_RECORD_EVENT, t0, {'s', 't', 'r', 'e', 'a', 'm', '_', 's', 't', 'a', 'r', 't'});
    std::vector<std::uint8_t> p;
    for (int i = 0; i < seconds * kPackagesPerSecond; ++i) {
        p.assign({0x10, std::uint8_t(i), std::uint8_t(i >> 8)});
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kChannels; ++c) {
                const std::uint32_t u = 8388608u + ((std::uint32_t(i) * 131u + std::uint32_t(r * 17 + c)) & 0x7FF) - 1000u;
                p.insert(p.end(), {std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u)});
            }
        put_record(f, cw::BIN_RECORD_DATA, t0 + std::uint64_t(i) * 10, p);
    }
    std::fclose(f);
    return path;
}

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The kernel's share, in the scheduler's tick-sampled split: rough over a short run.
double kernel_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

// Each conversion writes into an empty folder, as a user's does: replacing the previous
// run's files would add the kernel's freeing of them, a cost of the bench's own repeats.
void empty_folder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
}

template <typename Run>
double best_cpu_of(int runs, const fs::path& out, Run&& run) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        empty_folder(out);
        const double start = cpu_seconds();
        run();
        best = std::min(best, cpu_seconds() - start);
    }
    return best;
}

void decode(const std::string& capture) { sensor::capture_decoding::decode_capture(capture, {}); }

sensor::CaptureFormat format_named(const std::string& name) {
    if (name == "bdf") return sensor::CaptureFormat::Bdf;
    if (name == "records") return sensor::CaptureFormat::Records;
    return sensor::CaptureFormat::Samples;
}

void convert(const std::string& capture, sensor::CaptureFormat format, const fs::path& out) {
    sensor::CaptureConversionOptions options;
    options.format = format;
    options.out = out.string() + "/";
    sensor::convertCaptures({capture}, options);
}

// Peak resident memory (MB) of a process of its own converting `capture` to BDF+.
double peak_mb_of_conversion(const std::string& capture, const fs::path& out) {
    empty_folder(out);
    std::fflush(stdout);  // or the child prints it again
    const pid_t pid = ::fork();
    if (pid == 0) {
        convert(capture, sensor::CaptureFormat::Bdf, out);
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("  %s: peak %.1f MB\n", fs::path(capture).filename().c_str(), double(usage.ru_maxrss) / 1024.0);
        std::fflush(stdout);
        ::_exit(0);
    }
    // This child's own figure: RUSAGE_CHILDREN would give the largest of every child so far.
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void run_one(const std::string& name, const std::string& capture, const fs::path& out, int runs, double samples) {
    const auto run = [&] {
        if (name == "decode")
            decode(capture);
        else
            convert(capture, format_named(name), out);
    };
    double total = 0;
    double kernel = 0;
    for (int i = 0; i < runs; ++i) {
        empty_folder(out);
        const double start = cpu_seconds();
        const double kernel_start = kernel_seconds();
        run();
        total += cpu_seconds() - start;
        kernel += kernel_seconds() - kernel_start;
    }
    std::printf("  %s: %.1f ns/sample (mean of %d), %.0f%% of it in the kernel\n", name.c_str(),
                total / runs / samples * 1e9, runs, 100 * kernel / total);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
    const std::string only = argc > 2 ? argv[2] : "";
    if (!only.empty() && only != "decode" && only != "bdf" && only != "samples" && only != "records") {
        std::fprintf(stderr, "usage: %s [SECONDS [decode|bdf|samples|records [RUNS]]]\n", argv[0]);
        return 2;
    }
    const fs::path out = scratch("out");
    fs::create_directories(out);
    const std::string capture = write_capture(seconds, "capture.bin");
    const double samples = double(seconds) * kPackagesPerSecond * kRows * kChannels;
    if (!only.empty()) {
        run_one(only, capture, out, argc > 3 ? std::max(1, std::atoi(argv[3])) : 20, samples);
        fs::remove(capture);
        fs::remove_all(out);
        return 0;
    }

    const double decoding = best_cpu_of(3, out, [&] { decode(capture); });
    const double bdf = best_cpu_of(3, out, [&] { convert(capture, sensor::CaptureFormat::Bdf, out); });
    const double table = best_cpu_of(3, out, [&] { convert(capture, sensor::CaptureFormat::Samples, out); });
    const double edf = best_cpu_of(3, out, [&] { convert(capture, sensor::CaptureFormat::Edf, out); });
    const double records = best_cpu_of(3, out, [&] { convert(capture, sensor::CaptureFormat::Records, out); });
    std::printf("CPU per sample, %d s of 8-channel 1000 Hz EEG (best of 3):\n", seconds);
    std::printf("  decode only (baseline)  %7.1f ns/sample  1.00\n", decoding / samples * 1e9);
    std::printf("  BDF+                    %7.1f ns/sample  %.2f x decode (goal <= 2)\n", bdf / samples * 1e9,
                bdf / decoding);
    std::printf("  samples CSV             %7.1f ns/sample  %.2f x decode (goal <= 2.5)\n", table / samples * 1e9,
                table / decoding);
    std::printf("  records CSV             %7.1f ns/sample  %.2f x decode\n", records / samples * 1e9,
                records / decoding);
    // EDF+ reads the whole capture once more first, for each signal's range.
    std::printf("  EDF+                    %7.1f ns/sample  %.2f x decode\n", edf / samples * 1e9, edf / decoding);

    std::printf("Peak memory converting to BDF+ (a process each):\n");
    const std::string minute = write_capture(60, "minute.bin");
    const double minute_mb = peak_mb_of_conversion(minute, out);
    fs::remove(minute);
    const std::string hour = write_capture(3600, "hour.bin");
    const double hour_mb = peak_mb_of_conversion(hour, out);
    fs::remove(hour);
    std::printf("  one hour: %.1f MB, %.2f x one minute's (goal: within 64 MB, not growing with length)\n", hour_mb,
                hour_mb / minute_mb);
    fs::remove(capture);
    fs::remove_all(out);
    return 0;
}
