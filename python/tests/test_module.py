"""The module as a whole: its version, its documentation and its stubs."""

import ast
import pydoc
from pathlib import Path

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
