"""Captures: recording one, what it holds, its conversions (to CSV and to the field's formats,
read back by MNE-Python and pandas) and its replay (alone, grouped, paused, resumed and
stopped)."""
import json
import math
import os
import re
import shutil
import signal
import struct
import threading
from pathlib import Path

import mne
import numpy
import pandas
import pytest

import kelvana
from conftest import ARMBAND, LIMIT, drain, ready, run_python, wait_until

EMG = kelvana.SignalKind.NTF_EMG


@pytest.fixture(scope="module")
def capture(hub, found, tmp_path_factory):
    path = tmp_path_factory.mktemp("capture") / "armband.bin"
    session = ready(hub, ARMBAND)
    assert session.setParam("DEBUG_BLE_DATA_PATH", str(path)) == "OK"
    assert session.getParam("DEBUG_BLE_DATA_PATH") == str(path)
    with session.stream():
        drain(session, EMG, 1000)
    assert session.disconnect() is True  # the capture is written now
    assert wait_until(path.exists)
    return path


def test_file_info_says_what_was_recorded(hub, capture):
    info = hub.getBinFileInfo(str(capture))
    assert info.device_mac == ARMBAND
    assert info.replay_duration > 0
    assert int(EMG) in [s.signal_kind for s in info.signals]
    assert info.device_info.EmgChannelCount > 0
    assert '"replay_duration"' in info.config_json


def test_conversions_write_csv(hub, capture, tmp_path):
    written = hub.parseCaptureExport(str(capture))
    assert written == kelvana.defaultCsvPath(str(capture))
    result = kelvana.exportCaptureToCsv(str(capture), str(tmp_path / "out.csv"))
    assert result.csv_path == str(tmp_path / "out.csv")
    with open(result.csv_path) as csv:
        rows = csv.read().splitlines()
    assert result.rows_written == len(rows) - 1 > 0  # a header row, then one row per record
    with open(written) as csv:
        assert csv.read().splitlines() == rows


def test_replay_delivers_the_recording_to_the_session(hub, capture):
    session = hub.getSensor(ARMBAND)
    session.read()
    replayed = hub.replayBinFile(str(capture), realtime=False)
    assert replayed is session
    # What the capture held of the 1000 samples streamed (its recording began with the stream).
    blocks = drain(session, EMG, 500)
    assert blocks[0]["channel_names"][0] == "EMG 1"


@pytest.mark.parametrize("replay", ["hub.replayBinFile(capture, realtime=False)",
                                    "hub.multiReplayBinFile([capture], realtime=False)[0]"])
def test_a_session_first_made_by_a_replay_is_readable(capture, replay):
    # In a process of its own, where no session of the device exists before the replay.
    child = run_python(f"""
        import json, time
        import kelvana
        hub = kelvana.DeviceHub.instance()
        hub.setLogPath(False)
        capture = {str(capture)!r}
        session = {replay}
        deadline = time.monotonic() + {LIMIT}
        samples = 0
        while samples < 500 and time.monotonic() < deadline:
            block = session.read(kelvana.SignalKind.NTF_EMG)
            samples += 0 if block is None else block["data"].shape[1]
            time.sleep(0.05)
        print(json.dumps([session.BLEDevice().Address, samples]))
    """)
    out, err = child.communicate(timeout=LIMIT * 2)
    assert child.returncode == 0, err
    mac, samples = json.loads(out.splitlines()[-1])
    assert mac == ARMBAND and samples >= 500


def test_grouped_replay_pauses_resumes_and_stops(hub, capture):
    session = hub.getSensor(ARMBAND)
    session.read()
    result = []
    replay = threading.Thread(target=lambda: result.append(hub.multiReplayBinFile([str(capture)], [session])))
    replay.start()
    drain(session, EMG, 1)  # it runs
    assert hub.pauseBinReplay(session) == "OK"
    assert hub.resumeBinReplay(session) == "OK"
    assert hub.stopBinReplay(session) == "OK"
    replay.join(LIMIT)
    assert not replay.is_alive()
    assert len(result[0]) == 1
    assert hub.pauseBinReplay(session) == "Error: no replay running"


