"""Shows that quendle releases the GIL: two Python threads, each running one
call on a big trace, against one thread running one call.

    PYTHONPATH=build-py/python /usr/bin/python3 bench/python_threads.py [residues]

Prints the wall time of one call alone and of two concurrent calls (best of
five rounds each). With the GIL held the two calls would take twice as long
as one; released, they take about as long as one on two free cores.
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


def wall(function, args, threads):
    best = float("inf")
    for _ in range(5):
        workers = [threading.Thread(target=function, args=args) for _ in range(threads)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    residues = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    ca = big_trace(residues)
    print(f"quendle {quendle.__version__}, trace of {residues} residues, "
          f"{len(os.sched_getaffinity(0))} processors, load average {os.getloadavg()[0]:.2f}")
    print(f"{'call':<10}{'1 thread':>12}{'2 threads':>12}{'ratio':>8}")
    for name, function in (("letters", quendle.letters), ("assign", quendle.assign)):
        one = wall(function, (ca,), 1)
        two = wall(function, (ca,), 2)
        print(f"{name:<10}{one * 1e3:>10.1f}ms{two * 1e3:>10.1f}ms{two / one:>8.2f}")
    print("ratio: two concurrent calls over one call; 2.00 would mean the calls ran one after the other")


if __name__ == "__main__":
    main()
