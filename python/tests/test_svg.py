"""quendle.svg and the Jupyter pictures: the same renderer as the tools."""

import os
import re
import subprocess
from types import SimpleNamespace
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest

import quendle
from conftest import ENTRIES, ROOT

NS = {"s": "http://www.w3.org/2000/svg"}
TITLE = re.compile(r"<title>([^<]*)</title>")


def titles(svg):
    return TITLE.findall(svg)


def models(name):
    chains = quendle.read(ENTRIES[name], models="all")
    return chains, [quendle.letters(c.ca) for c in chains]


def test_chain_pictures_are_the_committed_examples():
    # docs/pictures was made by the C++ renderer from 1d3z's models; the
    # module must draw the same bytes.
    chains, frames = models("1d3z")
    first = quendle.assign(chains[0].ca)
    pictures = {
        "strip": quendle.svg.strip(first, chains[0].sequence, name=chains[0].chain),
        "profile": quendle.svg.profile(first, sequence=chains[0].sequence, name=chains[0].chain),
        "map": quendle.svg.map(frames, chains[0].sequence, name=chains[0].chain),
        "logo": quendle.svg.logo(frames, chains[0].sequence, name=chains[0].chain),
        "neq": quendle.svg.neq(frames, chains[0].sequence, name=chains[0].chain),
        "change_rate": quendle.svg.change_rate(frames, chains[0].sequence, name=chains[0].chain),
    }
    for kind, svg in pictures.items():
        assert svg == (ROOT / "docs" / "pictures" / f"{kind}.svg").read_text(), kind
        root = ET.fromstring(svg.encode())
        assert root.get("class") == f"quendle-{kind}"
        assert len(root.findall(".//s:title", NS)) == len(first.letters)


def test_tooltips_name_each_residue_and_its_letter():
    chain = quendle.read(ENTRIES["1ubq"])[0]
    a = quendle.assign(chain.ca)
    svg = quendle.svg.strip(a, chain.sequence, residues=[f"{i}A" for i in range(1, len(a.letters) + 1)],
                            name="A")
    t = titles(svg)
    assert [re.search(r"letter (.)", x).group(1) for x in t] == list(a.letters)
    k = a.letters.index("H", 3)
    assert t[k] == f"chain A, residue {k + 1}A {chain.sequence[k]}, letter H, p {a.profile[k, 7]:.3f}"
    assert t[0] == f"chain A, residue 1A {chain.sequence[0]}, letter R (no letter)"


def test_frames_as_an_array_of_characters_and_an_ensemble_like_object():
    _, frames = models("2jo4")
    grid = np.array([list(f) for f in frames])
    assert quendle.svg.logo(grid) == quendle.svg.logo(frames)
    assert quendle.svg.map(grid.astype("S1")) == quendle.svg.map(frames)

    # What an ensemble object offers the renderer, counted here.
    n = len(frames[0])
    counts = np.zeros((n, 18))
    for f in frames:
        for i, c in enumerate(f):
            counts[i, ord(c) - 65] += 1
    lettered = counts[:, :17].sum(axis=1)
    neq = np.full(n, np.nan)
    consensus = ""
    for i in range(n):
        if lettered[i] == 0:
            consensus += "R"
            continue
        f = counts[i, :17][counts[i, :17] > 0] / lettered[i]
        neq[i] = np.exp(-(f * np.log(f)).sum())
        consensus += chr(65 + int(np.argmax(counts[i, :17])))
    stats = SimpleNamespace(counts=counts, neq=neq, consensus=consensus, letters=frames, sequence="X" * n,
                            residues=None)
    for kind in ("map", "logo", "neq", "consensus"):
        assert getattr(quendle.svg, kind)(stats) == getattr(quendle.svg, kind)(frames), kind
    # The change_rate track needs the rates: counted here from consecutive frames.
    with pytest.raises(ValueError, match="the ensemble has no change rates"):
        quendle.svg.change_rate(stats)
    pairs, changes = np.zeros(n), np.zeros(n)
    for a, b in zip(frames, frames[1:]):
        for i in range(n):
            if a[i] != "R" and b[i] != "R":
                pairs[i] += 1
                changes[i] += a[i] != b[i]
    with np.errstate(invalid="ignore"):
        stats.change_rate = changes / pairs
    assert quendle.svg.change_rate(stats) == quendle.svg.change_rate(frames)


