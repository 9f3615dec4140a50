"""The kit from Python on the simulated sensors: one hub per test process (the kit has one per
process, and terminate() is final), a worker over the "mixed" scenario, and helpers for the
tests that need a process of their own (Ctrl-C, exit, `with` on the hub)."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

# The sanitizer build's module needs the ASan runtime loaded first (ctest preloads it); the
# worker executables carry their own, so the preload must not reach them.
_PRELOAD = os.environ.pop("LD_PRELOAD", None)
os.environ["KELVANA_SIM_SCENARIO"] = "mixed"
os.environ.pop("KELVANA_SIM_FAULTS", None)

import kelvana  # noqa: E402

HEADBAND = "C0:4B:10:00:00:01"
RFSTAR_HEADBAND = "C0:4B:20:00:00:01"
ARMBAND = "C0:4B:30:00:00:01"
# Only a hung test waits this long; every wait ends at its event.
LIMIT = 90.0


def wait_until(pred, limit=LIMIT, step=0.02):
    deadline = time.monotonic() + limit
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


@pytest.fixture(scope="session")
def hub():
    h = kelvana.DeviceHub.instance()
    h.setLogPath(False)
    return h  # terminated by the module at exit, which this run goes through too


@pytest.fixture(scope="session")
def found(hub):
    """Scans until the scenario's three devices were heard."""
    macs = {HEADBAND, RFSTAR_HEADBAND, ARMBAND}
    seen = {}
    for _ in range(5):
        for device in hub.scan(1000):
            seen[device.Address] = device
        if macs <= seen.keys():
            break
    assert macs <= seen.keys(), f"scan found {sorted(seen)}"
    return seen


def ready(hub, mac, package_samples=25):
    """The device's session, connected, Ready and initialised."""
    session = hub.getSensor(mac)
    if session.deviceState() != kelvana.DeviceStateEx.Ready:
        assert session.connect() is True
        assert wait_until(session.isReady), session.deviceState()
    if not session.hasInited():
        assert session.init(package_samples, 60000) is True
    return session


def drain(session, kind, samples, limit=LIMIT):
    """Reads `kind` alone until `samples` samples of it arrived; their blocks, in order."""
    blocks = []
    def enough():
        block = session.read(kind)
        if block is not None:
            blocks.append(block)
        return sum(b["data"].shape[1] for b in blocks) >= samples
    assert wait_until(enough, limit), f"{sum(b['data'].shape[1] for b in blocks)} samples of {kind}"
    return blocks


def run_python(code, timeout=LIMIT * 2, **popen):
    """Runs `code` in a python3 of its own with this process's setting (the preload back in,
    dropped again in the child before the kit starts its worker)."""
    env = dict(os.environ)
    if _PRELOAD:
        env["LD_PRELOAD"] = _PRELOAD
    preamble = "import os; os.environ.pop('LD_PRELOAD', None)\n"
    return subprocess.Popen([sys.executable, "-c", preamble + textwrap.dedent(code)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
