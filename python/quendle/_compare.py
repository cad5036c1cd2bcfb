"""quendle.compare(): which residues change their letters between two
ensembles of one chain, against the noise floor of each ensemble itself."""

import numpy as np

from . import _checks
from ._quendle import _Comparison
from ._types import Ensemble


class Comparison:
    """Two ensembles of one chain compared residue by residue (quendle.compare()).

    index:         int64 (m,): the residue's position in a, from 1
    residues:      tuple of m residue labels (a's)
    aa:            tuple of m amino acids: a's, or "G/A" (a's, then b's)
                   where they differ (align_labels=True)
    jsd:           float64 (m,): Jensen-Shannon divergence in bits (0..1)
                   between a's and b's shares of the 17 letters; NaN where
                   either never has a letter
    floor:         float64 (m,): the same divergence between the first half
                   of an ensemble's frames (the first frames // 2) and the
                   rest, the larger of a's and b's; NaN where a half of
                   either never has a letter (always with one frame)
    excess:        float64 (m,): jsd - floor
    consensus_a, consensus_b: str of m letters ('R' where never a letter)
    neq_a, neq_b:  float64 (m,), as Ensemble.neq
    frames_a, frames_b: int64 (m,): frames with a letter at the residue
    profile_difference: float64 (m, 17): b's mean profile minus a's (with
                   profiles=True), else None
    to_table():    the table quendle-compare writes, byte for byte
    """

    __slots__ = ("index", "residues", "aa", "jsd", "floor", "excess", "consensus_a", "consensus_b",
                 "neq_a", "neq_b", "frames_a", "frames_b", "profile_difference", "_native")

    def __init__(self, native):
        self._native = native
        for name, value in native.columns().items():
            if isinstance(value, np.ndarray):
                value.flags.writeable = False
            setattr(self, name, value)

    def __len__(self) -> int:
        return len(self.residues)

    def __repr__(self) -> str:
        return f"<Comparison of {len(self)} residues>"

    def to_table(self) -> str:
        """The table as quendle-compare writes it (TSV, header first; with the
        dp_A..dp_Q columns when made with profiles=True)."""
        return self._native.table()

    def _repr_html_(self) -> str:
        """In Jupyter: per row of residues, a's and b's consensus strips, the
        jsd track with its floor, and a's and b's logos."""
        return "<div>" + self._native.html() + "</div>"


def _side(ensemble, name):
    if not isinstance(ensemble, Ensemble):
        raise TypeError(f"{name} must be a quendle.Ensemble, not {type(ensemble).__name__}")
    if ensemble.letters is None:
        raise ValueError(f"{name} has no letters of its frames: make it with quendle.ensemble(..., frames=True)")
    if ensemble.frames == 0:
        raise ValueError(f"{name} has no frame")
    return [ensemble.letters, ensemble.residues, ensemble.sequence, ensemble.mean_profile]


def compare(a: Ensemble, b: Ensemble, *, align_labels: bool = False, profiles: bool = False) -> Comparison:
    """compare(a, b, *, align_labels=False, profiles=False) -> Comparison

Which residues of one chain change their conformational letters between two
ensembles (quendle.ensemble() of any source; made with frames=True, the
default, as the noise floor needs the frames in order), with the noise
floor of each ensemble itself: the same as quendle-compare, whose table
Comparison.to_table() gives byte for byte.

align_labels: compare the residues a and b both hold, by label, in a's order
              (else they must hold the same residues, labels and amino
              acids, in order).
profiles:     also b's mean profile minus a's (both made with profiles=True).

Raises ValueError naming the first residue that differs ("B's residue 5 is
27A G, not 27 A as in A"), for no label in common, for an Ensemble without
frames or without its frames' letters; TypeError for what is not an Ensemble.
"""
    align_labels = _checks.flag(align_labels, "align_labels")
    profiles = _checks.flag(profiles, "profiles")
    return Comparison(_Comparison(*_side(a, "a"), *_side(b, "b"), align_labels, profiles))
