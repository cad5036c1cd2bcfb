"""quendle.Index: the local-shape search of an index written by quendle-index
(or Index.build), and quendle.Hits, its hits as columns of NumPy arrays.

A query is a backbone window of 5 to 40 residues, as an (n, 3) array of CA
coordinates in Å or as (path, chain, "27-38") from a structure file; every
window of the index whose CA RMSD to it after optimal superposition is at
most `rmsd` is a hit. A str query is a letter pattern (as quendle-search
--letters takes it): hits carry no RMSD (NaN)."""

import os
import warnings

import numpy as np

from . import _checks
from ._quendle import _SearchIndex, _hit_table, _write_index

_TEXT_COLUMNS = ("source", "chain", "first", "last", "sequence", "letters")
COLUMNS = ("source", "model", "chain", "first", "last", "index", "rmsd", "sequence", "letters")


def _decode(items):
    return np.array([b.decode("utf-8", "surrogateescape") for b in items] or [], dtype=object)


def _encode(items):
    return [str(s).encode("utf-8", "surrogateescape") for s in items]


class Hits:
    """The hits of a search, sorted by RMSD then index order (letter
    patterns: index order), as columns of equal length:

    source, chain, first, last, sequence, letters   object arrays of str
    model                                            int32
    index                                            int64, 1-based position of
                                                     the first residue in its chain
    rmsd                                             float64, Å (NaN: none)

    len(hits), hits[i] (a dict of one hit), hits.to_table() (the TSV text
    quendle-search writes, byte for byte once encoded with surrogateescape),
    and in Jupyter a table with each hit's strip of letters."""

    def __init__(self, columns):
        for name in COLUMNS:
            value = columns[name]
            if name in _TEXT_COLUMNS and not isinstance(value, np.ndarray):
                value = _decode(value)
            setattr(self, name, value)

    def __len__(self) -> int:
        return len(self.rmsd)

    def __getitem__(self, i) -> dict:
        return {name: getattr(self, name)[i] for name in COLUMNS}

    def __iter__(self):
        return (self[i] for i in range(len(self)))

    def __repr__(self) -> str:
        return f"<quendle.Hits: {len(self)} hit{'' if len(self) == 1 else 's'}>"

    def to_table(self) -> str:
        """The hits as quendle-search's tab-separated table, header included."""
        data = _hit_table(_encode(self.source), np.asarray(self.model, dtype=np.int64), _encode(self.chain),
                          _encode(self.first), _encode(self.last), np.asarray(self.index, dtype=np.int64),
                          np.asarray(self.rmsd, dtype=np.float64), _encode(self.sequence), _encode(self.letters))
        return data.decode("utf-8", "surrogateescape")

    def _repr_html_(self, limit: int = 50) -> str:
        """In Jupyter: the first `limit` hits as a table, each with its strip."""
        from html import escape

        from . import svg
        from ._types import _inline
        rows = []
        for i in range(min(len(self), limit)):
            rmsd = "" if np.isnan(self.rmsd[i]) else f"{self.rmsd[i]:.3f}"
            cells = [self.source[i], str(self.model[i]), self.chain[i], self.first[i], self.last[i],
                     str(self.index[i]), rmsd]
            strip = _inline(svg.strip(self.letters[i], self.sequence[i], name=f"{self.source[i]} {self.chain[i]}"))
            rows.append("<tr>" + "".join(f"<td>{escape(c)}</td>" for c in cells) + f"<td>{strip}</td></tr>")
        head = "".join(f"<th>{c}</th>" for c in COLUMNS[:7]) + "<th>letters</th>"
        more = f"<p>{len(self) - limit} more hits</p>" if len(self) > limit else ""
        return f"<table><tr>{head}</tr>{''.join(rows)}</table>{more}"


def _path(value, name: str) -> bytes:
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{name} must be a path (str, bytes or os.PathLike), not {_checks.type_name(value)}")
    return os.fsencode(value)