def test_convert_captures_writes_files_that_mne_and_pandas_read(capture, tmp_path):
    seen = []
    bdf = kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(
        format=kelvana.captureFormatFromName("bdf"), out=f"{tmp_path}/", on_progress=seen.append))
    assert [r.capture for r in bdf] == [str(capture)]
    assert seen and seen[-1].bytes_read == seen[-1].bytes_total > 0
    samples = kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(
        format=kelvana.CaptureFormat.Samples, out=f"{tmp_path}/"))
    tables = [f for f in samples[0].files if "EMG" in f]
    assert len(bdf[0].files) == 1 and len(tables) == 1, (bdf[0].files, samples[0].files)

    raw = mne.io.read_raw_bdf(bdf[0].files[0], preload=True, infer_types=True, verbose="error")
    frame = pandas.read_csv(tables[0])
    assert list(frame.columns[:4]) == ["time_s", "abs_time_s", "sample_index", "lost"]
    emg = [column.split(" [")[0] for column in frame.columns[4:]]
    assert emg and set(emg) <= set(raw.ch_names)
    assert len(frame) > 0 and raw.n_times >= len(frame)
    # As docs/getting-started.md says: leaving out the bad spans leaves out what holds no EMG, and
    # keeps every EMG sample the table holds.
    kept = raw.get_data(picks=[emg[0]], reject_by_annotation="omit").shape[1]
    per_sample = round(raw.info["sfreq"] * numpy.median(numpy.diff(frame["time_s"])))  # MNE's places an EMG sample takes
    assert kept == per_sample * int((frame["lost"] == 0).sum()), (kept, per_sample, len(frame))


