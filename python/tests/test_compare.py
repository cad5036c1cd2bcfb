"""quendle.compare(): the columns, the errors, and the table against
quendle-compare's byte for byte."""

import os
import subprocess

import numpy as np
import pytest

import quendle
from conftest import ENTRIES


def split_models(path, tmp_path, parts):
    """Files of the given (first, last) model ranges of a multi-model PDB file."""
    lines = path.read_text().splitlines(keepends=True)
    files = []
    for first, last in parts:
        model, inside, out = 0, False, []
        for line in lines:
            if line.startswith("MODEL"):
                model, inside = model + 1, True
            if inside and first <= model <= last:
                out.append(line)
            if line.startswith("ENDMDL"):
                inside = False
        target = tmp_path / f"models_{first}_{last}.pdb"
        target.write_text("".join(out) + "END\n")
        files.append(target)
    return files


@pytest.mark.parametrize("profiles", [False, True])
def test_table_is_the_tools_byte_for_byte(tmp_path, profiles):
    binary = os.environ.get("QUENDLE_COMPARE_BINARY")
    if not binary:
        pytest.skip("QUENDLE_COMPARE_BINARY is not set")
    first, second = split_models(ENTRIES["1d3z"], tmp_path, [(1, 5), (6, 10)])
    args = [binary, "-q", *(["--profiles"] if profiles else []), str(first), str(second)]
    tool = subprocess.run(args, capture_output=True, check=True).stdout.decode()
    a = quendle.ensemble(first, profiles=profiles)
    b = quendle.ensemble(second, profiles=profiles)
    c = quendle.compare(a, b, profiles=profiles)
    assert c.to_table() == tool
    # The same frames taken from the whole entry give the same comparison.
    whole = ENTRIES["1d3z"]
    again = quendle.compare(quendle.ensemble(whole, stop=5, profiles=profiles),
                            quendle.ensemble(whole, start=5, profiles=profiles), profiles=profiles)
    assert again.to_table() == tool
    rows = [line.split("\t") for line in tool.splitlines()[1:]]
    assert len(c) == len(rows) == 76
    assert c.index.dtype == np.int64 and list(c.index) == list(range(1, 77))
    assert c.consensus_a == "".join(r[6] for r in rows)
    np.testing.assert_array_equal(c.frames_b, [int(r[11]) for r in rows])
    np.testing.assert_array_equal(c.jsd, [float(r[3]) for r in rows])
    np.testing.assert_array_equal(c.excess, c.jsd - c.floor)
    assert (c.profile_difference is not None) == profiles
    if profiles:
        np.testing.assert_array_equal(c.profile_difference, b.mean_profile - a.mean_profile)


def test_itself_is_zero_and_one_frame_has_no_floor():
    e = quendle.ensemble(ENTRIES["1d3z"])
    c = quendle.compare(e, e)
    lettered = c.frames_a > 0
    assert lettered.sum() == 73
    assert (c.jsd[lettered] == 0).all() and np.isnan(c.jsd[~lettered]).all()
    assert c.consensus_a == c.consensus_b == e.consensus
    np.testing.assert_array_equal(c.neq_a, e.neq)
    one = quendle.ensemble(ENTRIES["1d3z"], stop=1)
    assert np.isnan(quendle.compare(one, e).floor).all()
    assert "quendle-jsd" in c._repr_html_()


def test_bad_input_is_a_clear_error():
    e = quendle.ensemble(ENTRIES["1d3z"])
    with pytest.raises(ValueError, match=r"^B's residue 1 is 2 A, not 1 M as in A$"):
        quendle.compare(e, quendle.ensemble(ENTRIES["2jo4"]))
    with pytest.raises(ValueError, match="frames=True"):
        quendle.compare(e, quendle.ensemble(ENTRIES["1d3z"], frames=False))
    with pytest.raises(ValueError, match="profiles=True"):
        quendle.compare(e, e, profiles=True)
    with pytest.raises(TypeError, match="a must be a quendle.Ensemble"):
        quendle.compare(ENTRIES["1d3z"], e)
    # Aligned by label: 2jo4 numbers its residues from 2, so 1d3z's 2..76 are
    # compared with amino acids of both.
    c = quendle.compare(e, quendle.ensemble(ENTRIES["2jo4"]), align_labels=True)
    assert c.residues[0] == "2" and "/" in c.aa[0]
