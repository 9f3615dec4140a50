"""The installed module as a user meets it, run outside the source tree with only PREFIX on the
path: the module is found under PREFIX, the module finds the library there, the library its
worker, and the dongle setup scripts sit beside the library; a scan and a short stream on the
simulated headband go through them.
Usage: installed_check.py PREFIX (with KELVANA_SIM_SCENARIO=headband)"""
import os
import sys
import time

os.environ.pop("LD_PRELOAD", None)  # a sanitizer build's runtime, for this process, not the worker
import kelvana  # noqa: E402

LIMIT = 90.0  # only a hung check waits this long
prefix = os.path.realpath(sys.argv[1]) + "/"
inside = lambda path: os.path.realpath(path).startswith(prefix)


def children():
    me = str(os.getpid())
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[1] == me:
                    yield pid
        except OSError:
            pass


def wait_for(pred):
    deadline = time.monotonic() + LIMIT
    while not pred():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


assert inside(kelvana.__file__), kelvana.__file__
with open("/proc/self/maps") as maps:
    libraries = {line.split()[-1] for line in maps if "libkelvana.so" in line}
assert libraries and all(inside(path) for path in libraries), libraries
# The dongle setup scripts, in "tools" beside the library: where the kit looks for them.
for library in libraries:
    tools = os.path.join(os.path.dirname(library), "tools")
    for script in ("setup_dongle_udev.sh", "check_dongle_status.ps1", "setup_dongle_winusb.ps1"):
        assert os.path.isfile(os.path.join(tools, script)), f"{script} is not in {tools}"
with kelvana.DeviceHub.instance() as hub:
    hub.setLogPath(False)
    found = [d.Address for d in hub.scan(1000)]
    assert found == ["C0:4B:10:00:00:01"], found  # the simulated headband, heard through the worker
    workers = [os.readlink(f"/proc/{pid}/exe") for pid in children()]
    assert workers and all(inside(path) for path in workers), workers
    session = hub.getSensor(found[0])
    assert session.connect() is True
    wait_for(session.isReady)
    assert session.init(25, 60000) is True
    eeg = []
    with session.stream():
        wait_for(lambda: eeg.append(session.read().get(kelvana.SignalKind.NTF_EEG)) or any(eeg))
    block = next(b for b in eeg if b)
    assert block["data"].shape[0] == len(block["channel_names"]) > 0 and block["data"].shape[1] > 0
print("installed module works:", kelvana.__file__)
