# Type stubs of quendle.svg: pictures of letters as SVG text.
from typing import Any, Optional, Sequence, Union

import numpy.typing as npt

# Letters and amino acids: one ASCII character per residue, as str or bytes.
_Text = Optional[Union[str, bytes]]
# Residue labels ("27A") or numbers.
_Labels = Optional[Sequence[Union[str, int]]]

def strip(letters: Any, sequence: _Text = ..., *, residues: _Labels = ...,
          profile: Optional[npt.ArrayLike] = ..., name: str = ..., per_row: int = ...) -> str: ...
def profile(letters: Any, sequence: _Text = ..., *, residues: _Labels = ...,
            profile: Optional[npt.ArrayLike] = ..., name: str = ..., per_row: int = ...) -> str: ...
def map(frames: Any, sequence: _Text = ..., *, residues: _Labels = ...,
        name: str = ..., max_rows: int = ...) -> str: ...
def logo(frames: Any, sequence: _Text = ..., *, residues: _Labels = ...,
         name: str = ..., per_row: int = ...) -> str: ...
def neq(frames: Any, sequence: _Text = ..., *, residues: _Labels = ...,
        name: str = ..., per_row: int = ...) -> str: ...
def change_rate(frames: Any, sequence: _Text = ..., *, residues: _Labels = ...,
                name: str = ..., per_row: int = ...) -> str: ...
def consensus(frames: Any, sequence: _Text = ..., *, residues: _Labels = ...,
              name: str = ..., per_row: int = ...) -> str: ...
