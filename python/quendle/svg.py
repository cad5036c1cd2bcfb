"""quendle.svg: pictures of letters as self-contained SVG text.

The same renderer as quendle-batch --format html, so a picture is the same
wherever it comes from. Every residue's element carries a <title> tooltip
(chain, residue, amino acid, letter and its probability or frequency);
colours come from the letter model (the palette table in the README).

One chain:
    strip(letters, sequence=None, *, residues=None, profile=None, name="", per_row=60)
        residue ticks, amino acids and coloured letters, rows of per_row
    profile(letters, profile=None, sequence=None, *, residues=None, name="", per_row=60)
        the 17 letter probabilities per residue as a heat map, the largest
        as a bar track above it
    letters may be a str, an Assignment (quendle.assign()) or a Record
    (quendle.encode_files(..., profiles=True)); their profile and sequence
    are taken from them.

Many frames of one chain (models of an NMR entry, frames of a trajectory):
    map(frames, sequence=None, *, residues=None, name="", max_rows=1000)
        frames by residues, cells coloured by letter; runs of a letter down
        a column are merged, and more than max_rows frames are drawn in bins
        of consecutive frames, each the bin's most common letter
    logo(frames, ...)      letters stacked by frequency, as tall as the
                           information content (log2 17 minus the entropy)
    neq(frames, ...)       the effective number of letters per residue
    consensus(frames, ...) the strip of the consensus letters
    frames is a list of letter strings of equal length, a 2-D array of
    one-character strings (frames, n), or an Ensemble (quendle.ensemble(),
    whose map needs frames=True) or another object with counts, neq,
    consensus and, for the map, letters.

sequence defaults to 'X' per residue; residues (labels such as "27A")
default to 1, 2, 3, ... Raises ValueError when the pieces do not fit.
"""

import numpy as np

from . import _quendle

__all__ = ["strip", "profile", "map", "logo", "neq", "consensus"]


def _sequence(sequence, n):
    if sequence is None:
        return "X" * n
    if len(sequence) != n:
        raise ValueError(f"sequence holds {len(sequence)} residues, not {n}")
    return str(sequence)


def _chain_parts(letters, sequence, profile, name):
    """str, Assignment or Record -> letters, sequence, profile, name."""
    if hasattr(letters, "letters"):
        obj = letters
        letters = obj.letters
        if profile is None:
            profile = getattr(obj, "profile", None)
        if sequence is None:
            sequence = getattr(obj, "sequence", None)
        if not name:
            name = getattr(obj, "chain", "") or ""
    letters = str(letters)
    if profile is not None:
        profile = np.asarray(profile, dtype=np.float64)
    return letters, _sequence(sequence, len(letters)), profile, name


def strip(letters, sequence=None, *, residues=None, profile=None, name="", per_row=60):
    """SVG text: the coloured letters of one chain (see the module help)."""
    letters, sequence, profile, name = _chain_parts(letters, sequence, profile, name)
    return _quendle._svg_chain("strip", letters, sequence, residues, profile, name, per_row)


def profile(letters, profile=None, sequence=None, *, residues=None, name="", per_row=60):
    """SVG text: the posterior profile of one chain as a heat map."""
    letters, sequence, profile, name = _chain_parts(letters, sequence, profile, name)
    if profile is None:
        raise ValueError("profile() needs the (n, 17) letter probabilities")
    return _quendle._svg_chain("profile", letters, sequence, residues, profile, name, per_row)


def _frame_strings(frames):
    if isinstance(frames, np.ndarray):
        if frames.ndim != 2:
            raise ValueError(f"frames must be 2-D (frames, residues), not of shape {frames.shape}")
        if frames.dtype.kind not in "SU" or frames.dtype.itemsize not in (1, 4):
            raise ValueError(f"frames must hold one-character strings, not {frames.dtype}")
        n = frames.shape[1]
        if n == 0:
            return ["" for _ in range(frames.shape[0])]
        # Each row viewed as one string of n characters.
        rows = np.ascontiguousarray(frames).view(f"{frames.dtype.kind}{n}").ravel()
        if frames.dtype.kind == "S":
            return [r.decode("ascii", "replace").ljust(n, "R") for r in rows.tolist()]
        return [r.ljust(n, "R") for r in rows.tolist()]
    if isinstance(frames, str):
        return [frames]
    return [str(f) for f in frames]


def _ensemble(kind, frames, sequence, residues, name, per_row, max_rows):
    if hasattr(frames, "counts") and hasattr(frames, "consensus"):
        e = frames
        n = len(e.consensus)
        if sequence is None:
            sequence = getattr(e, "sequence", None)
        if residues is None:
            residues = getattr(e, "residues", None)
        if not name:
            name = getattr(e, "chain", "") or ""
        letters = getattr(e, "letters", None)
        if letters is not None:
            letters = _frame_strings(letters)
        if kind == "map" and not letters:
            raise ValueError("the map needs the letters of every frame (frames=True)")
        return _quendle._svg_statistics(kind, np.asarray(e.counts, dtype=np.float64),
                                        np.asarray(e.neq, dtype=np.float64), str(e.consensus),
                                        letters if kind == "map" else None,
                                        _sequence(sequence, n), residues, name, per_row, max_rows)
    strings = _frame_strings(frames)
    if not strings:
        raise ValueError("no frames given")
    return _quendle._svg_frames(kind, strings, _sequence(sequence, len(strings[0])), residues, name,
                                per_row, max_rows)


def map(frames, sequence=None, *, residues=None, name="", max_rows=1000):  # noqa: A001 - the picture's name
    """SVG text: frames by residues, each cell coloured by its letter."""
    return _ensemble("map", frames, sequence, residues, name, 60, max_rows)


def logo(frames, sequence=None, *, residues=None, name="", per_row=60):
    """SVG text: per residue the letters stacked by frequency, scaled to information."""
    return _ensemble("logo", frames, sequence, residues, name, per_row, 1)


def neq(frames, sequence=None, *, residues=None, name="", per_row=60):
    """SVG text: the effective number of letters per residue as bars."""
    return _ensemble("neq", frames, sequence, residues, name, per_row, 1)


def consensus(frames, sequence=None, *, residues=None, name="", per_row=60):
    """SVG text: the strip of each residue's consensus letter and its frequency."""
    return _ensemble("consensus", frames, sequence, residues, name, per_row, 1)
