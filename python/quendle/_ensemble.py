"""quendle.ensemble(): per-residue letter statistics over the frames of one
chain, from structure files, NumPy arrays, MDAnalysis or MDTraj objects.

MDAnalysis and MDTraj are never imported here: their objects are recognised
by what they offer, and used only when given."""

import os
from typing import Optional

import numpy as np

from . import _checks
from ._quendle import _EnsembleAccumulator, _object_chains, _residue_codes
from ._types import Ensemble

# Frames handed to the engine at a time: bounds the memory of a copy.
_BLOCK_FRAMES = 256
# Frames of a block read while the worker computes the letters of the one
# before: small, so that little is left to compute after the last frame.
_PIPELINED_FRAMES = 32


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


def _chosen_chain(chains, chain, what):
    """One of _object_chains' chains: the first, or the one named `chain`."""
    if not chains:
        raise ValueError(f"the {what} holds no CA atom (an atom named CA of element carbon)")
    if chain is None:
        return chains[0]
    for c in chains:
        if c[0].strip() == chain.strip():
            return c
    names = sorted({c[0] for c in chains})
    if names == [""]:
        raise ValueError(f"the {what} has no chain {chain!r}: it names none (no chain IDs, no segment IDs)")
    raise ValueError(f"the {what} has no chain {chain!r} (its chains: {', '.join(map(repr, names))})")


def _texts(values):
    return ["" if v is None else str(v) for v in values]


def _mdanalysis_chain_ids(atoms):
    """Chain IDs where the topology has them (PDB, PDBx), else segment IDs."""
    return atoms.chainIDs if hasattr(atoms, "chainIDs") else atoms.segids


def _mdanalysis_labels(atoms):
    icodes = atoms.icodes if hasattr(atoms, "icodes") else None
    return [f"{int(r)}{'' if icodes is None else str(icodes[k]).strip()}" for k, r in enumerate(atoms.resids)]


def _mdanalysis_residues(source, chain):
    """(atom indices, labels, sequence, chain starts) of what is taken."""
    if type(source).__name__ != "Universe":
        atoms = source.atoms  # an AtomGroup, taken as given
        if len(atoms) == 0:
            raise ValueError("the selection holds no atom")
        ids = np.asarray(_mdanalysis_chain_ids(atoms)).astype(str)
        starts = [int(i) for i in np.flatnonzero(ids[1:] != ids[:-1]) + 1]
        return atoms.ix, _mdanalysis_labels(atoms), _residue_codes(_texts(atoms.resnames)), starts
    atoms = source.atoms
    # Only atoms named CA can be one; the rest of the rule is the readers'.
    named = np.flatnonzero(np.asarray(atoms.names) == "CA")
    ca = atoms[named]
    n = len(ca)
    elements = _texts(ca.elements) if hasattr(ca, "elements") else [""] * n
    hetero = [t == "HETATM" for t in ca.record_types] if hasattr(ca, "record_types") else [False] * n
    icodes = _texts(ca.icodes) if hasattr(ca, "icodes") else [""] * n
    chains = _object_chains(["CA"] * n, elements, _texts(ca.resnames), [int(r) for r in ca.resids],
                            [c.strip() for c in icodes], _texts(_mdanalysis_chain_ids(ca)), [0] * n, hetero)
    _, at, labels, sequence = _chosen_chain(chains, chain, "Universe")
    return ca.ix[at], list(labels), sequence, []


class _Feeder:
    """Hands blocks of frames to the accumulator: at once, or (pipelined) to
    its worker, which computes the letters of one block while the caller
    reads the next."""

    def __init__(self, acc, pipelined):
        self._acc = acc
        self._pipelined = pipelined
        self._pending = None

    def add(self, block, first, sources):
        """block: frames first+1.. of those taken; sources: their trajectory
        frame numbers, for messages."""
        if not self._pipelined:
            self._check(self._acc.add_block(block), first, sources)
            return
        self.wait()
        self._acc.submit(block)
        self._pending = (first, sources)

    @staticmethod
    def _check(bad, first, sources):
        if bad is not None:
            raise _not_finite(bad, first, f"trajectory frame {sources[bad[0]]}")

    def wait(self):
        if self._pending is not None:
            (first, sources), self._pending = self._pending, None
            self._check(self._acc.wait(), first, sources)

    def discard(self):
        """Waits for the worker, whatever it found: the caller is raising."""
        self._pending = None
        self._acc.wait()


def _processor_free() -> bool:
    """True when the machine's load (its last minute's average of runnable
    processes) leaves a processor of this process's idle besides the one
    that reads: only then does a worker that computes while it reads finish
    sooner. On a busy machine it would only add the cost of handing blocks
    over."""
    try:
        return os.getloadavg()[0] + 1 <= len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return True


