"""Failures keep their C++ form: None and False where C++ answers so, exceptions with the kit's
text where C++ throws."""
import json

import numpy as np
import pytest

import kelvana
from conftest import ARMBAND, LIMIT, ready, run_python


def test_refusals_answer_as_in_cpp(hub, found, tmp_path):
    session = hub.getSensor(ARMBAND)
    session.disconnect()
    assert session.deviceState() == kelvana.DeviceStateEx.Disconnected
    assert session.init(25, 60000) is False  # not Ready
    assert session.startDataNotification() is False
    assert session.getDeviceInfo() is None
    assert hub.getSensor("AA:BB:CC:DD:EE:FF") is None
    assert hub.startScan(0) is False
    missing = str(tmp_path / "missing.bin")
    assert hub.getBinFileInfo(missing) is None
    assert hub.replayBinFile(missing) is None
    assert hub.multiReplayBinFile([missing]) == [None]
    assert hub.pauseBinReplay(session) == "Error: no replay running"


def test_a_failed_scan_says_why_and_a_scan_that_ran_says_nothing(hub, found, monkeypatch):
    hub.scan(200)
    assert hub.lastScanError() is None
    # A name that is no scenario: the simulated radio refuses every scan, saying why.
    monkeypatch.setenv("KELVANA_SIM_SCENARIO", "nosuch")
    child = run_python("""
        import json, kelvana
        hub = kelvana.DeviceHub.instance()
        hub.setLogPath(False)
        before = hub.lastScanError()
        found = hub.scan(200)
        print(json.dumps([before, len(found), hub.lastScanError()]))
    """)
    out, err = child.communicate(timeout=LIMIT)
    assert child.returncode == 0, err
    before, found_count, reason = json.loads(out.splitlines()[-1])
    assert before is None and found_count == 0
    assert "KELVANA_SIM_SCENARIO=nosuch is no scenario; choose one of: headband" in reason, reason


def test_init_refuses_a_package_size_out_of_range(hub, found):
    session = ready(hub, ARMBAND)
    assert session.init(0, 60000) is False
    assert session.init(65536, 60000) is False
    assert session.hasInited()  # the earlier init stands


@pytest.mark.parametrize("call, error, text", [
    (lambda hub, p: hub.parseCaptureExport(p), FileNotFoundError, "bin file not found: {p}"),
    (lambda hub, p: kelvana.exportCaptureToCsv(p), FileNotFoundError, "bin file not found: {p}"),
    (lambda hub, p: kelvana.convertCaptures([p]), FileNotFoundError, "bin file not found: {p}"),
    (lambda hub, p: hub.multiReplayBinFile([p, p], [None]), ValueError, "sensors must align with file_paths"),
])
def test_what_cpp_throws_raises_with_the_kits_text(hub, tmp_path, call, error, text):
    path = str(tmp_path / "absent.bin")
    with pytest.raises(error) as raised:
        call(hub, path)
    assert str(raised.value) == text.format(p=path)


def test_conversion_onto_its_own_capture_is_refused(hub, tmp_path):
    capture = tmp_path / "c.bin"
    capture.write_bytes(b"\0" * 16)
    with pytest.raises(ValueError):
        hub.parseCaptureExport(str(capture), str(capture))


def test_a_batch_lookup_out_of_range_raises_index_error(hub, found):
    session = ready(hub, ARMBAND)
    kept = []
    session.setOnDataCallback(lambda s, batches: kept.extend(batches))
    with session.stream():
        from conftest import wait_until
        assert wait_until(lambda: kept)
    session.setOnDataCallback(None)
    batch = kept[0]
    with pytest.raises(IndexError, match=r"SignalBatch: index out of range \(99, 0\)"):
        batch.getData(99, 0)
    with pytest.raises(IndexError):
        batch.channel(batch.channel_count)
    assert np.asarray(batch).shape[0] == batch.channel_count


def test_a_callback_must_be_callable(hub, found):
    with pytest.raises(TypeError):
        hub.getSensor(ARMBAND).setOnDataCallback(42)
    with pytest.raises(TypeError):
        hub.setOnDeviceFoundCallback("not a function")