def test_a_recording_past_the_fill_bound_goes_on_in_a_next_file_at_its_time(capture, tmp_path):
    """The capture's link lost halfway and restored a day later, past what an export fills: the
    BDF+ goes on in "-part2.bdf", whose start MNE-Python reads on the whole second before the restart, and each
    sample after it where its time puts it; the table marks the gap with one lost row."""
    header = struct.Struct("<BQI")
    data, event, day_ms = 0x02, 0x06, 86400000
    raw_bytes, records, at = capture.read_bytes(), [], 0
    while at + header.size <= len(raw_bytes):
        kind, ts, length = header.unpack_from(raw_bytes, at)
        records.append((kind, ts, raw_bytes[at + header.size:at + header.size + length]))
        at += header.size + length
    datas = [i for i, r in enumerate(records) if r[0] == data]
    cut = datas[len(datas) // 2]
    restart_ms = records[cut][1] + day_ms - 5
    shaped = records[:cut] + [(event, records[cut - 1][1] + 1, b"disconnect"), (event, restart_ms, b"stream_start")]
    shaped += [(kind, ts + day_ms, payload) for kind, ts, payload in records[cut:]]
    gap = tmp_path / "gap.bin"
    gap.write_bytes(b"".join(header.pack(k, ts, len(p)) + p for k, ts, p in shaped))

    def convert(fmt):
        return kelvana.convertCaptures([str(gap)], kelvana.CaptureConversionOptions(format=fmt, out=f"{tmp_path}/"))[0]

    bdf = convert(kelvana.captureFormatFromName("bdf"))
    assert bdf.files == [str(tmp_path / "gap.bdf"), str(tmp_path / "gap-part2.bdf")], bdf.notes
    assert any("goes on in " + str(tmp_path / "gap-part2.bdf") in n for n in bdf.notes), bdf.notes
    table = pandas.read_csv(next(f for f in convert(kelvana.CaptureFormat.Samples).files if "EMG" in f))
    restart = restart_row(table["sample_index"].tolist())
    assert table["lost"].iloc[restart - 1] == 1 and table["lost"].iloc[restart - 2] == 0
    after = table.iloc[restart:restart + 200]
    assert after["lost"].sum() == 0

    raw = mne.io.read_raw_bdf(bdf.files[1], preload=True, verbose="error")
    origin = raw.info["meas_date"].timestamp()
    # On the whole second before the restart's data, half a second ahead of it (a kind may resume a little earlier).
    assert origin == math.floor(origin) and restart_ms / 1000 - 1.5 < origin <= restart_ms / 1000, (origin, restart_ms)
    # The BDF+ label puts the signal's type before the kit's ("EMG EMG 1").
    label = next(n for n in raw.ch_names if n.endswith(" " + after.columns[4].split(" [")[0]))
    # MNE-Python gives every signal the file's highest rate, holding each sample of a slower one.
    rate = round(1.0 / (after["abs_time_s"].iloc[1] - after["abs_time_s"].iloc[0]))
    hold = round(raw.info["sfreq"] / rate)
    values = raw.get_data(picks=[label])[0]
    places = [math.floor((t - origin) * rate + 1e-3) * hold for t in after["abs_time_s"]]
    read = [values[p] * 1e6 for p in places]
    assert read == pytest.approx(after[after.columns[4]].tolist(), abs=0.05)

    # As docs/getting-started.md shows, each part read on its own keeps its samples at their
    # times from the first part's start (concatenate_raws would have put them a day early).
    doc = (Path(os.environ.get("KELVANA_SOURCE_DIR", Path(__file__).parents[2])) / "docs" / "getting-started.md").read_text()
    script = next(b for b in re.findall(r"```python\n(.*?)```", doc, re.S) if "-part" in b)
    script = re.sub(r'first = Path\("[^"]*"\)', f"first = Path({bdf.files[0]!r})", script)
    scope = {}
    exec(script, scope)
    assert [str(f) for f in scope["files"]] == bdf.files
    first_start = scope["start"].timestamp()
    assert scope["offset_s"] == origin - first_start > day_ms / 1000 - 60
    on_axis = [scope["times_s"][p] for p in places]
    assert on_axis == pytest.approx((after["abs_time_s"] - first_start).tolist(), abs=1 / raw.info["sfreq"])
    # The part's fill before its first samples lies in a "BAD_" span.
    assert scope["data"].shape[1] == raw.n_times and numpy.isnan(scope["data"]).any()


def restart_row(indices):
    """The row at which a stream's index starts again."""
    return next(i for i in range(1, len(indices)) if indices[i] < indices[i - 1])


@pytest.mark.parametrize("scan", [False, True], ids=["terminate", "scan-then-terminate"])
def test_conversions_after_leaving_the_hub_are_whole(capture, tmp_path, scan):
    # Leaving `with DeviceHub.instance() as hub:` shuts the kit down; a conversion afterwards
    # still decodes every sample (the records CSV came without its decoded rows, the samples
    # tables were refused as holding none).
    for side in ("here", "there"):
        (tmp_path / side).mkdir()
    kelvana.exportCaptureToCsv(str(capture), str(tmp_path / "here" / "records.csv"))
    kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(
        format=kelvana.CaptureFormat.Samples, out=f"{tmp_path}/here/"))
    child = run_python(f"""
        import kelvana
        with kelvana.DeviceHub.instance() as hub:
            hub.setLogPath(False)
            if {scan}:
                hub.scan(1000)
        kelvana.exportCaptureToCsv({str(capture)!r}, {str(tmp_path / "there" / "records.csv")!r})
        kelvana.convertCaptures([{str(capture)!r}], kelvana.CaptureConversionOptions(
            format=kelvana.CaptureFormat.Samples, out={f"{tmp_path}/there/"!r}))
    """)
    out, err = child.communicate(timeout=LIMIT)
    assert child.returncode == 0, err
    here = sorted(p.name for p in (tmp_path / "here").iterdir())
    assert "records.csv" in here and any("EMG" in name for name in here), here
    assert sorted(p.name for p in (tmp_path / "there").iterdir()) == here
    for name in here:
        assert (tmp_path / "there" / name).read_bytes() == (tmp_path / "here" / name).read_bytes(), name
    assert ",parsed," in (tmp_path / "there" / "records.csv").read_text()


