"""letters, assign, score and rebuild against the Quendle tool and the
engine's own rules; conversions of every kind of input array; errors."""

import math
import threading
import tracemalloc

import numpy as np
import pytest

import quendle
from conftest import ENTRIES


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_agrees_with_the_tool(entry, quendle_tool, tmp_path):
    sequence, letters = quendle_tool(ENTRIES[entry], tmp_path)
    chain = quendle.read(ENTRIES[entry])[0]
    assert chain.sequence == sequence
    assert quendle.letters(chain.ca) == letters
    assert quendle.assign(chain.ca).letters == letters


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_assign_follows_the_engine_rules(entry):
    ca = quendle.read(ENTRIES[entry])[0].ca
    a = quendle.assign(ca)
    n = len(ca)
    assert [x.shape for x in (a.dist, a.bend, a.tors, a.profile)] == [(n,), (n,), (n,), (n, 17)]
    assert a.dist[0] == -1 and list(a.bend[:2]) == [-9.9] * 2 and list(a.tors[:3]) == [-9.9] * 3
    np.testing.assert_allclose(a.dist[1:], np.linalg.norm(np.diff(ca, axis=0), axis=1), rtol=1e-12)
    null = np.array([c == "R" for c in a.letters])
    assert (a.profile[null] == -1).all()
    rows = a.profile[~null]
    np.testing.assert_allclose(rows.sum(axis=1), 1.0, rtol=1e-12)
    chosen = "".join(quendle.ALPHABET[k] for k in rows.argmax(axis=1))
    assert chosen == a.letters.replace("R", "")


# Each case: what the caller passes, built from a trace ca of float64 values.
CONVERSIONS = {
    "float64 C": lambda ca: ca,
    "float32": lambda ca: ca.astype(np.float32),
    "Fortran order": np.asfortranarray,
    "view of wider rows": lambda ca: np.hstack([ca[:, :1], ca, ca])[:, 1:4],
    "every other row": lambda ca: np.repeat(ca, 2, axis=0)[::2],
    "negative strides": lambda ca: ca[::-1, ::-1][::-1, ::-1],
    "big-endian": lambda ca: ca.astype(">f8"),
    "read-only": lambda ca: np.lib.stride_tricks.as_strided(ca, writeable=False),
    "unaligned": lambda ca: np.frombuffer(b"\0" + ca.tobytes(), np.float64, offset=1).reshape(-1, 3),
    "int64": lambda ca: np.round(ca).astype(np.int64),
    "uint16": lambda ca: np.round(ca - ca.min()).astype(np.uint16),
    "list of lists": lambda ca: ca.tolist(),
    "tuple of tuples": lambda ca: tuple(map(tuple, ca.tolist())),
}


@pytest.mark.parametrize("case", sorted(CONVERSIONS))
def test_any_array_layout_gives_the_letters_of_its_values(case, ubq_ca):
    given = CONVERSIONS[case](ubq_ca)
    values = np.array(given, dtype=np.float64)
    expected = quendle.letters(values)
    assert quendle.letters(given) == expected
    assert quendle.assign(given).letters == expected
    np.testing.assert_array_equal(quendle.assign(given).dist, quendle.assign(values).dist)


