#!/usr/bin/env python3
"""Runs the kit pipeline benchmark of two builds in turn (old, new, old, new, ...), each round
in the same order swapped every time, and prints the medians of the CPU per notification of
both processes and each build's new / old ratios.
  bench/kit_pipeline/old_vs_new.py OLD_BUILD_DIR NEW_BUILD_DIR [--rounds N] [--sensors 1,8,128]"""
import argparse, json, statistics, subprocess, tempfile, os

FIGURES = ["cpu_us_per_notification", "cpu_x_raw_hop", "app_cpu_x_raw_hop", "worker_cpu_x_raw_hop"]


def run(build, sensors):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    try:
        subprocess.run([os.path.join(build, "bench/kit_pipeline/kit_pipeline_bench"), f"--sensors={sensors}",
                        f"--benchmark_out={path}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path) as f:
            data = json.load(f)
    finally:
        os.unlink(path)
    figures = {}
    for b in data["benchmarks"]:
        if b["name"].startswith("BM_Pipeline/"):
            count = int(b["name"].split("/")[1])
            figures[count] = {k: b[k] for k in FIGURES if k in b}
    return figures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("old")
    p.add_argument("new")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--sensors", default="1,8,128")
    a = p.parse_args()
    results = {"old": [], "new": []}
    for r in range(a.rounds):
        order = [("old", a.old), ("new", a.new)]
        if r % 2:
            order.reverse()
        for name, build in order:
            results[name].append(run(build, a.sensors))
            print(f"round {r + 1}: {name} done", flush=True)
    counts = sorted(results["old"][0])
    print(f"medians of {a.rounds} rounds each (new / old)")
    for count in counts:
        line = [f"{count:4d} sensors:"]
        for k in FIGURES:
            old = statistics.median(run[count][k] for run in results["old"])
            new = statistics.median(run[count][k] for run in results["new"])
            line.append(f"{k} {old:.3g} -> {new:.3g} ({new / old:.2f})")
        print("  ".join(line))


if __name__ == "__main__":
    main()
