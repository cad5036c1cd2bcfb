"""quendle.annotate: B-factors of one chain from per-residue values."""

import gzip
import math
import os
from pathlib import Path

import numpy as np
import pytest

import quendle

DATA = Path(__file__).resolve().parents[2] / "tests" / "data"
SMALL_PDB = DATA / "annotate_models_ter_ligand.pdb"
SMALL_CIF = DATA / "annotate_models_water_split_row.cif"
FIRST_CHAIN = {1: 1.0, "2": 2.5, "2A": math.nan, np.int64(3): 17.0}


@pytest.mark.parametrize("fixture, atoms", [(SMALL_PDB, 11), (SMALL_CIF, 10)])
def test_copy_matches_the_expected_bytes_plain_and_gzip(fixture, atoms, tmp_path):
    expected = fixture.with_suffix(".first.expected").read_bytes()
    out = tmp_path / "out"
    assert quendle.annotate(fixture, out, FIRST_CHAIN) == atoms
    assert out.read_bytes() == expected
    gz = tmp_path / "out.gz"
    quendle.annotate(str(fixture), str(gz), list(FIRST_CHAIN.items()), chain="A")
    assert gzip.decompress(gz.read_bytes()) == expected


def test_values_from_read_labels_of_an_nmr_ensemble(tmp_path):
    # One value per residue of the first chain, keyed as a user would have
    # them: the residue numbers of the PDB file.
    path = DATA / "2jo4.pdb"
    labels = []
    for line in path.read_text().splitlines():
        if line.startswith("TER"):
            break
        if line.startswith(("ATOM", "HETATM")):
            label = line[22:27].strip()
            if label not in labels:
                labels.append(label)
    values = {label: 0.5 * k for k, label in enumerate(labels)}
    out = tmp_path / "2jo4.pdb.gz"
    atoms = quendle.annotate(path, out, values)
    before = path.read_text().splitlines()
    after = gzip.decompress(out.read_bytes()).decode().splitlines()
    assert len(before) == len(after)
    changed = [(b, a) for b, a in zip(before, after) if a != b]
    assert 0 < len(changed) <= atoms
    for b, a in changed:
        assert a[:60] == b[:60] and a[66:] == b[66:]
        assert a[60:66] == "%6.2f" % values[b[22:27].strip()]
        assert b[21] == "A"


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((DATA / "mmcif_broken_short_row.cif", {1: 1.0}), {}, quendle.ReadError, "mmcif_broken_short_row.cif:"),
        ((SMALL_PDB, {1: 1.0}), {"chain": "Z"}, quendle.ReadError, "no chain Z"),
        ((SMALL_PDB, {99: 1.0}), {}, ValueError, "residue 99 is not in the first chain"),
        ((SMALL_PDB, {1: 1000.0}), {}, ValueError, "does not fit"),
        ((SMALL_PDB, {1.5: 1.0}), {}, TypeError, "not float"),
        ((SMALL_PDB, {1: "x"}), {}, ValueError, ""),
        ((SMALL_PDB, {1: 1.0}), {"chain": 1}, TypeError, "chain"),
    ],
)
def test_failures_raise_and_leave_no_file(tmp_path, args, kwargs, error, text):
    out = tmp_path / "out.pdb"
    with pytest.raises(error, match=text):
        quendle.annotate(args[0], out, args[1], **kwargs)
    assert os.listdir(tmp_path) == []


def test_an_output_that_cannot_be_written_is_an_os_error(tmp_path):
    with pytest.raises(OSError, match="No such file or directory"):
        quendle.annotate(SMALL_PDB, tmp_path / "no" / "out.pdb", {1: 1.0})


@pytest.mark.parametrize("value", ["neq", "change_rate", "consensus_probability"])
def test_ensemble_annotate_writes_what_the_tool_writes(value, tmp_path):
    tool = os.environ.get("QUENDLE_ENSEMBLE_BINARY")
    if not tool:
        pytest.skip("QUENDLE_ENSEMBLE_BINARY is not set")
    import subprocess

    path = DATA / "2jo4.cif.gz"
    subprocess.run([tool, "-q", "--chain", "C", "--annotate", str(tmp_path / "tool.cif"),
                    "--annotate-value", value, str(path)], check=True, stdout=subprocess.DEVNULL)
    e = quendle.ensemble(str(path), "C")
    e.annotate(path, tmp_path / "python.cif", value=value, chain="C")
    assert (tmp_path / "python.cif").read_bytes() == (tmp_path / "tool.cif").read_bytes()
    with pytest.raises(ValueError, match="value must be"):
        e.annotate(path, tmp_path / "x.cif", value="entropy")
    with pytest.raises(ValueError, match="the first chain"):
        e.annotate(path, tmp_path / "x.cif", value=value)  # chain A is numbered otherwise


