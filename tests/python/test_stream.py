"""Scan, connect, init, stream: data by callback as numpy arrays, and by read()."""
import threading
import time

import numpy as np
import pandas
import pytest

import kelvana
from conftest import ARMBAND, HEADBAND, LIMIT, RFSTAR_HEADBAND, drain, ready, wait_until

EEG = kelvana.SignalKind.NTF_EEG


def test_scan_lists_the_devices_and_their_sessions(hub, found):
    device = found[HEADBAND]
    assert isinstance(device, kelvana.BLEDevice) and device.Name
    session = hub.getSensor(HEADBAND)
    assert isinstance(session, kelvana.DeviceSession)
    assert session.BLEDevice().Address == HEADBAND
    assert hub.getSensor(HEADBAND) is session  # one Python object per session
    assert session.deviceState() == kelvana.DeviceStateEx.Disconnected


def test_kinds_compare_and_hash_by_value_whichever_object_holds_it():
    # The members take a short way that instances made from a value (SignalKind(n)) do not.
    K = kelvana.SignalKind
    eeg, ecg, made = K.NTF_EEG, K.NTF_ECG, K(int(K.NTF_EEG))
    assert made is not eeg
    for a, b, equal in [(eeg, K.NTF_EEG, True), (eeg, ecg, False), (made, eeg, True), (eeg, made, True),
                        (made, ecg, False), (eeg, int(eeg), False)]:
        assert (a == b) is equal and (a != b) is (not equal), (a, b)
    assert hash(eeg) == hash(made) == int(eeg) and {made: 1}[eeg] == 1
    assert all(k is getattr(K, k.name) for k in K.__members__.values())


def test_batches_reach_the_callback_as_arrays_of_their_samples(hub, found):
    session = ready(hub, HEADBAND)
    info = session.getDeviceInfo()
    assert info.EegChannelCount > 0 and info.EegSampleRate > 0
    batches, arrived = [], threading.Event()

    def on_data(s, received):
        assert s is session
        batches.extend(b for b in received if b.kind == EEG)
        if len(batches) >= 4:
            arrived.set()

    session.setOnDataCallback(on_data)
    try:
        with session.stream() as streaming:
            assert streaming is session and session.isDataTransfering()
            assert arrived.wait(90)
    finally:
        session.setOnDataCallback(None)
    assert not session.isDataTransfering()

    # Whole batches while the stream runs; what is left at the stop comes as a shorter one.
    assert all(b.sample_count == 25 for b in batches[:-1]) and 0 < batches[-1].sample_count <= 25
    batch = batches[0]
    values = np.asarray(batch)
    assert values.dtype == np.float64
    assert values.shape == (batch.channel_count, batch.sample_count) == (info.EegChannelCount, 25)
    expected = [[batch.getData(c, i) for i in range(batch.sample_count)] for c in range(batch.channel_count)]
    np.testing.assert_array_equal(values, expected)
    assert np.asarray(batch) is not values and np.shares_memory(np.asarray(batch), values)  # made once
    channel = batch.channel(1)
    np.testing.assert_array_equal(channel, values[1])
    assert not channel.flags.owndata and not channel.flags.writeable  # a view of the kit's samples
    np.testing.assert_array_equal(batch.timestamps, [batch.getAbsTimeStampInSec(0, i) for i in range(25)])
    assert batch.lost.dtype == np.bool_ and not batch.lost.any() and batch.lost_count == 0
    assert batch.rate == info.EegSampleRate and batch.device == HEADBAND
    indices = [b.getSampleIndex(0, 0) for b in batches]
    assert indices == sorted(indices)


def test_batches_and_lists_a_callback_keeps_stay_as_they_were_delivered(hub, found):
    # What a call kept (its list, or a batch of it) is never handed to a later call.
    session = ready(hub, HEADBAND)
    kept_lists, kept_views, calls, arrived = [], [], [0], threading.Event()

    def seen(b):
        return (b.kind, b.getSampleIndex(0, 0), np.asarray(b).copy())

    def on_data(s, batches):
        calls[0] += 1
        if calls[0] % 3 == 0:
            kept_lists.append((batches, [seen(b) for b in batches]))
        elif calls[0] % 3 == 1:
            kept_views.extend((b, seen(b)) for b in batches[:1])
        # the third: nothing kept
        if len(kept_lists) >= 6 and len(kept_views) >= 6:
            arrived.set()

    session.setOnDataCallback(on_data)
    try:
        with session.stream():
            assert arrived.wait(90)
    finally:
        session.setOnDataCallback(None)

    def same(b, expected):
        kind, index, values = expected
        assert b.kind == kind and b.getSampleIndex(0, 0) == index
        np.testing.assert_array_equal(np.asarray(b), values)

    for batches, expected in kept_lists:
        assert len(batches) == len(expected)
        for b, e in zip(batches, expected):
            same(b, e)
    for b, e in kept_views:
        same(b, e)
    assert len({id(b) for b, _ in kept_views}) == len(kept_views)


