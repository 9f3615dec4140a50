// `kelvana export` over long headband captures in the shapes recordings take in the field, each
// export a process of its own: its peak resident memory (the kernel's ru_maxrss of the child)
// against the recording's length, and the CPU time (user + system) of converting a 24-hour
// capture at 2 % loss to BDF+ by builds in turn (against a former one). The captures are crafted record by
// record (bench/capture_export/crafted_captures.h), never held whole, into the temporary folder
// (TMPDIR), and removed after use; a 24-hour one is about 0.9 GB, its BDF+ about 0.6 GB.
// Goals: at most 64 MB for 24 hours in every shape and format; BDF+ within 1.5 times the
// former build's CPU time.
//
// Shapes (crafted::headband_shape_names()): loss2 (2 % of the notifications lost at random),
// stall (from 1 min, every 2 min the link stalls 1.5 to 2 s, the sensor keeping 20
// notifications for a burst after it), silent_imu (the IMU silent after the first minute, every
// other kind losing a package every 15 s), clock_back (1 % lost, the host's clock 3 s back every
// 20 min), restarts (1 % lost, the stream stopped and started again at once every 10 min),
// long_gaps (the link lost for 3 h every 2 h of streaming, or half the recording if shorter,
// 10 % lost in the 10 min after), rising_loss (0 % to 20 % lost over the recording).
//
// Run on demand (release build, one bench at a time on the machine):
//   export_shapes_bench memory KELVANA... [--hours 1,8,24] [--shapes a,b] [--formats bdf,edf]
//       each shape at each length, each binary in turn on the same capture: exit code, files,
//       output MB, peak MB, CPU s
//   export_shapes_bench speed OLD_KELVANA NEW_KELVANA... [--rounds 5] [--hours 24]
//       the BDF+ conversion of the loss2 capture by each binary in turn, ROUNDS times: each
//       round's CPU seconds, then each one's median and the median of its rounds' ratios to OLD
//   export_shapes_bench write headband SHAPE SECONDS PATH [KEY=VALUE...]
//   export_shapes_bench write armband PAUSE_S PATH [SEED]
//   export_shapes_bench write tiny STREAMS BACK_MS GAP_S PATH
//       a crafted capture alone (the figures script bench/capture_export/export_figures.py uses
//       them); KEY=VALUE sets a field of crafted::HeadbandShape by name (stall_at=60, queue=200).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "bench/capture_export/crafted_captures.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
    const fs::path dir = fs::temp_directory_path() / ("kelvana_shapes_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

struct Export {
    int exit_code = -1;
    int files = 0;
    double out_mb = 0;
    double peak_mb = 0;
    double cpu_s = 0;
};

// One `kelvana export` in a process of its own, into an empty folder; its output is removed after.
Export run_export(const std::string& kelvana, const std::string& capture, const std::string& format,
                  const fs::path& out, const fs::path& log) {
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string out_arg = out.string() + "/";
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(kelvana.c_str(), kelvana.c_str(), "export", capture.c_str(), "--format", format.c_str(), "--out",
                out_arg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);  // this child's own figures, not the largest of all so far
    Export e;
    e.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    e.peak_mb = double(usage.ru_maxrss) / 1024.0;
    e.cpu_s = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    for (const auto& entry : fs::recursive_directory_iterator(out))
        if (entry.is_regular_file()) {
            ++e.files;
            e.out_mb += double(entry.file_size()) / 1e6;
        }
    fs::remove_all(out);
    return e;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int memory(const std::vector<std::string>& kelvanas, const std::vector<double>& hours,
           const std::vector<std::string>& shapes, const std::vector<std::string>& formats) {
    const fs::path dir = scratch();
    std::printf("%-12s %6s %9s %-6s %-40s %5s %6s %9s %8s %7s\n", "shape", "hours", "capt MB", "format", "kelvana",
                "exit", "files", "out MB", "peak MB", "CPU s");
    bool over = false;
    for (const auto& shape : shapes)
        for (const double h : hours) {
            const std::string capture = (dir / (shape + ".bin")).string();
            const auto written = crafted::write_headband(capture, crafted::headband_shape(shape, h * 3600));
            for (const auto& format : formats)
                for (const auto& kelvana : kelvanas) {
                    const Export e = run_export(kelvana, capture, format, dir / "out", dir / "export.log");
                    over = over || e.peak_mb > 64 || e.exit_code != 0;
                    std::printf("%-12s %6.1f %9.1f %-6s %-40s %5d %6d %9.1f %8.1f %7.1f%s\n", shape.c_str(), h,
                                double(written.bytes) / 1e6, format.c_str(), kelvana.c_str(), e.exit_code, e.files,
                                e.out_mb, e.peak_mb, e.cpu_s, e.peak_mb > 64 ? "  OVER 64 MB" : "");
                    std::fflush(stdout);
                }
            fs::remove(capture);
        }
    fs::remove_all(dir);
    std::printf("goal (every export done within 64 MB): %s\n", over ? "NOT MET" : "met");
    return 0;
}

int speed(const std::vector<std::string>& kelvanas, int rounds, double hours) {
    const fs::path dir = scratch();
    const std::string capture = (dir / "loss2.bin").string();
    const auto written = crafted::write_headband(capture, crafted::headband_shape("loss2", hours * 3600));
    std::printf("BDF+ of %.0f h of headband at 2 %% loss (%.0f MB), CPU s (user + system), one at a time:\n", hours,
                double(written.bytes) / 1e6);
    for (std::size_t k = 0; k < kelvanas.size(); ++k) std::printf("  [%zu] %s\n", k, kelvanas[k].c_str());
    std::vector<std::vector<double>> cpu(kelvanas.size()), ratios(kelvanas.size());
    for (int r = 0; r < rounds; ++r) {
        std::printf("  round %d:", r + 1);
        for (std::size_t k = 0; k < kelvanas.size(); ++k) {
            const Export e = run_export(kelvanas[k], capture, "bdf", dir / "out", dir / "export.log");
            cpu[k].push_back(e.cpu_s);
            ratios[k].push_back(e.cpu_s / cpu[0].back());
            std::printf("  [%zu] %.2f s (exit %d, %.1f MB peak, x%.2f)", k, e.cpu_s, e.exit_code, e.peak_mb,
                        ratios[k].back());
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    for (std::size_t k = 0; k < kelvanas.size(); ++k) {
        const double ratio = median(ratios[k]);
        std::printf("median [%zu]: %.2f s, %.2f x [0]%s\n", k, median(cpu[k]), ratio,
                    k == 0 ? "" : ratio <= 1.5 ? " (goal <= 1.5: met)" : " (goal <= 1.5: NOT MET)");
    }
    fs::remove_all(dir);
    return 0;
}

int write(const std::vector<std::string>& args) {
    crafted::Written w;
    if (args.size() >= 4 && args[0] == "headband") {
        w = crafted::write_headband(
            args[3], crafted::headband_shape(args[1], std::stod(args[2]), {args.begin() + 4, args.end()}));
    } else if ((args.size() == 3 || args.size() == 4) && args[0] == "armband") {
        w = crafted::write_armband(args[2], std::stod(args[1]), args.size() == 4 ? std::stoul(args[3]) : 1);
    } else if (args.size() == 5 && args[0] == "tiny") {
        w = crafted::write_tiny_streams(args[4], std::stoi(args[1]), std::stod(args[2]), std::stod(args[3]));
    } else {
        return 2;
    }
    std::printf("%llu bytes, %llu notifications, %llu lost\n", static_cast<unsigned long long>(w.bytes),
                static_cast<unsigned long long>(w.notifications), static_cast<unsigned long long>(w.lost));
    return 0;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s memory KELVANA... [--hours 1,8,24] [--shapes a,b] [--formats bdf,edf]\n"
                 "       %s speed OLD_KELVANA NEW_KELVANA... [--rounds 5] [--hours 24]\n"
                 "       %s write headband SHAPE SECONDS PATH [KEY=VALUE...]\n"
                 "       %s write armband PAUSE_S PATH [SEED]\n"
                 "       %s write tiny STREAMS BACK_MS GAP_S PATH\n",
                 self, self, self, self, self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage(argv[0]);
    try {
        if (args[0] == "write") {
            const int code = write({args.begin() + 1, args.end()});
            return code == 2 ? usage(argv[0]) : code;
        }
        if (args[0] == "speed" && args.size() >= 3) {
            std::vector<std::string> kelvanas;
            int rounds = 5;
            double hours = 24;
            for (std::size_t i = 1; i < args.size(); ++i) {
                if (args[i] == "--rounds" && i + 1 < args.size())
                    rounds = std::stoi(args[++i]);
                else if (args[i] == "--hours" && i + 1 < args.size())
                    hours = std::stod(args[++i]);
                else
                    kelvanas.push_back(args[i]);
            }
            if (kelvanas.size() < 2) return usage(argv[0]);
            return speed(kelvanas, rounds, hours);
        }
        if (args[0] == "memory" && args.size() >= 2) {
            std::vector<std::string> kelvanas;
            std::vector<double> hours{1, 8, 24};
            std::vector<std::string> shapes = crafted::headband_shape_names();
            std::vector<std::string> formats{"bdf", "edf"};
            for (std::size_t i = 1; i < args.size(); ++i) {
                const bool has_value = i + 1 < args.size();
                if (args[i] == "--hours" && has_value) {
                    hours.clear();
                    for (const auto& h : split(args[++i])) hours.push_back(std::stod(h));
                } else if (args[i] == "--shapes" && has_value) {
                    shapes = split(args[++i]);
                } else if (args[i] == "--formats" && has_value) {
                    formats = split(args[++i]);
                } else {
                    kelvanas.push_back(args[i]);
                }
            }
            if (kelvanas.empty()) return usage(argv[0]);
            for (const auto& shape : shapes) crafted::headband_shape(shape, 1);  // an unknown name fails first
            return memory(kelvanas, hours, shapes, formats);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return usage(argv[0]);
}
