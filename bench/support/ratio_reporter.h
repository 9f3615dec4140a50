// Console reporter that, after the usual table, prints each benchmark's rate as a
// ratio to a baseline measured in the same run. Runs are grouped by their arguments;
// a case is compared with the baseline run of the same arguments, or with the
// baseline's only run when the baseline takes none.
//   int main(int argc, char** argv) {
//       return sensor::bench::run_with_ratios(argc, argv, RatioOptions::per_item("BM_Memcpy", "samples"));
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace sensor::bench {

struct RatioOptions {
    std::string baseline;            // function name of the baseline, e.g. "BM_MemcpyBaseline"
    bool bytes = false;              // compare bytes/s instead of items/s
    std::string unit = "items";      // what one item is, for the printed rate
    std::vector<std::string> counters;             // user counters printed on each line
    std::map<std::string, std::string> arg_names;  // heading per argument string, e.g. {"0", "eeg"}

    static RatioOptions per_item(std::string baseline, std::string unit) {
        RatioOptions o;
        o.baseline = std::move(baseline);
        o.unit = std::move(unit);
        return o;
    }
    static RatioOptions per_byte(std::string baseline) {
        RatioOptions o;
        o.baseline = std::move(baseline);
        o.bytes = true;
        return o;
    }
    RatioOptions& show(std::string counter) {
        counters.push_back(std::move(counter));
        return *this;
    }
    RatioOptions& name_arg(std::string args, std::string heading) {
        arg_names[std::move(args)] = std::move(heading);
        return *this;
    }
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that piped output stays plain text.
    explicit RatioReporter(RatioOptions options)
        : ConsoleReporter(::isatty(::fileno(stdout)) ? OO_Defaults : OO_Tabular), _options(std::move(options)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) keep(run);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        print_summary();
    }

private:
    struct Figures {
        double rate = 0;  // 0: the run sets no rate (e.g. timed by its pauses)
        double bytes_rate = 0;
        std::map<std::string, double> counters;
    };
    struct Group {
        std::string args;
        std::vector<std::pair<std::string, Figures>> cases;  // in the order they ran
    };

    static double counter(const Run& run, const std::string& key) {
        const auto it = run.counters.find(key);
        return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
    }

    void keep(const Run& run) {
        if (run.error_occurred) return;
        // With repetitions only the mean stands for the case.
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") return;
        Figures f;
        f.rate = counter(run, _options.bytes ? "bytes_per_second" : "items_per_second");
        f.bytes_rate = counter(run, "bytes_per_second");
        for (const auto& c : _options.counters)
            if (run.counters.count(c)) f.counters[c] = counter(run, c);

        const std::string& args = run.run_name.args;
        auto g = std::find_if(_groups.begin(), _groups.end(), [&](const Group& x) { return x.args == args; });
        if (g == _groups.end()) g = _groups.insert(_groups.end(), Group{args, {}});
        const std::string& name = run.run_name.function_name;
        auto c = std::find_if(g->cases.begin(), g->cases.end(), [&](const auto& x) { return x.first == name; });
        if (c == g->cases.end())
            g->cases.emplace_back(name, std::move(f));
        else
            c->second = std::move(f);
    }

    const Figures* baseline_for(const Group& group) const {
        auto in = [&](const Group& g) -> const Figures* {
            for (const auto& [name, f] : g.cases)
                if (name == _options.baseline && f.rate > 0) return &f;
            return nullptr;
        };
        if (const Figures* f = in(group)) return f;
        // A baseline without arguments serves every group.
        for (const auto& g : _groups)
            if (g.args.empty()) return in(g);
        return nullptr;
    }

    static std::string scaled(double v) {
        const char* prefix[] = {" ", "k", "M", "G", "T"};
        int i = 0;
        while (v >= 1000 && i < 4) {
            v /= 1000;
            ++i;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, "%7.2f %s", v, prefix[i]);
        return buf;
    }

    void print_summary() const {
        const std::string unit = _options.bytes ? "B/s" : _options.unit + "/s";
        std::printf("\n%s relative to %s of the same run (rate ratio; time multiple = its inverse):\n",
                    unit.c_str(), _options.baseline.c_str());
        for (const auto& group : _groups) {
            if (std::all_of(group.cases.begin(), group.cases.end(),
                            [&](const auto& c) { return c.first == _options.baseline; }))
                continue;
            const Figures* base = baseline_for(group);
            const auto label = _options.arg_names.find(group.args);
            std::printf("\n%s", label != _options.arg_names.end() ? label->second.c_str()
                                : group.args.empty()             ? "(no arguments)"
                                                                 : ("/" + group.args).c_str());
            if (base) {
                std::printf(" (baseline %s%s", scaled(base->rate).c_str(), unit.c_str());
                if (!_options.bytes && base->bytes_rate > 0)
                    std::printf(", %sB/s", scaled(base->bytes_rate).c_str());
                std::printf(")");
            } else {
                std::printf(" (no baseline run)");
            }
            std::printf("\n");
            for (const auto& [name, f] : group.cases) {
                if (name == _options.baseline) continue;
                const std::string shown = name.rfind("BM_", 0) == 0 ? name.substr(3) : name;
                std::string figures = "(no rate)";
                if (f.rate > 0) {
                    figures = scaled(f.rate) + unit;
                    if (base) {
                        char ratio[64];
                        std::snprintf(ratio, sizeof ratio, "%7.3f x rate  %8.1fx time", f.rate / base->rate,
                                      base->rate / f.rate);
                        figures.resize(std::max(figures.size(), std::size_t{22}), ' ');
                        figures += ratio;
                    }
                }
                std::printf("  %-24s %-52s", shown.c_str(), figures.c_str());
                for (const auto& [key, value] : f.counters)
                    std::printf(value == static_cast<double>(static_cast<long long>(value)) ? "  %.0f %s" : "  %.3f %s",
                                value, key.c_str());
                std::printf("\n");
            }
        }
    }

    RatioOptions _options;
    std::vector<Group> _groups;
};

// Runs the benchmarks named on the command line with the ratio summary after the table.
inline int run_with_ratios(int argc, char** argv, RatioOptions options) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(options));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace sensor::bench
