"""quendle.ensemble(): per-residue letter statistics over the frames of one
chain, from structure files, NumPy arrays, MDAnalysis or MDTraj objects.

MDAnalysis and MDTraj are never imported here: their objects are recognised
by what they offer, and used only when given."""

import os
from typing import Optional

import numpy as np

from . import _checks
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
    """The frames a slice takes of `count` frames, as Python slices them."""
    return range(count)[slice(start, stop, step)]


def _view(frames, part: range):
    """frames[part] as a view: part is a range with a step of either sign
    (its stop is -1 when it runs down to frame 0)."""
    return frames[part.start:part.stop if part.stop >= 0 else None:part.step]


def _not_finite(result, first: int, where: str) -> ValueError:
    """What add_block found, (frame in the block, residue), as a message:
    frames counted from 1 among those taken, `where` the frame as its source
    numbers it."""
    return ValueError(f"frame {first + result[0] + 1} ({where}) has a coordinate that is not a finite "
                      f"number (residue {result[1] + 1})")


def _add_paths(acc, paths, one, chain, start, stop, step):
    # Files are read once, in order, from the first frame, without holding
    # the frames: a slice that counts from the end or runs backwards would
    # need them all before it could take one.
    for name, value in (("start", start), ("stop", stop), ("step", step)):
        if value is not None and value < 0:
            raise ValueError(f"{name} must not be negative for files (they are read once, in order, "
                             f"from the first frame); read the frames into an array for {name}={value}")
    names = []
    for k, path in enumerate(paths):
        if not _is_path(path):
            raise TypeError(f"source[{k}] must be a path (str, bytes or os.PathLike), not {type(path).__name__}")
        name = os.fsencode(path)
        if b"\0" in name:
            raise ValueError("the path holds a null byte" if one else f"source[{k}] holds a null byte")
        names.append(name)
    acc.add_inputs(names, chain, start or 0, -1 if stop is None else stop, 1 if step is None else step)


def _add_array(acc, frames, start, stop, step):
    try:
        frames = np.asarray(frames)
    except (TypeError, ValueError) as e:
        raise ValueError(f"source is not an array of numbers: {e}") from None
    if frames.dtype.kind not in "fiu":
        raise ValueError(f"source must hold real numbers, not {frames.dtype} values")
    if frames.ndim != 3 or frames.shape[2] != 3:
        raise ValueError(f"source must have shape (frames, n, 3), not {frames.shape}")
    n = frames.shape[1]
    if n == 0:
        raise ValueError(f"source holds frames without residues: shape {frames.shape}")
    acc.set_residues([str(i + 1) for i in range(n)], "X" * n)
    chosen = _frame_range(frames.shape[0], start, stop, step)
    for at in range(0, len(chosen), _BLOCK_FRAMES):
        part = chosen[at:at + _BLOCK_FRAMES]
        bad = acc.add_block(_view(frames, part))
        if bad is not None:
            raise _not_finite(bad, at, f"source[{part[bad[0]]}]")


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

    def add(self, block, first, sources):
        """block: frames first+1.. of those taken; sources: their trajectory
        frame numbers, for messages."""
        if self._pool is None:
            self._check(self._acc.add_block(block), first, sources)
            return
        self.wait()
        self._pending = (self._pool.submit(self._acc.add_block, block), first, sources)

    @staticmethod
    def _check(bad, first, sources):
        if bad is not None:
            raise _not_finite(bad, first, f"trajectory frame {sources[bad[0]]}")

    def wait(self):
        if self._pending is not None:
            (pending, first, sources), self._pending = self._pending, None
            self._check(pending.result(), first, sources)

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
    # The frames are chosen here, as Python slices: a trajectory's own
    # slicing takes other frames for some negative values.
    chosen = _frame_range(len(trajectory), start, stop, step)
    if not chosen:
        return
    if chosen.step > 0:
        frames = trajectory[chosen.start:chosen.stop:chosen.step]
    else:
        frames = trajectory[np.arange(chosen.start, chosen.stop, chosen.step)]
    n = len(atoms)
    # Two blocks: one is filled while the other is encoded.
    blocks = [np.empty((_BLOCK_FRAMES, n, 3), dtype=np.float64) for _ in range(2 if threads != 1 else 1)]
    block = blocks[0]
    sources = []
    first = 0
    feeder = _Feeder(acc, threads)
    try:
        for ts in frames:
            block[len(sources)] = atoms.positions
            sources.append(ts.frame)
            if len(sources) == _BLOCK_FRAMES:
                feeder.add(block, first, sources)
                blocks.append(blocks.pop(0))
                block = blocks[0]
                first += len(sources)
                sources = []
        if sources:
            feeder.add(block[:len(sources)], first, sources)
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
        block = _view(source.xyz, part)[:, indices, :].astype(np.float64) * 10.0
        bad = acc.add_block(block)
        if bad is not None:
            raise _not_finite(bad, at, f"trajectory frame {part[bad[0]]}")


