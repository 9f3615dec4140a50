"""read() fills the memory of earlier blocks whose arrays have all died: what it hands out stays
the caller's own while any array over it lives, and every read's data stay whole."""
import json

import numpy as np
import pytest

import kelvana
from conftest import ARMBAND, HEADBAND, LIMIT, ready, run_python, wait_until

EMG = kelvana.SignalKind.NTF_EMG
ARRAYS = ("data", "timestamps", "lost")


def test_kept_arrays_stay_unchanged_while_later_reads_reuse_memory(hub, found):
    session = ready(hub, ARMBAND)
    session.read()  # what came before
    delivered = []  # the same stream's batches through the callback, channels x samples each
    session.setOnDataCallback(lambda s, batches: delivered.extend(
        np.array([b.channel(c) for c in range(b.channel_count)]) for b in batches if b.kind == EMG))
    copies, kept = [], []  # every read's values in order; (array, its copy) of those kept alive

    def read_some():
        # Both forms, each handing in the spare the other's blocks left.
        block = session.read(EMG) if len(copies) % 2 else session.read().get(EMG)
        if block is None:
            return False
        for array, _ in kept:  # no memory of a live array is handed out again
            assert not any(np.shares_memory(block[name], array) for name in ARRAYS)
        copies.append({name: block[name].copy() for name in ARRAYS})
        turn = len(copies) % 5
        if turn < len(ARRAYS):  # one array kept alone holds back its block's memory too
            kept.append((block[ARRAYS[turn]], copies[-1][ARRAYS[turn]]))
        elif turn == len(ARRAYS):
            kept.extend((block[name], copies[-1][name]) for name in ARRAYS)
        else:  # dropped after a scribble: the memory a later read fills must come out whole
            block["data"][:] = -1.0
            block["timestamps"][:] = -1.0
            block["lost"][:] = True
        return len(copies) >= 60 and sum(c["timestamps"].size for c in copies) >= 500

    try:
        with session.stream():
            assert wait_until(read_some), f"{len(copies)} reads"
    finally:
        session.setOnDataCallback(None)
    for array, copy in kept:
        np.testing.assert_array_equal(array, copy)
    # Each channel's values are the callback's, sample for sample, from the stream's start.
    read = np.concatenate([c["data"] for c in copies], axis=1)
    called = np.concatenate(delivered, axis=1)
    common = min(read.shape[1], called.shape[1])
    assert common >= 500
    np.testing.assert_array_equal(read[:, :common], called[:, :common])
    assert not np.concatenate([c["lost"] for c in copies]).any()
    # Consecutive reads join without a gap or an overlap.
    times = np.concatenate([c["timestamps"] for c in copies])
    np.testing.assert_allclose(np.diff(times), 1 / session.getDeviceInfo().EmgSampleRate, rtol=1e-3)


@pytest.mark.parametrize("end", ["disconnect", "terminate"])
def test_arrays_outlive_their_session(end):
    # The arrays' memory goes back to spares of a session that is gone, or to none: it is freed
    # (the sanitizer build would report a touch of freed memory), and reads as it did.
    child = run_python(f"""
        import gc, json, time
        import kelvana
        hub = kelvana.DeviceHub.instance()
        hub.setLogPath(False)
        eeg = kelvana.SignalKind.NTF_EEG
        for _ in range(5):
            if any(d.Address == "{HEADBAND}" for d in hub.scan(1000)):
                break
        session = hub.getSensor("{HEADBAND}")
        assert session.connect() is True
        while not session.isReady():
            time.sleep(0.01)
        assert session.init(25, 60000) is True
        session.startDataNotification()
        kept, reads = [], 0
        while len(kept) < 20:
            time.sleep(0.02)
            block = session.read(eeg)
            reads += block is not None
            if block is not None and reads % 2:  # the others dropped: their memory becomes a spare
                kept.append((block["data"], block["data"].copy()))
                kept.append((block["timestamps"], block["timestamps"].copy()))
        if "{end}" == "disconnect":
            assert session.disconnect() is True
            kept = kept[2:]  # its spare while the session lives
            session.read()
        hub.terminate()
        del session, block
        gc.collect()
        same = all((array == copy).all() for array, copy in kept)
        last = kept.pop()  # alive until the interpreter ends
        kept = None
        gc.collect()
        print(json.dumps(same))
    """)
    out, err = child.communicate(timeout=LIMIT)
    assert child.returncode == 0, err
    assert json.loads(out.splitlines()[-1]) is True
