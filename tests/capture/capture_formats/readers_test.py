"""Captures of every simulated scenario, converted by the tool, read by the field's
readers: MNE-Python opens every BDF+ and EDF+ file, EDFlib's own reader (through
capture_formats_check) compares each with the kit's decoding of the same capture, and
pandas.read_csv and numpy.loadtxt read the sample tables as they stand."""
import glob
import json
import math
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import tempfile

import mne
import numpy
import pandas
import pytest

TOOL = os.environ["KELVANA_TOOL"]
CHECK = os.environ["KELVANA_FORMATS_CHECK"]

# name: (how the tool records it, environment). Every scenario, one with lost packages
# and one whose link drops and is restored. A link drop comes after a set amount of streaming
# (the sensor's Nth data notification, about two seconds in), and `stream` runs until the link
# is restored and data flows again: a drop timed from the connect came before the stream on a
# loaded machine, which then recorded nothing.
RUNS = {
    "headband": (["demo", "--scenario", "headband", "--seconds", "3"], {}),
    "headband-rfstar": (["demo", "--scenario", "headband-rfstar", "--seconds", "3"], {}),
    "armband": (["demo", "--scenario", "armband", "--seconds", "3"], {}),
    "mixed": (["demo", "--scenario", "mixed", "--seconds", "3"], {}),
    "lossy": (["demo", "--scenario", "mixed", "--seconds", "3"], {"KELVANA_SIM_FAULTS": "loss=0.03,seed=7"}),
    # Enough lost packages that some of the gestures are among them.
    "lossy-armband": (["demo", "--scenario", "armband", "--seconds", "3"], {"KELVANA_SIM_FAULTS": "loss=0.1,seed=7"}),
    "lossy-headband": (["demo", "--scenario", "headband", "--seconds", "3"], {"KELVANA_SIM_FAULTS": "loss=0.05,seed=3"}),
    "link-drop": (["stream", "C0:4B:10:00:00:01", "--scan-seconds", "300"],
                  {"KELVANA_SIM_SCENARIO": "headband",
                   "KELVANA_SIM_FAULTS": "drop_on_notification@C0:4B:10:00:00:01=160"}),
    "link-drop-armband": (["stream", "C0:4B:30:00:00:01", "--scan-seconds", "300"],
                          {"KELVANA_SIM_SCENARIO": "armband",
                           "KELVANA_SIM_FAULTS": "drop_on_notification@C0:4B:30:00:00:01=220"}),
    # Longer than the first look's 10 s, to be reshaped (SHAPED).
    "headband-long": (["demo", "--scenario", "headband", "--seconds", "16"], {}),
    "armband-long": (["demo", "--scenario", "armband", "--seconds", "16"], {}),
}
# The runs that stream until their link is restored: the device's name in the tool's lines.
RESTORED = {"link-drop": "Kelvana-H1", "link-drop-armband": "Kelvana-A1"}

# Captures made of a long run's own records (record: type, time in ms, payload length, payload):
# notifications dropped at random past the first look's head, and a link lost for 400 minutes,
# past what an export fills, whose 9 s after it go on in a next file.
DATA_RECORD, EVENT_RECORD, PRECISE_RECORD = 2, 6, 7


def read_records(path):
    data, at, out = open(path, "rb").read(), 0, []
    while at + 13 <= len(data):
        kind, ms, size = struct.unpack_from("<BQI", data, at)
        out.append((kind, ms, data[at + 13:at + 13 + size]))
        at += 13 + size
    return out


def shaped_records(records, name):
    """Each record with the precise time before it kept or dropped together, and moved alike."""
    first = min(ms for kind, ms, _ in records if kind == DATA_RECORD)
    rng = random.Random(7)
    gap_ms = 400 * 60000
    out, held = [], []
    for kind, ms, payload in records:
        held.append((kind, ms, payload))
        if kind == PRECISE_RECORD:
            continue
        group, held = held, []
        since = ms - first
        if kind == EVENT_RECORD and since >= 0 and name == "gap":
            continue  # the stream's stop, moved with the data after the gap below
        if kind == DATA_RECORD and since >= 11000 and rng.random() < 0.1:
            continue
        if name == "gap" and kind == DATA_RECORD and since >= 7000:
            group = [(k, m + gap_ms, struct.pack("<Q", struct.unpack("<Q", p)[0] + gap_ms * 1000000) if k == PRECISE_RECORD else p)
                     for k, m, p in group]
        out.extend(group)
    if name == "gap":
        last = max(ms for kind, ms, _ in out if kind == DATA_RECORD)
        out += [(EVENT_RECORD, first + 7100, b"disconnect"), (EVENT_RECORD, first + 7000 + gap_ms - 20, b"stream_start"),
                (EVENT_RECORD, last + 50, b"stream_stop")]
        out.sort(key=lambda r: r[1])  # the records before the data keep their order (times rise)
    return out


