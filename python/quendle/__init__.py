"""quendle: conformational letters of protein backbones, on NumPy arrays.

The local shape of a protein backbone, described one residue at a time by a
17-letter alphabet 'A'..'Q' (ALPHABET). Each letter is a component of a
Gaussian mixture over the angle triple of the four-CA window around the
residue (first bend, torsion, second bend); 'R' marks residues for which no
window exists: the first two and the last residue of a chain, and residues
next to a CA-CA distance outside 2.5..4.5 Å (a chain break).

Units: coordinates and distances in ångström, angles in radians.
Markers: -1 for distances and profile rows without a value, -9.9 for angles
without one, 'R' for residues without a letter.

Functions
    letters(ca)                     letter string of an (n, 3) CA trace
    assign(ca)                      letters, dist, bend, tors, profile (n, 17)
    score(bend1, torsion, bend2)    letter, 17 likelihoods and the posterior
                                    profile of one triple or of arrays of them
    rebuild(dist, bend, tors, reference=None)
                                    an (n, 3) trace from internal coordinates
    read(path, chains="first", models="first")
                                    the chains of a PDB or mmCIF file, plain or
                                    gzip, as Chain(model, chain, sequence, ca)
    encode_files(paths, chains="first", models="first", threads=0)
                                    letters of many files, directories and tar
                                    archives in parallel threads: Records in
                                    input order, failed files as Records with
                                    .error set (never raised)
    ensemble(source, chain=None, *, profiles=False, frames=True, ...)
                                    per-residue letter statistics over the
                                    models of files, directories and tar
                                    archives (as quendle-ensemble reads
                                    them) or the frames of a NumPy array,
                                    MDAnalysis Universe/AtomGroup or MDTraj
                                    Trajectory: an Ensemble
    compare(a, b, *, align_labels=False, profiles=False)
                                    which residues change their letters
                                    between two Ensembles, against each
                                    one's own noise floor: a Comparison
    Index(path).search(query, rmsd=1.0, max_hits=None, exhaustive=False)
                                    every window of an index (quendle-index,
                                    or Index.build(path, inputs)) within an
                                    RMSD of a backbone window, an (n, 3) array
                                    or (path, chain, "27-38"), or matching a
                                    letter pattern: Hits, columns of NumPy arrays

Pictures: quendle.svg.strip/profile/map/logo/neq/consensus return SVG text;
Assignment, Record and Ensemble objects show their pictures in Jupyter.

Errors: ValueError for arrays of the wrong shape, not holding numbers, or
holding a coordinate that is not finite (the first such residue is named);
ReadError (a ValueError with .file, .line, .reason) for files that cannot be
read; TypeError, naming the parameter, for a parameter of the wrong type
("chains must be a str, not int"). Ctrl-C (KeyboardInterrupt) reaches read() and encode_files() while they
wait for a file.

Threads: every function releases the GIL while it works, so Python threads
run them in parallel; threads may share one encode_files() run.

Example
    >>> import quendle
    >>> chain = quendle.read("1ubq.pdb")[0]
    >>> quendle.letters(chain.ca)[:12]
    'RREDEEEAJOGE'
"""

from . import svg
from ._types import Assignment, Chain, Ensemble, ReadError, Record, Score
from ._quendle import (
    ALPHABET,
    WEIGHTS,
    Encoding,
    __version__,
    annotate,
    assign,
    encode_files,
    letters,
    read,
    rebuild,
    score,
)
from ._ensemble import ensemble
from ._compare import Comparison, compare
from ._search import Hits, Index

__all__ = [
    "ALPHABET",
    "WEIGHTS",
    "Assignment",
    "Chain",
    "Comparison",
    "Encoding",
    "Ensemble",
    "Hits",
    "Index",
    "ReadError",
    "Record",
    "Score",
    "__version__",
    "annotate",
    "assign",
    "compare",
    "encode_files",
    "ensemble",
    "letters",
    "read",
    "rebuild",
    "score",
    "svg",
]

# The types print and pickle under the package's own name.
for _cls in (Assignment, Chain, Comparison, Encoding, Ensemble, Hits, Index, ReadError, Record, Score):
    _cls.__module__ = __name__
del _cls
