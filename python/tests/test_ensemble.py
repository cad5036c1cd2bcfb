"""quendle.ensemble: per-residue statistics over NMR models and trajectory
frames, checked against letters computed here frame by frame, against the
quendle-ensemble tool's bytes, and on each kind of bad input."""

import os
import subprocess
import warnings

import numpy as np
import pytest

import quendle
from conftest import ENTRIES, ROOT

DATA = ROOT / "tests" / "data"


def frames_of(path, chain=None):
    chains = quendle.read(path, chains="all" if chain else "first", models="all")
    picked, seen = [], set()
    for c in chains:
        if c.model not in seen and (chain is None or c.chain == chain):
            seen.add(c.model)
            picked.append(c)
    return picked


@pytest.mark.parametrize("entry,chain", [("1d3z", None), ("2jo4", "C")])
def test_counts_are_what_each_models_letters_give(entry, chain):
    models = frames_of(ENTRIES[entry], chain)
    letters = [quendle.letters(m.ca) for m in models]
    e = quendle.ensemble(ENTRIES[entry], chain, profiles=True)
    assert e.frames == len(models) == 10
    assert e.residues == models[0].residues and e.sequence == models[0].sequence
    for i in range(len(letters[0])):
        column = [f[i] for f in letters]
        assert [column.count(chr(65 + k)) for k in range(18)] == list(e.counts[i])
        with_letter = [x for x in column if x != "R"]
        if with_letter:
            assert e.consensus[i] == max(sorted(set(with_letter)), key=with_letter.count)
            f = np.array([with_letter.count(chr(65 + k)) / len(with_letter) for k in range(17)])
            assert np.allclose(e.frequencies[i], f)
            assert np.isclose(e.neq[i], np.exp(-sum(x * np.log(x) for x in f if x > 0)))
            pairs = [(a, b) for a, b in zip(column, column[1:]) if a != "R" and b != "R"]
            if pairs:
                assert np.isclose(e.change_rate[i], sum(a != b for a, b in pairs) / len(pairs))
        else:
            assert e.consensus[i] == "R" and np.isnan(e.neq[i]) and np.isnan(e.mean_profile[i]).all()
    assert [row.tobytes().decode() for row in e.letters] == letters
    profiles = [quendle.assign(m.ca).profile for m in models]
    lettered = np.array([[c != "R" for c in f] for f in letters])
    i = int(np.argmax(lettered.sum(axis=0)))
    mean = np.mean([p[i] for p, ok in zip(profiles, lettered[:, i]) if ok], axis=0)
    assert np.allclose(e.mean_profile[i], mean)


def test_table_is_the_tools_byte_for_byte():
    binary = os.environ.get("QUENDLE_ENSEMBLE_BINARY")
    if not binary:
        pytest.skip("QUENDLE_ENSEMBLE_BINARY is not set")
    for args, kwargs in [([], {}), (["--profiles", "--chain", "B"], {"chain": "B", "profiles": True})]:
        for path in (ENTRIES["2jo4"], DATA / "2jo4.cif.gz"):
            tool = subprocess.run([binary, "-q", *args, str(path)], check=True, capture_output=True).stdout
            assert quendle.ensemble(path, **kwargs).to_table().encode() == tool


def test_arrays_in_memory_threads_and_slices():
    models = frames_of(ENTRIES["1d3z"])
    frames = np.stack([m.ca for m in models])
    one = quendle.ensemble(frames, threads=1, profiles=True)
    single = frames.astype(np.float32)
    assert quendle.ensemble(single, profiles=True).to_table() == quendle.ensemble(
        single.astype(np.float64), profiles=True).to_table()
    assert one.residues[:3] == ("1", "2", "3") and one.sequence == "X" * frames.shape[1]
    assert (one.counts == quendle.ensemble(ENTRIES["1d3z"]).counts).all()
    # Many frames, so that the threads each take a share.
    many = np.concatenate([frames] * 40)
    assert quendle.ensemble(many, threads=2, profiles=True).to_table() == quendle.ensemble(
        many, threads=1, profiles=True).to_table()
    part = quendle.ensemble(frames, start=2, stop=9, step=3)
    assert [r.tobytes().decode() for r in part.letters] == [quendle.letters(frames[k]) for k in (2, 5, 8)]
    assert quendle.ensemble(frames, frames=False).letters is None


def write_trajectories(entry, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(ENTRIES[entry]))
        paths = {}
        for ext in ("xtc", "dcd"):
            paths[ext] = tmp_path / f"{entry}.{ext}"
            with mda.Writer(str(paths[ext]), u.atoms.n_atoms) as w:
                for _ in u.trajectory:
                    w.write(u.atoms)
    return paths