def _no_ter_two_chains(path):
    """Chains A and B numbered alike, without TER: the reader's first chain
    holds both, residue 1 twice (CA records of 1d3z's models 1 and 6)."""
    models, model = [], None
    for line in (DATA / "1d3z.pdb").read_text().splitlines():
        if line.startswith("MODEL"):
            model = []
            models.append(model)
        elif line.startswith("ATOM") and model is not None:
            model.append(line)
    lines = []
    for m in range(3):
        lines.append("MODEL     %d" % (m + 1))
        lines += models[m]
        lines += [line[:21] + "B" + line[22:] for line in models[m + 5]]
        lines.append("ENDMDL")
    path.write_text("\n".join(lines) + "\nEND\n")


def test_ensemble_annotate_gives_each_residue_of_a_chain_without_ter_its_own_value(tmp_path):
    path = tmp_path / "no_ter.pdb"
    _no_ter_two_chains(path)
    e = quendle.ensemble(str(path))
    assert len(e.residues) == 152 and e.residues[0] == e.residues[76]
    e.annotate(path, tmp_path / "copy.pdb")
    row = {}
    for line in (tmp_path / "copy.pdb").read_text().splitlines():
        if line.startswith("ATOM") and line[12:16] == " CA ":
            row.setdefault(line[21], []).append(float(line[60:66]))
    neq = [-1.0 if math.isnan(v) else round(v, 2) for v in e.neq]
    assert row["A"] == neq[:76] * 3 and row["B"] == neq[76:] * 3
    assert neq[:76] != neq[76:]
    # By label, one label is both residues: two values for it are refused.
    with pytest.raises(ValueError, match="residue 9 is given two values"):
        quendle.annotate(path, tmp_path / "x.pdb", zip(e.residues, e.neq))


def test_a_blank_chain_given_as_blanks_is_the_blank_chain(tmp_path):
    path = tmp_path / "blank.pdb"
    path.write_text("".join(line[:21] + " " + line[22:] + "\n" if line.startswith("ATOM") else line + "\n"
                            for line in (DATA / "1d3z.pdb").read_text().splitlines()))
    tables = {chain: quendle.ensemble(str(path), chain).to_table() for chain in ("", " ", "  ")}
    assert len(set(tables.values())) == 1
    copies = set()
    for chain in ("", " "):
        out = tmp_path / "copy.pdb"
        assert quendle.annotate(path, out, {2: 5.0}, chain=chain) == 10 * 17  # GLN 2, in 10 models
        copies.add(out.read_bytes())
    assert len(copies) == 1


def _make_special(kind, path):
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.mknod(path, 0o666 | __import__("stat").S_IFCHR, os.makedev(1, 3))


@pytest.mark.parametrize("kind", ["device", "link to a device", "fifo"])
def test_devices_fifos_and_links_to_them_are_written_in_place(kind, tmp_path):
    import stat
    import threading

    expected = SMALL_PDB.with_suffix(".first.expected").read_bytes()
    node = tmp_path / "node"
    try:
        _make_special("fifo" if kind == "fifo" else "device", node)
    except PermissionError:
        pytest.skip("cannot make device nodes here")
    target = node
    if kind == "link to a device":
        target = tmp_path / "link"
        target.symlink_to("node")
    got = []
    if kind == "fifo":
        # Held open for writing too, so neither open waits.
        keep = os.open(node, os.O_RDWR)
        reader = os.open(node, os.O_RDONLY)

        def drain():
            chunks = []
            while True:
                chunk = os.read(reader, 65536)
                if not chunk:
                    break
                chunks.append(chunk)
            got.append(b"".join(chunks))

        thread = threading.Thread(target=drain)
        thread.start()
    quendle.annotate(SMALL_PDB, target, FIRST_CHAIN)
    if kind == "fifo":
        os.close(keep)
        thread.join()
        os.close(reader)
        assert got == [expected]
    mode = node.lstat().st_mode
    assert stat.S_ISFIFO(mode) if kind == "fifo" else stat.S_ISCHR(mode)
    if kind == "link to a device":
        assert target.is_symlink()
    assert sorted(os.listdir(tmp_path)) == sorted({"node", target.name})


def test_an_output_that_is_the_input_is_refused(tmp_path):
    path = tmp_path / "in.pdb"
    path.write_bytes(SMALL_PDB.read_bytes())
    os.link(path, tmp_path / "hard.pdb")
    (tmp_path / "soft.pdb").symlink_to("in.pdb")
    for out in [path, tmp_path / "." / "in.pdb", tmp_path / "hard.pdb", tmp_path / "soft.pdb"]:
        with pytest.raises(ValueError, match="is the input file"):
            quendle.annotate(path, out, FIRST_CHAIN)
    assert path.read_bytes() == SMALL_PDB.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["hard.pdb", "in.pdb", "soft.pdb"]