def _add_mdanalysis(acc, source, chain, start, stop, step, threads):
    index, labels, sequence, starts = _mdanalysis_residues(source, chain)
    acc.set_residues(labels, sequence, starts)
    universe = source if type(source).__name__ == "Universe" else source.universe
    trajectory = universe.trajectory
    # The frames are chosen here, as Python slices: a trajectory's own
    # slicing takes other frames for some negative values.
    count = len(trajectory)
    chosen = _frame_range(count, start, stop, step)
    if not chosen:
        return
    if chosen == range(count):
        frames = trajectory  # read in order, without seeking to each frame
    elif chosen.step > 0:
        frames = trajectory[chosen.start:chosen.stop:chosen.step]
    else:
        frames = trajectory[np.arange(chosen.start, chosen.stop, chosen.step)]
    # Pipelined only where another processor can compute while this one
    # reads, and there is more than one block to overlap.
    pipelined = acc.threads > 1 and len(chosen) > _PIPELINED_FRAMES and (threads > 0 or _processor_free())
    size = min(len(chosen), _PIPELINED_FRAMES if pipelined else _BLOCK_FRAMES)
    index = np.asarray(index, dtype=np.intp)
    blocks = []
    block = None
    sources = []
    first = 0
    feeder = _Feeder(acc, pipelined)
    try:
        for ts in frames:
            positions = ts.positions
            if block is None:
                # float32 as read (the engine takes it as it is); two blocks
                # when pipelined: one is filled while the other is encoded.
                kind = positions.dtype if positions.dtype in (np.float32, np.float64) else np.float64
                blocks = [np.empty((size, len(index), 3), dtype=kind) for _ in range(2 if pipelined else 1)]
                block = blocks[0]
            positions.take(index, axis=0, out=block[len(sources)], mode="clip")
            sources.append(ts.frame)
            if len(sources) == size:
                feeder.add(block, first, sources)
                blocks.append(blocks.pop(0))
                block = blocks[0]
                first += len(sources)
                sources = []
        if sources:
            feeder.add(block[:len(sources)], first, sources)
        feeder.wait()
    except BaseException:
        feeder.discard()
        raise


def _mdtraj_residues(source, chain):
    topology = source.topology
    atoms = [a for a in topology.atoms if a.name == "CA"]
    def chain_id(c, a):
        # MDTraj 1.10 keeps the chain ID; before it, the segment ID stands in.
        name = getattr(c, "chain_id", None)
        return str(name) if name is not None else str(getattr(a, "segment_id", "") or "").strip()
    chains = _object_chains(
        ["CA"] * len(atoms),
        ["" if a.element is None else str(a.element.symbol) for a in atoms],
        [str(a.residue.name) for a in atoms],
        [int(a.residue.resSeq) for a in atoms],
        [str(getattr(a.residue, "insertion_code", "") or "").strip() for a in atoms],
        [chain_id(a.residue.chain, a) for a in atoms],
        [int(a.residue.chain.index) for a in atoms],
        [False] * len(atoms))
    _, at, labels, sequence = _chosen_chain(chains, chain, "Trajectory")
    return np.array([atoms[k].index for k in at], dtype=np.intp), list(labels), sequence


def _add_mdtraj(acc, source, chain, start, stop, step):
    indices, labels, sequence = _mdtraj_residues(source, chain)
    acc.set_residues(labels, sequence)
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
    - an MDAnalysis Universe, read frame by frame, or an MDTraj Trajectory
      (nanometres converted to Å): residues by the rules files are read by
      (an atom named CA of element carbon, not calcium, whatever the
      residue name; one per residue, the first alternate location; in the
      object's order), so that a file and a Universe or Trajectory of it
      give the same table. One chain: `chain` names it (chain ID; where the
      object has none, segment ID), default the first; a junction between
      chains is never a window;
    - an MDAnalysis AtomGroup, taken as given (one residue per atom, in its
      order), but a chain boundary inside it is a break.
    Residue names give one-letter codes by the readers' table, which knows
    the names simulation packages write (HSD, HIE, HISB, CYX, CYS2, LYSH,
    ASPH, GLUH, NALA, CGLY ...) and common modified residues (MSE, SEP,
    TPO, PTR, HYP ...); 'X' only for names it does not know.
profiles: also the mean posterior profile per residue.
frames:   keep the letters of every frame (Ensemble.letters).
start, stop, step: the frames taken, exactly as range(count)[start:stop:step]
          takes them (in that order: a negative step takes them backwards).
          Files are read once, in order: there, none may be negative, and
          reading ends after the last frame taken.
threads:  threads that compute the letters; 0 takes every processor this
          process may use. Reading a Universe with more than one thread,
          the letters of a block of frames are computed by a worker while
          the next block is read: with threads=0 only where the machine's
          load leaves a processor idle (elsewhere it would cost more than
          it saves).

Frames must hold the same residues (labels and amino acids, in order). Raises
ValueError for frames of other residues, a coordinate that is not a finite
number, an empty selection, an object without a CA atom or without the
chain named, frames without residues or no frame at all;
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
    if chain is not None and not files and origin not in ("MDAnalysis", "mdtraj"):
        raise ValueError("chain applies to structure files, MDAnalysis Universes and MDTraj Trajectories")
    if chain is not None and origin == "MDAnalysis" and type(source).__name__ != "Universe":
        raise ValueError("chain applies to a whole Universe: an AtomGroup is taken as given")
    acc = _EnsembleAccumulator(profiles, frames, threads)
    if files:
        _add_paths(acc, [source] if one else source, one, chain, start, stop, step)
    elif origin == "MDAnalysis":
        _add_mdanalysis(acc, source, chain, start, stop, step, threads)
    elif origin == "mdtraj":
        _add_mdtraj(acc, source, chain, start, stop, step)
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
