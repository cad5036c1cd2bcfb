"""quendle.ensemble(): per-residue letter statistics over the frames of one
chain, from structure files, NumPy arrays, MDAnalysis or MDTraj objects.

MDAnalysis and MDTraj are never imported here: their objects are recognised
by what they offer, and used only when given."""

import os
from typing import Optional

import numpy as np

from ._quendle import _EnsembleAccumulator
from ._types import Ensemble

# Frames handed to the engine at a time: bounds the memory of a copy.
_BLOCK_FRAMES = 256

_ONE_LETTER = {
    "ALA": "A", "ARG": "R", "ASN": "N", "ASP": "D", "CYS": "C", "GLN": "Q", "GLU": "E",
    "GLY": "G", "HIS": "H", "ILE": "I", "LEU": "L", "LYS": "K", "MET": "M", "PHE": "F",
    "PRO": "P", "SER": "S", "THR": "T", "TRP": "W", "TYR": "Y", "VAL": "V",
}


def _is_path(source) -> bool:
    return isinstance(source, (str, bytes, os.PathLike))


def _module_of(source) -> str:
    return type(source).__module__.split(".")[0]


def _frame_range(count: int, start, stop, step) -> range:
    return range(count)[slice(start, stop, step)]


def _add_paths(acc, paths, chain, start, stop, step):
    if start is not None or stop is not None or step is not None:
        # Files are read whole: choose their models by frame number afterwards
        # would need every frame; refuse rather than guess.
        raise ValueError("start, stop and step apply to arrays and trajectories, not to files")
    for path in paths:
        if not _is_path(path):
            raise TypeError(f"a path must be str, bytes or os.PathLike, not {type(path).__name__}")
        name = os.fsencode(path)
        if b"\0" in name:
            raise ValueError("path holds a null byte")
        acc.add_file(name, chain)


def _add_array(acc, frames, start, stop, step):
    frames = np.asarray(frames)
    if frames.dtype.kind not in "fiu":
        raise ValueError(f"frames must hold real numbers, not {frames.dtype} values")
    if frames.ndim != 3 or frames.shape[2] != 3:
        raise ValueError(f"frames must have shape (frames, n, 3), not {frames.shape}")
    n = frames.shape[1]
    acc.set_residues([str(i + 1) for i in range(n)], "X" * n)
    chosen = _frame_range(frames.shape[0], start, stop, step)
    for at in range(0, len(chosen), _BLOCK_FRAMES):
        part = chosen[at:at + _BLOCK_FRAMES]
        acc.add_block(frames[part.start:part.stop:part.step], at)


def _mdanalysis_atoms(source):
    if type(source).__name__ == "Universe":
        return source.select_atoms("protein and name CA")
    return source.atoms  # an AtomGroup, taken as given


class _Feeder:
    """Hands blocks of frames to the accumulator: in a thread of its own when
    more than one thread is allowed, so that the letters of one block are
    computed (without the GIL) while the caller reads the next."""

    def __init__(self, acc, threads):
        self._acc = acc
        self._pool = None
        self._pending = None
        if threads != 1:
            from concurrent.futures import ThreadPoolExecutor
            self._pool = ThreadPoolExecutor(max_workers=1)

    def add(self, block, first):
        if self._pool is None:
            self._acc.add_block(block, first)
            return
        self.wait()
        self._pending = self._pool.submit(self._acc.add_block, block, first)

    def wait(self):
        if self._pending is not None:
            pending, self._pending = self._pending, None
            pending.result()

    def close(self):
        try:
            self.wait()
        finally:
            if self._pool is not None:
                self._pool.shutdown(wait=True)


def _add_mdanalysis(acc, source, start, stop, step, threads):
    atoms = _mdanalysis_atoms(source)
    if len(atoms) == 0:
        raise ValueError("the selection holds no atom")
    labels = []
    icodes = getattr(atoms, "icodes", None)
    for k, resid in enumerate(atoms.resids):
        code = "" if icodes is None else str(icodes[k]).strip()
        labels.append(f"{int(resid)}{code}")
    sequence = "".join(_ONE_LETTER.get(str(name).upper(), "X") for name in atoms.resnames)
    acc.set_residues(labels, sequence)
    trajectory = atoms.universe.trajectory
    if start is not None or stop is not None or step is not None:
        trajectory = trajectory[start:stop:step]
    n = len(atoms)
    # Two blocks: one is filled while the other is encoded.
    blocks = [np.empty((_BLOCK_FRAMES, n, 3), dtype=np.float64) for _ in range(2 if threads != 1 else 1)]
    block = blocks[0]
    filled = 0
    first = 0
    feeder = _Feeder(acc, threads)
    try:
        for index, _ in enumerate(trajectory):
            block[filled] = atoms.positions
            filled += 1
            if filled == _BLOCK_FRAMES:
                feeder.add(block, first)
                blocks.append(blocks.pop(0))
                block = blocks[0]
                first = index + 1
                filled = 0
        if filled:
            feeder.add(block[:filled], first)
    finally:
        feeder.close()


