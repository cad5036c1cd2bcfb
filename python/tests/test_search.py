"""quendle.Index: built as quendle-index builds, searched as quendle-search
searches (the same hits, the same table byte for byte), queries as arrays,
file windows and letter patterns, and what does not fit as ValueError."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quendle

from conftest import ENTRIES

DATA = Path(__file__).resolve().parents[2] / "tests" / "data"
INPUTS = [ENTRIES["1ubq"], ENTRIES["1a0q"], ENTRIES["2jo4"], DATA / "1ubq.cif"]


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    path = tmp_path_factory.mktemp("search") / "shapes.idx"
    built = quendle.Index.build(path, INPUTS, chains="all", models="all")
    assert built.failures == []
    return built


def tool(*args):
    binary = os.environ.get("QUENDLE_SEARCH_BINARY")
    if not binary:
        pytest.skip("QUENDLE_SEARCH_BINARY is not set")
    return subprocess.run([binary, *map(str, args), "-q"], capture_output=True).stdout


@pytest.mark.parametrize("args, kwargs", [
    ((ENTRIES["1ubq"], "A", "23-34"), {}),
    ((ENTRIES["1a0q"], "L", "10-21"), {"rmsd": 1.5}),
    ((ENTRIES["2jo4"], "A", "3-10"), {"rmsd": 0.8, "exhaustive": True}),
    ((ENTRIES["1ubq"], "A", "1-12"), {"rmsd": 2.0, "max_hits": 4}),
])
def test_hits_are_the_tools_byte_for_byte(index, args, kwargs):
    hits = index.search(args, **kwargs)
    options = []
    for name, value in kwargs.items():
        options += [f"--{name.replace('_', '-')}"] + ([] if value is True else [value])
    expected = tool(index.path, "--query", args[0], "--chain", args[1], "--residues", args[2], *options)
    assert hits.to_table().encode("utf-8", "surrogateescape") == expected
    assert len(hits) == len(expected.splitlines()) - 1 > 0
    # The same window as coordinates finds the same hits.
    chain = next(c for c in quendle.read(args[0], chains="all") if c.chain == args[1])
    first, last = (chain.residues.index(label) for label in args[2].split("-"))
    assert index.search(chain.ca[first:last + 1], **kwargs).to_table() == hits.to_table()


def test_columns_and_letter_patterns(index):
    hits = index.search((ENTRIES["1ubq"], "A", "23-34"), rmsd=1.0)
    assert hits.rmsd.dtype == np.float64 and hits.index.dtype == np.int64 and hits.model.dtype == np.int32
    assert np.all(np.diff(hits.rmsd) >= 0) and np.all(hits.rmsd <= 1.0)
    assert all(len(s) == 12 for s in hits.sequence) and all(len(s) == 12 for s in hits.letters)
    row = hits[0]
    assert row["rmsd"] == pytest.approx(0, abs=1e-3) and row["first"] == "23" and row["last"] == "34"
    assert "<svg" in hits._repr_html_()
    letters = index.search("E[EF].", max_hits=5)
    assert len(letters) == 5 and np.all(np.isnan(letters.rmsd))
    assert all(s[0] == "E" and s[1] in "EF" for s in letters.letters)
    assert letters.to_table().encode() == tool(index.path, "--letters", "E[EF].", "--max-hits", 5)


def test_build_add_and_failures(tmp_path):
    (tmp_path / "bad.pdb").write_text("HEADER    nothing here\n")
    one = quendle.Index.build(tmp_path / "one.idx", [ENTRIES["1ubq"], tmp_path / "bad.pdb"])
    assert one.failures == [f"{tmp_path / 'bad.pdb'}: no CA atom in the first chain"]
    quendle.Index.build(tmp_path / "one.idx", [ENTRIES["2jo4"]], add=True)
    both = quendle.Index.build(tmp_path / "both.idx", [ENTRIES["1ubq"], ENTRIES["2jo4"]])
    query = (ENTRIES["2jo4"], "A", "3-10")
    assert quendle.Index(tmp_path / "one.idx").search(query).to_table() == both.search(query).to_table()
    with pytest.raises(ValueError, match="no chain to index; .* left as it was"):
        quendle.Index.build(tmp_path / "none.idx", [tmp_path / "bad.pdb"])
    assert not (tmp_path / "none.idx").exists()
    # A directory a killed build left beside the index: a warning, not a failure; left as it is.
    (tmp_path / ".one.idx.build-12345").mkdir()
    with pytest.warns(UserWarning, match=r"\.one\.idx\.build-12345: left by a build of .* that did not finish"):
        again = quendle.Index.build(tmp_path / "one.idx", [ENTRIES["1ubq"]])
    assert again.failures == []
    assert (tmp_path / ".one.idx.build-12345").is_dir()


@pytest.mark.parametrize("query, kwargs, error, says", [
    ((ENTRIES["1ubq"], "Z", "1-10"), {}, ValueError, "no chain 'Z'"),
    ((ENTRIES["1ubq"], "A", "1-4"), {}, ValueError, "5 to 40 residues, not 4"),
    ((ENTRIES["1ubq"], "A", "1-99"), {}, ValueError, "has no residue 99"),
    ((ENTRIES["1ubq"], "A", "1-10"), {"rmsd": -1.0}, ValueError, "rmsd must be a distance"),
    ((ENTRIES["1ubq"], "A", "1-10"), {"rmsd": "1"}, TypeError, "rmsd must be a number, not str"),
    ((ENTRIES["1ubq"], "A", "1-10"), {"max_hits": 0}, ValueError, "max_hits must be 1 or more"),
    ((Path("missing.pdb"), "A", "1-10"), {}, ValueError, "missing.pdb: cannot open"),
    (np.zeros((4, 3)), {}, ValueError, "5 to 40 residues, not 4"),
    (np.zeros((8, 2)), {}, ValueError, r"shape \(n, 3\)"),
    (np.full((8, 3), np.nan), {}, ValueError, "residue 1 has a coordinate that is not a finite number"),
    (np.arange(24.0).reshape(8, 3) * 3, {}, ValueError, "a chain break"),
    ("EXE", {}, ValueError, "'X' is not a letter A to R"),
    ("[AB", {}, ValueError, "not closed"),
])
def test_bad_queries(index, query, kwargs, error, says):
    with pytest.raises(error, match=says):
        index.search(query, **kwargs)


def test_damaged_or_missing_index(tmp_path):
    with pytest.raises(ValueError, match="no such index"):
        quendle.Index(tmp_path / "nowhere")
    quendle.Index.build(tmp_path / "idx", [ENTRIES["1ubq"]])
    coords = tmp_path / "idx" / "segment-1.coords"
    data = bytearray(coords.read_bytes())
    data[len(data) // 2] ^= 0x10
    coords.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="segment-1.coords does not match its checksum"):
        quendle.Index(tmp_path / "idx")
