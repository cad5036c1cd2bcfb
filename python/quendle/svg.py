"""quendle.svg: pictures of letters as self-contained SVG text.

The same renderer as quendle-batch --format html, so a picture is the same
wherever it comes from. Every residue's element carries a <title> tooltip
(chain, residue, amino acid, letter and its probability or frequency);
colours come from the letter model (the palette table in docs/pictures.md).

Every picture takes the letters (or the frames), then the sequence, then
keyword arguments.

One chain:
    strip(letters, sequence=None, *, residues=None, profile=None, name="", per_row=60)
        residue ticks, amino acids and coloured letters, rows of per_row
    profile(letters, sequence=None, *, residues=None, profile=None, name="", per_row=60)
        the 17 letter probabilities per residue as a heat map, the largest
        as a bar track above it (an (n, 17) profile passed second, the
        order of earlier versions, is still taken, with a DeprecationWarning)
    letters may be a str, bytes, an Assignment (quendle.assign()) or a
    Record (quendle.encode_files(..., profiles=True)); their profile and
    sequence are taken from them.

Many frames of one chain (models of an NMR entry, frames of a trajectory):
    map(frames, sequence=None, *, residues=None, name="", max_rows=1000)
        frames by residues, cells coloured by letter; runs of a letter down
        a column are merged, and more than max_rows frames are drawn in bins
        of consecutive frames, each the bin's most common letter
    logo(frames, ...)      letters stacked by frequency, as tall as the
                           information content (log2 17 minus the entropy)
    neq(frames, ...)       the effective number of letters per residue, on
                           an axis from 1 to the largest rounded up
    change_rate(frames, ...)  the share of consecutive frame pairs whose
                           letters differ, on an axis from 0 to the largest
                           rounded up
    consensus(frames, ...) the strip of the consensus letters
    frames is a list of letter strings (str or bytes) of equal length, a
    2-D array of one-character strings (frames, n), or an Ensemble
    (quendle.ensemble(), whose map needs frames=True) or another object
    with counts, neq, consensus and, for the map, letters (for
    change_rate, change_rate). From letter strings, every two consecutive
    frames are a pair.

A letter R that means no letter reads "letter R (no letter)" in the
tooltips, so that it is not taken for arginine.

Letters and sequences hold one ASCII character per residue (bytes are read
as ASCII; a character outside ASCII is a ValueError naming its residue);
the sequence defaults to 'X' per residue. residues (labels such as "27A",
or ints) default to 1, 2, 3, ...; names and labels may be any text. Raises
ValueError when the pieces do not fit, TypeError naming the parameter of a
wrong type.
"""

import warnings

import numpy as np

from . import _checks, _quendle

__all__ = ["strip", "profile", "map", "logo", "neq", "change_rate", "consensus"]


def _ascii(value, name):
    """Letters or amino acids, one ASCII character per residue: a str, or
    bytes taken as ASCII."""
    if isinstance(value, (bytes, bytearray)):
        try:
            return bytes(value).decode("ascii")
        except UnicodeDecodeError as e:
            raise ValueError(f"{name} holds byte {value[e.start]:#04x} at residue {e.start + 1}: "
                             "one ASCII character per residue") from None
    if isinstance(value, np.str_):
        value = str(value)
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str or bytes, not {_checks.type_name(value)}")
    if not value.isascii():
        k = next(i for i, c in enumerate(value) if not c.isascii())
        raise ValueError(f"{name} holds {value[k]!r} at residue {k + 1}: one ASCII character per residue")
    return value


def _sequence(sequence, n):
    if sequence is None:
        return "X" * n
    sequence = _ascii(sequence, "sequence")
    if len(sequence) != n:
        raise ValueError(f"sequence holds {len(sequence)} residues, not {n}")
    return sequence


def _labels(residues, n):
    """Residue labels: None, or n of them, each a str or an int ("27A", 27)."""
    if residues is None:
        return None
    if isinstance(residues, (str, bytes)) or not hasattr(residues, "__iter__"):
        raise TypeError(f"residues must be a sequence of labels (str or int), not {_checks.type_name(residues)}")
    labels = []
    for label in residues:
        if isinstance(label, (str, np.str_)):
            labels.append(str(label))
        elif isinstance(label, (int, np.integer)) and not isinstance(label, (bool, np.bool_)):
            labels.append(str(int(label)))
        else:
            raise TypeError(f"residues must hold labels (str or int), not {_checks.type_name(label)}")
    if len(labels) != n:
        raise ValueError(f"residues holds {len(labels)} residue labels, not {n}")
    return labels


def _options(name, per_row):
    return _checks.text(name, "name"), _checks.index(per_row, "per_row")


