"""Tar archives: read() refuses one whatever its name (it would give one
member's chains), encode_files() reads every member of it."""

import shutil
import tarfile

import pytest

import quendle
from conftest import ENTRIES


@pytest.fixture()
def mix(tmp_path):
    for entry in ("1ubq", "2jo4"):
        shutil.copy(ENTRIES[entry], tmp_path / f"{entry}.pdb")
    with tarfile.open(tmp_path / "mix.dat", "w:gz") as t:
        for entry in ("1ubq", "2jo4"):
            t.add(tmp_path / f"{entry}.pdb", arcname=f"{entry}.pdb")
    with tarfile.open(tmp_path / "mix.pdb", "w") as t:
        t.add(tmp_path / "2jo4.pdb", arcname="2jo4.pdb")
    return tmp_path


@pytest.mark.parametrize("name", ["mix.dat", "mix.pdb"])
def test_read_refuses_a_tar_archive(mix, name):
    with pytest.raises(quendle.ReadError) as info:
        quendle.read(str(mix / name), chains="all", models="all")
    assert info.value.reason == "is a tar archive; read it with quendle-batch or encode_files"
    assert info.value.line is None


def test_encode_files_reads_every_member_whatever_the_name(mix):
    got = [(r.source, r.letters) for r in quendle.encode_files([str(mix / "mix.dat"), str(mix / "mix.pdb")])]
    alone = {e: next(iter(quendle.encode_files([str(mix / f"{e}.pdb")]))).letters for e in ("1ubq", "2jo4")}
    assert got == [
        (f"{mix}/mix.dat:1ubq.pdb", alone["1ubq"]),
        (f"{mix}/mix.dat:2jo4.pdb", alone["2jo4"]),
        (f"{mix}/mix.pdb:2jo4.pdb", alone["2jo4"]),
    ]
