"""Many short aligned streams of the mixed scenario's three devices, with faults: every sample
delivered live (by the data callback and by read()) against each capture's sample table. Run in a
process of its own (the simulated faults are read when the worker starts):

    python3 stream_ends_check.py OUT_DIR ROUNDS [FAULTS]

prints one JSON line: per device and kind the samples of the tables, and those missing live,
extra live, and live at another time than the table's (the table holds microseconds), the real
samples and the lost ones apart, and whether read() held other times than the callback got; and per
device the batches delivered outside their stream's "on" and "off" reports or beside another stream's."""
import collections
import json
import os
import sys
import threading
import time

os.environ["KELVANA_SIM_SCENARIO"] = "mixed"
os.environ["KELVANA_SIM_FAULTS"] = sys.argv[3] if len(sys.argv) > 3 else "loss=0.02,duplicate=0.02,reorder=0.02"

import pandas  # noqa: E402

import kelvana  # noqa: E402

DEVICES = ["C0:4B:10:00:00:01", "C0:4B:20:00:00:01", "C0:4B:30:00:00:01"]
TABLE = {"NTF_EEG": "EEG", "NTF_ECG": "ECG", "NTF_EMG": "EMG", "NTF_BRTH": "Resp", "NTF_ACC": "ACC",
         "NTF_GYRO": "GYRO", "NTF_EULER_DATA": "EUL", "NTF_QUATERNION": "QUAT", "NTF_IMPEDANCE": "Imp",
         "NTF_IMPEDANCE_EXT": "ImpX", "NTF_GEST": "GEST", "NTF_PPG": "PPG", "NTF_SPO2": "SpO2", "NTF_IMU": "IMU"}
LIMIT = 90.0


def wait_until(pred, limit=LIMIT):
    deadline = time.monotonic() + limit
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def main(out, rounds):
    hub = kelvana.DeviceHub.instance()
    hub.setLogPath(False)
    seen = set()
    for _ in range(5):
        seen |= {d.Address for d in hub.scan(1000)}
        if set(DEVICES) <= seen:
            break
    sessions = [hub.getSensor(mac) for mac in DEVICES]
    lock = threading.Lock()
    live = {mac: {} for mac in DEVICES}  # kind name -> [(stream, index, time)]
    order = {mac: [] for mac in DEVICES}  # "on", "off" and each batch's stream start time, as delivered
    stream_no = [0]

    def on_transfer_of(mac):
        def on_transfer(_session, on):
            with lock:
                order[mac].append("on" if on else "off")
        return on_transfer

    def on_data_of(mac):
        def on_data(_session, batches):
            with lock:
                order[mac].extend(b.getStartTimeSec() for b in batches)
                for b in batches:
                    rows = live[mac].setdefault(b.kind.name, [])
                    lost = b.lost
                    rows.extend((b.getSampleIndex(0, i), float(t), bool(lost[i])) for i, t in enumerate(b.timestamps))
        return on_data

    for mac, s in zip(DEVICES, sessions):
        assert s.connect() is True, mac
        assert wait_until(s.isReady), mac
        assert s.init(25, 60000) is True, mac
        assert s.setParam("DEBUG_BLE_DATA_PATH", os.path.join(out, mac.replace(":", "") + ".bin")) == "OK"
        s.setParam("NTF_IMU", "ON")  # where the device has one
        if mac == DEVICES[2]:
            assert s.setParam("NTF_GEST", "ON") == "OK"
        s.setSampleBufferSeconds(3600)
        s.setOnDataTransferStateChange(on_transfer_of(mac))
        s.setOnDataCallback(on_data_of(mac))
    refused = 0
    for _ in range(rounds):
        started = hub.multiStartDataNotification(sessions)
        refused += sum(1 for ok in started.values() if not ok)
        time.sleep(0.5)
        hub.multiStopDataNotification(sessions)
        stream_no[0] += 1
        time.sleep(0.3)
    # What read() holds: the same samples, kind by kind.
    read = {mac: {} for mac in DEVICES}
    time.sleep(1.0)
    for mac, s in zip(DEVICES, sessions):
        for kind, block in s.read().items():
            read[mac].setdefault(kind.name, []).extend(float(t) for t in block["timestamps"])
        s.setOnDataCallback(None)
        assert s.disconnect() is True
    report = {"rounds": rounds, "refused_starts": refused, "devices": {}}
    for mac in DEVICES:
        stem = os.path.join(out, mac.replace(":", ""))
        files = kelvana.convertCaptures([stem + ".bin"], kelvana.CaptureConversionOptions(
            format=kelvana.CaptureFormat.Samples, out=out + "/"))[0].files
        kinds = {}
        with lock:
            got = dict(live[mac])
            delivered = list(order[mac])
        # Each stream's data between its "on" and its "off", all of one stream start.
        outside, mixed, spans, on, starts = 0, 0, 0, False, set()
        for item in delivered:
            if item in ("on", "off"):
                if item == "off" and on:
                    spans += 1
                    mixed += len(starts) > 1
                on, starts = item == "on", set()
            elif on:
                starts.add(item)
            else:
                outside += 1
        report.setdefault("streams", {})[mac] = {"spans": spans, "outside": outside, "mixed": mixed}
        names = set(got) | {k for k, short in TABLE.items() if any(f.endswith(f"_{short}.csv") for f in files)}
        for kind in sorted(names):
            table_file = next((f for f in files if f.endswith(f"_{TABLE.get(kind, '?')}.csv")), None)
            table = pandas.read_csv(table_file) if table_file else None
            want = [] if table is None else list(zip(table["sample_index"], table["abs_time_s"], table["lost"]))
            have = got.get(kind, [])
            entry = {"read_differs": sorted(round(t, 6) for t in read[mac].get(kind, [])) !=
                     sorted(round(t, 6) for _, t, _ in have)}
            # Real samples and lost ones apart (the gesture and impedance readers deliver nothing for a
            # lost package, whose rows the tables hold). Each stream's samples are numbered from 0:
            # matched by index and time (to the table's microsecond).
            for name, real in (("", True), ("lost_", False)):
                want_keys = collections.Counter((int(i), round(t, 6)) for i, t, lost in want if bool(lost) != real)
                have_keys = collections.Counter((int(i), round(t, 6)) for i, t, lost in have if lost != real)
                missing = list((want_keys - have_keys).elements())
                extra = list((have_keys - want_keys).elements())
                by_index = {}
                for i, t in extra:
                    by_index.setdefault(i, []).append(t)
                mistimed = sum(1 for i, t in missing if any(abs(t - u) < 0.05 for u in by_index.get(i, [])))
                entry.update({name + "table": sum(want_keys.values()), name + "live": sum(have_keys.values()),
                              name + "missing": len(missing) - mistimed, name + "extra": len(extra) - mistimed,
                              name + "mistimed": mistimed, name + "missing_first": sorted(missing)[:5]})
            kinds[kind] = entry
        report["devices"][mac] = kinds
    print(json.dumps(report))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