def _chain_parts(letters, sequence, profile, name):
    """str, bytes, Assignment or Record -> letters, sequence, profile, name."""
    if hasattr(letters, "letters"):
        obj = letters
        letters = obj.letters
        if profile is None:
            profile = getattr(obj, "profile", None)
        if sequence is None:
            sequence = getattr(obj, "sequence", None)
        if not name:
            name = getattr(obj, "chain", "") or ""
    elif not isinstance(letters, (str, bytes, bytearray, np.str_)):
        raise TypeError("letters must be a str, bytes, an Assignment or a Record, not "
                        f"{_checks.type_name(letters)}")
    letters = _ascii(letters, "letters")
    if isinstance(profile, (str, bytes, bytearray)):
        raise TypeError(f"profile must be an (n, 17) array of numbers, not {_checks.type_name(profile)}")
    return letters, _sequence(sequence, len(letters)), profile, name


def strip(letters, sequence=None, *, residues=None, profile=None, name="", per_row=60):
    """SVG text: the coloured letters of one chain (see the module help)."""
    name, per_row = _options(name, per_row)
    letters, sequence, profile, name = _chain_parts(letters, sequence, profile, name)
    return _quendle._svg_chain("strip", letters, sequence, _labels(residues, len(letters)), profile, name, per_row)


def _is_profile(value):
    """An (n, 17) array of numbers: what profile() took as its second
    argument before it took the sequence there, as strip() does."""
    if value is None or isinstance(value, (str, bytes, bytearray, np.str_)):
        return False
    try:
        a = np.asarray(value)
    except (TypeError, ValueError):
        return False
    return a.ndim == 2 and a.dtype.kind in "fiu"


def profile(letters, sequence=None, *, residues=None, profile=None, name="", per_row=60):
    """SVG text: the posterior profile of one chain as a heat map."""
    if _is_profile(sequence):
        if profile is not None:
            raise TypeError("sequence must be a str or bytes, not an array (the profile is given as profile=)")
        warnings.warn("quendle.svg.profile(letters, profile) is the old order: the second argument is the "
                      "sequence, as in strip(); pass the profile as profile=", DeprecationWarning, stacklevel=2)
        sequence, profile = None, sequence
    name, per_row = _options(name, per_row)
    letters, sequence, profile, name = _chain_parts(letters, sequence, profile, name)
    if profile is None:
        raise ValueError("profile() needs the (n, 17) letter probabilities")
    return _quendle._svg_chain("profile", letters, sequence, _labels(residues, len(letters)), profile, name,
                               per_row)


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
        return [_ascii(r, f"frames[{k}]").ljust(n, "R") for k, r in enumerate(rows.tolist())]
    if isinstance(frames, (str, bytes, bytearray)):
        return [_ascii(frames, "frames")]
    if not hasattr(frames, "__iter__"):
        raise TypeError("frames must be letter strings (a list of str or bytes, a 2-D array of characters) "
                        f"or an Ensemble, not {_checks.type_name(frames)}")
    strings = []
    for k, f in enumerate(frames):
        if not isinstance(f, (str, bytes, bytearray)):
            raise TypeError(f"frames must hold letter strings (str or bytes), not {_checks.type_name(f)}")
        strings.append(_ascii(f, f"frames[{k}]"))
    return strings


def _ensemble(kind, frames, sequence, residues, name, per_row, max_rows):
    name = _checks.text(name, "name")
    per_row = _checks.index(per_row, "per_row")
    max_rows = _checks.index(max_rows, "max_rows")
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
        change_rate = getattr(e, "change_rate", None)
        if change_rate is not None:
            change_rate = np.asarray(change_rate, dtype=np.float64)
        return _quendle._svg_statistics(kind, np.asarray(e.counts, dtype=np.float64),
                                        np.asarray(e.neq, dtype=np.float64), change_rate, str(e.consensus),
                                        letters if kind == "map" else None,
                                        _sequence(sequence, n), _labels(residues, n), name, per_row, max_rows)
    strings = _frame_strings(frames)
    if not strings:
        raise ValueError("no frames given")
    n = len(strings[0])
    return _quendle._svg_frames(kind, strings, _sequence(sequence, n), _labels(residues, n), name, per_row,
                                max_rows)


def map(frames, sequence=None, *, residues=None, name="", max_rows=1000):  # noqa: A001 - the picture's name
    """SVG text: frames by residues, each cell coloured by its letter."""
    return _ensemble("map", frames, sequence, residues, name, 60, max_rows)


def logo(frames, sequence=None, *, residues=None, name="", per_row=60):
    """SVG text: per residue the letters stacked by frequency, scaled to information."""
    return _ensemble("logo", frames, sequence, residues, name, per_row, 1)


def neq(frames, sequence=None, *, residues=None, name="", per_row=60):
    """SVG text: the effective number of letters per residue as bars on a scale from 1."""
    return _ensemble("neq", frames, sequence, residues, name, per_row, 1)


def change_rate(frames, sequence=None, *, residues=None, name="", per_row=60):
    """SVG text: the share of consecutive frame pairs whose letters differ, per residue."""
    return _ensemble("change_rate", frames, sequence, residues, name, per_row, 1)


def consensus(frames, sequence=None, *, residues=None, name="", per_row=60):
    """SVG text: the strip of each residue's consensus letter and its frequency."""
    return _ensemble("consensus", frames, sequence, residues, name, per_row, 1)
