"""Result and error types of quendle: plain tuples with named fields, so they
unpack, pickle (across processes) and print briefly."""

from typing import NamedTuple, Optional, Tuple

import numpy as np


class ReadError(ValueError):
    """A structure file that could not be read.

    Attributes:
        file:   the path as the caller gave it (a tar member as archive:member)
        line:   the 1-based line of the decompressed text where reading
                failed, or None when no line applies (cannot open, empty file,
                no chain)
        reason: one line saying what went wrong
    str(error) is "file:line: reason" (or "file: reason").
    """

    def __init__(self, file: str, line: Optional[int], reason: str):
        super().__init__(file, line, reason)
        self.file = file
        self.line = line
        self.reason = reason

    def __str__(self) -> str:
        if self.line:
            return f"{self.file}:{self.line}: {self.reason}"
        return f"{self.file}: {self.reason}"


def _brief(text: str, keep: int = 20) -> str:
    return repr(text) if len(text) <= keep else repr(text[:keep] + "...")


def _inline(*pictures: str) -> str:
    """SVG files as one HTML fragment (the XML declarations dropped)."""
    parts = []
    for svg in pictures:
        if svg.startswith("<?xml"):
            svg = svg.split("\n", 1)[1]
        parts.append(svg)
    return "<div>" + "".join(parts) + "</div>"


class Chain(NamedTuple):
    """One chain of one model of a structure file, as quendle.read() gives it.

    model:    model number, counting from 1 in file order
    chain:    the author's chain ID
    sequence: one-letter residue codes ('X' outside the twenty standard ones)
    ca:       float64 array (n, 3), one CA per residue, in ångström
    residues: tuple of n residue labels: the author's residue number and
              insertion code ("27", "27A")
    """

    model: int
    chain: str
    sequence: str
    ca: np.ndarray
    residues: Tuple[str, ...] = ()

    def __repr__(self) -> str:
        return (f"Chain(model={self.model}, chain={self.chain!r}, "
                f"sequence={_brief(self.sequence)}, ca=<{len(self.ca)} x 3>)")


class Assignment(NamedTuple):
    """Letters and per-residue geometry of a CA trace (quendle.assign()).

    letters: str of n letters 'A'..'Q', 'R' where no letter exists
    dist:    float64 (n,), CA(i-1)-CA(i) distance in Å, -1 where none
    bend:    float64 (n,), bend at CA(i-1) in radians, -9.9 where none
    tors:    float64 (n,), torsion of CA(i-3)..CA(i) in radians, -9.9 where none
    profile: float64 (n, 17), posterior of the letters 'A'..'Q', rows of
             residues without a letter hold -1
    """

    letters: str
    dist: np.ndarray
    bend: np.ndarray
    tors: np.ndarray
    profile: np.ndarray

    def __repr__(self) -> str:
        return f"Assignment(letters={_brief(self.letters, 40)}, n={len(self.letters)})"

    def _repr_html_(self) -> str:
        """In Jupyter: the strip of letters and the profile's heat map."""
        from . import svg
        return _inline(svg.strip(self), svg.profile(self))


class Score(NamedTuple):
    """Letter scores of angle triples (quendle.score()).

    letter:      the chosen letter (one triple) or a str of m letters
    likelihoods: (17,) or (m, 17): each letter's Gaussian density times
                 (2 pi)^(3/2), without its weight; columns 'A'..'Q'
    profile:     (17,) or (m, 17): posterior probability of each letter
    """

    letter: str
    likelihoods: np.ndarray
    profile: np.ndarray

    def __repr__(self) -> str:
        return f"Score(letter={_brief(self.letter, 40)})"


class Record(NamedTuple):
    """One chain of the batch path (quendle.encode_files()), or one failed file.

    source:   the path as given (a tar member as archive:member)
    model:    model number from 1 (0 for a failed file)
    chain:    the author's chain ID ("" for a failed file)
    sequence: one-letter residue codes
    letters:  the conformational letters, one per residue
    profile:  float64 (n, 17) posterior profiles when asked for, else None
    error:    None, or the ReadError saying why the file gave no chain
    """

    source: str
    model: int
    chain: str
    sequence: str
    letters: str
    profile: Optional[np.ndarray]
    error: Optional[ReadError]

    @property
    def ok(self) -> bool:
        """True for a chain, False for a file that failed."""
        return self.error is None

    def __repr__(self) -> str:
        if self.error is not None:
            return f"Record(source={self.source!r}, error={str(self.error)!r})"
        return (f"Record(source={self.source!r}, model={self.model}, chain={self.chain!r}, "
                f"letters={_brief(self.letters)})")

    def _repr_html_(self) -> str:
        """In Jupyter: the strip of letters (and the profile when there is one);
        for a failed file, the reason."""
        from html import escape

        from . import svg
        if self.error is not None:
            return f"<p>{escape(self.source)}: {escape(str(self.error))}</p>"
        pictures = [svg.strip(self)]
        if self.profile is not None:
            pictures.append(svg.profile(self))
        return _inline(*pictures)