@pytest.mark.parametrize("entry", ["1d3z", "2jo4"])
def test_trajectories_through_mdanalysis_and_mdtraj(entry, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    md = pytest.importorskip("mdtraj")
    paths = write_trajectories(entry, tmp_path)
    for ext, path in paths.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe(str(ENTRIES[entry]), str(path))
        ca = u.select_atoms("protein and name CA")
        expected = [quendle.letters(ca.positions.astype(np.float64)) for _ in u.trajectory]
        assert len(expected) == 10
        got = quendle.ensemble(u)
        assert [r.tobytes().decode() for r in got.letters] == expected, ext
        assert got.residues[:2] == tuple(str(r) for r in ca.resids[:2])
        # An AtomGroup is taken as given.
        assert quendle.ensemble(ca[5:]).letters.shape == (10, len(ca) - 5)

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t = md.load(str(path), top=str(ENTRIES[entry]))
        idx = t.topology.select("protein and name CA")
        expected = [quendle.letters(t.xyz[f, idx].astype(np.float64) * 10.0) for f in range(t.n_frames)]
        got = quendle.ensemble(t)
        assert [r.tobytes().decode() for r in got.letters] == expected, ext
        assert got.sequence == "".join(t.topology.atom(int(i)).residue.code for i in idx)


def test_bad_input_raises_a_clear_error(tmp_path):
    frames = np.stack([m.ca for m in frames_of(ENTRIES["1d3z"])])
    nan = frames.copy()
    nan[4, 7, 1] = np.nan
    with pytest.raises(ValueError, match=r"frame 4 has a coordinate that is not a finite number \(residue 8\)"):
        quendle.ensemble(nan)
    with pytest.raises(ValueError, match="frame 4"):
        quendle.ensemble(np.where(np.isnan(nan), np.inf, nan), threads=2)
    with pytest.raises(ValueError, match="no frame"):
        quendle.ensemble(frames[:0])
    with pytest.raises(ValueError, match="no frame"):
        quendle.ensemble(frames, start=5, stop=5)
    with pytest.raises(ValueError, match="shape"):
        quendle.ensemble(frames[0])
    # Frames count from 1, as in quendle-ensemble's messages.
    with pytest.raises(ValueError, match=r"2jo4.pdb: model 1 \(frame 11\): residue 1 is 2 A, not 1 M"):
        quendle.ensemble([ENTRIES["1d3z"], ENTRIES["2jo4"]])
    with pytest.raises(ValueError, match="models 1 to 10 have no chain 'Z'"):
        quendle.ensemble(ENTRIES["1d3z"], "Z")
    with pytest.raises(quendle.ReadError):
        quendle.ensemble(tmp_path / "missing.pdb")
    with pytest.raises(TypeError):
        quendle.ensemble(object())

    mda = pytest.importorskip("MDAnalysis")
    md = pytest.importorskip("mdtraj")
    paths = write_trajectories("2jo4", tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(ENTRIES["1d3z"]))
        with pytest.raises(ValueError, match="no atom"):
            quendle.ensemble(u.select_atoms("name XYZ"))
        # A trajectory of another atom count is refused when it is opened.
        with pytest.raises(ValueError):
            quendle.ensemble(mda.Universe(str(ENTRIES["1d3z"]), str(paths["xtc"])))
        with pytest.raises(ValueError):
            quendle.ensemble(md.load(str(paths["dcd"]), top=str(ENTRIES["1d3z"])))


def _with_model_replaced(tmp_path, model, block):
    """1d3z.pdb with one MODEL block replaced."""
    text = (DATA / "1d3z.pdb").read_text()
    start = text.index("MODEL %8d" % model)
    end = text.index("ENDMDL", start) + len("ENDMDL\n")
    path = tmp_path / "gap.pdb"
    path.write_text(text[:start] + block + text[end:])
    return path


_WATER = "HETATM 1233  O   HOH A 101      10.000  10.000  10.000  1.00 10.00           O\n"


@pytest.mark.parametrize("block,chain,reason", [
    ("MODEL        4\nENDMDL\n", None, "model 4 has no chain"),
    ("MODEL        4\n" + _WATER + "ENDMDL\n", None, "model 4 has no chain"),
    ("MODEL        4\n" + _WATER + "ENDMDL\n", "A", "model 4 has no chain 'A'"),
    ("no CA", None, "model 4 has no chain"),
], ids=["empty MODEL", "waters only", "waters only, chain named", "no CA"])
def test_a_model_without_the_chain_is_named(tmp_path, block, chain, reason):
    # A model that gives no frame stops the reading, as frames of other
    # residues do: never a statistic that pairs the frames around it.
    if block == "no CA":
        text = (DATA / "1d3z.pdb").read_text()
        start = text.index("MODEL        4")
        end = text.index("ENDMDL", start)
        block = "".join(line for line in text[start:end].splitlines(True) if line[12:16] != " CA ") + "ENDMDL\n"
    path = _with_model_replaced(tmp_path, 4, block)
    with pytest.raises(ValueError, match="gap.pdb: " + reason + "$"):
        quendle.ensemble(path, chain)


def test_readme_example_prints_what_the_readme_shows(capsys):
    e = quendle.ensemble(DATA / "1d3z.pdb", profiles=True)
    print(e)
    print(e.residues[19], e.sequence[19], e.consensus[19], e.counts[19, 7], e.counts[19, 9],
          e.neq[19].round(3), e.change_rate[19].round(3))
    print(e.letters.shape, e.letters[0].tobytes().decode()[:20])
    shown = capsys.readouterr().out
    assert "```\n" + shown + "```" in (ROOT / "README.md").read_text()