def test_float64_input_is_read_in_place(ubq_ca):
    big = np.tile(ubq_ca, (20000, 1))  # 1.5 M points, 36 MB
    for array, copied in ((big, False), (big.astype(np.float32), True), (np.asfortranarray(big), True)):
        tracemalloc.start()
        quendle.letters(array)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert (peak > big.nbytes // 2) == copied, (array.dtype, peak)


TINY = {
    0: ("", [], [], []),
    1: ("R", [-1.0], [-9.9], [-9.9]),
    2: ("RR", [-1.0, 3.8], [-9.9, -9.9], [-9.9, -9.9]),
}


@pytest.mark.parametrize("n", sorted(TINY))
def test_tiny_traces(n):
    letters, dist, bend, tors = TINY[n]
    ca = np.array([[0.0, 0.0, 0.0], [3.8, 0.0, 0.0]])[:n]
    assert quendle.letters(ca) == letters
    a = quendle.assign(ca)
    assert (a.letters, a.dist.tolist(), a.bend.tolist(), a.tors.tolist()) == (letters, dist, bend, tors)
    assert a.profile.shape == (n, 17) and (a.profile == -1).all()


@pytest.mark.parametrize("empty", [[], (), np.empty((0, 3)), np.empty(0, np.float32)])
def test_empty_sequences_are_the_empty_trace(empty):
    assert quendle.letters(empty) == ""


BAD_TRACES = [
    (np.zeros((5, 2)), r"ca must have shape \(n, 3\), not \(5, 2\)"),
    (np.zeros((5, 3, 1)), r"not \(5, 3, 1\)"),
    (np.zeros(3), r"not \(3,\)"),
    (np.zeros((0, 2)), r"not \(0, 2\)"),
    (5.0, r"not \(\)"),
    ("abc", "real numbers"),
    ([[1, 2, 3], [4, 5]], "not an array of numbers"),
    ([[1, 2, None]], "real numbers"),
    (np.zeros((2, 3), complex), "real numbers, not complex128"),
    (np.zeros((2, 3), bool), "real numbers"),
    (None, "not None"),
]


@pytest.mark.parametrize("function", [quendle.letters, quendle.assign])
@pytest.mark.parametrize("bad,message", BAD_TRACES)
def test_bad_traces_raise_value_error(function, bad, message):
    with pytest.raises(ValueError, match=message):
        function(bad)


# Each case: how a good trace is spoilt, and what the message says. Residues
# are named as a reader counts them, from 1, with the row of the array.
def spoil(*cells):
    def apply(ca):
        ca = np.tile(ca, (100, 1))  # 7600 points: the check goes block by block
        for row, column, value in cells:
            ca[row, column] = value
        return ca
    return apply


NON_FINITE = {
    "nan in residue 11": (spoil((10, 1, math.nan)), r"\[10\] \(residue 11\) has y = nan"),
    "inf in the first": (spoil((0, 0, math.inf)), r"\[0\] \(residue 1\) has x = inf"),
    "-inf in the last": (spoil((7599, 2, -math.inf)), r"\[7599\] \(residue 7600\) has z = -inf"),
    "the first of two": (spoil((5000, 2, math.nan), (4321, 0, math.inf)), r"\[4321\] \(residue 4322\) has x = inf"),
    "the first of a row": (spoil((3, 2, math.inf), (3, 1, math.nan)), r"\[3\] \(residue 4\) has y = nan"),
    "nan as float32": (lambda ca: spoil((6, 0, math.nan))(ca).astype(np.float32), r"\[6\] \(residue 7\) has x = nan"),
    "nan in a list": (lambda ca: spoil((2, 2, math.nan))(ca).tolist(), r"\[2\] \(residue 3\) has z = nan"),
}

TAKING_COORDINATES = {
    "letters": (quendle.letters, "ca"),
    "assign": (quendle.assign, "ca"),
    "rebuild's reference": (lambda ca: quendle.rebuild(None, [0.0] * 4, [0.0] * 4, reference=ca), "reference"),
}


@pytest.mark.parametrize("function", sorted(TAKING_COORDINATES))
@pytest.mark.parametrize("case", sorted(NON_FINITE))
def test_non_finite_coordinates_raise_value_error(function, case, ubq_ca):
    call, name = TAKING_COORDINATES[function]
    make, message = NON_FINITE[case]
    with pytest.raises(ValueError, match=name + message + ": coordinates must be finite numbers$"):
        call(make(ubq_ca))


def test_score_agrees_with_assign(ubq_ca):
    a = quendle.assign(ubq_ca)
    r = np.array([i for i, c in enumerate(a.letters) if c != "R"])
    s = quendle.score(a.bend[r], a.tors[r + 1], a.bend[r + 1])
    assert s.letter == a.letters.replace("R", "")
    np.testing.assert_array_equal(s.profile, a.profile[r])
    i = r[0]
    one = quendle.score(a.bend[i], a.tors[i + 1], a.bend[i + 1])
    assert one.letter == a.letters[i]
    np.testing.assert_array_equal(one.profile, a.profile[i])
    np.testing.assert_array_equal(one.likelihoods, s.likelihoods[0])
    # The posterior is the weighted likelihoods, normalised.
    weighted = one.likelihoods * np.array(quendle.WEIGHTS)
    np.testing.assert_allclose(one.profile, weighted / weighted.sum(), rtol=1e-12)


SCORES = [
    # (bend1, torsion, bend2), shape of the result's arrays, letters
    ((1.55, 0.878, 1.55), (17,), "H"),
    ((np.float32(1.55), 0.878, 1), (17,), None),
    (([1.55], 0.878, 1.55), (1, 17), "H"),
    (([1.55, 1.55], [0.878, 0.878 - 2 * math.pi], 1.55), (2, 17), "HH"),
    ((math.nan, 0.878, 1.55), (17,), "Q"),
    (([], [], []), (0, 17), ""),
]


@pytest.mark.parametrize("triple,shape,letters", SCORES)
def test_score_shapes(triple, shape, letters):
    s = quendle.score(*triple)
    assert s.likelihoods.shape == shape and s.profile.shape == shape
    if letters is not None:
        assert s.letter == letters
    assert len(s.letter) == (1 if len(shape) == 1 else shape[0])


BAD_SCORES = [
    (("a", 1.0, 1.0), "bend1 must hold real numbers"),
    ((1.0, None, 1.0), "torsion must be an array of numbers"),
    (([1.0, 2.0, 3.0], [1.0, 2.0], 1.0), r"shapes \(3,\), \(2,\) and \(\), which do not broadcast"),
    ((np.zeros((2, 2)), 1.0, 1.0), r"1-D arrays .* shape \(2, 2\)"),
]


@pytest.mark.parametrize("args,message", BAD_SCORES)
def test_bad_scores_raise_value_error(args, message):
    with pytest.raises(ValueError, match=message):
        quendle.score(*args)


def test_rebuild_puts_the_trace_back(ubq_ca):
    a = quendle.assign(ubq_ca)
    on_reference = quendle.rebuild(a.dist, a.bend, a.tors, reference=ubq_ca)
    np.testing.assert_allclose(on_reference, ubq_ca, atol=1e-9)
    canonical = quendle.rebuild(a.dist, a.bend, a.tors)
    assert canonical.flags.owndata and canonical.shape == (len(ubq_ca), 3)
    assert canonical[0].tolist() == [0, 0, 0] and canonical[1, 1:].tolist() == [0, 0]
    b = quendle.assign(canonical)
    assert b.letters == a.letters
    np.testing.assert_allclose(b.tors[3:], a.tors[3:], atol=1e-9)


def test_rebuild_without_distances_takes_3_8():
    h = math.pi / 2
    ca = quendle.rebuild(None, [0, 0, h, h], [0, 0, 0, h])
    np.testing.assert_allclose(ca, [[0, 0, 0], [3.8, 0, 0], [3.8, 3.8, 0], [3.8, 3.8, 3.8]], atol=1e-12)
    assert quendle.rebuild([-1, 2], [0, 0], [0, 0]).tolist() == [[0, 0, 0], [2, 0, 0]]
    assert quendle.rebuild(None, [], []).shape == (0, 3)


BAD_REBUILDS = [
    (([1, 2], [1, 2, 3], [1, 2, 3]), {}, r"dist must have the length of bend and tors \(3\), not 2"),
    ((None, [1, 2, 3], [1, 2]), {}, "bend and tors must have the same length, not 3 and 2"),
    ((None, [[1, 2]], [[1, 2]]), {}, r"bend must be 1-D, not of shape \(1, 2\)"),
    ((None, ["x"], [1]), {}, "bend must hold real numbers"),
    ((None, [0, 0, 1, 1], [0, 0, 0, 1]), {"reference": np.zeros((2, 3))}, "at least 3 points, not 2"),
    ((None, [0, 0, 1, 1], [0, 0, 0, 1]), {"reference": np.zeros((4, 2))}, r"reference must have shape \(n, 3\)"),
]


@pytest.mark.parametrize("args,kwargs,message", BAD_REBUILDS)
def test_bad_rebuilds_raise_value_error(args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        quendle.rebuild(*args, **kwargs)


def test_threads_get_the_results_of_one_thread(ubq_ca):
    traces = [np.tile(ubq_ca, (50, 1)) + k for k in range(4)]
    expected = [quendle.assign(t) for t in traces]
    got = [None] * len(traces)

    def work(k):
        got[k] = quendle.assign(traces[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(traces))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for e, g in zip(expected, got):
        assert g.letters == e.letters
        np.testing.assert_array_equal(g.profile, e.profile)


def test_results_are_owned_by_python(ubq_ca):
    a = quendle.assign(ubq_ca)
    assert all(x.flags.owndata and x.flags.writeable and x.dtype == np.float64
               for x in (a.dist, a.bend, a.tors, a.profile))
    assert quendle.read(ENTRIES["1ubq"])[0].ca.flags.owndata