def test_pieces_that_do_not_fit_are_a_value_error():
    with pytest.raises(ValueError, match="sequence holds 2 residues, not 3"):
        quendle.svg.strip("RHR", "MQ")
    with pytest.raises(ValueError, match=r"profile must have shape \(3, 17\)"):
        quendle.svg.strip("RHR", profile=np.zeros((2, 17)))
    with pytest.raises(ValueError, match="frame 1 holds 2 letters, not 3"):
        quendle.svg.logo(["RHR", "RH"])
    with pytest.raises(ValueError, match="per_row must be at least 1"):
        quendle.svg.strip("RHR", per_row=0)
    with pytest.raises(ValueError, match="no frames given"):
        quendle.svg.map([])
    with pytest.raises(ValueError, match="residue labels"):
        quendle.svg.strip("RHR", residues=["1"])


def test_jupyter_shows_assignments_and_records():
    chain = quendle.read(ENTRIES["1ubq"])[0]
    html = quendle.assign(chain.ca)._repr_html_()
    assert html.startswith("<div><svg ") and "<?xml" not in html
    assert html.count("<svg ") == 2
    record = next(iter(quendle.encode_files([str(ENTRIES["1ubq"])], profiles=True)))
    assert record._repr_html_().count("<svg ") == 2
    assert f"residue 2 {chain.sequence[1]}, letter R" in record._repr_html_()
    failed = next(iter(quendle.encode_files(["/nonexistent/x.pdb"])))
    assert failed._repr_html_().startswith("<p>/nonexistent/x.pdb: ")


def test_ensembles_draw_as_the_tool_draws_them(tmp_path):
    # The same renderer: quendle-ensemble --svg and quendle.svg on the
    # Ensemble of the same models give the same bytes.
    tool = Path(os.environ.get("QUENDLE_ENSEMBLE_BINARY", ""))
    if not tool.is_file():
        pytest.skip("QUENDLE_ENSEMBLE_BINARY is not set")
    subprocess.run([str(tool), "-q", "-o", str(tmp_path / "t.tsv"), "--svg", str(tmp_path / "svg"),
                    str(ENTRIES["2jo4"])], check=True)
    e = quendle.ensemble(str(ENTRIES["2jo4"]))
    for kind, draw in (("strip", quendle.svg.consensus), ("map", quendle.svg.map), ("logo", quendle.svg.logo),
                       ("neq", quendle.svg.neq), ("change_rate", quendle.svg.change_rate)):
        assert draw(e, name="A") == (tmp_path / "svg" / f"{kind}.svg").read_text(), kind
    # In Jupyter, the pictures of the tool's page.
    html = e._repr_html_()
    assert html.count("<svg ") == 5 and "<?xml" not in html
    assert f"residue {e.residues[5]} {e.sequence[5]}, consensus {e.consensus[5]}" in html
    # Without the frames' letters there is no map.
    without = quendle.ensemble(str(ENTRIES["2jo4"]), frames=False)
    assert without._repr_html_().count("<svg ") == 4
    with pytest.raises(ValueError, match="the map needs the letters of every frame"):
        quendle.svg.map(without)


# Characters XML forbids or discourages, in a name or a residue label: each
# shown as '?', so the SVG parses.
ODD_CHARACTERS = ["\uffff", "\ufffe", "\x00", "\x01", "\x1b", "\x7f", "\x85", "\ufdd0", "\U0001ffff"]


def test_characters_xml_does_not_take_are_question_marks():
    for odd in ODD_CHARACTERS:
        pictures = [quendle.svg.strip("RRHH", name="A" + odd),
                    quendle.svg.strip("RRHH", residues=["1" + odd, "2", "3", "4"]),
                    quendle.svg.profile("RRHH", profile=np.full((4, 17), 1 / 17), name="A" + odd),
                    quendle.svg.map(["RRHH", "RHHE"], name="A" + odd),
                    quendle.svg.logo(["RRHH", "RHHE"], name="A" + odd),
                    quendle.svg.neq(["RRHH", "RHHE"], name="A" + odd),
                    quendle.svg.change_rate(["RRHH", "RHHE"], name="A" + odd),
                    quendle.svg.consensus(["RRHH", "RHHE"], name="A" + odd)]
        for svg in pictures:
            root = ET.fromstring(svg.encode())
            first = root.find(".//s:title", NS).text
            assert first.startswith("chain A?, ") or first.startswith("residue 1? "), (repr(odd), first)


