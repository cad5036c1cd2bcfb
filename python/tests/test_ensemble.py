"""quendle.ensemble: per-residue statistics over NMR models and trajectory
frames, checked against letters computed here frame by frame, against the
quendle-ensemble tool's bytes, and on each kind of bad input."""

import os
import shutil
import subprocess
import tarfile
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
def test_trajectories_through_mdanalysis_and_mdtraj(entry, tmp_path, monkeypatch):
    mda = pytest.importorskip("MDAnalysis")
    md = pytest.importorskip("mdtraj")
    paths = write_trajectories(entry, tmp_path)
    for ext, path in paths.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe(str(ENTRIES[entry]), str(path))
        ca = u.select_atoms("protein and name CA")
        ca = ca[ca.chainIDs == ca.chainIDs[0]]  # the first chain, as the file route takes it
        expected = [quendle.letters(ca.positions.astype(np.float64)) for _ in u.trajectory]
        assert len(expected) == 10
        got = quendle.ensemble(u)
        assert [r.tobytes().decode() for r in got.letters] == expected, ext
        assert got.residues[:2] == tuple(str(r) for r in ca.resids[:2])
        # An AtomGroup is taken as given.
        assert quendle.ensemble(ca[5:]).letters.shape == (10, len(ca) - 5)
        # Blocks of 3 frames, each computed by the worker while the next is read.
        monkeypatch.setattr(quendle._ensemble, "_PIPELINED_FRAMES", 3)
        assert quendle.ensemble(u, threads=2, profiles=True).to_table() == quendle.ensemble(
            u, threads=1, profiles=True).to_table()
        monkeypatch.undo()

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t = md.load(str(path), top=str(ENTRIES[entry]))
        idx = t.topology.select("protein and name CA and chainid 0")
        expected = [quendle.letters(t.xyz[f, idx].astype(np.float64) * 10.0) for f in range(t.n_frames)]
        got = quendle.ensemble(t)
        assert [r.tobytes().decode() for r in got.letters] == expected, ext
        assert got.sequence == "".join(t.topology.atom(int(i)).residue.code for i in idx)


def test_bad_input_raises_a_clear_error(tmp_path):
    frames = np.stack([m.ca for m in frames_of(ENTRIES["1d3z"])])
    nan = frames.copy()
    nan[4, 7, 1] = np.nan
    with pytest.raises(ValueError, match=r"frame 5 \(source\[4\]\) has a coordinate that is not a finite number "
                                         r"\(residue 8\)"):
        quendle.ensemble(nan)
    with pytest.raises(ValueError, match=r"frame 2 \(source\[4\]\)"):
        quendle.ensemble(nan, step=-5)
    with pytest.raises(ValueError, match=r"frame 5 \(source\[4\]\)"):
        quendle.ensemble(np.where(np.isnan(nan), np.inf, nan), threads=2)
    with pytest.raises(ValueError, match="no frame"):
        quendle.ensemble(frames[:0])
    with pytest.raises(ValueError, match="no frame"):
        quendle.ensemble(frames, start=5, stop=5)
    with pytest.raises(ValueError, match="shape"):
        quendle.ensemble(frames[0])
    # Frames without residues: refused, not an Ensemble that cannot be drawn.
    with pytest.raises(ValueError, match=r"source holds frames without residues: shape \(10, 0, 3\)"):
        quendle.ensemble(frames[:, :0])
    # Frames are counted from 1, as quendle-ensemble counts them.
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


def test_readme_example_prints_what_the_python_page_shows(capsys):
    e = quendle.ensemble(DATA / "1d3z.pdb", profiles=True)
    print(e)
    print(e.residues[19], e.sequence[19], e.consensus[19], e.counts[19, 7], e.counts[19, 9],
          e.neq[19].round(3), e.change_rate[19].round(3))
    print(e.letters.shape, e.letters[0].tobytes().decode()[:20])
    shown = capsys.readouterr().out
    assert "```\n" + shown + "```" in (ROOT / "docs" / "python.md").read_text()


# (start, stop, step): each is compared with what range(count)[start:stop:step]
# takes. More frames than one block (256), so that blocks meet every edge.
SLICES = [
    (None, None, None), (None, None, -1), (300, None, -1), (None, None, -7), (599, 0, -256),
    (2, 9, 3), (-5, None, None), (None, -3, 2), (1000, None, -1), (-1000, None, 1), (None, -1000, -1),
    (-1, -600, -1), (None, None, 257), (100, 400, 1), (399, 99, -3),
]


