# Type stubs of quendle: conformational letters of protein backbones.
# Coordinates in ångström, angles in radians.
import os
from typing import Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import svg as svg

__version__: str
ALPHABET: str
WEIGHTS: Tuple[float, ...]

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Numbers = npt.ArrayLike

class ReadError(ValueError):
    file: str
    line: Optional[int]
    reason: str
    def __init__(self, file: str, line: Optional[int], reason: str) -> None: ...

class Chain(NamedTuple):
    model: int
    chain: str
    sequence: str
    ca: npt.NDArray[np.float64]
    residues: Tuple[str, ...] = ()

class Assignment(NamedTuple):
    letters: str
    dist: npt.NDArray[np.float64]
    bend: npt.NDArray[np.float64]
    tors: npt.NDArray[np.float64]
    profile: npt.NDArray[np.float64]
    def _repr_html_(self) -> str: ...

class Score(NamedTuple):
    letter: str
    likelihoods: npt.NDArray[np.float64]
    profile: npt.NDArray[np.float64]

class Record(NamedTuple):
    source: str
    model: int
    chain: str
    sequence: str
    letters: str
    profile: Optional[npt.NDArray[np.float64]]
    error: Optional[ReadError]
    @property
    def ok(self) -> bool: ...
    def _repr_html_(self) -> str: ...

class Encoding(Iterator[Record]):
    def __iter__(self) -> "Encoding": ...
    def __next__(self) -> Record: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Encoding": ...
    def __exit__(self, *args: object) -> None: ...

class Ensemble:
    residues: Tuple[str, ...]
    sequence: str
    frames: int
    counts: npt.NDArray[np.int64]
    frequencies: npt.NDArray[np.float64]
    neq: npt.NDArray[np.float64]
    change_rate: npt.NDArray[np.float64]
    consensus: str
    mean_profile: Optional[npt.NDArray[np.float64]]
    letters: Optional[npt.NDArray[np.bytes_]]
    def to_table(self) -> str: ...
    def annotate(self, path: _Path, out: _Path, value: str = "neq", chain: Optional[str] = None) -> int: ...
    def _repr_html_(self) -> str: ...

class Comparison:
    index: npt.NDArray[np.int64]
    residues: Tuple[str, ...]
    aa: Tuple[str, ...]
    jsd: npt.NDArray[np.float64]
    floor: npt.NDArray[np.float64]
    excess: npt.NDArray[np.float64]
    consensus_a: str
    consensus_b: str
    neq_a: npt.NDArray[np.float64]
    neq_b: npt.NDArray[np.float64]
    frames_a: npt.NDArray[np.int64]
    frames_b: npt.NDArray[np.int64]
    profile_difference: Optional[npt.NDArray[np.float64]]
    def __len__(self) -> int: ...
    def to_table(self) -> str: ...
    def _repr_html_(self) -> str: ...

def compare(a: Ensemble, b: Ensemble, *, align_labels: bool = False, profiles: bool = False) -> Comparison: ...
class Hits:
    source: npt.NDArray[np.object_]
    model: npt.NDArray[np.int32]
    chain: npt.NDArray[np.object_]
    first: npt.NDArray[np.object_]
    last: npt.NDArray[np.object_]
    index: npt.NDArray[np.int64]
    rmsd: npt.NDArray[np.float64]
    sequence: npt.NDArray[np.object_]
    letters: npt.NDArray[np.object_]
    def __len__(self) -> int: ...
    def __getitem__(self, i: int) -> Dict[str, object]: ...
    def __iter__(self) -> Iterator[Dict[str, object]]: ...
    def to_table(self) -> str: ...
    def _repr_html_(self, limit: int = 50) -> str: ...

class Index:
    path: _Path
    failures: List[str]
    def __init__(self, path: _Path, threads: int = 0) -> None: ...
    def search(
        self,
        query: Union[_Numbers, Tuple[_Path, str, str], str],
        rmsd: float = 1.0,
        max_hits: Optional[int] = None,
        exhaustive: bool = False,
    ) -> Hits: ...
    @classmethod
    def build(
        cls,
        path: _Path,
        inputs: Union[_Path, Iterable[_Path]],
        *,
        chains: str = "first",
        models: str = "first",
        threads: int = 0,
        add: bool = False,
        fail_fast: bool = False,
    ) -> "Index": ...

def letters(ca: _Numbers) -> str: ...
def assign(ca: _Numbers) -> Assignment: ...
def score(bend1: _Numbers, torsion: _Numbers, bend2: _Numbers) -> Score: ...
def rebuild(
    dist: Optional[_Numbers],
    bend: _Numbers,
    tors: _Numbers,
    reference: Optional[_Numbers] = None,
) -> npt.NDArray[np.float64]: ...
def read(path: _Path, chains: str = "first", models: str = "first") -> List[Chain]: ...
def annotate(
    path: _Path,
    out: _Path,
    values: Union[Mapping[Union[str, int], float], Iterable[Tuple[Union[str, int], float]]],
    chain: Optional[str] = None,
    *,
    in_order: bool = False,
) -> int: ...
def encode_files(
    paths: Union[_Path, Iterable[_Path]],
    chains: str = "first",
    models: str = "first",
    threads: int = 0,
    *,
    profiles: bool = False,
) -> Encoding: ...
# source: path(s), a NumPy array (frames, n, 3), an MDAnalysis Universe or
# AtomGroup, or an MDTraj Trajectory; chain: an author chain ID for files, a
# chain (or segment) ID for a Universe or Trajectory.
def ensemble(
    source: object,
    chain: Optional[str] = None,
    *,
    profiles: bool = False,
    frames: bool = True,
    start: Optional[int] = None,
    stop: Optional[int] = None,
    step: Optional[int] = None,
    threads: int = 0,
) -> Ensemble: ...
