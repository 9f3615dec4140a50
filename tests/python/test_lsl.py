"""LSL outlets from Python, against the stand-in liblsl the C++ tests build (it sends nothing
anywhere and keeps a journal of every call), and without a usable liblsl."""
import ctypes
import json
import os

import pytest

import kelvana
from conftest import HEADBAND, LIMIT, ready, run_python, wait_until

STUB = os.environ.get("KELVANA_TEST_LSL_STUB")
pytestmark = pytest.mark.skipif(not STUB, reason="KELVANA_TEST_LSL_STUB names no stand-in liblsl")


@pytest.fixture(scope="module")
def stub():
    """The stand-in, as the kit will load it (liblsl is loaded once per process, at the first
    call); opened here too, the same library, for its journal."""
    os.environ["KELVANA_LSL_LIBRARY"] = STUB
    library = ctypes.CDLL(STUB)
    library.lsl_stub_journal.restype = ctypes.c_char_p
    library.lsl_stub_reset()
    return lambda: json.loads(library.lsl_stub_journal())


def calls(journal, name):
    return [c for c in journal if c["call"] == name]


def outlets(journal, type_):
    return [c for c in calls(journal, "lsl_create_outlet") if c["info"]["type"] == type_]


def markers(journal):
    return [c["data"] for c in calls(journal, "lsl_push_sample_strt")]


def eeg_pushed(journal):
    eeg = {c["outlet"] for c in outlets(journal, "EEG")}
    return any(c["outlet"] in eeg for c in calls(journal, "lsl_push_chunk_dtnp"))


@pytest.fixture
def session(hub, found):
    """The headband, Ready; disconnected again afterwards, as the other tests expect it."""
    yield ready(hub, HEADBAND)
    hub.getSensor(HEADBAND).disconnect()


def test_a_streaming_session_is_published_until_closed(session, stub):
    assert kelvana.LslPublisher.unavailableReason() == ""
    with kelvana.LslPublisher.publish(session) as publisher:
        with pytest.raises(RuntimeError, match=f"^LSL: {HEADBAND} is already published$"):
            kelvana.LslPublisher.publish(session)
        with session.stream():
            assert wait_until(lambda: eeg_pushed(stub()))
        # The stop reaches the outlets on the session's data thread.
        assert wait_until(lambda: "stream stopped" in markers(stub()))
        assert publisher.lastError() == ""
    journal = stub()
    assert outlets(journal, "EEG")[0]["info"]["source_id"] == f"{HEADBAND}/NTF_EEG"
    assert markers(journal)[:2] == ["stream started", "stream stopped"]
    # Closed on leaving `with`: every outlet opened is destroyed, and the session may be published again.
    opened = {c["outlet"] for c in outlets(journal, "EEG") + outlets(journal, "Markers")}
    assert opened <= {c["outlet"] for c in calls(journal, "lsl_destroy_outlet")}
    kelvana.LslPublisher.publish(session).close()


def test_publishing_no_session_raises_the_kits_text(stub):
    with pytest.raises(RuntimeError, match="^LSL: no session to publish$"):
        kelvana.LslPublisher.publish(None)


def test_without_liblsl_publish_raises_the_reason(monkeypatch):
    monkeypatch.setenv("KELVANA_LSL_LIBRARY", "/nonexistent/liblsl.so")
    child = run_python(f"""
        import json, kelvana
        hub = kelvana.DeviceHub.instance()
        hub.setLogPath(False)
        reason = kelvana.LslPublisher.unavailableReason()
        session = hub.requireSensor(hub.scan(1000)[0])
        try:
            kelvana.LslPublisher.publish(session)
            raised = None
        except RuntimeError as error:
            raised = str(error)
        print(json.dumps([reason, raised]))
    """)
    out, err = child.communicate(timeout=LIMIT)
    assert child.returncode == 0, err
    reason, raised = json.loads(out.splitlines()[-1])
    assert "liblsl could not be loaded from /nonexistent/liblsl.so" in reason
    assert "Install liblsl 1.14 or newer" in reason
    assert raised == reason
