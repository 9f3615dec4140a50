"""Captures: recording one, what it holds, its conversions (to CSV and to the field's formats,
read back by MNE-Python and pandas) and its replay (alone, grouped, paused, resumed and
stopped)."""
import json
import threading

import mne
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


def test_a_progress_callback_that_raises_ends_the_conversion_and_leaves_nothing(capture, tmp_path):
    def refuse(progress):
        raise ArithmeticError("stop here")

    with pytest.raises(ArithmeticError, match="stop here"):
        kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(out=f"{tmp_path}/",
                                                                                 on_progress=refuse))
    assert list(tmp_path.iterdir()) == []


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
