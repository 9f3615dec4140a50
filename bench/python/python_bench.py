"""The Python module against C++ (run on demand: build/release/bench/python/python_bench).

1. CPU per EEG notification at 8 headbands streaming 8 channels at 1000 Hz, with a Python data
   callback, as a ratio to the same application with a C++ callback (callback_app.cpp): both
   processes' CPU (application and worker) over the same window, divided by the notifications
   delivered in it, each process's CPU read from its CPU clock (nanoseconds). The machine's load
   changes from one run to the next and CPU time grows with it (shared cores and caches), so the
   applications run in turns, in rounds whose order turns, and the figure is the median of the
   rounds' ratios (their spread is printed too).
   The simulated headbands send in step when their aligned start fell within one step of the
   simulated clock (5 ms), and in two groups 5 ms apart when it straddled one: the worker then
   wakes and sends twice as often, and both processes' CPU per notification grows, whichever the
   application. A round whose runs found the headbands differently (the worker's wake-ups per
   notification, counted from its threads' schedstat, apart by more than a third) is set aside
   and another round run in its place (at most as many again), so each ratio compares like with like.
2. Draining 1 s of a headband's 8-channel 1000 Hz EEG with session.read(NTF_EEG) (that kind
   alone; the others stay held), as a ratio to building the same channels x samples array from
   Python lists of its values (numpy.array(list of 8 lists of 1000 floats)): the headbands read
   one after the other, each read followed by the build from its values; medians of 64.

Both runs use the pipeline benchmark's worker (simulated headbands at their top rate), put beside a
link to the library in a folder of their own, where the kit looks for its worker.
With --against OTHER_BUILD (a build of main, say, with the same targets built; may be given again),
that build's module runs in every round too, over its own library and worker, and its figures are
printed beside these: a change is measured against its baseline on the same machine at the same time.
Usage: python_bench.py BUILD_DIR [--sensors 8] [--window 4] [--rounds 5] [--against OTHER_BUILD]...
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time


libc = ctypes.CDLL(None, use_errno=True)


def cpu_seconds(pid):
    """CPU time of a process (every thread's, also of those ended): its CPU clock counts
    nanoseconds, where utime + stime of /proc/PID/stat count 10 ms ticks."""
    clock = ctypes.c_int()
    if libc.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0:
        return 0.0
    return time.clock_gettime(clock.value)


def slices(pid):
    """Times a process's threads were put on a CPU, summed: mostly their wake-ups."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[2])
        except OSError:
            pass
    return total


def only_child():
    me = os.getpid()
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == me:
                        return int(name)
            except OSError:
                pass
    return 0


def python_app(sensors, window):
    """The Python twin of callback_app.cpp, then the read() measurement."""
    import numpy as np
    import kelvana

    eeg = kelvana.SignalKind.NTF_EEG
    hub = kelvana.DeviceHub.instance()
    hub.setLogPath(False)
    sessions = []
    for _ in range(10):
        sessions = [hub.getSensor(d.Address) for d in hub.scan(1000)]
        if len(sessions) >= sensors:
            break
    counts = [0, 0]

    def on_data(session, batches):
        for b in batches:
            if b.kind == eeg:
                counts[0] += 1
                counts[1] += b.sample_count

    for s in sessions:
        s.setSampleBufferSeconds(0)  # the callback alone, as in C++
        assert s.connect() is True
    for s in sessions:
        while not s.isReady():
            time.sleep(0.01)
        s.setOnDataCallback(on_data)
        assert s.init(10, 0) is True and s.setParam("EEG_SAMPLE_RATE", "1000") == "OK"
    assert hub.multiStartDataNotification(sessions)
    worker = only_child()
    time.sleep(2)
    app_before, worker_before, before = cpu_seconds(os.getpid()), cpu_seconds(worker), counts[0]
    slices_before = slices(worker)
    time.sleep(window)
    print(f"notifications={counts[0] - before} app_cpu={cpu_seconds(os.getpid()) - app_before:.4f} "
          f"worker_cpu={cpu_seconds(worker) - worker_before:.4f} worker_slices={slices(worker) - slices_before}",
          flush=True)

    # read(): a second of each headband's data, read one headband after the other, against
    # numpy.array of the same values as lists, built as many times; medians.
    for s in sessions:
        s.setOnDataCallback(None)
        s.setSampleBufferSeconds(5)
    read_times, list_times = [], []
    for _ in range(8):
        for s in sessions:
            s.read()
        time.sleep(1.0)
        for s in sessions:
            start = time.perf_counter()
            block = s.read(eeg)
            read_times.append(time.perf_counter() - start)
            lists = block["data"].tolist()
            start = time.perf_counter()
            built = np.array(lists, dtype=np.float64)
            list_times.append(time.perf_counter() - start)
            assert built.shape == block["data"].shape and built.shape[0] == 8
    ratios = [statistics.median(read_times) / statistics.median(list_times)]
    print(f"read_us={statistics.median(read_times) * 1e6:.1f} list_us={statistics.median(list_times) * 1e6:.1f}", flush=True)
    print(f"read_samples={block['data'].shape[1]} read_ratio={statistics.median(ratios):.4f}", flush=True)
    hub.terminate()


def figures(line):
    return {k: float(v) for k, v in (field.split("=") for field in line.split())}


def kit_folder(build, folder):
    """The library of `build` and, beside it, its pipeline worker under the kit's worker name."""
    for name in os.listdir(build):
        if name.startswith("libkelvana.so"):
            os.symlink(os.path.join(build, name), os.path.join(folder, name))
    os.symlink(os.path.join(build, "bench/kit_pipeline/kit_pipeline_worker"), os.path.join(folder, "kelvana_worker"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--sensors", type=int, default=8)
    parser.add_argument("--window", type=float, default=4.0)
    parser.add_argument("--rounds", "--pairs", dest="rounds", type=int, default=5)
    parser.add_argument("--against", metavar="BUILD_DIR", action="append", default=[],
                        help="another build (of main, say) whose module runs in every round too, as a baseline; "
                             "may be given again")
    parser.add_argument("--app", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.app:
        return python_app(args.sensors, args.window)

    builds = {"this": os.path.abspath(args.build_dir)}
    for number, other in enumerate(args.against, 1):
        builds[f"baseline {number}"] = os.path.abspath(other)
    per = lambda f: (f["app_cpu"] + f["worker_cpu"]) / f["notifications"] * 1e6
    wakes = lambda f: f["worker_slices"] / f["notifications"]
    # Per build: its Python runs, their ratios to the C++ run of the same round, its reads.
    cpp_runs = []
    py_runs = {name: [] for name in builds}
    ratios = {name: [] for name in builds}
    reads = {name: [] for name in builds}
    with tempfile.TemporaryDirectory() as home:
        envs = {}
        for name, build in builds.items():
            kit = os.path.join(home, name.replace(" ", "_"))
            os.mkdir(kit)
            kit_folder(build, kit)
            envs[name] = dict(os.environ, LD_LIBRARY_PATH=kit, KELVANA_BENCH_SENSORS=str(args.sensors),
                              PYTHONPATH=os.path.join(build, "python"), HOME=kit)
        def run(cmd, env):
            # A run whose headbands did not all start (a scan that missed one on a loaded machine)
            # is run again, once.
            for attempt in (1, 2):
                done = subprocess.run(cmd, env=env, capture_output=True, text=True)
                if done.returncode == 0:
                    return done.stdout.splitlines()
                print(f"{cmd[0]} failed ({done.returncode}):\n{done.stdout[-500:]}{done.stderr[-1500:]}",
                      file=sys.stderr, flush=True)
            sys.exit("the run failed twice")

        def cpp():
            build = builds["this"]
            return figures(run([os.path.join(build, "bench/python/python_bench_cpp_app"), str(args.sensors),
                                str(args.window)], envs["this"])[-1])

        def python(name):
            out = run([sys.executable, __file__, builds[name], "--app", "--sensors", str(args.sensors),
                       "--window", str(args.window)], envs[name])
            return figures(out[0]), (figures(out[1]), figures(out[2]))

        # Each round runs the C++ application and every build's Python one, in an order that
        # turns from round to round.
        steps = ["cpp"] + list(builds)
        set_aside = 0
        for round_index in range(2 * args.rounds):
            if len(cpp_runs) == args.rounds:
                break
            shift = round_index % len(steps)
            results = {}
            for step in steps[shift:] + steps[:shift]:
                results[step] = cpp() if step == "cpp" else python(step)
            callback_runs = [results["cpp"]] + [results[name][0] for name in builds]
            if max(map(wakes, callback_runs)) > 4 / 3 * min(map(wakes, callback_runs)):
                set_aside += 1
                continue
            cpp_runs.append(results["cpp"])
            for name in builds:
                py_runs[name].append(results[name][0])
                ratios[name].append(per(results[name][0]) / per(results["cpp"]))
                reads[name].append(results[name][1])

    if not cpp_runs:
        sys.exit(f"no round found the headbands in the same step in every run ({set_aside} tried)")
    middle = lambda runs: sorted(runs, key=per)[len(runs) // 2]
    cpp = middle(cpp_runs)
    print(f"{args.sensors} headbands, EEG 8 x 1000 Hz, {len(cpp_runs)} rounds of {args.window:.0f} s windows "
          f"(medians; {set_aside} set aside, their headbands not in the same step)")
    print(f"  C++ callback:    {cpp['notifications']:.0f} notifications, {per(cpp):.1f} us CPU each "
          f"(application {cpp['app_cpu']:.2f} s, worker {cpp['worker_cpu']:.2f} s)")
    for name, build in builds.items():
        py = middle(py_runs[name])
        times, read = sorted(reads[name], key=lambda r: r[1]["read_ratio"])[len(reads[name]) // 2]
        print(f"{name} ({build}):")
        print(f"  Python callback: {py['notifications']:.0f} notifications, {per(py):.1f} us CPU each "
              f"(application {py['app_cpu']:.2f} s, worker {py['worker_cpu']:.2f} s)")
        print(f"  CPU per notification, Python / C++ callback: {statistics.median(ratios[name]):.2f} "
              f"(rounds {min(ratios[name]):.2f} to {max(ratios[name]):.2f}; goal <= 1.6)")
        print(f"  read() of 1 s ({read['read_samples']:.0f} samples x 8 channels) / numpy.array from lists: "
              f"{read['read_ratio']:.3f} (goal <= 0.05; {times['read_us']:.0f} us against {times['list_us']:.0f} us)")


if __name__ == "__main__":
    main()