def _add_mdtraj(acc, source, start, stop, step):
    topology = source.topology
    indices = np.array([a.index for a in topology.atoms if a.name == "CA" and a.residue.is_protein],
                       dtype=np.intp)
    if len(indices) == 0:
        raise ValueError("the selection holds no atom")
    labels, sequence = [], []
    for i in indices:
        residue = topology.atom(int(i)).residue
        labels.append(str(residue.resSeq))
        code = getattr(residue, "code", None)
        sequence.append(code if code and len(code) == 1 else "X")
    acc.set_residues(labels, "".join(sequence))
    chosen = _frame_range(source.n_frames, start, stop, step)
    for at in range(0, len(chosen), _BLOCK_FRAMES):
        part = chosen[at:at + _BLOCK_FRAMES]
        # Positions are in nanometres there: in float64, times 10 for ångström.
        block = source.xyz[part.start:part.stop:part.step][:, indices, :].astype(np.float64) * 10.0
        acc.add_block(block, at)


def ensemble(source, chain: Optional[str] = None, *, profiles: bool = False, frames: bool = True,
             start: Optional[int] = None, stop: Optional[int] = None, step: Optional[int] = None,
             threads: int = 0) -> Ensemble:
    """ensemble(source, chain=None, *, profiles=False, frames=True, start=None, stop=None, step=None, threads=0) -> Ensemble

Per-residue statistics of the conformational letters of one chain over many
frames: the models of an NMR entry, the frames of a trajectory.

source: one of
    - a path, or a list of paths, of PDB or mmCIF files (plain or gzip):
      every model of each is a frame, in order; `chain` picks the chain by
      its author ID (default: the first chain of each model);
    - a NumPy array (frames, n, 3) of CA positions in ångström; residues
      are labelled 1..n with amino acid 'X';
    - an MDAnalysis Universe (its protein residues' CA atoms) or AtomGroup
      (taken as given), read frame by frame;
    - an MDTraj Trajectory (its protein CA atoms; nanometres converted to Å).
profiles: also the mean posterior profile per residue.
frames:   keep the letters of every frame (Ensemble.letters).
start, stop, step: the frames taken, as a slice (arrays and trajectories).
threads:  threads that compute the letters of frames in memory; 0 takes
          every processor this process may use.

Frames must hold the same residues (labels and amino acids, in order). Raises
ValueError for frames of other residues, a coordinate that is not finite, an
empty selection or no frame at all (frames are numbered from 0 among the
frames taken); quendle.ReadError for a file that cannot be read. The GIL is released while the letters are computed.
"""
    if not isinstance(threads, int) or threads < 0 or threads > 1024:
        raise ValueError(f"threads must be from 0 to 1024, not {threads!r}")
    acc = _EnsembleAccumulator(bool(profiles), bool(frames), threads)
    origin = _module_of(source)
    files = _is_path(source) or (isinstance(source, (list, tuple)) and all(_is_path(p) for p in source))
    if chain is not None and not files:
        raise ValueError("chain applies to structure files only")
    if _is_path(source):
        _add_paths(acc, [source], chain, start, stop, step)
    elif files:
        _add_paths(acc, source, chain, start, stop, step)
    elif origin == "MDAnalysis":
        _add_mdanalysis(acc, source, start, stop, step, threads)
    elif origin == "mdtraj":
        _add_mdtraj(acc, source, start, stop, step)
    elif isinstance(source, np.ndarray) or hasattr(source, "__array__"):
        _add_array(acc, source, start, stop, step)
    else:
        raise TypeError("source must be a path, a list of paths, a NumPy array (frames, n, 3), "
                        f"an MDAnalysis Universe or AtomGroup, or an MDTraj Trajectory, not {type(source).__name__}")
    if acc.frames == 0:
        raise ValueError("no frame to take")
    r = acc.result()
    return Ensemble(residues=r["residues"], sequence=r["sequence"], counts=r["counts"],
                    frequencies=r["frequencies"], neq=r["neq"], change_rate=r["change_rate"],
                    consensus=r["consensus"], mean_profile=r["mean_profile"], letters=r["letters"],
                    frames=r["frames"], table=r["table"])