def test_tools_write_pictures_that_parse_whatever_the_chain_id(tmp_path):
    tool = Path(os.environ.get("QUENDLE_ENSEMBLE_BINARY", ""))
    if not tool.is_file():
        pytest.skip("QUENDLE_ENSEMBLE_BINARY is not set")
    chain = "A\uffff\ufffe"
    rows = "".join(f"ATOM {i + 1} C CA ALA {chain} {3.8 * i:.3f} {(i % 2) * 1.5:.3f} {(i % 3) * 0.7:.3f} {i + 1} "
                   f"{chain} 1\n" for i in range(8))
    entry = tmp_path / "odd_chain_id.cif"
    entry.write_text("data_odd\nloop_\n" + "".join(f"_atom_site.{c}\n" for c in (
        "group_PDB", "id", "type_symbol", "label_atom_id", "label_comp_id", "label_asym_id", "Cartn_x",
        "Cartn_y", "Cartn_z", "auth_seq_id", "auth_asym_id", "pdbx_PDB_model_num")) + rows, encoding="utf-8")
    r = subprocess.run([str(tool), "-q", "-o", str(tmp_path / "t.tsv"), "--html", str(tmp_path / "page.html"),
                        "--svg", str(tmp_path / "svg"), str(entry)], capture_output=True)
    assert r.returncode == 0, r.stderr
    page = (tmp_path / "page.html").read_text(encoding="utf-8")
    inline = re.findall(r"<svg .*?</svg>", page, re.S)
    files = [(tmp_path / "svg" / f"{kind}.svg").read_bytes()
             for kind in ("strip", "map", "logo", "neq", "change_rate")]
    assert len(inline) == 5
    for svg in [s.encode() for s in inline] + files:
        root = ET.fromstring(svg)
        assert root.find(".//s:title", NS).text.startswith("chain A??, residue 1 A"), svg[:200]
    assert f"<title>quendle-ensemble: {entry}, chain A??, 1 frame</title>" in page


def test_every_picture_takes_letters_then_the_sequence():
    chains, frames = models("1d3z")
    a = quendle.assign(chains[0].ca)
    committed = (ROOT / "docs" / "pictures" / "profile.svg").read_text()
    # The order strip() and the frame pictures take: letters, sequence.
    assert quendle.svg.profile(a, chains[0].sequence, name="A") == committed
    assert quendle.svg.profile(a.letters, chains[0].sequence, profile=a.profile, name="A") == committed
    # The old order, a profile second, is still taken, with a warning.
    with pytest.warns(DeprecationWarning, match="pass the profile as profile="):
        old = quendle.svg.profile(a.letters, a.profile, name="A")
    assert old == quendle.svg.profile(a.letters, profile=a.profile, name="A")


def test_letters_as_bytes_are_ascii_letters():
    assert quendle.svg.map([b"RRHH", b"RRHH"]) == quendle.svg.map(["RRHH", "RRHH"])
    assert len(titles(quendle.svg.map([b"RRHH", bytearray(b"RRHH")]))) == 4
    assert quendle.svg.strip(b"RRHH", b"MQIF") == quendle.svg.strip("RRHH", "MQIF")
    assert quendle.svg.logo(np.array([b"RRHH"]).view("S1").reshape(1, 4)) == quendle.svg.logo(["RRHH"])
    with pytest.raises(ValueError, match=r"frames\[1\] holds byte 0xc3 at residue 3"):
        quendle.svg.map([b"RRHH", "RRÄH".encode()])
    with pytest.raises(ValueError, match=r"frames\[0\] holds byte 0xff at residue 2"):
        quendle.svg.map(np.array([[b"R", b"\xff", b"H"]]))


def test_sequences_count_characters_and_are_ascii():
    # One character per residue: a letter outside ASCII would be counted
    # as its bytes by the renderer, so it is refused by its residue.
    with pytest.raises(ValueError, match="sequence holds 'Ä' at residue 2: one ASCII character per residue"):
        quendle.svg.strip("RRHH", "MÄQK")
    with pytest.raises(ValueError, match="letters holds 'Ü' at residue 4"):
        quendle.svg.strip("RRHÜ")
    # Names and residue labels are any text.
    svg = quendle.svg.strip("RRHH", "MQKK", residues=["1", "2", "2Ä", "3"], name="Ä")
    assert "chain Ä, residue 2Ä K" in svg
    with pytest.raises(ValueError, match="residues holds 3 residue labels, not 4"):
        quendle.svg.strip("RRHH", residues=[1, 2, 3])
