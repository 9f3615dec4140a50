"""What a slow data callback costs the capture across lost links (run on demand:
build/release/bench/python/slow_callback_gap).

The simulated RFSTAR headband alone, its link dropped 20 s after each connect, streams once for
DURATION seconds with its capture on, in three processes side by side: with no data callback, with
one blocked 30 s from 5 s on, and with one taking 20 ms a call. Prints per run the capture's gaps
longer than 0.5 s between notifications (each lost link's, from the loss to the restored stream's
first notification), their sum, and whether the stop answered true. The kit restores the stream
about 2 s after each loss; a restore waiting behind the callback made those gaps longer.
Usage: slow_callback_gap.py BUILD_DIR [--duration 60] [--out DIR]
"""
import argparse
import io
import json
import os
import subprocess
import sys
import tempfile
import time

MAC = "C0:4B:20:00:00:01"


def child(mode, capture, duration):
    os.environ["KELVANA_SIM_SCENARIO"] = "headband-rfstar"
    os.environ["KELVANA_SIM_FAULTS"] = "drop_after_connect_ms=20000"
    import kelvana
    import threading
    hub = kelvana.DeviceHub.instance()
    hub.setLogPath(False)
    for _ in range(5):
        if any(d.Address == MAC for d in hub.scan(1000)):
            break
    s = hub.getSensor(MAC)
    assert s.connect() is True
    while not s.isReady():
        time.sleep(0.02)
    assert s.init(25, 60000) is True
    assert s.setParam("DEBUG_BLE_DATA_PATH", capture) == "OK"
    start = [None]
    blocked = threading.Event()

    def on_data(_session, _batches):
        if mode == "blocked" and not blocked.is_set() and time.monotonic() - start[0] > 5:
            blocked.set()
            time.sleep(30)
        elif mode == "slow":
            time.sleep(0.02)

    if mode != "none":
        s.setOnDataCallback(on_data)
    start[0] = time.monotonic()
    assert s.startDataNotification() is True
    time.sleep(duration)
    stopped = s.stopDataNotification()
    s.setOnDataCallback(None)
    s.disconnect()
    print(json.dumps({"stop": stopped}))


def capture_gaps(kelvana_tool, capture):
    import pandas
    out = subprocess.run([kelvana_tool, "export", "--format", "records", "--out", "-", capture],
                         capture_output=True, text=True, check=True).stdout
    records = pandas.read_csv(io.StringIO(out))
    times = pandas.to_datetime(records[records["type"] == "raw"]["timestamp"]).sort_values()
    gaps = times.diff().dt.total_seconds()
    return [round(g, 2) for g in gaps[gaps > 0.5]], (times.iloc[-1] - times.iloc[0]).total_seconds()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--duration", type=float, default=60.0)
    parser.add_argument("--out", default=None)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.child[0], args.child[1], args.duration)
    out = args.out or tempfile.mkdtemp(prefix="slow_callback_gap_")
    env = dict(os.environ, PYTHONPATH=os.path.join(args.build, "python"))
    runs = {}
    for mode in ("none", "blocked", "slow"):
        capture = os.path.join(out, mode + ".bin")
        runs[mode] = (capture, subprocess.Popen(
            [sys.executable, __file__, args.build, "--duration", str(args.duration), "--child", mode, capture],
            env=env, stdout=subprocess.PIPE, text=True))
    for mode, (capture, proc) in runs.items():
        answer = json.loads(proc.communicate()[0].strip().splitlines()[-1])
        gaps, span = capture_gaps(os.path.join(args.build, "bin", "kelvana"), capture)
        print(json.dumps({"callback": {"none": "none", "blocked": "blocked 30 s from 5 s on",
                                       "slow": "20 ms a call"}[mode],
                          "stream_s": round(span, 1), "gaps_s": gaps, "unrecorded_s": round(sum(gaps), 1),
                          "stop_answered": answer["stop"]}))


if __name__ == "__main__":
    main()