def ensemble(source, chain: Optional[str] = None, *, profiles: bool = False, frames: bool = True,
             start: Optional[int] = None, stop: Optional[int] = None, step: Optional[int] = None,
             threads: int = 0) -> Ensemble:
    """ensemble(source, chain=None, *, profiles=False, frames=True, start=None, stop=None, step=None, threads=0) -> Ensemble

Per-residue statistics of the conformational letters of one chain over many
frames: the models of an NMR entry, the frames of a trajectory.

source: one of
    - a path, or a list of paths, of what quendle-ensemble reads: PDB or
      mmCIF files (plain or gzip), directories (searched recursively, in
      sorted order, for *.pdb *.ent *.cif *.mmcif, each optionally .gz) and
      tar archives (*.tar, *.tar.gz, *.tgz, read in place); every model of
      each file found is a frame, in input order, exactly as the tool takes
      them; `chain` picks the chain by its author ID (default: the first
      chain of each model; the rules: docs/selection.md);
    - a NumPy array (frames, n, 3) of CA positions in ångström, n >= 1;
      residues are labelled 1..n with amino acid 'X';
    - an MDAnalysis Universe (its protein residues' CA atoms) or AtomGroup
      (taken as given), read frame by frame;
    - an MDTraj Trajectory (its protein CA atoms; nanometres converted to Å).
profiles: also the mean posterior profile per residue.
frames:   keep the letters of every frame (Ensemble.letters).
start, stop, step: the frames taken, exactly as range(count)[start:stop:step]
          takes them (in that order: a negative step takes them backwards).
          Files are read once, in order: there, none may be negative, and
          reading ends after the last frame taken.
threads:  threads that compute the letters; 0 takes every processor this
          process may use.

Frames must hold the same residues (labels and amino acids, in order). Raises
ValueError for frames of other residues, a coordinate that is not a finite
number, an empty selection, frames without residues or no frame at all;
messages count frames from 1 among the frames taken, as quendle-ensemble
does ("frame 3 (source[7]) has a coordinate that is not a finite number
(residue 5)"; "1d3z.pdb: model 2 (frame 2): residue 1 is ..."). A file that
cannot be read, or has a model without the chain, raises quendle.ReadError
naming it as quendle-ensemble names it (a tar member as archive:member); the
tool leaves such a file out and ends with status 1. TypeError names a
parameter of the wrong type. The GIL is released while the letters are
computed; Ctrl-C stops reading files with KeyboardInterrupt.
"""
    threads = _checks.index(threads, "threads")
    if threads < 0 or threads > 1024:
        raise ValueError(f"threads must be from 0 to 1024, not {threads!r}")
    chain = _checks.text(chain, "chain", none=True)
    profiles = _checks.flag(profiles, "profiles")
    frames = _checks.flag(frames, "frames")
    start = _checks.index(start, "start", none=True)
    stop = _checks.index(stop, "stop", none=True)
    step = _checks.index(step, "step", none=True)
    if step == 0:
        raise ValueError("step must not be zero")
    origin = _module_of(source)
    one = _is_path(source)
    files = one or (isinstance(source, (list, tuple)) and (not source or _is_path(source[0])))
    if chain is not None and not files:
        raise ValueError("chain applies to structure files only")
    acc = _EnsembleAccumulator(profiles, frames, threads)
    if files:
        _add_paths(acc, [source] if one else source, one, chain, start, stop, step)
    elif origin == "MDAnalysis":
        _add_mdanalysis(acc, source, start, stop, step, threads)
    elif origin == "mdtraj":
        _add_mdtraj(acc, source, start, stop, step)
    elif isinstance(source, np.ndarray) or hasattr(source, "__array__") or isinstance(source, (list, tuple)):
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