class Ensemble:
    """Per-residue letter statistics over the frames of one chain (quendle.ensemble()).

    residues:     tuple of n residue labels ("27", "27A")
    sequence:     str of n one-letter amino-acid codes
    frames:       the number of frames
    counts:       int64 (n, 18): frames with each letter A..Q, then R
    frequencies:  float64 (n, 17): each letter's share of the frames where the
                  residue has a letter; NaN rows where it never has one
    neq:          float64 (n,): exp(-sum f ln f), 1..17; NaN where no letter
    change_rate:  float64 (n,): share of consecutive frame pairs, both with a
                  letter, whose letters differ; NaN where there is no pair
    consensus:    str of n letters: the most frequent (the earliest on a
                  tie), 'R' where the residue never has a letter
    mean_profile: float64 (n, 17) mean posterior over the frames where the
                  residue has a letter (with profiles=True), else None
    letters:      (frames, n) array of dtype S1 (with frames=True), else None;
                  letters[f].tobytes().decode() is frame f's letter string
    to_table():   the table quendle-ensemble writes, byte for byte
    """

    __slots__ = ("residues", "sequence", "frames", "counts", "frequencies", "neq", "change_rate",
                 "consensus", "mean_profile", "letters", "_table")

    def __init__(self, residues, sequence, frames, counts, frequencies, neq, change_rate, consensus,
                 mean_profile, letters, table):
        self.residues = residues
        self.sequence = sequence
        self.frames = frames
        self.counts = counts
        self.frequencies = frequencies
        self.neq = neq
        self.change_rate = change_rate
        self.consensus = consensus
        self.mean_profile = mean_profile
        self.letters = letters
        self._table = table

    def to_table(self) -> str:
        """The per-residue table as quendle-ensemble writes it (TSV, header first;
        with the p_A..p_Q columns when made with profiles=True)."""
        return self._table

    def annotate(self, path, out, value: str = "neq", chain: Optional[str] = None) -> int:
        """annotate(path, out, value="neq", chain=None) -> int

        Writes to `out` a copy of the structure file `path` whose B-factors of
        the chain, in every model, are this ensemble's per-residue `value`:
        "neq", "change_rate" or "consensus_probability" (the consensus
        letter's frequency); NaN is written as -1.00. The chain is the first
        one, or `chain` (an author chain ID), as quendle.annotate() takes it;
        it must hold this ensemble's residues. Returns the number of atom
        records changed, as quendle.annotate() does.
        """
        from ._quendle import ALPHABET, annotate

        if not isinstance(value, str):
            raise TypeError(f"value must be a str, not {type(value).__name__}")
        if value == "neq":
            values = self.neq
        elif value == "change_rate":
            values = self.change_rate
        elif value == "consensus_probability":
            values = [float(self.frequencies[i, ALPHABET.index(c)]) if c != "R" else float("nan")
                      for i, c in enumerate(self.consensus)]
        else:
            raise ValueError(f"value must be 'neq', 'change_rate' or 'consensus_probability', not {value!r}")
        return annotate(path, out, zip(self.residues, (float(v) for v in values)), chain, in_order=True)

    def __getstate__(self):
        return {k: getattr(self, k) for k in self.__slots__}

    def __setstate__(self, state):
        for k, v in state.items():
            object.__setattr__(self, k, v)

    def __repr__(self) -> str:
        return (f"Ensemble(frames={self.frames}, residues={len(self.residues)}, "
                f"consensus={_brief(self.consensus, 40)})")

    def _repr_html_(self) -> str:
        """In Jupyter: the strip of the consensus, the map of every frame (when
        the letters were kept), the logo, the neq and change_rate tracks, as
        on the page of quendle-ensemble --html."""
        from . import svg
        pictures = [svg.consensus(self)]
        if self.letters is not None and self.frames > 0:
            pictures.append(svg.map(self))
        pictures += [svg.logo(self), svg.neq(self), svg.change_rate(self)]
        return _inline(*pictures)
