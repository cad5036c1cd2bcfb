"""Ctrl-C reaches calls that read: a FIFO nobody writes to, a FIFO that
gives a line and then nothing, a device that never ends. Closing a run does
not wait for a worker stuck on such a file. Each case runs in a child
process, so that a regression fails on a timeout instead of hanging here."""

import errno
import os
import signal
import subprocess
import sys
import time

import pytest

# The child prints "ready" just before the call, then how the call ended.
CHILD = r"""
import signal, sys, threading, time
import quendle

# A shell running the tests in the background may ignore SIGINT; a user's
# Ctrl-C never is.
signal.signal(signal.SIGINT, signal.default_int_handler)
call, path = sys.argv[1], sys.argv[2]


def read():
    quendle.read(path)


def encode():
    for _ in quendle.encode_files([path], threads=1):
        pass


def ensemble():
    quendle.ensemble(path, threads=1)


def close():
    run = quendle.encode_files([path], threads=1)
    time.sleep(0.5)  # the worker is on the file by now
    run.close()


def turn():
    # One thread waits in next() for the file; this one waits for its turn.
    run = quendle.encode_files([path], threads=1)
    first = threading.Thread(target=lambda: list(run))
    first.start()
    time.sleep(0.2)
    try:
        next(run)
    finally:
        run.close()
        first.join()


def reenter():
    # A signal handler runs inside next(): it cannot take a record there, but
    # it can close the run, which the next() it interrupted then ends.
    run = quendle.encode_files([path], threads=1)
    seen = []

    def handler(signum, frame):
        try:
            next(run)
        except ValueError as e:
            seen.append(str(e))
        run.close()

    signal.signal(signal.SIGINT, handler)
    assert list(run) == [] and seen == ["this encode_files iterator is already running in this thread"], seen


print("ready", flush=True)
try:
    globals()[call]()
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
except quendle.ReadError as e:
    print("error", e)
"""

BOUND = 30  # seconds a case may take at most, on a loaded machine


def fifo_writer(fifo, child):
    """Opens the FIFO for writing once the child has it open for reading."""
    deadline = time.monotonic() + BOUND
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline or child.poll() is not None:
                raise
            time.sleep(0.01)


# case -> (call, file, send SIGINT, outcomes allowed)
#   file: "fifo" nobody writes to, "slow" a FIFO that gives one line and then
#   nothing, or a path. An endless device may also be cut off by the reader's
#   own limit on what a structure file may be; either way the call ends.
CASES = {
    "read FIFO without a writer": ("read", "fifo", True, {"interrupted"}),
    "read FIFO that stops giving data": ("read", "slow", True, {"interrupted"}),
    "read /dev/zero": ("read", "/dev/zero", True, {"interrupted", "error"}),
    "encode_files FIFO without a writer": ("encode", "fifo", True, {"interrupted"}),
    "encode_files FIFO that stops giving data": ("encode", "slow", True, {"interrupted"}),
    "encode_files /dev/zero": ("encode", "/dev/zero", True, {"interrupted", "returned"}),
    "ensemble FIFO without a writer": ("ensemble", "fifo", True, {"interrupted"}),
    "ensemble FIFO that stops giving data": ("ensemble", "slow", True, {"interrupted"}),
    "next() waiting for another thread's turn": ("turn", "fifo", True, {"interrupted"}),
    "a signal handler closing the run inside next()": ("reenter", "fifo", True, {"returned"}),
    "close() with a worker on a FIFO without a writer": ("close", "fifo", False, {"returned"}),
    "close() with a worker on a FIFO that stops giving data": ("close", "slow", False, {"returned"}),
    "close() with a worker on /dev/zero": ("close", "/dev/zero", False, {"returned"}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_calls_end_on_ctrl_c_or_close(case, tmp_path):
    call, file, interrupt, outcomes = CASES[case]
    path = file
    if file in ("fifo", "slow"):
        path = str(tmp_path / "fifo.pdb")
        os.mkfifo(path)
    child = subprocess.Popen([sys.executable, "-c", CHILD, call, path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    writer = None
    try:
        assert child.stdout.readline() == "ready\n", child.communicate(timeout=BOUND)
        if file == "slow":
            writer = fifo_writer(path, child)
            os.write(writer, b"HEADER    GIVES ONE LINE, THEN NOTHING\n")
        time.sleep(0.5)  # into the call
        if interrupt:
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=BOUND)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"{case}: still running {BOUND} s after " + ("SIGINT" if interrupt else "the call"))
    finally:
        if writer is not None:
            os.close(writer)
    assert child.returncode == 0, err
    assert out.split(" ")[0].strip() in outcomes, (out, err)
