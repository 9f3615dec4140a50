"""Threads and shut-down: the GIL is released while the kit waits, callbacks that raise do no
harm, Ctrl-C ends a waiting call, and an interpreter ends cleanly with sessions open."""
import signal
import subprocess
import sys
import threading
import time

import kelvana
from conftest import HEADBAND, LIMIT, RFSTAR_HEADBAND, ready, run_python, wait_until


def test_other_threads_run_while_a_scan_waits(hub, found):
    ticks = 0
    scanning = threading.Thread(target=hub.scan, args=(1500,))
    scanning.start()
    while scanning.is_alive():
        ticks += 1
        time.sleep(0.01)
    scanning.join()
    # Holding the GIL, the scan would have let this thread tick once or twice at most.
    assert ticks >= 20


def test_a_callback_that_raises_is_reported_and_the_stream_goes_on(hub, found, monkeypatch):
    session = ready(hub, HEADBAND)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report))
    calls = []

    def failing(s, batches):
        calls.append(len(batches))
        raise ValueError("broken callback")

    session.setOnDataCallback(failing)
    session.setOnStateChanged(lambda s, state: 1 / 0)
    session.read()
    try:
        with session.stream():
            assert wait_until(lambda: len(calls) >= 5)
            assert session.isDataTransfering() and session.isReady()
            assert wait_until(lambda: kelvana.SignalKind.NTF_EEG in session.read())  # still buffered
    finally:
        session.setOnDataCallback(None)
        session.setOnStateChanged(None)
    assert reported and isinstance(reported[0].exc_value, ValueError)
    assert str(reported[0].exc_value) == "broken callback"


def test_ctrl_c_ends_a_waiting_call(tmp_path):
    child = run_python("""
        import time, kelvana
        hub = kelvana.DeviceHub.instance()
        hub.setLogPath(False)
        print("scanning", flush=True)
        try:
            hub.scan(120000)
            print("scan ended by itself", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    assert child.stdout.readline().strip() == "scanning"
    time.sleep(0.5)  # into the scan's wait (an earlier signal would end it just the same)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    line = child.stdout.readline().strip()
    took = time.monotonic() - sent
    out, err = child.communicate(timeout=LIMIT)
    assert line == "interrupted", err
    # The scan would wait two minutes; the call looks for signals every 0.1 s. The bound is wide
    # for a loaded machine; what it tells apart is interrupted from not.
    assert took < 30, took
    assert child.returncode == 0, err


def test_exit_with_sessions_streaming_into_python_callbacks():
    child = run_python("""
        import sys, kelvana
        hub = kelvana.DeviceHub.instance()
        hub.setLogPath(False)
        found = {d.Address for d in hub.scan(1000)}
        sessions = [hub.getSensor(mac) for mac in sorted(found)]
        for s in sessions:
            assert s.connect() is True
        import time
        deadline = time.monotonic() + 60
        while not all(s.isReady() for s in sessions) and time.monotonic() < deadline:
            time.sleep(0.05)
        got = []
        for s in sessions:
            s.setOnDataCallback(lambda s, batches: got.append(sum(b.sample_count for b in batches)))
            s.setOnStateChanged(lambda s, state: got.append(state))
            assert s.init(25, 1000) is True
            assert s.startDataNotification() is True
        while len(got) < 50:
            time.sleep(0.05)
        print("streaming", len(sessions), flush=True)
        sys.exit(0)  # no stop, no disconnect, no terminate
    """)
    out, err = child.communicate(timeout=LIMIT * 2)
    assert "streaming 3" in out, err
    assert child.returncode == 0, err
    assert "Fatal Python error" not in err and "AddressSanitizer" not in err, err


def test_with_on_the_hub_terminates_the_kit():
    child = run_python("""
        import kelvana
        with kelvana.DeviceHub.instance() as hub:
            hub.setLogPath(False)
            assert hub.scan(1000)
        try:
            hub.scan(1000)
        except RuntimeError as error:
            print("refused:", error)
    """)
    out, err = child.communicate(timeout=LIMIT)
    assert child.returncode == 0, err
    assert out.startswith("refused:"), out + err


def test_a_callback_that_waits_with_the_gil_released_lets_other_sessions_callbacks_run(hub, found):
    # Kit threads take turns at the GIL; a callback that gives the GIL away keeps its turn, so
    # another session's callback must still get through, or this one would wait for it forever.
    first, second = ready(hub, HEADBAND), ready(hub, RFSTAR_HEADBAND)
    other_ran = threading.Event()
    waited = []

    def waiting(s, batches):
        if not waited:
            waited.append(other_ran.wait(LIMIT))

    first.setOnDataCallback(waiting)
    second.setOnDataCallback(lambda s, batches: other_ran.set())
    try:
        with first.stream(), second.stream():
            assert wait_until(lambda: waited)
    finally:
        first.setOnDataCallback(None)
        second.setOnDataCallback(None)
    assert waited == [True]


def test_callbacks_of_several_sessions_that_make_arrays_before_numpy_was_imported():
    # The application never imported numpy; the callbacks of three sessions, started together,
    # make arrays on their data threads. Importing numpy takes its time (more on a loaded
    # machine): here a second whatever the machine, with the GIL given away, so that the other
    # sessions' callbacks come while an import runs. Waiting for another thread's import with
    # the GIL held hung the process for good, Ctrl-C too.
    child = run_python("""
        import importlib.abc, sys, time
        assert "numpy" not in sys.modules

        class SlowNumpy(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "numpy":
                    time.sleep(1)
                return None

        sys.meta_path.insert(0, SlowNumpy())
        import kelvana
        hub = kelvana.DeviceHub.instance()
        hub.setLogPath(False)
        found = {d.Address for d in hub.scan(1000)}
        sessions = [hub.getSensor(mac) for mac in sorted(found)]
        for s in sessions:
            assert s.connect() is True
        deadline = time.monotonic() + 60
        while not all(s.isReady() for s in sessions) and time.monotonic() < deadline:
            time.sleep(0.05)
        calls = {}

        def on_data(s, batches):
            for b in batches:
                b.timestamps, b.lost
            calls[s.BLEDevice().Address] = calls.get(s.BLEDevice().Address, 0) + 1

        for s in sessions:
            assert s.init(25, 60000) is True
            s.setOnDataCallback(on_data)
        hub.multiStartDataNotification(sessions, maxDelayDispersionMs=-1)
        while len(calls) < len(sessions) or min(calls.values()) < 20:
            time.sleep(0.05)
        hub.multiStopDataNotification(sessions)
        print("streamed", len(sessions), flush=True)
    """)
    try:
        out, err = child.communicate(timeout=LIMIT * 2)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        raise AssertionError(f"the application hung: {out}{err}")
    assert child.returncode == 0, err
    assert "streamed 3" in out, err
