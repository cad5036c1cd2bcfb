"""quendle.ensemble(universe) against a loop that only reads each frame's CA
positions with MDAnalysis, on trajectories made here with MDAnalysis's
writers:

  - protein: the protein of the 1a0q entry (all atoms, no solvent, 3,183
    atoms), each atom moved by two slow sines (at most about 0.5 Å);
  - solvated: the same protein in a box of water (three atoms a molecule,
    jiggling around fixed places), where reading dominates.

Each is written as XTC, long (10,000 frames by default) and short (100
frames). Prints, per trajectory, the loop's time and quendle.ensemble's with
the default settings (threads=0) and with threads=1, wall clock and
processor time (all threads of the process), best of `runs` runs taken in
turns, and each as a multiple of the loop's. Asserts nothing.

    PYTHONPATH=build/python /usr/bin/python3 bench/trajectory_bench.py WORKDIR [frames] [waters] [runs]

WORKDIR keeps the made trajectories for reruns.
"""

import os
import sys
import time
import warnings
from pathlib import Path

import numpy as np

import quendle

warnings.simplefilter("ignore")
import MDAnalysis as mda  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
ENTRY = ROOT / "tests" / "data" / "1a0q.pdb"


def solvated(protein, waters: int):
    """The protein and `waters` water molecules on a grid around it."""
    side = int(np.ceil(waters ** (1 / 3)))
    grid = np.stack(np.meshgrid(*[np.arange(side)] * 3, indexing="ij"), axis=-1).reshape(-1, 3)[:waters]
    centre = protein.positions.mean(axis=0)
    oxygens = centre + (grid - side / 2) * 3.1
    water = mda.Universe.empty(3 * waters, n_residues=waters, atom_resindex=np.repeat(np.arange(waters), 3),
                               residue_segindex=[0] * waters, trajectory=True)
    water.add_TopologyAttr("names", ["OW", "HW1", "HW2"] * waters)
    water.add_TopologyAttr("resnames", ["SOL"] * waters)
    water.add_TopologyAttr("resids", np.arange(1, waters + 1))
    water.add_TopologyAttr("segids", ["SOL"])
    water.add_TopologyAttr("chainIDs", ["W"] * (3 * waters))  # so that the protein keeps its chain IDs
    offsets = np.array([[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]])
    water.atoms.positions = (oxygens[:, None, :] + offsets[None]).reshape(-1, 3)
    return mda.Merge(protein, water.atoms)


def make(work: Path, name: str, frames: int, waters: int):
    """The XTC of `frames` frames and its topology (a PDB file)."""
    xtc = work / f"{name}_{frames}.xtc"
    top = work / f"{name}.pdb"
    u = mda.Universe(str(ENTRY))
    protein = u.select_atoms("protein")
    rng = np.random.default_rng(7)
    system = solvated(protein, waters) if waters else mda.Merge(protein)
    if not top.exists():
        system.atoms.write(str(top))
    if xtc.exists():
        return top, xtc
    base = system.atoms.positions.copy()
    n = len(base)
    amplitude = rng.uniform(0.05, 0.25, size=(2, n, 3))
    period = rng.uniform(200.0, 2000.0, size=(2, n, 3))
    phase = rng.uniform(0.0, 2 * np.pi, size=(2, n, 3))
    part = work / f"{name}_{frames}.part.xtc"
    with mda.Writer(str(part), n) as w:
        for f in range(frames):
            move = (amplitude * np.sin(2 * np.pi * f / period + phase)).sum(axis=0)
            system.atoms.positions = base + move
            w.write(system.atoms)
    os.replace(part, xtc)
    return top, xtc


def timed(works, runs):
    """Best wall and processor time of each work, the works taking turns so
    that a change in the machine's load falls on all of them."""
    best = [(float("inf"), float("inf"))] * len(works)
    for _ in range(runs):
        for k, work in enumerate(works):
            wall, cpu = time.perf_counter(), time.process_time()
            work()
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            best[k] = (min(best[k][0], wall), min(best[k][1], cpu))
    return best


def bench(top: Path, xtc: Path, runs: int):
    u = mda.Universe(str(top), str(xtc))
    e = quendle.ensemble(u)
    # The loop reads the CA atoms of the chain quendle.ensemble takes.
    first = u.select_atoms("name CA")
    ca = first[first.chainIDs == first.chainIDs[0]]
    assert len(ca) == len(e.residues)

    def loop():
        for _ in u.trajectory:
            ca.positions

    names = ["CA-reading loop", "ensemble(universe)", "ensemble(universe, threads=1)"]
    rows = list(zip(names, timed([loop, lambda: quendle.ensemble(u), lambda: quendle.ensemble(u, threads=1)],
                                 runs)))
    base_wall, base_cpu = rows[0][1]
    print(f"{xtc.name}: {len(u.trajectory)} frames, {len(u.atoms)} atoms, {len(ca)} residues")
    for what, (wall, cpu) in rows:
        print(f"  {what:32s} wall {wall * 1e3:9.1f} ms ({wall / base_wall:4.2f}x)"
              f"   cpu {cpu * 1e3:9.1f} ms ({cpu / base_cpu:4.2f}x)")
    sys.stdout.flush()


def main():
    work = Path(sys.argv[1])
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    waters = int(sys.argv[3]) if len(sys.argv) > 3 else 4000
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    work.mkdir(parents=True, exist_ok=True)
    print(f"processors this process may use: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}")
    for name, water_count in (("protein", 0), ("solvated", waters)):
        for count in (frames, 100):
            bench(*make(work, name, count, water_count), runs)


if __name__ == "__main__":
    main()