SHAPED = {"lossy-after-head-headband": ("headband-long", "loss"), "lossy-after-head-armband": ("armband-long", "loss"),
          "gap-headband": ("headband-long", "gap"), "gap-armband": ("armband-long", "gap")}

# The kinds whose data a bad span must never cover, and whose every filled place it covers.
MAIN_SIGNALS = ("EEG", "ECG", "EMG")


# The channel type MNE-Python gives each kind's channels (by the kit's label's first word).
EXPECTED_TYPES = {"EEG": "eeg", "ECG": "ecg", "EMG": "emg", "Resp": "resp", "PPG": "bio", "SpO2": "bio",
                  "ACC": "misc", "GYRO": "misc", "EUL": "misc", "QUAT": "misc", "MAG": "misc", "Imp": "misc",
                  "ImpX": "misc", "GEST": "misc", "ADS": "misc"}


def record_seconds(path):
    with open(path, "rb") as f:
        f.seek(244)
        return float(f.read(8).decode("ascii"))


def run(args, env_extra=None, check=True):
    env = dict(os.environ)
    env.pop("KELVANA_SIM_FAULTS", None)
    env.update(env_extra or {})
    r = subprocess.run([TOOL] + args, env=env, capture_output=True, text=True, timeout=300)
    if check:
        assert r.returncode == 0, f"{args}: {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r