class Index:
    """An index written by quendle-index (or Index.build), opened and checked
    (format version, checksums); a damaged index or one of another version
    is a ValueError with the tool's message.

    Index(path, threads=0)          threads: 0 for every processor
    .search(query, rmsd=1.0, max_hits=None, exhaustive=False) -> Hits
    Index.build(path, inputs, ...)  a new index (add=True: added to one)"""

    def __init__(self, path, threads: int = 0):
        self.path = path
        self.failures = []  # the files a build left out (Index.build)
        self._index = _SearchIndex(_path(path, "path"), _checks.index(threads, "threads"))

    def __repr__(self) -> str:
        return f"<quendle.Index {os.fsdecode(self.path)!r}>"

    def search(self, query, rmsd: float = 1.0, max_hits=None, exhaustive: bool = False) -> Hits:
        """The hits of `query`: an (n, 3) array of CA coordinates in Å, or
        (path, chain, "FIRST-LAST") from a structure file (its first model),
        5 to 40 residues without a chain break; or a str, a letter pattern
        ('A'..'R', '.' for any letter, '[..]' for a set). rmsd: the cut-off in
        Å; max_hits: keep that many of the lowest RMSD (None: all);
        exhaustive: superpose every window, without the letter prefilter.
        ValueError for a query that does not fit, as quendle-search says it."""
        max_hits = _checks.index(max_hits, "max_hits", none=True)
        if max_hits is not None and max_hits < 1:
            raise ValueError("max_hits must be 1 or more, or None")
        keep = max_hits or 0
        exhaustive = _checks.flag(exhaustive, "exhaustive")
        if isinstance(query, str):
            return Hits(self._index.search_letters(query.encode("utf-8", "surrogateescape"), keep))
        if isinstance(rmsd, (bool, np.bool_)) or not isinstance(rmsd, (int, float, np.integer, np.floating)):
            raise TypeError(f"rmsd must be a number, not {_checks.type_name(rmsd)}")
        if isinstance(query, tuple):
            if len(query) != 3:
                raise ValueError("a query from a file is (path, chain, \"FIRST-LAST\")")
            path, chain, residues = query
            chain = _checks.text(chain, "chain")
            residues = _checks.text(residues, "residues")
            return Hits(self._index.search_file(_path(path, "path"), chain.encode("utf-8", "surrogateescape"),
                                                residues.encode("utf-8", "surrogateescape"), float(rmsd), keep,
                                                exhaustive))
        try:
            ca = np.asarray(query, dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError("query must be an (n, 3) array, (path, chain, \"FIRST-LAST\") or a letter pattern, "
                            f"not {_checks.type_name(query)}") from None
        return Hits(self._index.search_coordinates(np.ascontiguousarray(ca), float(rmsd), keep, exhaustive))

    @classmethod
    def build(cls, path, inputs, *, chains: str = "first", models: str = "first", threads: int = 0,
              add: bool = False, fail_fast: bool = False) -> "Index":
        """Writes an index of `inputs` (files, directories, tar archives, as
        quendle-index reads them) at `path`, or with add=True adds them to the
        index there, and opens it. Files that fail are listed in the returned
        index's .failures (as quendle-index names them); an index that cannot
        be written, or no chain at all, is a ValueError, and `path` is left as
        it was. A directory that a build of `path` killed outright left beside
        it is named in a warning (and left: a build may still be running)."""
        if isinstance(inputs, (str, bytes, os.PathLike)):
            inputs = [inputs]
        paths = [_path(p, "inputs") for p in inputs]
        action = b"add" if _checks.flag(add, "add") else b"build"
        status, lines, notes = _write_index(action, _path(path, "path"), paths,
                                            _checks.text(chains, "chains"), _checks.text(models, "models"),
                                            _checks.index(threads, "threads"), _checks.flag(fail_fast, "fail_fast"))
        messages = [line.decode("utf-8", "surrogateescape") for line in lines]
        for note in notes:
            warnings.warn(note.decode("utf-8", "surrogateescape"), stacklevel=2)
        if status == 2 or (status == 1 and any("left as it was" in m for m in messages)):
            raise ValueError("; ".join(messages))
        index = cls(path, threads)
        index.failures = messages
        return index
