"""One time base: a sample read live, replayed from the capture and exported to the sample table
carries the same time."""
import threading

import numpy
import pandas

import kelvana
from conftest import LIMIT, RFSTAR_HEADBAND, drain, ready, wait_until

EEG = kelvana.SignalKind.NTF_EEG
SAMPLES = 500


def test_live_replayed_and_exported_times_of_each_sample_agree(hub, found, tmp_path):
    capture = tmp_path / "headband.bin"
    # The universal stream: the start's answer comes in the data stream, before the first data.
    session = ready(hub, RFSTAR_HEADBAND)
    assert session.setParam("DEBUG_BLE_DATA_PATH", str(capture)) == "OK"
    session.read()
    with session.stream():
        live = numpy.concatenate([block["timestamps"] for block in drain(session, EEG, SAMPLES)])
    assert session.disconnect() is True  # the capture is written now
    assert wait_until(capture.exists)

    replayed, lock, done = [], threading.Lock(), threading.Event()

    def on_data(_session, batches):
        with lock:
            replayed.extend(t for b in batches if b.kind is EEG for t in b.timestamps)
            if len(replayed) >= SAMPLES // 2:  # times, not completeness, are what this compares
                done.set()

    session.setOnDataCallback(on_data)
    try:
        assert hub.replayBinFile(str(capture), realtime=False) is session
        assert done.wait(LIMIT), f"{len(replayed)} of {len(live)} samples replayed"
    finally:
        session.setOnDataCallback(None)
    with lock:
        replayed = numpy.array(replayed[:len(live)])
    live = live[:len(replayed)]

    results = kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(
        format=kelvana.CaptureFormat.Samples, out=f"{tmp_path}/"))
    table = next(f for f in results[0].files if "EEG" in f)
    exported = pandas.read_csv(table)["abs_time_s"].to_numpy()[:len(live)]

    assert live[0] > 0
    numpy.testing.assert_array_equal(replayed, live)
    # The table holds microseconds.
    numpy.testing.assert_allclose(exported, live, rtol=0, atol=1e-6)
