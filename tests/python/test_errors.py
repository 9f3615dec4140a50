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
    assert hub.startScan(-5) is False
    missing = str(tmp_path / "missing.bin")
    assert hub.multiReplayBinFile([missing]) == [None]  # one member refused, as in C++
    assert hub.pauseBinReplay(session) == "Error: no replay running"


def test_arguments_no_one_can_mean_raise_value_error(hub, found):
    session = hub.getSensor(ARMBAND)
    with pytest.raises(ValueError, match="periodMs must be 0 or more, not -5"):
        hub.scan(-5)
    assert isinstance(hub.scan(0), list)  # a round of no time is still a scan
    for text in ["zz:zz", "", "C0:4B:30:00:00:01 "]:
        with pytest.raises(ValueError, match="is not a device address"):
            hub.getSensor(text)
    assert hub.getSensor("aa:bb:cc:dd:ee:ff") is None  # an address, of no session
    # requireSensor takes any text, and getSensor finds what it registered.
    odd = hub.requireSensor(kelvana.BLEDevice("odd", "no address at all", 0))
    assert hub.getSensor("no address at all") is odd

    before = session.sampleBufferSeconds()
    assert before > 0
    for seconds in [-1, -0.001, float("nan"), float("inf"), 3600.5, 1e9, 1e18]:
        with pytest.raises(ValueError, match="setSampleBufferSeconds"):
            session.setSampleBufferSeconds(seconds)
        assert session.sampleBufferSeconds() == before, seconds
    try:
        session.setSampleBufferSeconds(3600)  # the longest
        assert session.sampleBufferSeconds() == 3600
        session.setSampleBufferSeconds(0)  # off, as in C++
        assert session.sampleBufferSeconds() == 0
    finally:
        session.setSampleBufferSeconds(before)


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


# Walks every class of the module and calls each of its methods, property getters and setters
# with None for self (and then None for 1 to 4 more arguments, so each arity is reached).
# Every call must raise TypeError. It runs in a process of its own: a method that takes None
# for self dies of SIGSEGV there, and the name printed last is the culprit.
_NONE_FOR_SELF = """
import inspect, kelvana
walked = []
for class_name, cls in sorted(vars(kelvana).items()):
    if not inspect.isclass(cls):
        continue
    for name, member in sorted(vars(cls).items()):
        if isinstance(member, (staticmethod, classmethod)) or type(member).__name__ == "pybind11_static_property":
            continue
        if isinstance(member, property):
            calls = [(f"{name}.{a}", getattr(member, a)) for a in ("fget", "fset") if getattr(member, a)]
        elif callable(member):
            calls = [(name, getattr(cls, name))]
        else:
            continue
        for label, fn in calls:
            label = f"{class_name}.{label}"
            walked.append(label)
            for extra in range(5):
                print(label, extra, flush=True)
                try:
                    fn(None, *[None] * extra)
                except TypeError:
                    continue
                except BaseException as error:
                    print("WRONG", label, extra, type(error).__name__, error, flush=True)
                else:
                    print("WRONG", label, extra, "returned", flush=True)
print("WALKED", " ".join(walked))
"""


def test_every_method_called_with_none_for_self_raises_type_error():
    child = run_python(_NONE_FOR_SELF)
    out, err = child.communicate(timeout=LIMIT)
    assert child.returncode == 0, f"died ({child.returncode}) after: {out.splitlines()[-1:]}\n{err[-2000:]}"
    assert [line for line in out.splitlines() if line.startswith("WRONG")] == []
    walked = set(out.splitlines()[-1].split()[1:])
    # The calls that crashed, among them: bound from member functions, or taking the holder.
    assert {"DeviceHub.isScanning", "DeviceHub.lastScanError", "DeviceSession.connect", "DeviceSession.stream",
            "DeviceSession.sampleBufferSeconds", "LslPublisher.lastError", "LslPublisher.__enter__",
            "SignalBatch.getDeviceMac", "BLEDevice.Name.fset"} <= walked
