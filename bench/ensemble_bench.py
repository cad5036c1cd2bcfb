"""Ensemble figures: quendle.ensemble on a long all-atom trajectory against
an MDAnalysis loop that only reads each frame's CA positions, on frames in
memory against mdtraj.compute_dssp, and quendle-ensemble on a multi-model
file.

    PYTHONPATH=build/python nice -n 19 /usr/bin/python3 bench/ensemble_bench.py WORKDIR [frames]

WORKDIR receives the made inputs (kept for reruns): the protein of the 1a0q
entry (two chains, all atoms, no solvent) moved by small smooth
displacements, frame by frame, written as XTC with MDAnalysis (10,000
frames by default), and the first 400 of those frames as a multi-model PDB
file. Each timing is the best of three runs. MDAnalysis and MDTraj are
needed here only.
"""

import os
import resource
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np

import quendle

warnings.simplefilter("ignore")
import MDAnalysis as mda  # noqa: E402
import mdtraj as md  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
ENTRY = ROOT / "tests" / "data" / "1a0q.pdb"


def make_inputs(work: Path, frames: int):
    xtc = work / f"1a0q_{frames}.xtc"
    pdb = work / "1a0q_400_models.pdb"
    top = work / "1a0q_protein.pdb"
    u = mda.Universe(str(ENTRY))
    protein = u.select_atoms("protein")
    if not top.exists():
        protein.write(str(top))
    base = protein.positions.copy()
    rng = np.random.default_rng(7)
    # Each atom follows a sum of two slow sines, up to about 0.5 Å from its
    # place: the backbone bends a little without ever breaking.
    amplitude = rng.uniform(0.05, 0.25, size=(2,) + base.shape)
    period = rng.uniform(200.0, 2000.0, size=(2,) + base.shape)
    phase = rng.uniform(0.0, 2 * np.pi, size=(2,) + base.shape)

    def frame(t):
        return base + (amplitude * np.sin(2 * np.pi * t / period + phase)).sum(axis=0)

    if not xtc.exists():
        with mda.Writer(str(xtc), protein.n_atoms) as w:
            for t in range(frames):
                protein.positions = frame(t)
                w.write(protein)
    if not pdb.exists():
        with mda.Writer(str(pdb), protein.n_atoms, multiframe=True) as w:
            for t in range(400):
                protein.positions = frame(t)
                w.write(protein)
    return xtc, pdb, top


CPU = {}


def best(function, rounds=3):
    """Best wall time of `rounds` runs; the processor time of that run (all
    threads) is kept in CPU[function.__name__]."""
    times = []
    result = None
    for _ in range(rounds):
        start, cpu = time.perf_counter(), time.process_time()
        result = function()
        times.append((time.perf_counter() - start, time.process_time() - cpu))
    wall, cpu = min(times)
    CPU["last"] = cpu
    return wall, result


def main():
    work = Path(sys.argv[1])
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    work.mkdir(parents=True, exist_ok=True)
    xtc, pdb, top = make_inputs(work, frames)
    u = mda.Universe(str(top), str(xtc))
    ca = u.select_atoms("protein and name CA")
    n = len(ca)
    print(f"trajectory: {len(u.trajectory)} frames, {u.atoms.n_atoms} atoms, {n} CA")

    def read_ca():
        total = 0.0
        for _ in u.trajectory:
            total += ca.positions[0, 0]
        return total

    t_read, _ = best(read_ca)
    c_read = CPU["last"]
    rf = len(u.trajectory) * n
    print(f"MDAnalysis loop reading CA positions: {t_read:.2f} s (CPU {c_read:.2f} s)")
    for threads in (1, 0):
        t_ens, e = best(lambda: quendle.ensemble(u, threads=threads))
        print(f"quendle.ensemble(universe, threads={threads}): {t_ens:.2f} s = {t_ens / t_read:.2f}x the loop "
              f"(CPU {CPU['last']:.2f} s; {rf / t_ens / 1e6:.2f} M residue-frames/s)")

    # Frames in memory: the first 1,000 frames as an MDTraj Trajectory.
    traj = next(md.iterload(str(xtc), top=str(top), chunk=1000))
    resn = traj.n_residues
    t_dssp, _ = best(lambda: md.compute_dssp(traj), rounds=2)
    c_dssp = CPU["last"]
    print(f"in memory, {traj.n_frames} frames: mdtraj.compute_dssp {t_dssp:.2f} s, CPU {c_dssp:.2f} s "
          f"({traj.n_frames * resn / t_dssp / 1e3:.0f} k residue-frames/s)")
    idx = traj.topology.select("protein and name CA")
    arr = traj.xyz[:, idx, :].astype(np.float64) * 10.0
    for name, source in (("Trajectory", traj), ("NumPy array", arr)):
        for threads in (1, 0):
            t_q, _ = best(lambda: quendle.ensemble(source, threads=threads))
            print(f"  quendle.ensemble({name}, threads={threads}): {t_q * 1e3:.1f} ms, CPU "
                  f"{CPU['last'] * 1e3:.1f} ms: {t_dssp / t_q:.0f}x faster by the clock, "
                  f"{c_dssp / CPU['last']:.0f}x by CPU ({traj.n_frames * n / t_q / 1e6:.1f} M residue-frames/s)")

    # The tool on a multi-model file: the first chain of each of 400 models
    # (the file has no TER record, so that chain runs over both, as the
    # Quendle run reads it).
    tool = ROOT / "build" / "quendle-ensemble"
    if tool.exists():
        def run_tool(models_file):
            start = time.perf_counter()
            r = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", str(tool), "-j", "1", "-o", "/dev/null",
                                str(models_file)], capture_output=True, text=True, check=True)
            elapsed = time.perf_counter() - start
            summary, times = r.stderr.strip().split("\n")[-2:]
            rss, user, system = times.split()
            # "quendle-ensemble: 400 frames of 416 residues from ..."
            words = summary.split()
            return elapsed, int(rss), float(user) + float(system), int(words[1]) * int(words[4])
        runs = [run_tool(pdb) for _ in range(3)]
        elapsed, rss, cpu, residue_frames = min(runs)
        size = pdb.stat().st_size
        print(f"quendle-ensemble, {size / 1e6:.0f} MB multi-model PDB, {residue_frames} residue-frames: "
              f"{elapsed * 1e3:.0f} ms wall, {cpu * 1e3:.0f} ms CPU, "
              f"{residue_frames / cpu / 1e6:.2f} M residue-frames per CPU second, peak {rss / 1024:.0f} MB")
        # Memory against the number of frames: the same file twice and four times.
        for copies in (2, 4):
            listing = work / f"list_{copies}.txt"
            listing.write_text((str(pdb) + "\n") * copies)
            r = subprocess.run(["/usr/bin/time", "-f", "%M", str(tool), "-q", "-j", "1", "-o", "/dev/null",
                                "--list", str(listing)], capture_output=True, text=True, check=True)
            print(f"  {copies * 400} frames: peak {int(r.stderr.split()[-1]) / 1024:.0f} MB")


if __name__ == "__main__":
    main()
