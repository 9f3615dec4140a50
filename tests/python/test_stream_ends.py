"""A stream's last samples: short aligned streams of the mixed scenario's three devices, with lost,
repeated and swapped packages, deliver live (callback and read()) exactly what each capture's sample
table holds, every sample at its time, those of a stream's end included, and each stream's between
its "on" and "off" reports."""
import json
import os

from conftest import LIMIT, run_python

ROUNDS = 15


def test_short_aligned_streams_with_faults_deliver_what_their_captures_hold(tmp_path):
    script = os.path.join(os.path.dirname(__file__), "stream_ends_check.py")
    child = run_python(f"""
        import runpy, sys
        sys.argv = [{script!r}, {str(tmp_path)!r}, "{ROUNDS}", "loss=0.02,duplicate=0.02,reorder=0.02,seed=11"]
        runpy.run_path({script!r}, run_name="__main__")
    """)
    out, err = child.communicate(timeout=LIMIT * 4)
    assert child.returncode == 0, err[-3000:]
    report = json.loads(out.strip().splitlines()[-1])
    # An aligned start refused (first packets too far apart on a loaded machine) is in no capture either.
    assert report["refused_starts"] < ROUNDS * 3
    # Each stream's batches come between its "on" and its "off", none of another stream's among them.
    for mac, streams in report["streams"].items():
        assert streams["spans"] > 0 and (streams["outside"], streams["mixed"]) == (0, 0), (mac, streams)
    kinds = {(mac, kind) for mac, of in report["devices"].items() for kind in of}
    # Every kind of every device streamed: the armband's gestures and the IMU among them.
    assert {("C0:4B:30:00:00:01", "NTF_GEST"), ("C0:4B:30:00:00:01", "NTF_IMU"),
            ("C0:4B:20:00:00:01", "NTF_IMU"), ("C0:4B:10:00:00:01", "NTF_EEG")} <= kinds
    for mac, of in report["devices"].items():
        for kind, v in of.items():
            assert v["table"] > 0, (mac, kind)
            assert (v["missing"], v["extra"], v["mistimed"], v["read_differs"]) == (0, 0, 0, False), (mac, kind, v)
            # Lost samples alike, but for the gestures and impedance values lost, which only the tables hold.
            if kind not in ("NTF_GEST", "NTF_IMPEDANCE"):
                assert (v["lost_missing"], v["lost_extra"], v["lost_mistimed"]) == (0, 0, 0), (mac, kind, v)
