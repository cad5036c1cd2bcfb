"""Shows that quendle releases the GIL: two Python threads, each running one
call on a big trace, against one thread running one call.

    PYTHONPATH=build-py/python /usr/bin/python3 bench/python_threads.py [residues]

Prints, best of five rounds, the wall time of one call alone and of two
concurrent calls in two threads: with the GIL held they would take twice
one call's time; released, about one call's time on two free cores. Other
jobs on the machine push that ratio up, so it also prints how fast the main
thread's own Python loop runs while a call works in another thread, against
the loop alone: near 0% if the call held the GIL.
"""

import os
import sys
import threading
import time
from pathlib import Path

import numpy as np

import quendle

ROOT = Path(__file__).resolve().parents[1]


def big_trace(residues):
    """Real models of one protein, laid end to end and shifted apart."""
    models = [c.ca for c in quendle.read(ROOT / "tests" / "data" / "1d3z.pdb", models="all")]
    pieces, k = [], 0
    while sum(len(p) for p in pieces) < residues:
        pieces.append(models[k % len(models)] + np.array([0.0, 0.0, 50.0 * k]))
        k += 1
    return np.ascontiguousarray(np.concatenate(pieces)[:residues])


def run(function, ca, threads):
    """Wall time of `threads` concurrent calls."""
    workers = [threading.Thread(target=function, args=(ca,)) for _ in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return time.perf_counter() - start


def loop_speed(function=None, ca=None):
    """Iterations per second of a plain Python loop in this thread, alone or
    while `function(ca)` runs three times in another thread."""
    if function is None:
        busy = threading.Event()
        threading.Timer(0.5, busy.set).start()
    else:
        busy = threading.Event()

        def work():
            for _ in range(3):
                function(ca)
            busy.set()

        threading.Thread(target=work).start()
    count, start = 0, time.perf_counter()
    while not busy.is_set():
        count += 1
    return count / (time.perf_counter() - start)


def main():
    residues = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    ca = big_trace(residues)
    print(f"quendle {quendle.__version__}, trace of {residues} residues, "
          f"{len(os.sched_getaffinity(0))} processors, load average {os.getloadavg()[0]:.2f}")
    print(f"{'call':<10}{'1 thread':>12}{'2 threads':>12}{'ratio':>8}{'Python alongside':>18}")
    alone = loop_speed()
    for name, function in (("letters", quendle.letters), ("assign", quendle.assign)):
        one = min(run(function, ca, 1) for _ in range(5))
        two = min(run(function, ca, 2) for _ in range(5))
        alongside = loop_speed(function, ca) / alone
        print(f"{name:<10}{one * 1e3:>10.1f}ms{two * 1e3:>10.1f}ms{two / one:>8.2f}{alongside:>17.0%}")
    print("ratio: two concurrent calls over one call (2.00: one after the other)")
    print("Python alongside: speed of a Python loop while the call runs in another thread")


if __name__ == "__main__":
    main()
