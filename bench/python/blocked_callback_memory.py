"""What a blocked data callback costs in memory and in read() (run on demand:
build/release/bench/python/blocked_callback_memory).

One simulated headband (SCENARIO: headband or headband-rfstar) with 2 % of its packages repeated
streams while its first data callback blocks BLOCK seconds; read(NTF_EEG) is called every second
throughout (the pull buffer at its 30 s) and for 40 s after the callback returns. Prints the
process's resident memory growth while the callback blocks (a fit from 5 s on, KiB/s), its size
before, at the block's end and once the queue has drained, and the EEG samples read() returned and
counted dropped. With --noblock the callback does not block (the baseline).
Usage: blocked_callback_memory.py BUILD_DIR [--scenario headband] [--block 60] [--noblock]
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run(block, noblock):
    import kelvana
    eeg = kelvana.SignalKind.NTF_EEG
    hub = kelvana.DeviceHub.instance()
    hub.setLogPath(False)
    found = []
    for _ in range(5):
        found = hub.scan(1000)
        if found:
            break
    s = hub.getSensor(found[0].Address)
    assert s.connect() is True
    while not s.isReady():
        time.sleep(0.02)
    assert s.init(25, 60000) is True
    entered, go = threading.Event(), threading.Event()

    def on_data(_session, _batches):
        if not entered.is_set():
            entered.set()
            if not noblock:
                go.wait()

    s.setOnDataCallback(on_data)
    s.read()
    totals = {"read": 0, "dropped": 0}

    def read_once():
        b = s.read(eeg)
        if b is not None:
            totals["read"] += b["data"].shape[1]
            totals["dropped"] += b["dropped"]

    assert s.startDataNotification() is True
    assert entered.wait(60)
    t0 = time.monotonic()
    rss = []
    while time.monotonic() - t0 < block:
        time.sleep(1.0)
        read_once()
        rss.append((time.monotonic() - t0, rss_kib()))
    go.set()
    for _ in range(40):
        time.sleep(1.0)
        read_once()
    drained = rss_kib()
    s.stopDataNotification()
    time.sleep(1.0)
    read_once()
    points = [(t, r) for t, r in rss if t >= 5]
    mt = sum(t for t, _ in points) / len(points)
    mr = sum(r for _, r in points) / len(points)
    slope = sum((t - mt) * (r - mr) for t, r in points) / sum((t - mt) ** 2 for t, _ in points)
    print(json.dumps({"device": found[0].Address, "blocked_s": 0 if noblock else block,
                      "rss_growth_kib_per_s": round(slope, 1), "rss_kib_before": rss[0][1],
                      "rss_kib_block_end": rss[-1][1], "rss_kib_drained": drained,
                      "eeg_read": totals["read"], "eeg_dropped": totals["dropped"]}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--scenario", default="headband")
    parser.add_argument("--block", type=float, default=60.0)
    parser.add_argument("--noblock", action="store_true")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return run(args.block, args.noblock)
    env = dict(os.environ, PYTHONPATH=os.path.join(args.build, "python"), KELVANA_SIM_SCENARIO=args.scenario,
               KELVANA_SIM_FAULTS="duplicate=0.02")
    argv = [sys.executable, __file__, args.build, "--block", str(args.block), "--child"]
    subprocess.run(argv + (["--noblock"] if args.noblock else []), env=env, check=True)


if __name__ == "__main__":
    main()
