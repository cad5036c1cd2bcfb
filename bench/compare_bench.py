#!/usr/bin/env python3
"""What comparing two ensembles costs against making them: quendle-compare A B
against quendle-ensemble A plus quendle-ensemble B, on two multi-model PDB
files of FRAMES frames of one chain of RESIDUES residues (CA records only,
made by bench/make_models.py). Prints the wall time of each (the best of
three runs), their ratio, and the peak resident memory of each run.

    nice -n 19 python3 bench/compare_bench.py BUILD_DIR WORKDIR [FRAMES] [RESIDUES] [THREADS]

WORKDIR keeps the made files for reruns. The files' frames are copies of one
chain, so every letter of a residue is the same: the work of reading,
encoding and counting does not depend on the letters."""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def run(args):
    """Wall seconds and peak resident KiB of one run of a tool."""
    before = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.execv(args[0], args)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - before
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{args} failed with status {os.waitstatus_to_exitcode(status)}")
    return seconds, usage.ru_maxrss


def best(args, runs=3):
    results = [run(args) for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results)


def main():
    build, work = Path(sys.argv[1]), Path(sys.argv[2])
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    residues = int(sys.argv[4]) if len(sys.argv) > 4 else 300
    threads = sys.argv[5] if len(sys.argv) > 5 else "2"
    work.mkdir(parents=True, exist_ok=True)
    inputs = [work / f"{side}_{frames}x{residues}.pdb" for side in "ab"]
    if not inputs[0].exists():
        subprocess.run([sys.executable, str(ROOT / "bench" / "make_models.py"), str(frames), str(inputs[0]),
                        "--residues", str(residues), "--ca-only"], check=True)
    if not inputs[1].exists():
        shutil.copyfile(inputs[0], inputs[1])  # a file of its own, read on its own
    inputs = [str(path) for path in inputs]
    ensemble, compare = str(build / "quendle-ensemble"), str(build / "quendle-compare")
    make_a, rss_a = best([ensemble, "-q", "-j", threads, inputs[0]])
    make_b, rss_b = best([ensemble, "-q", "-j", threads, inputs[1]])
    both, rss_c = best([compare, "-q", "-j", threads, *inputs])
    size = os.path.getsize(inputs[0]) / 2**20
    print(f"inputs: 2 files of {frames} frames x {residues} residues, {size:.0f} MiB each; -j {threads}")
    print(f"quendle-ensemble A + B: {make_a:.2f} s + {make_b:.2f} s = {make_a + make_b:.2f} s, "
          f"peak {max(rss_a, rss_b) / 1024:.1f} MiB")
    print(f"quendle-compare A B:    {both:.2f} s, peak {rss_c / 1024:.1f} MiB")
    print(f"ratio: {both / (make_a + make_b):.3f} (target at most 1.1)")
    held = (frames - frames // 2) * residues
    print(f"letters held for each side's halves: {held} bytes ({held / (frames * residues):.2f} "
          f"byte per residue-frame)")


if __name__ == "__main__":
    main()
