"""The module as a whole: its version, its documentation and its stubs."""

import ast
import inspect
import pydoc
from pathlib import Path

import numpy as np
import pytest

import quendle
from conftest import ROOT


def test_version_comes_from_the_version_file():
    assert quendle.__version__ == (ROOT / "VERSION").read_text().strip()


FUNCTIONS = ["letters", "assign", "score", "rebuild", "read", "encode_files"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_document_their_signature(name):
    doc = getattr(quendle, name).__doc__
    assert doc.startswith(name + "(") and len(doc.splitlines()) > 5


def test_help_names_every_function():
    text = pydoc.render_doc(quendle, renderer=pydoc.plaintext)
    for name in FUNCTIONS + ["ReadError", "Chain", "Assignment", "Score", "Record"]:
        assert name in text


def test_stubs_declare_every_public_name():
    stub = ast.parse((Path(quendle.__file__).parent / "__init__.pyi").read_text())
    declared = set()
    for node in stub.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
        elif isinstance(node, ast.ImportFrom):
            # "from . import svg as svg": a submodule re-exported.
            declared.update(a.asname for a in node.names if a.asname == a.name)
    assert set(quendle.__all__) <= declared
    assert set(quendle.__all__) == {n for n in dir(quendle) if not n.startswith("_")} | {"__version__"}


def small_ensemble():
    return quendle.ensemble(np.zeros((2, 4, 3)) + np.arange(4)[:, None] * [3.8, 0, 0])


# (call, the parameter it spoils): each must be a TypeError whose message
# begins with that parameter's name ("chains must be a str, not int";
# "values: the value of residue 1 must be a number, not NoneType"), never a
# cast error or a message about some value deep inside.
PDB = str(ROOT / "tests" / "data" / "1d3z.pdb")
WRONG_TYPES = [
    (lambda out: quendle.read(5), "path"),
    (lambda out: quendle.read(PDB, chains=1), "chains"),
    (lambda out: quendle.read(PDB, models=None), "models"),
    (lambda out: quendle.annotate(5, out, {1: 1.0}), "path"),
    (lambda out: quendle.annotate(PDB, 5, {1: 1.0}), "out"),
    (lambda out: quendle.annotate(PDB, out, np.array([1.0, 2.0])), "values"),
    (lambda out: quendle.annotate(PDB, out, 3.0), "values"),
    (lambda out: quendle.annotate(PDB, out, {1: None}), "values"),
    (lambda out: quendle.annotate(PDB, out, {1: 1.0}, chain=1), "chain"),
    (lambda out: quendle.encode_files(5), "paths"),
    (lambda out: quendle.encode_files(np.float64(2.0)), "paths"),
    (lambda out: list(quendle.encode_files([PDB, 42])), "each item of paths"),
    (lambda out: quendle.encode_files([PDB], threads="2"), "threads"),
    (lambda out: quendle.encode_files([PDB], chains=b"all"), "chains"),
    (lambda out: quendle.encode_files([PDB], profiles="yes"), "profiles"),
    (lambda out: quendle.ensemble(PDB, chain=5), "chain"),
    (lambda out: quendle.ensemble(object()), "source"),
    (lambda out: quendle.ensemble([PDB, 5]), r"source\[1\]"),
    (lambda out: quendle.ensemble(np.zeros((2, 4, 3)), threads="1"), "threads"),
    (lambda out: quendle.ensemble(np.zeros((2, 4, 3)), start="1"), "start"),
    (lambda out: quendle.ensemble(np.zeros((2, 4, 3)), stop=1.5), "stop"),
    (lambda out: quendle.ensemble(np.zeros((2, 4, 3)), step=np.float64(1)), "step"),
    (lambda out: quendle.ensemble(np.zeros((2, 4, 3)), profiles="yes"), "profiles"),
    (lambda out: small_ensemble().annotate(PDB, out, value=1), "value"),
    (lambda out: quendle.svg.strip(5), "letters"),
    (lambda out: quendle.svg.strip("RRHH", 5), "sequence"),
    (lambda out: quendle.svg.strip("RRHH", name=5), "name"),
    (lambda out: quendle.svg.strip("RRHH", per_row="60"), "per_row"),
    (lambda out: quendle.svg.strip("RRHH", residues=5), "residues"),
    (lambda out: quendle.svg.strip("RRHH", residues=[1.5] * 4), "residues"),
    (lambda out: quendle.svg.strip("RRHH", profile="high"), "profile"),
    (lambda out: quendle.svg.profile("RRHH", np.zeros((4, 17)), profile=np.zeros((4, 17))), "sequence"),
    (lambda out: quendle.svg.map(5), "frames"),
    (lambda out: quendle.svg.map([1, 2]), "frames"),
    (lambda out: quendle.svg.map(["RRHH"], max_rows=None), "max_rows"),
    (lambda out: quendle.svg.logo(["RRHH"], name=b"A"), "name"),
    (lambda out: quendle.svg.neq(small_ensemble(), per_row=1.0), "per_row"),
]


@pytest.mark.parametrize("call,parameter", WRONG_TYPES)
def test_a_parameter_of_the_wrong_type_is_a_type_error_naming_it(tmp_path, call, parameter):
    with pytest.raises(TypeError, match="^" + parameter + "[ :]"):
        call(tmp_path / "out.pdb")
    assert not (tmp_path / "out.pdb").exists()


def stub_parameters(stub, name):
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.FunctionDef) and node.name == name:
            a = node.args
            return [x.arg for x in a.args] + ["*"] + [x.arg for x in a.kwonlyargs]
    raise AssertionError(f"{name} is not in {stub.name}")


@pytest.mark.parametrize("module,name", [(quendle, "ensemble")] + [
    (quendle.svg, n) for n in quendle.svg.__all__])
def test_stubs_follow_the_python_functions(module, name):
    stub = Path(module.__file__).with_suffix(".pyi")
    signature = inspect.signature(getattr(module, name)).parameters.values()
    got = [p.name for p in signature if p.kind != p.KEYWORD_ONLY] + ["*"] + [
        p.name for p in signature if p.kind == p.KEYWORD_ONLY]
    assert stub_parameters(stub, name) == got