def random_walks(frames, residues, seed=7):
    """Chains of 3.8 Å steps in random directions: each frame its own letters."""
    steps = np.random.default_rng(seed).normal(size=(frames, residues, 3))
    steps *= 3.8 / np.linalg.norm(steps, axis=2, keepdims=True)
    return np.cumsum(steps, axis=1)


def test_arrays_take_the_frames_python_slicing_takes():
    frames = random_walks(600, 12)
    each = [quendle.letters(f) for f in frames]
    for start, stop, step in SLICES:
        taken = range(600)[start:stop:step]
        e = quendle.ensemble(frames, start=start, stop=stop, step=step, threads=2)
        assert e.frames == len(taken), (start, stop, step)
        assert [r.tobytes().decode() for r in e.letters] == [each[k] for k in taken], (start, stop, step)
        assert (e.counts == quendle.ensemble(frames[start:stop:step], threads=1).counts).all()
    with pytest.raises(ValueError, match="no frame"):
        quendle.ensemble(frames, start=-1, stop=-600)
    with pytest.raises(ValueError, match="step must not be zero"):
        quendle.ensemble(frames, step=0)


def test_trajectories_take_the_frames_python_slicing_takes(tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    md = pytest.importorskip("mdtraj")
    path = write_trajectories("1d3z", tmp_path)["xtc"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(ENTRIES["1d3z"]), str(path))
        t = md.load(str(path), top=str(ENTRIES["1d3z"]))
    ca = u.select_atoms("protein and name CA")
    each = [quendle.letters(ca.positions.astype(np.float64)) for _ in u.trajectory]
    # (None, -20, -1) and (-100, None, -1) are where a trajectory's own
    # slicing takes other frames.
    for start, stop, step in [(None, None, -1), (None, -20, -1), (-100, None, -1), (8, 2, -3), (-3, None, None),
                              (5, None, -2), (None, None, 4)]:
        taken = range(10)[start:stop:step]
        for source in (u, t):
            if not taken:
                with pytest.raises(ValueError, match="no frame"):
                    quendle.ensemble(source, start=start, stop=stop, step=step)
                continue
            e = quendle.ensemble(source, start=start, stop=stop, step=step)
            assert [r.tobytes().decode() for r in e.letters] == [each[k] for k in taken], (source, start, stop, step)


def test_files_take_the_frames_python_slicing_takes():
    each = [quendle.letters(m.ca) for m in frames_of(ENTRIES["1d3z"])]
    for start, stop, step in [(None, None, None), (2, 9, 3), (3, None, None), (None, 4, None), (0, 100, 4),
                              (9, None, None), (None, None, 11)]:
        e = quendle.ensemble(ENTRIES["1d3z"], start=start, stop=stop, step=step)
        assert [r.tobytes().decode() for r in e.letters] == each[start:stop:step], (start, stop, step)
    # Frames are counted over every file, in input order.
    e = quendle.ensemble([ENTRIES["1d3z"], DATA / "1d3z.cif.gz"], start=7, step=4)
    assert [r.tobytes().decode() for r in e.letters] == (each + each)[7::4]
    # Files are read once, from the first frame: a slice from the end or
    # backwards is refused, never taken wrong.
    for start, stop, step in [(None, None, -1), (-3, None, None), (None, -2, None), (5, 1, -1)]:
        with pytest.raises(ValueError, match="must not be negative for files"):
            quendle.ensemble(ENTRIES["1d3z"], start=start, stop=stop, step=step)
    with pytest.raises(ValueError, match="no frame"):
        quendle.ensemble(ENTRIES["1d3z"], start=10)


def ensemble_tool():
    binary = os.environ.get("QUENDLE_ENSEMBLE_BINARY")
    if not binary:
        pytest.skip("QUENDLE_ENSEMBLE_BINARY is not set")
    return binary


@pytest.fixture()
def split_models(tmp_path):
    """1d3z's models as files of their own: in a directory (nested, with a
    file that is no structure), a tar archive whose members are out of name
    order, and a gzip tar."""
    lines = ENTRIES["1d3z"].read_text().splitlines(keepends=True)
    models, current = [], None
    for line in lines:
        if line.startswith("MODEL"):
            current = []
        if current is not None:
            current.append(line)
        if line.startswith("ENDMDL"):
            models.append("".join(current) + "END\n")
            current = None
    assert len(models) == 10
    split = tmp_path / "split"
    (split / "later").mkdir(parents=True)
    for k, text in enumerate(models, 1):
        (split / ("later" if k > 6 else "") / f"model{k:02d}.pdb").write_text(text)
    (split / "notes.txt").write_text("not a structure\n")
    with tarfile.open(tmp_path / "shuffled.tar", "w") as t:
        for k in (3, 1, 2):
            t.add(split / f"model{k:02d}.pdb", arcname=f"split/model{k:02d}.pdb")
    with tarfile.open(tmp_path / "models.tgz", "w:gz") as t:
        t.add(split, arcname="split")
    return tmp_path


def run_tool(binary, args, tmp_path):
    frames = tmp_path / "frames.tsv"
    done = subprocess.run([binary, "-q", "--frames", str(frames), *args], capture_output=True)
    letters = [line.split("\t")[3] for line in frames.read_text().splitlines()[1:]] if done.returncode == 0 else []
    return done, letters


@pytest.mark.parametrize("inputs,options", [
    (["split"], {}),
    (["shuffled.tar"], {"chain": "A"}),
    (["models.tgz"], {"profiles": True}),
    ([ENTRIES["1d3z"], "split", "shuffled.tar", DATA / "1d3z.cif.gz"], {}),
])
def test_directories_and_archives_give_the_tools_table(split_models, inputs, options):
    binary = ensemble_tool()
    paths = [str(split_models / p) for p in inputs]
    args = (["--chain", options["chain"]] if "chain" in options else []) + (
        ["--profiles"] if options.get("profiles") else [])
    done, letters = run_tool(binary, args + paths, split_models)
    assert done.returncode == 0, done.stderr
    e = quendle.ensemble(paths if len(paths) > 1 else paths[0], **options)
    assert e.to_table().encode() == done.stdout
    assert [r.tobytes().decode() for r in e.letters] == letters
    if len(paths) > 1:
        # A slice counts the frames over every input as the tool numbers them.
        assert [r.tobytes().decode() for r in quendle.ensemble(paths, start=5, stop=27, step=3).letters] == \
            letters[5:27:3]


@pytest.mark.parametrize("spoil,args", [
    ("broken_file", []),
    ("broken_member", []),
    ("missing_chain", ["--chain", "B"]),
])
def test_a_failed_file_is_named_as_the_tool_names_it(split_models, spoil, args):
    binary = ensemble_tool()
    split = split_models / "split"
    target = split
    if spoil == "broken_file":
        shutil.copy(DATA / "mmcif_broken_short_row.cif", split / "later" / "model07.cif")
    elif spoil == "broken_member":
        with tarfile.open(split_models / "broken.tar", "w") as t:
            t.add(split / "model01.pdb", arcname="model01.pdb")
            t.add(DATA / "mmcif_broken_short_row.cif", arcname="model02.cif")
        target = split_models / "broken.tar"
    else:
        target = split / "model05.pdb"
    paths = [str(target)]
    done = subprocess.run([binary, "-q", *args, *paths], capture_output=True)
    assert done.returncode == 1
    first_failure = done.stderr.decode().splitlines()[0]
    with pytest.raises(quendle.ReadError) as info:
        quendle.ensemble(paths, chain=args[1] if args else None)
    assert "quendle-ensemble: " + str(info.value) == first_failure


def _helix(count, start=0):
    """CA atoms 3.8 Å apart on an ideal helix, from position `start` on."""
    k = np.radians(100.0 * np.arange(start, start + count))
    return np.stack([2.3 * np.cos(k), 2.3 * np.sin(k), 1.5 * np.arange(start, start + count)], axis=1)


def _residues(names, chain="A", hetero=()):
    return [(chain, i + 1, name, "HETATM" if i + 1 in hetero else "ATOM") for i, name in enumerate(names)]


# Each case: its residues (chain, number, name, record), the residue whose CA
# has a second alternate location, the sequence every route must give, and
# the chains asked for (None: the default, the first).
_ROUTE_CASES = {
    "gromacs_and_amber_names": (_residues(["NALA", "HISB", "CYS2", "LYSH", "HISA", "CYSH", "ASPH", "GLUH", "HSD",
                                           "HIE", "CYX", "CGLY"]), None, "AHCKHCDEHHCG", [None]),
    "hetatm_modified_residue": (_residues(["ALA", "GLY", "LEU", "SER", "MSE", "LYS", "SEP", "VAL", "GLU"],
                                          hetero={5, 7}), None, "AGLSMKSVE", [None]),
    "two_chains_ends_close": (_residues(["ALA"] * 8) + _residues(["GLY"] * 8, chain="B"), None, None,
                              [None, "A", "B"]),
    "altloc": (_residues(["ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS"]), 4, "ARNDCQEGH", [None]),
}


def _write_case(case, tmp_path):
    """The case as a PDB file of four frames written by MDAnalysis's writer."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.coordinates.memory import MemoryReader
    residues, altloc, _, _ = _ROUTE_CASES[case]
    trace = _helix(len(residues))  # the second chain goes on where the first ends: 3.8 Å apart
    atom_residue, altlocs, xyz = [], [], []
    for r in range(len(residues)):
        for loc in (("A", "B") if r == altloc else ("",)):
            atom_residue.append(r)
            altlocs.append(loc)
            xyz.append(trace[r] + (2.0 if loc == "B" else 0.0))
    n = len(atom_residue)
    chains = sorted({c for c, _, _, _ in residues})
    u = mda.Universe.empty(n, n_residues=len(residues), n_segments=len(chains), atom_resindex=atom_residue,
                           residue_segindex=[chains.index(c) for c, _, _, _ in residues], trajectory=True)
    u.add_TopologyAttr("names", ["CA"] * n)
    u.add_TopologyAttr("elements", ["C"] * n)
    u.add_TopologyAttr("altLocs", altlocs)
    u.add_TopologyAttr("resids", [number for _, number, _, _ in residues])
    u.add_TopologyAttr("resnames", [name for _, _, name, _ in residues])
    u.add_TopologyAttr("segids", chains)
    u.add_TopologyAttr("chainIDs", [residues[r][0] for r in atom_residue])
    u.add_TopologyAttr("record_types", [residues[r][3] for r in atom_residue])
    rng = np.random.default_rng(7)
    frames = np.array(xyz)[None] + rng.normal(0.0, 0.35, (4, n, 3))
    u.load_new(frames.astype(np.float32), format=MemoryReader)
    path = tmp_path / f"{case}.pdb"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with mda.Writer(str(path), n_atoms=n, multiframe=True) as w:
            for _ in u.trajectory:
                w.write(u.atoms)
    return path


def _route(route, path, chain):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if route == "file":
            # The file holds no TER record: its chains are told apart by ID.
            return quendle.ensemble(path, chain or "A")
        if route == "MDAnalysis":
            return quendle.ensemble(pytest.importorskip("MDAnalysis").Universe(str(path)), chain)
        return quendle.ensemble(pytest.importorskip("mdtraj").load(str(path)), chain)


@pytest.mark.parametrize("route", ["MDAnalysis", "MDTraj"])
@pytest.mark.parametrize("case", list(_ROUTE_CASES))
def test_library_objects_give_the_file_routes_table(case, route, tmp_path):
    path = _write_case(case, tmp_path)
    _, _, sequence, chains = _ROUTE_CASES[case]
    for chain in chains:
        want = _route("file", path, chain)
        assert want.frames == 4 and (sequence is None or want.sequence == sequence)
        assert _route(route, path, chain).to_table() == want.to_table(), chain
    if case == "two_chains_ends_close":
        with pytest.raises(ValueError, match=r"has no chain 'Z' \(its chains: 'A', 'B'\)"):
            _route(route, path, "Z")
        # The junction is no window, even in an AtomGroup that spans it.
        mda = pytest.importorskip("MDAnalysis")
        both = quendle.ensemble(mda.Universe(str(path)).select_atoms("name CA"))
        parts = [_route("file", path, c).letters for c in "AB"]
        assert (both.letters == np.concatenate(parts, axis=1)).all()
        assert set(parts[0][:, -1]) == {b"R"} and set(parts[1][:, :2].ravel()) == {b"R"}
        assert set(quendle.ensemble(path).letters[:, 8]) != {b"R"}  # read as one chain, the junction has letters
