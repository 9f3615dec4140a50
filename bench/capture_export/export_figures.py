"""What `kelvana export` gives for recordings in the shapes the field brings, in every format, and
whether the BDF+/EDF+ files hold every real sample at the time the sample table gives it.

Run on demand with /usr/bin/python3 (MNE-Python and pandas: scripts/setup.sh), after a release build:
  /usr/bin/python3 bench/capture_export/export_figures.py [--kelvana build/release/bin/kelvana]
      [--bench build/release/bench/capture_export/export_shapes_bench] [--only NAME,...]
      [--long-hours 1] [--check-max-hours 8] [--json FILE] [--work DIR]

Each capture is crafted record by record by export_shapes_bench's writer (crafted_captures.h):
  stall_2s, stall_10s, stall_40s_q200  3 minutes of headband, the link stalled at 1 min for 2 s
                                       (the sensor keeping 20 notifications), 10 s, or 40 s (200)
  stall_hour                           1 hour, a 1.5 s stall every 2 minutes
  silent_imu_1h, _8h, _24h             the IMU silent after the first minute, every other kind
                                       losing a package every 15 s
  armband_2298, armband_2308           armband: 30 s, a stop, that many seconds of pause, 30 s, a
                                       60 s pause, 6.5 s with half its notifications lost
  tiny_1mb, tiny_1mb_day, tiny_10mb    9 000 (85 000) streams of two ECG packages each, each
                                       started again with the host's clock 3 ms back (or a day on)
  clock_back, restarts, long_gaps, rising_loss, loss2
                                       the bench's long headband shapes, --long-hours long
Per capture and format (bdf, edf, samples, records) it prints the exit code, the files written, their
bytes, the export's peak resident memory (the child's ru_maxrss) and its wall time. For BDF+ and
EDF+ it then compares every real sample of the sample table (`lost` 0) with the files:
  at time   found, every channel within one step of the file, at the place whose period holds its
            time (the table's abs_time_s; within half a period of that place's middle), in a file
            (the first, or a next file "-partN") whose span holds it
  off       found elsewhere (same values, nearest place, in one of the six files that begin nearest
            its time within a minute), with the largest distance from its time
  missing   found nowhere near (its values at no place of any file)
  mne kept  MNE-Python's samples of the file's top rate that no BAD_ span leaves out
            (`get_data(reject_by_annotation="omit")`, summed over the files), against the real
            rows of the table of that rate (EEG, or EMG)
Files are opened with `mne.io.read_raw_bdf`/`read_raw_edf` and their default arguments; the values
of each signal at its own rate are read from the file's datarecords (MNE 1.3 resamples signals of
lower rates to the top one), and the top-rate signals' values are checked to be MNE's own. A
capture longer than --check-max-hours, and tiny_10mb, get the export figures alone. Last, the time a SIGINT takes to
stop the BDF+ export of tiny_10mb, sent 3 s in, and of silent_imu_24h, sent 5 s in (SIGINT_CASES).
"""
import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import mne
import numpy
import pandas

mne.set_log_level("error")

FORMATS = ["bdf", "edf", "samples", "records"]
# The exports a SIGINT is sent into, that many seconds in: many next files staged, a day's file.
SIGINT_CASES = [("tiny_10mb", 3.0), ("silent_imu_24h", 5.0)]


def captures(long_hours):
    """name: (export_shapes_bench write arguments, hours of recording)."""
    stall = ["headband", "stall", "180", None, "stall_every=0"]
    long_seconds = str(long_hours * 3600)
    out = {
        "stall_2s": (stall + ["stall_min_s=2", "stall_max_s=2"], 0.05),
        "stall_10s": (stall + ["stall_min_s=10", "stall_max_s=10"], 0.05),
        "stall_40s_q200": (stall + ["stall_min_s=40", "stall_max_s=40", "queue=200"], 0.05),
        "stall_hour": (["headband", "stall", "3600", None, "stall_min_s=1.5", "stall_max_s=1.5"], 1),
        "armband_2298": (["armband", "2298", None], 0.7),
        "armband_2308": (["armband", "2308", None], 0.7),
        "tiny_1mb": (["tiny", "9000", "3", "0", None], 0),
        "tiny_1mb_day": (["tiny", "9000", "0", "86400", None], 0),
        "tiny_10mb": (["tiny", "85000", "3", "0", None], float("inf")),  # figures only: tens of thousands of files
    }
    for hours in (1, 8, 24):
        out[f"silent_imu_{hours}h"] = (["headband", "silent_imu", str(hours * 3600), None], hours)
    for shape in ("clock_back", "restarts", "long_gaps", "rising_loss", "loss2"):
        out[shape] = (["headband", shape, long_seconds, None], long_hours)
    return out


