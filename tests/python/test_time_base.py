"""One time base: a sample read live, replayed from the capture and exported to the sample table
and to BDF+ carries the same time."""
import math
import struct
import threading

import mne
import numpy
import pandas
import pytest

import kelvana
from conftest import ARMBAND, LIMIT, RFSTAR_HEADBAND, ready, wait_until

EEG = kelvana.SignalKind.NTF_EEG
IMPEDANCE = kelvana.SignalKind.NTF_IMPEDANCE
GESTURE = kelvana.SignalKind.NTF_GEST
SAMPLES = 500
# Of each kind compared, the samples to compare, its sample table's name and its first channel's
# BDF+ label with what MNE-Python scales it by. The kit numbers impedance values (1 Hz) and
# gestures (15.625 Hz) one package ahead of the package that carried them, and stamps them so.
ENOUGH = {EEG: SAMPLES, IMPEDANCE: 3, GESTURE: 30}
TABLE = {EEG: "EEG", IMPEDANCE: "Imp", GESTURE: "GEST"}
BDF_SIGNAL = {EEG: ("EEG EEG 1", 1e-6), IMPEDANCE: ("MISC Imp 1", 1.0), GESTURE: ("MISC GEST", 1.0)}


def samples_into(samples, rates, lock):
    """A data callback that keeps each sample's time and first channel's value, by kind and by
    index in the stream, of the kinds in `samples`, and each kind's rate."""
    def on_data(_session, batches):
        with lock:
            for b in batches:
                if b.kind in samples:
                    rates[b.kind] = b.rate
                    for i, t in enumerate(b.timestamps):
                        samples[b.kind][b.getSampleIndex(0, i)] = (t, b.getData(0, i))
    return on_data


def replayed_all(replayed, wanted, lock):
    with lock:
        return all(wanted[k] <= replayed[k].keys() for k in wanted)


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


def exported_files(capture, out, fmt):
    return kelvana.convertCaptures([str(capture)], kelvana.CaptureConversionOptions(format=fmt, out=f"{out}/"))[0].files


def bdf_values_at_their_times(files, kind, rate, samples):
    """What MNE-Python reads of the BDF+ in the place of the file's grid whose period holds each
    of `samples`' times ((time, value) pairs), and the values the kit gave them, in MNE-Python's units."""
    label, scale = BDF_SIGNAL[kind]
    raws = [mne.io.read_raw_bdf(f, preload=True, verbose="error") for f in files if f.endswith(".bdf")]
    raw = next(r for r in raws if label in r.ch_names)
    data = raw.get_data(picks=[label])[0]
    origin = raw.info["meas_date"].timestamp()
    # MNE-Python gives every signal the file's highest rate, holding each sample of a slower one.
    hold = round(raw.info["sfreq"] / rate)
    places = [math.floor((t - origin) * rate + 1e-3) for t, _ in samples]
    assert max(places) * hold < len(data)
    return [data[p * hold] for p in places], [v * scale for _, v in samples]


# Each device with the kinds compared and the switches that turn them on; the shapes of
# captures replayed and exported alike are of the first.
DEVICES = [(RFSTAR_HEADBAND, (EEG, IMPEDANCE), (), SHAPES), (ARMBAND, (GESTURE, IMPEDANCE), ("NTF_GEST",), ())]


@pytest.mark.parametrize("mac, kinds, switches, shapes", DEVICES)
def test_live_replayed_and_exported_times_of_each_sample_agree(hub, found, tmp_path, mac, kinds, switches, shapes):
    capture = tmp_path / "capture.bin"
    # The headband's universal stream: the start's answer comes in the data stream, before the
    # first data.
    session = ready(hub, mac)
    assert session.setParam("DEBUG_BLE_DATA_PATH", str(capture)) == "OK"
    lock = threading.Lock()
    live, replayed, rates = {k: {} for k in kinds}, {k: {} for k in kinds}, {}
    try:
        for switch in switches:
            assert session.setParam(switch, "ON") == "OK"
        session.setOnDataCallback(samples_into(live, rates, lock))
        with session.stream():
            assert wait_until(lambda: all(counted(live[k], lock) >= ENOUGH[k] for k in kinds), LIMIT), \
                {k: counted(live[k], lock) for k in kinds}
        assert session.disconnect() is True  # the capture is written now

        tables = {}
        for f in exported_files(capture, tmp_path, kelvana.CaptureFormat.Samples):
            for k in kinds:
                if f.endswith(f"_{TABLE[k]}.csv"):
                    table = pandas.read_csv(f)
                    tables[k] = dict(zip(table["sample_index"], table["abs_time_s"]))
        assert set(tables) == set(kinds)
        with lock:
            wanted = {k: live[k].keys() & tables[k].keys() for k in kinds}
        session.setOnDataCallback(samples_into(replayed, {}, lock))
        assert hub.replayBinFile(str(capture), realtime=False) is session
        assert wait_until(lambda: replayed_all(replayed, wanted, lock), LIMIT), \
            {k: (len(wanted[k]), counted(replayed[k], lock)) for k in kinds}
    finally:
        session.setOnDataCallback(None)
        for switch in switches:
            session.setParam(switch, "OFF")

    bdf = exported_files(capture, tmp_path, kelvana.CaptureFormat.Bdf)
    with lock:
        for k in kinds:
            both = sorted(wanted[k])
            assert len(both) >= ENOUGH[k], k
            times = [live[k][i][0] for i in both]
            assert min(times) > 0
            numpy.testing.assert_array_equal([replayed[k][i][0] for i in both], times, err_msg=str(k))
            # The table holds microseconds.
            numpy.testing.assert_allclose([tables[k][i] for i in both], times, rtol=0, atol=1e-6, err_msg=str(k))
            read, given = bdf_values_at_their_times(bdf, k, rates[k], [live[k][i] for i in both])
            # Within a hundredth of a unit: neighbouring samples differ by about one (2 uV of EEG).
            numpy.testing.assert_allclose(read, given, rtol=1e-3, atol=1e-2 * BDF_SIGNAL[k][1], err_msg=str(k))

    # The capture in the shapes other captures take: replay and export give each sample one time.
    recorded = records_of(capture)
    for shape in shapes:
        shaped = tmp_path / f"{shape.__name__}.bin"
        write_records(shaped, shape(recorded))
        (tmp_path / shape.__name__).mkdir()
        assert_replay_follows_export(hub, session, shaped, tmp_path / shape.__name__)