def test_read_returns_what_arrived_since_the_previous_read(hub, found):
    session = ready(hub, ARMBAND)
    session.read()  # what came before
    info = session.getDeviceInfo()
    delivered = []  # the same stream's batches through the callback, channels x samples each
    kinds = set()

    def on_data(s, batches):
        kinds.update(b.kind for b in batches)
        delivered.extend(np.array([b.channel(c) for c in range(b.channel_count)])
                         for b in batches if b.kind == kelvana.SignalKind.NTF_EMG)

    session.setOnDataCallback(on_data)
    try:
        with session.stream():
            first = drain(session, kelvana.SignalKind.NTF_EMG, 1)
            first_data = [b["data"].copy() for b in first]
            # Each read's lists and arrays are its own: changing them reaches no later read.
            first[0]["channel_names"].clear()
            first[0]["units"].append("x")
            first[0]["data"][:] = 0.0
            blocks = drain(session, kelvana.SignalKind.NTF_EMG, 500)
    finally:
        session.setOnDataCallback(None)
    # A kind that is not a SignalKind is the caller's TypeError, and takes nothing.
    for wrong in ("EMG", int(kelvana.SignalKind.NTF_EMG), 1.5):
        with pytest.raises(TypeError, match="SignalKind"):
            session.read(wrong)
    # read(kind) left the stream's other kinds held.
    assert len(kinds) > 1 and set(session.read()) >= kinds - {kelvana.SignalKind.NTF_EMG}
    block = blocks[0]
    channels = info.EmgChannelCount
    for b in blocks:
        assert b["channel_names"] == [f"EMG {c + 1}" for c in range(channels)]
        assert b["units"] == ["uV"] * channels
    assert block["rate"] == info.EmgSampleRate
    assert all(b["dropped"] == 0 for b in blocks)
    data = np.concatenate([b["data"] for b in blocks], axis=1)
    times = np.concatenate([b["timestamps"] for b in blocks])
    lost = np.concatenate([b["lost"] for b in blocks])
    assert data.shape == (channels, len(times)) and data.dtype == np.float64
    # Each channel's values are the callback's, sample for sample, from the stream's start.
    read = np.concatenate(first_data + [b["data"] for b in blocks], axis=1)
    called = np.concatenate(delivered, axis=1)
    common = min(read.shape[1], called.shape[1])
    assert common >= 500
    np.testing.assert_array_equal(read[:, :common], called[:, :common])
    assert lost.dtype == np.bool_ and not lost.any()
    # Consecutive reads join without a gap or an overlap: steps of one sample period.
    np.testing.assert_allclose(np.diff(times), 1 / block["rate"], rtol=1e-3)
    assert np.ptp(data) > 0


def test_a_full_buffer_drops_its_oldest_samples_and_counts_them(hub, found):
    session = ready(hub, HEADBAND)
    capacity = int(np.ceil(0.1 * session.getDeviceInfo().EegSampleRate))
    delivered = []  # EEG samples per batch, counted by the callback after the buffer took them
    session.setOnDataCallback(lambda s, batches: delivered.extend(b.sample_count for b in batches if b.kind == EEG))
    session.setSampleBufferSeconds(0.1)
    session.read()
    try:
        with session.stream():
            assert wait_until(lambda: sum(delivered) > 3 * capacity)
            before = sum(delivered)
            block = session.read()[EEG]
            after = sum(delivered)
    finally:
        session.setOnDataCallback(None)
        session.setSampleBufferSeconds(kelvana.DEFAULT_READ_SECONDS)
    held = block["data"].shape[1]
    assert held <= capacity and block["dropped"] > 0
    # Every sample is either held or counted as dropped. The buffer takes a message's batches
    # before the callback sees them: a few may be in it and not yet counted.
    assert before <= held + block["dropped"] <= after + 10 * 25
    np.testing.assert_allclose(np.diff(block["timestamps"]), 1 / block["rate"], rtol=1e-3)  # the newest, in order


