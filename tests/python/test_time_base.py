"""One time base: a sample read live, replayed from the capture and exported to the sample table
carries the same time."""
import struct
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


# A capture's records: (type, time in ms, payload), as the kit writes them.
DATA, CMD_SEND, EVENT = 0x02, 0x04, 0x06
HEADER = struct.Struct("<BQI")


def records_of(path):
    raw, out, at = path.read_bytes(), [], 0
    while at + HEADER.size <= len(raw):
        kind, ts, length = HEADER.unpack_from(raw, at)
        out.append((kind, ts, raw[at + HEADER.size:at + HEADER.size + length]))
        at += HEADER.size + length
    return out


def write_records(path, records):
    path.write_bytes(b"".join(HEADER.pack(kind, ts, len(p)) + p for kind, ts, p in records))


def is_start(record):
    return record[0] == EVENT and record[2] == b"stream_start"


def without_start_records(records):
    """An older capture: the notification switch turned on is all that says where the stream started."""
    return [r for r in records if not is_start(r)]


def started_again_without_a_stop(records):
    """A stream_start record halfway through the data, no stop before it."""
    data = [i for i, r in enumerate(records) if r[0] == DATA]
    at = data[len(data) // 2]
    return records[:at] + [(EVENT, records[at][1], b"stream_start")] + records[at:]


def first_notification_before_the_start(records):
    """The wall clock stepped back: the start recorded 2 ms after its first notification."""
    start = next(i for i, r in enumerate(records) if is_start(r))
    first = next(r for r in records[start:] if r[0] == DATA)
    return records[:start] + [(EVENT, first[1] + 2, b"stream_start")] + records[start + 1:]


def without_any_start(records):
    """Neither a start record nor a switch: the times count from the first notification."""
    return [r for r in without_start_records(records) if r[0] != CMD_SEND]


SHAPES = [without_start_records, started_again_without_a_stop, first_notification_before_the_start,
          without_any_start]


def eeg_timeline_into(timeline, lock):
    """A data callback that keeps each EEG sample's (index, time) in the order delivered."""
    def on_data(_session, batches):
        with lock:
            for b in batches:
                if b.kind is EEG:
                    timeline.extend((b.getSampleIndex(0, i), t) for i, t in enumerate(b.timestamps))
    return on_data


def exported_timeline(capture, out):
    results = kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(
        format=kelvana.CaptureFormat.Samples, out=f"{out}/"))
    table = pandas.read_csv(next(f for f in results[0].files if "EEG" in f))
    return list(zip(table["sample_index"], table["abs_time_s"]))


def assert_replay_follows_export(hub, session, capture, out):
    """Replayed and exported, each sample of `capture` has one index and one time."""
    exported = exported_timeline(capture, out)
    assert exported
    lock = threading.Lock()
    replayed = []
    session.setOnDataCallback(eeg_timeline_into(replayed, lock))
    try:
        assert hub.replayBinFile(str(capture), realtime=False) is session
        assert wait_until(lambda: counted(replayed, lock) >= len(exported), LIMIT), \
            f"{counted(replayed, lock)} of {len(exported)} replayed"
    finally:
        session.setOnDataCallback(None)
    with lock:
        assert len(replayed) == len(exported)
        assert [i for i, _ in replayed] == [i for i, _ in exported]
        # The table holds microseconds.
        numpy.testing.assert_allclose([t for _, t in replayed], [t for _, t in exported], rtol=0, atol=1e-6)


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

    # The capture in the shapes other captures take: replay and export give each sample one time.
    recorded = records_of(capture)
    for shape in SHAPES:
        shaped = tmp_path / f"{shape.__name__}.bin"
        write_records(shaped, shape(recorded))
        (tmp_path / shape.__name__).mkdir()
        assert_replay_follows_export(hub, session, shaped, tmp_path / shape.__name__)