def test_a_conversion_never_writes_over_a_capture_and_replaces_an_export_whole(capture, tmp_path):
    """No output is a capture the conversion reads: its continuation named as the output, or a
    link to it, is refused with `replace` too, the continuation as it was; nor any other capture.
    Replacing an export removes its earlier next files that the new one does not write, and the
    notes say so."""
    header = struct.Struct("<BQI")
    raw_bytes, shifted, at = capture.read_bytes(), [], 0
    while at + header.size <= len(raw_bytes):
        kind, ts, length = header.unpack_from(raw_bytes, at)
        shifted.append(header.pack(kind, ts + 86400000, length) + raw_bytes[at + header.size:at + header.size + length])
        at += header.size + length
    rec, cont, link = tmp_path / "rec.bin", tmp_path / "rec-cont1.bin", tmp_path / "link.bin"
    shutil.copy(capture, rec)
    cont.write_bytes(b"".join(shifted))  # the recording went on a day later, after the worker's end
    link.symlink_to(cont.name)
    for out in (cont, link):
        with pytest.raises(ValueError, match=f"^the output {re.escape(str(out))} is the capture {re.escape(str(cont))}"):
            kelvana.convertCaptures([str(rec), str(cont)], kelvana.CaptureConversionOptions(out=str(out), replace=True))
        assert cont.read_bytes() == b"".join(shifted)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.bin", "rec-cont1.bin", "rec.bin"]

    # Nor over a capture it does not read, known by its header, `replace` or not: the recording's
    # continuation not listed, or a capture where the recording's next file (after the day without
    # data) would go, named after the output or beside the capture.
    for captures, out, other in [([rec], cont, cont),
                                 ([rec, cont], tmp_path / "out.bin", tmp_path / "out-part2.bin"),
                                 ([rec, cont], None, tmp_path / "rec-part2.bdf")]:
        other.write_bytes(b"".join(shifted))
        before = sorted(p.name for p in tmp_path.iterdir())
        with pytest.raises(ValueError, match=f"^the output {re.escape(str(other))} is a capture file"):
            kelvana.convertCaptures([str(c) for c in captures],
                                    kelvana.CaptureConversionOptions(out=out and str(out), replace=True))
        assert other.read_bytes() == b"".join(shifted)
        assert sorted(p.name for p in tmp_path.iterdir()) == before
        if other != cont:
            other.unlink()

    first = kelvana.convertCaptures([str(rec)])[0].files
    assert first == [str(tmp_path / "rec.bdf")]
    earlier = tmp_path / "rec-part2.bdf"
    shutil.copy(first[0], earlier)  # as an earlier export's next file
    result = kelvana.convertCaptures([str(rec)], kelvana.CaptureConversionOptions(replace=True))[0]
    assert not earlier.exists()
    assert f"removed {earlier}: the next files of the earlier export to {first[0]}, which this one replaced" in result.notes


def test_a_progress_callback_that_raises_ends_the_conversion_and_leaves_nothing(capture, tmp_path):
    def refuse(progress):
        raise ArithmeticError("stop here")

    with pytest.raises(ArithmeticError, match="stop here"):
        kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(out=f"{tmp_path}/",
                                                                                 on_progress=refuse))
    assert list(tmp_path.iterdir()) == []


def test_a_capture_that_grows_while_it_is_converted_is_converted_as_it_stood(capture, tmp_path):
    grown = tmp_path / "grown.bin"
    shutil.copy(capture, grown)
    size = grown.stat().st_size
    appended = []

    def append_once(progress):
        if not appended:
            with open(grown, "ab") as f:
                f.write(capture.read_bytes())
            appended.append(True)

    (tmp_path / "grown_out").mkdir()
    result = kelvana.convertCaptures([str(grown)], kelvana.CaptureConversionOptions(
        out=f"{tmp_path}/grown_out/", on_progress=append_once))[0]
    assert appended
    assert (f"the capture grew while it was converted: it was converted as it stood when the conversion began, its first "
            f"{size} bytes of whole records; the {size} bytes after them were left for another export") in result.notes
    as_it_stood = kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(out=f"{tmp_path}/"))[0]
    assert Path(result.files[0]).read_bytes() == Path(as_it_stood.files[0]).read_bytes()


