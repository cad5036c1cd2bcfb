"""quendle.encode_files: records in input order for any thread count, failed
files as records (never raised), and the same letters as the one-file path."""

import gzip
import json
import subprocess
import sys
import tarfile

import numpy as np
import pytest

import quendle
from conftest import ENTRIES, ROOT


def fields(records):
    return [(r.source, r.model, r.chain, r.sequence, r.letters, str(r.error) if r.error else None)
            for r in records]


@pytest.fixture
def mixed(tmp_path):
    """Good entries with broken files among them, in a chosen order."""
    (tmp_path / "junk.pdb").write_bytes(b"\x00\x01binary junk\n" * 10)
    (tmp_path / "cut.pdb.gz").write_bytes(gzip.compress(ENTRIES["1ubq"].read_bytes())[:-30])
    return [ENTRIES["1a0q"], tmp_path / "junk.pdb", ENTRIES["2jo4"], tmp_path / "missing.pdb",
            tmp_path / "cut.pdb.gz", ENTRIES["1ubq"], ROOT / "tests" / "data" / "1d3z.cif.gz"]


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_broken_files_among_good_ones(mixed, threads):
    records = list(quendle.encode_files(mixed, chains="all", threads=threads))
    expected = []
    for path in mixed:
        try:
            chains = quendle.read(path, chains="all")
        except quendle.ReadError as e:
            assert e.file == str(path)
            expected.append((str(path), 0, "", "", "", str(e)))
            continue
        expected += [(str(path), c.model, c.chain, c.sequence, quendle.letters(c.ca), None) for c in chains]
    assert fields(records) == expected
    failed = [r for r in records if not r.ok]
    assert [r.source for r in failed] == [str(mixed[k]) for k in (1, 3, 4)]
    assert all(isinstance(r.error, quendle.ReadError) and r.profile is None for r in failed)


def test_directories_and_archives(tmp_path):
    folder = tmp_path / "entries"
    folder.mkdir()
    for name in ("2jo4", "1ubq"):
        (folder / f"{name}.pdb").write_bytes(ENTRIES[name].read_bytes())
    (folder / "notes.txt").write_text("not a structure")
    archive = tmp_path / "entries.tar.gz"
    with tarfile.open(archive, "w:gz") as tar:
        tar.add(folder, arcname="entries")
    from_folder = list(quendle.encode_files(folder))  # one path: the directory, not its characters
    assert [r.source for r in from_folder] == [str(folder / "1ubq.pdb"), str(folder / "2jo4.pdb")]
    from_archive = list(quendle.encode_files([archive]))
    assert [r.source for r in from_archive] == [f"{archive}:entries/1ubq.pdb", f"{archive}:entries/2jo4.pdb"]
    assert [r.letters for r in from_archive] == [r.letters for r in from_folder]


def test_models_and_profiles():
    records = list(quendle.encode_files([ENTRIES["1d3z"]], models="all", profiles=True))
    chains = quendle.read(ENTRIES["1d3z"], models="all")
    assert [r.model for r in records] == list(range(1, 11))
    for r, c in zip(records, chains):
        np.testing.assert_array_equal(r.profile, quendle.assign(c.ca).profile)


def test_paths_are_taken_as_consumed():
    taken = []

    def paths():
        for k in range(10000):
            taken.append(k)
            yield ENTRIES["2jo4"]

    with quendle.encode_files(paths(), threads=2) as run:
        first = next(run)
    assert first.chain == "A" and len(taken) < 1000
    assert list(run) == []


def test_errors_of_the_paths_come_after_the_records_before_them():
    def paths():
        yield ENTRIES["1ubq"]
        raise RuntimeError("list unreadable")

    run = quendle.encode_files(paths())
    assert next(run).source == str(ENTRIES["1ubq"])
    with pytest.raises(RuntimeError, match="list unreadable"):
        next(run)
    with pytest.raises(TypeError):
        list(quendle.encode_files([ENTRIES["1ubq"], 42]))


@pytest.mark.parametrize("kwargs,message", [
    ({"chains": "some"}, "chains must be 'first' or 'all'"),
    ({"models": "last"}, "models must be 'first' or 'all'"),
    ({"threads": -1}, "threads must be from 0 .* to 1024, not -1"),
    ({"threads": 1025}, "not 1025"),
])
def test_bad_options_raise_value_error(kwargs, message):
    with pytest.raises(ValueError, match=message):
        quendle.encode_files([ENTRIES["1ubq"]], **kwargs)


# Threads that share one run: each takes records until the run ends.
SHARED = r"""
import json, sys, threading
import quendle

paths = sys.argv[1:]
expected = [(r.source, r.chain) for r in quendle.encode_files(paths, chains="all", threads=2)]
for _ in range(5):
    run = quendle.encode_files(paths, chains="all", threads=2)
    taken = [[] for _ in range(4)]

    def take(k):
        for r in run:
            taken[k].append((r.source, r.chain))

    threads = [threading.Thread(target=take, args=(k,)) for k in range(len(taken))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"expected": expected, "taken": taken}), flush=True)
"""


def test_threads_sharing_one_run_get_each_record_once(tmp_path):
    paths = []
    for k in range(60):  # distinct names, so that every record is told apart
        path = tmp_path / f"{k:02}.pdb"
        path.symlink_to(ENTRIES["2jo4" if k % 2 else "1ubq"])
        paths.append(str(path))
    try:
        done = subprocess.run([sys.executable, "-c", SHARED, *paths], capture_output=True, text=True,
                              timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("threads sharing one encode_files run hung")
    assert done.returncode == 0, done.stderr
    rounds = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(rounds) == 5
    for r in rounds:
        expected = [tuple(x) for x in r["expected"]]
        assert len(expected) == 30 * 1 + 30 * 4
        position = {record: i for i, record in enumerate(expected)}
        taken = [[position[tuple(x)] for x in mine] for mine in r["taken"]]
        assert sorted(sum(taken, [])) == list(range(len(expected)))  # each record exactly once
        assert all(mine == sorted(mine) for mine in taken)  # and in input order within a thread

