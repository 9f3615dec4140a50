"""Captures: recording one, what it holds, its conversions and its replay (alone, grouped,
paused, resumed and stopped)."""
import threading

import pytest

import kelvana
from conftest import ARMBAND, LIMIT, drain, ready, wait_until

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