# SIGTERM and SIGHUP, which end a process on the spot, and SIGINT, leave none of a conversion's
# staged files: with their default action the process ends by the signal after the conversion
# was cancelled; a Python handler of the application runs as it would (one that raises ends the
# conversion as Ctrl-C does), and signal.getsignal() says what it always said.
@pytest.mark.parametrize("signo, setup, status, said", [
    (signal.SIGTERM, "", -signal.SIGTERM, ""),
    (signal.SIGHUP, "", -signal.SIGHUP, ""),
    (signal.SIGINT, "", 0, "interrupted"),
    (signal.SIGINT, "signal.signal(signal.SIGINT, signal.SIG_DFL)", -signal.SIGINT, ""),
    (signal.SIGTERM, "signal.signal(signal.SIGTERM, lambda signo, frame: sys.exit(3))", 3, ""),
], ids=["SIGTERM", "SIGHUP", "SIGINT", "SIGINT default", "SIGTERM handled"])
def test_a_signal_during_a_conversion_leaves_none_of_its_files(capture, tmp_path, signo, setup, status, said):
    # Many captures in one call, whose files are renamed into place only once all converted, each
    # progress call (one a capture) taking its time: the signal comes once the first file is
    # staged, and the conversion runs for seconds after it, a loaded machine's time to notice.
    inputs, out = tmp_path / "in", tmp_path / "out"
    inputs.mkdir()
    out.mkdir()
    copies = [str(shutil.copy(capture, inputs / f"capture{i}.bin")) for i in range(100)]
    child = run_python(f"""
        import signal, sys, time
        import kelvana
        {setup}
        before = signal.getsignal(signal.SIGTERM)
        said = []

        def on_progress(progress):
            if not said:
                said.append(signal.getsignal(signal.SIGTERM) is before)
                print("handler as it was:", said[0], flush=True)
            time.sleep(0.1)

        try:
            kelvana.convertCaptures({copies!r}, kelvana.CaptureConversionOptions(out={f"{out}/"!r},
                                                                                on_progress=on_progress))
            print("converted", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    # Its first progress call comes once it staged its files.
    first = child.stdout.readline()
    assert first == "handler as it was: True\n", first + "".join(child.communicate())
    assert any(".partial-" in name for name in os.listdir(out))
    child.send_signal(signo)
    printed, err = child.communicate(timeout=LIMIT)
    assert child.returncode == status, printed + err
    assert said in printed and "converted" not in printed, printed + err
    assert os.listdir(out) == []


def test_after_a_conversion_sigterm_ends_the_process_at_once(capture, tmp_path):
    child = run_python(f"""
        import time
        import kelvana
        kelvana.convertCaptures([{str(capture)!r}], kelvana.CaptureConversionOptions(out={f"{tmp_path}/"!r}))
        print("converted", flush=True)
        time.sleep({LIMIT})
        print("slept", flush=True)
    """)
    assert child.stdout.readline().strip() == "converted", child.communicate()
    child.send_signal(signal.SIGTERM)
    printed, err = child.communicate(timeout=LIMIT * 2)
    assert child.returncode == -signal.SIGTERM, printed + err


@pytest.mark.parametrize("content, reason", [(b"", "an empty file, not a capture"),
                                             (b"not a capture, only text\n" * 40, "not a capture file")],
                         ids=["empty", "text"])
def test_converting_a_file_that_is_no_capture_says_so(tmp_path, content, reason):
    path = tmp_path / "other.bin"
    path.write_bytes(content)
    for format in kelvana.CaptureFormat.__members__.values():
        with pytest.raises(kelvana.CaptureExportError) as raised:
            kelvana.convertCaptures([str(path)], kelvana.CaptureConversionOptions(format=format))
        assert str(raised.value) == f"{path}: {reason}", format
    assert list(tmp_path.iterdir()) == [path]


@pytest.mark.parametrize("call", [lambda hub, p: hub.getBinFileInfo(p), lambda hub, p: hub.replayBinFile(p)],
                         ids=["getBinFileInfo", "replayBinFile"])
def test_file_info_and_replay_of_what_is_no_capture_raise_the_reason(hub, tmp_path, call):
    missing = tmp_path / "missing.bin"
    with pytest.raises(FileNotFoundError) as raised:
        call(hub, str(missing))
    assert str(raised.value) == f"bin file not found: {missing}"  # as the conversions say it
    text = tmp_path / "text.bin"
    text.write_text("not a capture, only text\n" * 40)
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    for path, reason in [(text, "not a capture file"), (empty, "an empty file, not a capture"),
                         (tmp_path, "a directory, not a capture file")]:
        with pytest.raises(ValueError) as raised:
            call(hub, str(path))
        assert str(raised.value) == f"{path}: {reason}"
