"""quendle.read: the chains of real entries, the selection choices, gzip,
path kinds, and ReadError for files that cannot be read."""

import gzip
import os
import pathlib
import pickle
import shutil
import zlib

import numpy as np
import pytest

import quendle
from conftest import ENTRIES, ROOT

# (entry, chains, models) -> number of chains and the (model, chain) of the first and last
SELECTIONS = [
    ("1a0q", "first", "first", 1, (1, "L"), (1, "L")),
    ("1a0q", "all", "first", 2, (1, "L"), (1, "H")),
    ("1d3z", "first", "all", 10, (1, "A"), (10, "A")),
    ("2jo4", "all", "first", 4, (1, "A"), (1, "D")),
    ("2jo4", "all", "all", 40, (1, "A"), (10, "D")),
]


@pytest.mark.parametrize("entry,chains,models,count,first,last", SELECTIONS)
def test_selections(entry, chains, models, count, first, last):
    got = quendle.read(ENTRIES[entry], chains=chains, models=models)
    assert len(got) == count
    assert (got[0].model, got[0].chain) == first and (got[-1].model, got[-1].chain) == last
    for c in got:
        assert c.ca.dtype == np.float64 and c.ca.shape == (len(c.sequence), 3)
    assert np.array_equal(got[0].ca, quendle.read(ENTRIES[entry])[0].ca)


def test_residues_are_labelled_by_number_and_insertion_code():
    chain = quendle.read(ROOT / "tests" / "data" / "insertion_code_and_repeat.pdb")[0]
    # 51 met again after other residues is a residue of its own.
    assert chain.residues == ("51", "52", "52A", "53", "51")
    for c in quendle.read(ENTRIES["2jo4"], chains="all", models="all"):
        assert len(c.residues) == len(c.sequence)
    assert quendle.read(ENTRIES["1ubq"])[0].residues[:3] == ("1", "2", "3")


@pytest.mark.parametrize("as_path", [str, pathlib.Path, os.fsencode], ids=["str", "Path", "bytes"])
def test_path_kinds(as_path):
    chain = quendle.read(as_path(ENTRIES["1ubq"]))[0]
    assert (chain.model, chain.chain, chain.sequence[:5], len(chain.ca)) == (1, "A", "MQIFV", 76)


def test_gzip_reads_as_the_plain_file(tmp_path):
    packed = tmp_path / "1a0q.pdb.gz"  # the name does not matter, the bytes do
    packed.write_bytes(gzip.compress(ENTRIES["1a0q"].read_bytes()))
    renamed = tmp_path / "1a0q.txt"
    shutil.copy(packed, renamed)
    plain = quendle.read(ENTRIES["1a0q"], chains="all")
    for path in (packed, renamed):
        got = quendle.read(path, chains="all")
        assert [(c.model, c.chain, c.sequence) for c in got] == [(c.model, c.chain, c.sequence) for c in plain]
        assert all(np.array_equal(a.ca, b.ca) for a, b in zip(got, plain))


# mmCIF files another writer made from the PDB entries (committed fixtures).
MMCIF = ["1a0q.cif", "1a0q.cif.gz", "1d3z.cif.gz", "1ubq.cif", "2jo4.cif.gz"]


@pytest.mark.parametrize("name", MMCIF)
def test_mmcif_reads_as_the_pdb_file(name):
    got = quendle.read(ROOT / "tests" / "data" / name, chains="all", models="all")
    pdb = quendle.read(ENTRIES[name[:4]], chains="all", models="all")
    assert [(c.model, c.chain, c.sequence) for c in got] == [(c.model, c.chain, c.sequence) for c in pdb]
    assert all(np.array_equal(a.ca, b.ca) for a, b in zip(got, pdb))


# name -> file contents (None: no file made) and a word of the reason
BROKEN = {
    "missing.pdb": (None, "cannot open"),
    "empty.pdb": (b"", "empty"),
    "no_ca.pdb": (b"HEADER    NOTHING\nEND\n", "no CA atom"),
    "truncated.pdb.gz": (gzip.compress(b"ATOM" * 5000)[:-20], ""),
    "-": (None, "cannot open"),
}


@pytest.mark.parametrize("name", sorted(BROKEN))
def test_broken_files_raise_read_error(name, tmp_path, monkeypatch):
    content, word = BROKEN[name]
    monkeypatch.chdir(tmp_path)
    if content is not None:
        (tmp_path / name).write_bytes(content)
    with pytest.raises(quendle.ReadError) as raised:
        quendle.read(name)
    e = raised.value
    assert isinstance(e, ValueError)
    assert e.file == name and word in e.reason
    where = f"{name}:{e.line}" if e.line else name
    assert str(e) == f"{where}: {e.reason}" and "\n" not in str(e)
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), again.file, again.line, again.reason) == (quendle.ReadError, e.file, e.line, e.reason)


def test_read_error_carries_the_line(tmp_path):
    good = ENTRIES["1ubq"].read_bytes()
    packed = gzip.compress(good)
    # A cut stream: the line where its text ends.
    cut = tmp_path / "cut.pdb.gz"
    cut.write_bytes(packed[: len(packed) // 2])
    text = zlib.decompressobj(31).decompress(cut.read_bytes())
    with pytest.raises(quendle.ReadError) as raised:
        quendle.read(cut, chains="all", models="all")
    e = raised.value
    assert (e.file, e.line, e.reason) == (str(cut), text.count(b"\n") + 1, "gzip stream is truncated")
    assert str(e) == f"{cut}:{e.line}: gzip stream is truncated"
    # Damage is no fault of a line of the text.
    bad = tmp_path / "bad.pdb.gz"
    damaged = bytearray(packed)
    damaged[-8] ^= 0xFF  # the CRC no longer matches
    bad.write_bytes(bytes(damaged))
    with pytest.raises(quendle.ReadError) as raised:
        quendle.read(bad, chains="all", models="all")
    e = raised.value
    assert (e.file, e.line, str(e)) == (str(bad), None, f"{bad}: corrupt gzip data")


def test_directory_is_a_read_error(tmp_path):
    with pytest.raises(quendle.ReadError, match="directory"):
        quendle.read(tmp_path)


@pytest.mark.parametrize("kwargs,message", [
    ({"chains": "every"}, "chains must be 'first' or 'all', not 'every'"),
    ({"models": "First"}, "models must be 'first' or 'all', not 'First'"),
])
def test_bad_choices_raise_value_error(kwargs, message):
    with pytest.raises(ValueError, match=message) as raised:
        quendle.read(ENTRIES["1ubq"], **kwargs)
    assert not isinstance(raised.value, quendle.ReadError)


def test_path_with_a_null_byte_is_refused():
    with pytest.raises(ValueError, match="null byte"):
        quendle.read(str(ENTRIES["1ubq"]) + "\0.txt")


def test_chains_pickle_and_unpack():
    chain = quendle.read(ENTRIES["1ubq"])[0]
    model, name, sequence, ca, residues = pickle.loads(pickle.dumps(chain))
    assert (model, name, sequence, residues) == (1, "A", chain.sequence, chain.residues)
    assert np.array_equal(ca, chain.ca)
    assert repr(chain) == "Chain(model=1, chain='A', sequence='MQIFVKTLTGKTITLEVEPS...', ca=<76 x 3>)"