def test_the_next_start_leaves_a_blocked_callback_every_sample_of_the_stream_before(hub, found, tmp_path):
    # The first data callback of a process may take seconds (importing a module) while the
    # application stops the stream and starts the next: the stream before still reaches the
    # callback and read(), every sample the capture holds, and all of it before the next stream.
    capture = tmp_path / "capture.bin"
    session = ready(hub, HEADBAND)
    assert session.setParam("DEBUG_BLE_DATA_PATH", str(capture)) == "OK"
    entered, go = threading.Event(), threading.Event()
    lock = threading.Lock()
    events = []  # "on", "off" and (stream start, sample index, time) of each EEG sample, as delivered

    def on_data(s, batches):
        with lock:
            events.extend((b.getStartTimeSec(), b.getSampleIndex(0, i), t)
                          for b in batches if b.kind == EEG for i, t in enumerate(b.timestamps))
        if not entered.is_set():
            entered.set()
            go.wait()

    def on_transfer(s, on):
        with lock:
            events.append("on" if on else "off")

    def next_stream_delivered():
        with lock:
            return events.count("on") == 2 and not isinstance(events[-1], str)

    session.read()
    session.setOnDataCallback(on_data)
    session.setOnDataTransferStateChange(on_transfer)
    try:
        with session.stream():
            assert entered.wait(LIMIT)
            time.sleep(0.3)  # the stream goes on, queued behind the callback
        with session.stream():
            go.set()
            assert wait_until(next_stream_delivered)
        # The buffer is fed ahead of the callback: it holds at least what the callback got.
        with lock:
            delivered = sum(not isinstance(e, str) for e in events)
        read = drain(session, EEG, delivered)
    finally:
        go.set()
        session.setOnDataCallback(None)
        session.setOnDataTransferStateChange(None)
    assert session.disconnect() is True  # the capture is written now
    assert ready(hub, HEADBAND).setParam("DEBUG_BLE_DATA_PATH", False) == "OK"  # none for later tests
    files = kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(
        format=kelvana.CaptureFormat.Samples, out=f"{tmp_path}/"))[0].files
    table = pandas.read_csv(next(f for f in files if f.endswith("_EEG.csv")))
    # A stream's indices start again from 0.
    first = table[(table["sample_index"].diff() < 0).cumsum() == 0]
    assert len(first) > 25

    with lock:
        off, second_on = events.index("off"), [i for i, e in enumerate(events) if e == "on"][1]
        assert events[0] == "on" and second_on == off + 1
        got = events[1:off]
        later = [e for e in events[second_on + 1:] if e != "off"]
    assert len({start for start, _, _ in got}) == 1
    assert [i for _, i, _ in got] == list(first["sample_index"])
    # The table holds microseconds.
    np.testing.assert_allclose([t for _, _, t in got], first["abs_time_s"], rtol=0, atol=1e-6)
    assert later and got[0][0] not in {start for start, _, _ in later}
    read_times = np.concatenate([b["timestamps"] for b in read])
    np.testing.assert_array_equal(read_times[:len(got)], [t for _, _, t in got])
    assert read_times[len(got)] == later[0][2] and all(b["dropped"] == 0 for b in read)


def test_aligned_start_of_two_sensors(hub, found):
    sessions = [ready(hub, HEADBAND), ready(hub, RFSTAR_HEADBAND)]
    for s in sessions:
        s.read()
    started = hub.multiStartDataNotification(sessions)
    try:
        assert started == {HEADBAND: True, RFSTAR_HEADBAND: True}
        firsts = [drain(s, EEG, 50)[0]["timestamps"][0] for s in sessions]
    finally:
        assert hub.multiStopDataNotification(sessions) == {HEADBAND: True, RFSTAR_HEADBAND: True}
    # Started together: their first samples lie well within one second of each other.
    assert abs(firsts[0] - firsts[1]) < 1.0
    assert not any(s.isDataTransfering() for s in sessions)


def test_a_stream_stops_when_its_block_raises(hub, found):
    session = ready(hub, HEADBAND)
    with pytest.raises(ZeroDivisionError):
        with session.stream():
            assert session.isDataTransfering()
            1 / 0
    assert not session.isDataTransfering()
    assert session.isReady()
