"""No growth over 100 connects and disconnects of one session from Python, nor over many reads."""
import ctypes
import sys
import time

import pytest

from conftest import HEADBAND, ready, wait_until

pytestmark = pytest.mark.slow


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_bytes():
    """Bytes the process's C++ side holds: the sanitizer allocator's count when it runs (it keeps
    freed memory in quarantine, so the process size says nothing), else glibc's."""
    process = ctypes.CDLL(None)
    try:
        counter = process.__sanitizer_get_current_allocated_bytes
        counter.restype = ctypes.c_size_t
        return counter()
    except AttributeError:
        process.mallinfo2.restype = _MallInfo2
        info = process.mallinfo2()
        return info.uordblks + info.hblkhd


def cycle(session):
    assert session.connect() is True
    assert wait_until(session.isReady)
    assert session.disconnect() is True


def test_connect_and_disconnect_cycles_hold_no_more_memory(hub, found, tmp_path):
    # Without log files the kit holds the latest log lines in memory (a bounded buffer that
    # would grow through the whole run): they go to files here.
    hub.setLogPath(True, str(tmp_path))
    session = hub.getSensor(HEADBAND)
    session.setOnStateChanged(lambda s, state: None)  # a Python callback on every change
    try:
        for _ in range(10):  # pools, buffers and logs reach their working size
            cycle(session)
        heap, blocks = heap_bytes(), sys.getallocatedblocks()
        for _ in range(100):
            cycle(session)
        heap_growth, block_growth = heap_bytes() - heap, sys.getallocatedblocks() - blocks
    finally:
        session.setOnStateChanged(None)
        hub.setLogPath(False)
    # A leak of one small object per cycle would show as 100 blocks or several kilobytes.
    assert block_growth < 100, block_growth
    assert heap_growth < 256 * 1024, heap_growth


def test_many_reads_hold_no_more_memory(hub, found, tmp_path):
    hub.setLogPath(True, str(tmp_path))
    session = ready(hub, HEADBAND)
    read_bytes = [0]

    def read(times):
        for _ in range(times):
            time.sleep(0.002)
            for block in session.read().values():  # dropped at once: the memory becomes a spare
                read_bytes[0] += sum(block[name].nbytes for name in ("data", "timestamps", "lost"))

    try:
        with session.stream():
            # The first batches come once the stream's time anchor is known, about a second in.
            assert wait_until(lambda: read(1) or read_bytes[0] > 0)
            read(100)  # the buffer and the spares reach their working size
            heap, blocks, before = heap_bytes(), sys.getallocatedblocks(), read_bytes[0]
            read(1500)
            heap_growth, block_growth = heap_bytes() - heap, sys.getallocatedblocks() - blocks
    finally:
        hub.setLogPath(False)
    read_growth = read_bytes[0] - before
    assert block_growth < 100, block_growth
    # Reads that kept any of their blocks' memory would grow by a good part of what they read.
    assert read_growth > 64 * 1024, read_growth
    assert heap_growth < read_growth / 2, (heap_growth, read_growth)