def write_capture(bench, args, path):
    args = [path if a is None else a for a in args]
    subprocess.run([bench, "write", *args], check=True, stdout=subprocess.DEVNULL)


def run_export(kelvana, capture, fmt, out, timeout=1800):
    """One export in a child process: exit code, its files, their bytes, peak MB, wall s. The peak is
    GNU time's (%M): a child forked from this Python process would count its memory as its own."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    folder = os.path.dirname(out.rstrip("/"))
    peak_file = os.path.join(folder, f"{fmt}.peak")
    start = time.monotonic()
    with open(os.path.join(folder, f"{fmt}.log"), "w") as log:
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file, kelvana, "export", capture, "--format",
                                  fmt, "--out", out + "/"], stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            code = child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            code = child.wait()
    with open(peak_file) as f:
        lines = f.read().split()  # "Command exited with non-zero status N" comes first then
        peak_kb = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    files = [f for f in glob.glob(os.path.join(out, "*")) if os.path.isfile(f)]
    return {"exit": code, "files": len(files), "bytes": sum(os.path.getsize(f) for f in files),
            "peak_mb": peak_kb / 1024, "wall_s": time.monotonic() - start}


class EdfFile:
    """An EDF+/BDF+ file's header and each signal's digital values at its own rate, from its
    datarecords."""

    def __init__(self, path):
        with open(path, "rb") as f:
            head = f.read(256)
            self.bdf = head[0] == 0xFF
            header_bytes, records, self.record_s, ns = int(head[184:192]), int(head[236:244]), float(head[244:252]), int(head[252:256])
            fields = f.read(ns * 256)
        col = lambda at, width: [fields[at * ns + i * width: at * ns + (i + 1) * width].decode("latin-1").strip() for i in range(ns)]
        # Fields in turn, each ns times: label 16, transducer 80, unit 8, physical min, max,
        # digital min, max 8 each, prefiltering 80, samples a datarecord 8.
        self.labels = {label.split(" ", 1)[-1]: i for i, label in enumerate(col(0, 16))}
        self.units = col(16 + 80, 8)
        pmin, pmax = numpy.array(col(104, 8), float), numpy.array(col(112, 8), float)
        dmin, dmax = numpy.array(col(120, 8), float), numpy.array(col(128, 8), float)
        self.samples = [int(n) for n in col(216, 8)]
        self.gain = (pmax - pmin) / (dmax - dmin)
        self.offset = pmin - dmin * self.gain
        width = 3 if self.bdf else 2
        self._raw = numpy.memmap(path, numpy.uint8, "r", header_bytes, (records, sum(self.samples) * width))
        self._width = width
        self.records = records

    def rate(self, i):
        return self.samples[i] / self.record_s

    def digital(self, i):
        at = sum(self.samples[:i]) * self._width
        block = numpy.asarray(self._raw[:, at:at + self.samples[i] * self._width]).reshape(-1, self._width).astype(numpy.int64)
        bits = 8 * self._width
        value = block[:, 0] | (block[:, 1] << 8) | ((block[:, 2] << 16) if self._width == 3 else 0)
        return numpy.where(value >= 1 << (bits - 1), value - (1 << bits), value)


def export_files(out, stem, fmt):
    parts = glob.glob(os.path.join(out, f"{stem}-part*.{fmt}"))
    parts.sort(key=lambda p: int(p.rsplit("-part", 1)[1].split(".")[0]))
    first = os.path.join(out, f"{stem}.{fmt}")
    return ([first] if os.path.exists(first) else []) + parts


def open_files(files, fmt):
    """Each file opened by MNE-Python with its default arguments, and by EdfFile, whose values of the
    top rate's signals are checked to be MNE's: (origin, EdfFile, MNE's kept samples, rate)."""
    reader = mne.io.read_raw_bdf if fmt == "bdf" else mne.io.read_raw_edf
    opened = []
    for path in files:
        raw = reader(path, verbose="error")
        edf = EdfFile(path)
        top = [i for label, i in edf.labels.items() if edf.rate(i) == raw.info["sfreq"] and "Annotations" not in label]
        for i in top[:2]:
            scale = 1e6 if edf.units[i] == "uV" else 1.0
            mine = edf.digital(i) * edf.gain[i] + edf.offset[i]
            theirs = raw.get_data(picks=[i])[0] * scale
            n = min(len(mine), len(theirs))
            if numpy.abs(mine[:n] - theirs[:n]).max(initial=0) > abs(edf.gain[i]) * 0.5 + 1e-6 * numpy.abs(mine[:n]).max(initial=0):
                raise AssertionError(f"{path}: signal {i}: MNE's values are not the file's")
        kept = raw.get_data(picks=[0], reject_by_annotation="omit").shape[1]
        opened.append((raw.info["meas_date"].timestamp(), edf, kept, raw.info["sfreq"]))
    return opened


def check_kind(frame, opened, sample_cap):
    """A sample table's real rows against the files: at time, off (and by how much at most), missing."""
    real = frame[frame["lost"] == 0]
    times = real["abs_time_s"].to_numpy()
    columns = list(frame.columns[4:])
    labels = [c.split(" [")[0] for c in columns]
    expected = real[columns].to_numpy(dtype=float)
    # Each sample against every file whose span holds its time (the next files of restarted streams
    # may overlap: each begins on the whole second before its stream's start).
    spans = numpy.array([(o, o + edf.records * edf.record_s) for o, edf, _, _ in opened])
    by_time = numpy.argsort(times, kind="stable")
    sorted_times = times[by_time]
    at_time = numpy.zeros(len(real), bool)
    signals = {}

    def signal(f):
        """File f's rate, a few channels' values and steps, the first's values sorted (None: not in it)."""
        if f not in signals:
            origin, edf, _, _ = opened[f]
            if any(label not in edf.labels for label in labels):
                signals[f] = None
            else:
                index = [edf.labels[label] for label in labels]
                channels = [(edf.digital(i) * edf.gain[i] + edf.offset[i], abs(edf.gain[i])) for i in index]
                order = numpy.argsort(channels[0][0], kind="stable")
                signals[f] = (origin, edf.rate(index[0]), channels, channels[0][0][order], order)
            if len(signals) > 8:  # many files: hold few at once
                signals.pop(next(iter(signals)))
        return signals[f]

    for f, (start, end) in enumerate(spans):
        lo, hi = numpy.searchsorted(sorted_times, [start - 1e-9, end - 1e-9])
        here = by_time[lo:hi]
        if here.size == 0 or signal(f) is None:
            continue
        origin, rate, channels, _, _ = signal(f)
        places = numpy.floor((times[here] - origin) * rate + 1e-3).astype(numpy.int64)
        inside = (places >= 0) & (places < len(channels[0][0]))
        good = inside.copy()
        for c, (values, step) in enumerate(channels):
            good[inside] &= numpy.abs(values[places[inside]] - expected[here[inside], c]) <= step * 1.0001 + 1e-4
        at_time[here] |= good
    # Where the others went: the nearest place holding the same values, in the file whose span holds
    # the sample or the one before or after it. Past sample_cap of them, an even selection stands
    # for the rest.
    off_all = numpy.flatnonzero(~at_time)
    off_rows = off_all if off_all.size <= sample_cap else off_all[numpy.linspace(0, off_all.size - 1, sample_cap).astype(int)]
    found, worst = 0, 0.0
    for row in off_rows:
        best = None
        near = numpy.flatnonzero((spans[:, 0] <= times[row] + 60) & (spans[:, 1] >= times[row] - 60))
        for f in near[numpy.argsort(numpy.abs(spans[near, 0] - times[row]))][:6]:
            if signal(f) is None:
                continue
            origin, rate, channels, sorted_first, order = signal(f)
            step = channels[0][1]
            lo, hi = numpy.searchsorted(sorted_first, [expected[row, 0] - 1.0001 * step, expected[row, 0] + 1.0001 * step])
            candidates = order[lo:hi]
            for c, (values, step_c) in enumerate(channels[1:3], 1):
                candidates = candidates[numpy.abs(values[candidates] - expected[row, c]) <= step_c * 1.0001 + 1e-4]
            if candidates.size:
                distance = origin + candidates / rate - times[row]
                nearest = distance[numpy.argmin(numpy.abs(distance))]
                if best is None or abs(nearest) < abs(best):
                    best = nearest
        if best is not None:
            found += 1
            if abs(best) > abs(worst):
                worst = best
    off = int(round(found * off_all.size / max(off_rows.size, 1)))
    return {"real": len(real), "at_time": int(at_time.sum()), "off": off, "missing": int(off_all.size) - off,
            "max_off_s": worst}


def check_files(files, tables, fmt, sample_cap=20000):
    """Every real sample of every table against the BDF+/EDF+ files, and MNE's kept samples."""
    opened = open_files(files, fmt)
    top_rate = max(rate for _, _, _, rate in opened)
    result = {"real": 0, "at_time": 0, "off": 0, "missing": 0, "max_off_s": 0.0,
              "mne_kept": sum(kept for _, _, kept, _ in opened), "top_real": 0, "by_kind": {}}
    for kind, frame in tables.items():
        k = check_kind(frame, opened, sample_cap)
        result["by_kind"][kind] = k
        for key in ("real", "at_time", "off", "missing"):
            result[key] += k[key]
        if abs(k["max_off_s"]) > abs(result["max_off_s"]):
            result["max_off_s"] = k["max_off_s"]
        real = frame[frame["lost"] == 0]
        if not result["top_real"] and len(real) > 1 and abs(1 / numpy.median(numpy.diff(real["time_s"])) - top_rate) < 1e-3 * top_rate:
            result["top_real"] = len(real)
    return result


def sigint_stop(kelvana, capture, out, after_s=3.0):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    child = subprocess.Popen([kelvana, "export", capture, "--format", "bdf", "--out", out + "/"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(after_s)
    if child.poll() is not None:
        return {"exit": child.returncode, "stop_s": None}
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    child.wait()
    return {"exit": child.returncode, "stop_s": time.monotonic() - sent, "left_files": len(os.listdir(out))}


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kelvana", default=os.path.join(root, "build/release/bin/kelvana"))
    parser.add_argument("--bench", default=os.path.join(root, "build/release/bench/capture_export/export_shapes_bench"))
    parser.add_argument("--only", default="", help="comma-separated capture names (default: all)")
    parser.add_argument("--long-hours", type=int, default=1)
    parser.add_argument("--check-max-hours", type=float, default=8)
    parser.add_argument("--json", default="")
    parser.add_argument("--work", default="")
    parser.add_argument("--no-sigint", action="store_true")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="kelvana_export_figures_")
    all_captures = captures(args.long_hours)
    names = args.only.split(",") if args.only else list(all_captures)
    results = {}
    print(f"kelvana: {args.kelvana}")
    print(f"{'capture':<16} {'format':<7} {'exit':>4} {'files':>6} {'MB':>9} {'peak MB':>8} {'wall s':>7}  samples")
    for name in names:
        write_args, hours = all_captures[name]
        folder = os.path.join(work, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        capture = os.path.join(folder, name + ".bin")
        write_capture(args.bench, write_args, capture)
        results[name] = {"capture_mb": os.path.getsize(capture) / 1e6}
        check = hours <= args.check_max_hours
        tables = None
        for fmt in FORMATS:
            out = os.path.join(folder, fmt)
            r = run_export(args.kelvana, capture, fmt, out)
            line = ""
            if fmt == "samples" and r["exit"] == 0 and check:
                tables = {os.path.splitext(t)[0].rsplit("_", 1)[1]: pandas.read_csv(t)
                          for t in glob.glob(os.path.join(out, name + "_*.csv"))}
            if fmt in ("bdf", "edf") and check:
                r["_out"] = out
            results[name][fmt] = r
        for fmt in ("bdf", "edf"):
            r = results[name][fmt]
            out = r.pop("_out", None)
            files = export_files(out, name, fmt) if out else []
            if tables is not None and files and r["exit"] in (0, 1):
                try:
                    r["check"] = check_files(files, tables, fmt)
                except Exception as e:  # a file MNE cannot read, a label not found: said, not hidden
                    r["check"] = {"error": f"{type(e).__name__}: {e}"}
        for fmt in FORMATS:
            r = results[name][fmt]
            c = r.get("check")
            said = ""
            if c and "error" in c:
                said = c["error"]
            elif c:
                said = (f"{c['at_time']}/{c['real']} at time, {c['off']} off (max {c['max_off_s']:+.3f} s), "
                        f"{c['missing']} missing; mne kept {c['mne_kept']} of {c['top_real']} real")
            print(f"{name:<16} {fmt:<7} {r['exit']:>4} {r['files']:>6} {r['bytes'] / 1e6:>9.2f} {r['peak_mb']:>8.1f} "
                  f"{r['wall_s']:>7.1f}  {said}")
            if c and "by_kind" in c:
                for kind, k in c["by_kind"].items():
                    if k["off"] or k["missing"]:
                        print(f"{'':<16}   {kind}: {k['at_time']}/{k['real']} at time, {k['off']} off "
                              f"(max {k['max_off_s']:+.3f} s), {k['missing']} missing")
        sys.stdout.flush()
        if not args.work:
            shutil.rmtree(folder, ignore_errors=True)
    for name, after_s in SIGINT_CASES:
        if args.no_sigint or name not in names:
            continue
        folder = os.path.join(work, "sigint")
        os.makedirs(folder, exist_ok=True)
        capture = os.path.join(folder, name + ".bin")
        write_capture(args.bench, all_captures[name][0], capture)
        s = sigint_stop(args.kelvana, capture, os.path.join(folder, "out"), after_s)
        results["sigint_" + name] = s
        stopped = "done before the signal" if s["stop_s"] is None else f"stopped in {s['stop_s']:.2f} s"
        print(f"SIGINT {after_s:g} s into the BDF+ export of {name}: exit {s['exit']}, {stopped}, "
              f"{s.get('left_files', 0)} files left")
        os.remove(capture)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