def stream_until_restored(args, env_extra, device):
    """Runs `stream` until its device's link was restored and a second of data came after it,
    then ends it as Ctrl-C does."""
    env = dict(os.environ)
    env.pop("KELVANA_SIM_FAULTS", None)
    env.update(env_extra)
    data_row = re.compile(r"^\[ *\d+s\] +" + re.escape(device) + r" +\S+ +[\d.]+ Hz +[1-9]")
    tool = subprocess.Popen([TOOL] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    restored = False
    for line in tool.stdout:  # ends with the tool, whatever happens
        lines.append(line)
        restored = restored or line.strip() == device + ": link restored"
        if restored and data_row.match(line):
            tool.send_signal(signal.SIGINT)
            break
    tool.stdout.read()
    assert tool.wait(timeout=300) == 0 and restored, "".join(lines)


@pytest.fixture(scope="module")
def captures():
    root = tempfile.mkdtemp(prefix="kelvana_readers_")
    out = {}
    for name, (args, env) in RUNS.items():
        folder = os.path.join(root, name)
        os.makedirs(folder)
        if name in RESTORED:
            stream_until_restored(args + ["--capture-dir", folder], env, RESTORED[name])
        else:
            run(args + ["--capture-dir", folder], env, check=False)
        bins = sorted(glob.glob(os.path.join(folder, "*.bin")))
        assert bins, f"{name}: no capture recorded"
        out[name] = (folder, bins)
    for name, (source, shape) in SHAPED.items():
        folder = os.path.join(root, name)
        os.makedirs(folder)
        records = shaped_records(read_records(out[source][1][0]), shape)
        path = os.path.join(folder, os.path.basename(out[source][1][0]))
        with open(path, "wb") as f:
            for kind, ms, payload in records:
                f.write(struct.pack("<BQI", kind, ms, len(payload)) + payload)
        out[name] = (folder, [path])
    yield out
    shutil.rmtree(root, ignore_errors=True)


def test_empty_scenario_records_nothing_to_convert():
    folder = tempfile.mkdtemp(prefix="kelvana_empty_")
    try:
        run(["demo", "--scenario", "empty", "--seconds", "1", "--capture-dir", folder], check=False)
        assert glob.glob(os.path.join(folder, "*.bin")) == []
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("name", list(RUNS))
@pytest.mark.parametrize("fmt", ["bdf", "edf"])
def test_every_file_opens_in_mne_and_matches_the_kits_decoding(captures, name, fmt):
    folder, bins = captures[name]
    out = os.path.join(folder, fmt) + "/"
    os.makedirs(out)
    # Converted together: captures of one aligned start share one time origin.
    said = run(["export", *bins, "--format", fmt, "--out", out])
    assert "in steps of" in said.stderr, said.stderr  # each signal's range and step
    starts = set()
    lost_runs = 0
    all_descriptions = []
    for capture in bins:
        stem = os.path.splitext(os.path.basename(capture))[0]
        files = sorted(glob.glob(os.path.join(out, stem + "*." + fmt)))
        assert files, f"{capture}: no {fmt} written"
        r = subprocess.run([CHECK, capture, *files], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        expected = {e["file"]: e for e in json.loads(r.stdout)}
        for f in files:
            raw = mne.io.read_raw_bdf(f, preload=True, verbose="error") if fmt == "bdf" else \
                mne.io.read_raw_edf(f, preload=True, verbose="error")
            signals = expected[f]["signals"]
            assert raw.ch_names == [s["label"] for s in signals]
            assert raw.info["sfreq"] == max(s["rate"] for s in signals)
            # MNE takes the highest rate for all; the signals at it keep their own samples.
            for s in signals:
                if s["rate"] == raw.info["sfreq"]:
                    assert raw.n_times >= s["samples"]
            descriptions = list(raw.annotations.description)
            assert any("stream start" in d for d in descriptions), descriptions
            onsets = [o for o, d in zip(raw.annotations.onset, descriptions) if d.removeprefix("BAD_").startswith("lost ")]
            for onset in expected[f]["lost_onsets"]:
                assert any(abs(o - onset) <= 1.0 / raw.info["sfreq"] + 1e-4 for o in onsets), (f, onset)
            starts.add(raw.info["meas_date"])
            # What holds no data is a bad span with a duration, which MNE leaves out.
            bad = [(o, d) for o, d, t in zip(raw.annotations.onset, raw.annotations.duration, descriptions)
                   if t.startswith("BAD_")]
            assert all(d > 0 for _, d in bad), bad
            if bad:
                kept = raw.get_data(reject_by_annotation="omit").shape[1]
                assert kept < raw.n_times
            # Every filled sample lies in a bad span: once MNE leaves them out, no time reads 0
            # on all signals of the file's rate (MNE gives volts for uV).
            top = [s for s in signals if s["rate"] == raw.info["sfreq"]]
            kept = raw.get_data(picks=[s["label"] for s in top], reject_by_annotation="omit")
            half_steps = numpy.array([[s["step"] * (1e-6 if s["unit"] == "uV" else 1.0) / 2] for s in top])
            filled = numpy.flatnonzero((numpy.abs(kept) < half_steps).all(axis=0))
            assert filled.size == 0, (f, filled[:10], descriptions)
            # The file ends with the datarecord that holds the stream's last stop, or its last
            # sample where that was stamped later (samples are never dropped for it).
            stops = [o for o, t in zip(raw.annotations.onset, descriptions) if t == "stream stop"]
            if stops and descriptions[-1] in ("stream stop", "disconnect"):
                record_s = record_seconds(f)
                last_sample_s = max(s["samples"] / s["rate"] for s in signals)
                end_s = max(int(stops[-1] / record_s) + 1, math.ceil(last_sample_s / record_s - 1e-9)) * record_s
                assert raw.n_times / raw.info["sfreq"] <= end_s + 1e-9, (f, stops, last_sample_s, raw.n_times / raw.info["sfreq"])
            # Read with infer_types, each channel has its type and the kit's own name.
            typed = mne.io.read_raw_bdf(f, infer_types=True, verbose="error") if fmt == "bdf" else \
                mne.io.read_raw_edf(f, infer_types=True, verbose="error")
            assert typed.ch_names == [s["kit_label"] for s in signals]
            for name, kind in zip(typed.ch_names, typed.get_channel_types()):
                assert kind == EXPECTED_TYPES[name.split(" ")[0]], (name, kind)
            lost_runs += len(expected[f]["lost_onsets"])
            all_descriptions += descriptions
    assert len(starts) == 1, starts  # one time origin for the captures of one run
    if name == "lossy":
        assert lost_runs > 0  # the faults lost packages, and each run was found annotated
    if name == "link-drop":
        assert "BAD_link lost" in all_descriptions and "link restored, stream start" in all_descriptions, all_descriptions


@pytest.mark.parametrize("name", ["headband", "lossy", "lossy-armband", "link-drop"])
def test_sample_tables_read_as_they_stand_and_match_the_bdf(captures, name):
    folder, bins = captures[name]
    out = os.path.join(folder, "samples") + "/"
    os.makedirs(out)
    run(["export", *bins, "--format", "samples", "--out", out])
    bdf_out = os.path.join(folder, "bdf-for-samples") + "/"
    os.makedirs(bdf_out)
    run(["export", *bins, "--format", "bdf", "--out", bdf_out])
    lost_rows = 0
    lost_kinds = set()
    for capture in bins:
        stem = os.path.splitext(os.path.basename(capture))[0]
        tables = sorted(glob.glob(os.path.join(out, stem + "_*.csv")))
        assert tables
        bdf = os.path.join(bdf_out, stem + ".bdf")
        raw = mne.io.read_raw_bdf(bdf, preload=True, verbose="error")
        origin = raw.info["meas_date"].timestamp()
        r = subprocess.run([CHECK, capture, bdf], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        signals = json.loads(r.stdout)[0]["signals"]
        steps = {s["kit_label"]: s["step"] for s in signals}
        edf_labels = {s["kit_label"]: s["label"] for s in signals}
        # "BAD_lost 9 EMG in 4 runs", "lost 3 GEST samples": the kinds the BDF says lost samples of.
        bdf_lost_kinds = {t.removeprefix("BAD_").split(" ")[2] for t in raw.annotations.description
                          if t.removeprefix("BAD_").startswith("lost ")}
        table_lost_kinds = set()
        for table in tables:
            frame = pandas.read_csv(table)
            array = numpy.loadtxt(table, delimiter=",", skiprows=1)
            assert array.shape == frame.shape
            assert list(frame.columns[:4]) == ["time_s", "abs_time_s", "sample_index", "lost"]
            assert set(frame["lost"].unique()) <= {0, 1}
            # A lost sample has no values; every other one has them all.
            values = frame[frame.columns[4:]]
            assert values[frame["lost"] == 1].isna().all(axis=None)
            assert not values[frame["lost"] == 0].isna().any(axis=None)
            lost_rows += int((frame["lost"] == 1).sum())
            if (frame["lost"] == 1).any():
                table_lost_kinds.add(os.path.splitext(table)[0].rsplit("_", 1)[1])
            # Every lost sample is a row: within a stream the indices go up one by one (a stream
            # started again counts from 0).
            index_steps = numpy.diff(frame["sample_index"])
            assert ((index_steps == 1) | (index_steps <= 0)).all(), (table, numpy.unique(index_steps))
            if name != "link-drop":
                assert (numpy.diff(frame["time_s"]) > 0).all()
            elif frame.columns[4].startswith("EEG"):
                # A lost link's gap is rows of lost samples up to the restarted stream, whose
                # indices start again at 0: the rows run on at the stream's rate throughout.
                restarts = numpy.flatnonzero(index_steps < 0)
                assert len(restarts) > 0, table
                assert (frame["lost"].iloc[restarts] == 1).all(), table
                period = numpy.median(numpy.diff(frame["time_s"]))
                assert numpy.diff(frame["time_s"]).max() <= 1.5 * period + 1e-6, table
            if not frame.columns[4].startswith("EEG"):
                continue
            # The EEG columns against the BDF, sample for sample (MNE gives volts). A sample
            # a restarted stream placed over one already written is not in the file.
            # Each stream's start in the place of the file's sample grid whose period holds
            # it, then one place per sample index.
            rate = raw.info["sfreq"]
            anchors = numpy.round(frame["abs_time_s"] - frame["sample_index"] / rate, 3)
            positions = (numpy.floor((anchors - origin) * rate + 1e-3) + frame["sample_index"]).astype(int)
            keep = (positions >= 0) & ~pandas.Series(positions).duplicated().values & (frame["lost"] == 0).values
            for column in frame.columns[4:]:
                label = column.split(" [")[0]
                data = raw.get_data(picks=[edf_labels[label]])[0] * 1e6
                keep_here = keep & (positions < len(data))
                values = frame[column].to_numpy()
                diff = numpy.abs(data[positions[keep_here]] - values[keep_here])
                assert diff.max() <= steps[label] * 1.0001, (table, column, diff.max(), steps[label])
        # The kinds the tables show lost samples of are the kinds the BDF spans as lost (a lost
        # link's gap is a span of its own there).
        if name != "link-drop":
            assert table_lost_kinds == bdf_lost_kinds, (capture, table_lost_kinds, bdf_lost_kinds)
        lost_kinds |= table_lost_kinds
    if name == "lossy":
        assert lost_rows > 0
    if name == "lossy-armband":
        assert "GEST" in lost_kinds


@pytest.mark.parametrize("name", ["headband", "armband", "lossy-headband", "lossy-armband", "link-drop",
                                  "link-drop-armband", *SHAPED])
@pytest.mark.parametrize("fmt", ["bdf", "edf"])
def test_bad_spans_lie_where_a_main_signal_has_no_data(captures, name, fmt):
    """With MNE-Python's defaults, a bad span covers a place exactly when one of the file's
    main signals (EEG, ECG, EMG) holds no sample of the capture there: every other kind's lost
    samples and fill (impedance's and gestures' first period, motion's lost packages) are named
    by spans that leave the main signals' data in. The samples of each main signal MNE keeps
    are its rows of real samples in the sample table but for those a bad span of another main
    signal covers. So in every file of a recording, however its losses lie: notifications lost
    only after the first look's head, a next file after a 400-minute gap with losses in it."""
    folder, bins = captures[name]
    out = os.path.join(folder, "bad-spans-" + fmt) + "/"
    os.makedirs(out)
    run(["export", *bins, "--format", "samples", "--out", out])
    said = run(["export", *bins, "--format", fmt, "--out", out])
    assert "merged" not in said.stdout + said.stderr and "did not fit" not in said.stdout + said.stderr, said.stdout
    for capture in bins:
        stem = os.path.splitext(os.path.basename(capture))[0]
        parts = [os.path.join(out, stem + "." + fmt)] + sorted(glob.glob(os.path.join(out, stem + "-part*." + fmt)),
                                                               key=lambda p: (len(p), p))
        if SHAPED.get(name, ("", ""))[1] == "gap":
            assert len(parts) == 2, parts
        reader = mne.io.read_raw_bdf if fmt == "bdf" else mne.io.read_raw_edf
        raws = [reader(p, preload=True, verbose="error") for p in parts]
        tables = {os.path.splitext(t)[0].rsplit("_", 1)[1]: t for t in glob.glob(os.path.join(out, stem + "_*.csv"))}
        main = [k for k in tables if k in MAIN_SIGNALS]
        assert main, tables
        frames = {kind: pandas.read_csv(tables[kind]) for kind in main}
        for at, raw in enumerate(raws):
            origin, sfreq = raw.info["meas_date"].timestamp(), raw.info["sfreq"]
            following = raws[at + 1].info["meas_date"].timestamp() if at + 1 < len(raws) else math.inf
            has_data = {}
            for kind in main:
                frame = frames[kind]
                channel = next(c for c in raw.ch_names if c.split(" ")[0] == kind)
                real = frame[frame["lost"] == 0]
                rate = 1.0 / numpy.median(numpy.diff(real["abs_time_s"]))
                rate = sfreq / round(sfreq / rate)
                per = round(sfreq / rate)
                real = real[(real["abs_time_s"] >= origin - 1) & (real["abs_time_s"] < following)]
                # Each stream's start in the place of the file's grid whose period holds it.
                anchors = numpy.round(real["abs_time_s"] - real["sample_index"] / rate, 3)
                positions = numpy.unique((numpy.floor((anchors - origin) * rate + 1e-3) + real["sample_index"]).astype(int))
                assert positions.min() >= 0 and (positions.max() + 1) * per <= raw.n_times, (kind, positions.max())
                here = numpy.zeros(raw.n_times, dtype=bool)
                for k in range(per):
                    here[positions * per + k] = True
                has_data[kind] = (here, channel, per, len(real))
            bad = numpy.isnan(raw.get_data(picks=[has_data[main[0]][1]], reject_by_annotation="NaN")[0])
            lacking = ~numpy.logical_and.reduce([here for here, _, _, _ in has_data.values()])
            inside = {k: int((here & bad).sum()) for k, (here, _, _, _) in has_data.items()}
            outside = int((lacking & ~bad).sum())
            assert (bad == lacking).all(), (parts[at], "main samples in bad spans", inside, "places without them outside",
                                            outside, list(zip(raw.annotations.onset, raw.annotations.duration,
                                                              raw.annotations.description)))
            # MNE keeps of each main signal its real samples that no main signal's bad span covers.
            for kind, (here, channel, per, rows) in has_data.items():
                kept = raw.get_data(picks=[channel], reject_by_annotation="omit").shape[1]
                assert kept == int((here & ~bad).sum()), (kind, kept)
                if len(main) == 1:
                    assert kept == rows * per, (kind, kept, rows)
            if at > 0:
                assert {"link restored, stream start", "stream stop"} <= set(raw.annotations.description)
            described = set(raw.annotations.description)
            assert not any(d.startswith("BAD_") and not d.startswith(("BAD_lost", "BAD_no data", "BAD_link lost"))
                           for d in described), described
            # The other kinds' fill is said without the prefix (impedance's first second at least).
            assert any(d.startswith("no ") and d.endswith(" data") for d in described), described
