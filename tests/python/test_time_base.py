"""One time base: a sample read live, replayed from the capture and exported to the sample table
carries the same time."""
import threading

import numpy
import pandas

import kelvana
from conftest import LIMIT, RFSTAR_HEADBAND, ready, wait_until

EEG = kelvana.SignalKind.NTF_EEG
SAMPLES = 500


def eeg_times_into(times, lock):
    """A data callback that keeps each EEG sample's time by its index in the stream."""
    def on_data(_session, batches):
        with lock:
            for b in batches:
                if b.kind is EEG:
                    for i, t in enumerate(b.timestamps):
                        times[b.getSampleIndex(0, i)] = t
    return on_data


def counted(times, lock):
    with lock:
        return len(times)


def test_live_replayed_and_exported_times_of_each_sample_agree(hub, found, tmp_path):
    capture = tmp_path / "headband.bin"
    # The universal stream: the start's answer comes in the data stream, before the first data.
    session = ready(hub, RFSTAR_HEADBAND)
    assert session.setParam("DEBUG_BLE_DATA_PATH", str(capture)) == "OK"
    lock = threading.Lock()
    live, replayed = {}, {}
    session.setOnDataCallback(eeg_times_into(live, lock))
    try:
        with session.stream():
            assert wait_until(lambda: counted(live, lock) >= SAMPLES, LIMIT), f"{counted(live, lock)} samples live"
        assert session.disconnect() is True  # the capture is written now
        assert wait_until(capture.exists)

        session.setOnDataCallback(eeg_times_into(replayed, lock))
        assert hub.replayBinFile(str(capture), realtime=False) is session
        # Times, not how many samples a loaded machine replayed before the check, are compared here.
        assert wait_until(lambda: counted(replayed, lock) >= SAMPLES // 2, LIMIT), f"{counted(replayed, lock)} replayed"
    finally:
        session.setOnDataCallback(None)

    results = kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(
        format=kelvana.CaptureFormat.Samples, out=f"{tmp_path}/"))
    table = pandas.read_csv(next(f for f in results[0].files if "EEG" in f))
    exported = dict(zip(table["sample_index"], table["abs_time_s"]))

    with lock:
        both = sorted(set(live) & set(replayed))
        assert len(both) >= SAMPLES // 2
        assert min(live.values()) > 0
        numpy.testing.assert_array_equal([replayed[i] for i in both], [live[i] for i in both])
        in_table = sorted(set(live) & set(exported))
        assert len(in_table) >= SAMPLES // 2
        # The table holds microseconds.
        numpy.testing.assert_allclose([exported[i] for i in in_table], [live[i] for i in in_table], rtol=0, atol=1e-6)
