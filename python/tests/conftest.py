"""Shared fixtures: the real entries, the Quendle tool, and a guard that the
module under test is the one the run meant to test."""

import os
import subprocess
from pathlib import Path

import pytest

import quendle

ROOT = Path(__file__).resolve().parents[2]
ENTRIES = {
    "1ubq": ROOT / "examples" / "1ubq.pdb",
    "1a0q": ROOT / "tests" / "data" / "1a0q.pdb",
    "1d3z": ROOT / "tests" / "data" / "1d3z.pdb",
    "2jo4": ROOT / "tests" / "data" / "2jo4.pdb",
}


def pytest_configure(config):
    # A stale module found on sys.path would make every test meaningless.
    expected = os.environ.get("QUENDLE_EXPECT_BUILD")
    if expected:
        got = Path(quendle.__file__).resolve().parent
        if got != Path(expected).resolve():
            raise pytest.UsageError(f"testing quendle from {got}, expected {expected}")


@pytest.fixture(scope="session")
def quendle_tool():
    """Runs the Quendle tool on a file: returns (sequence, letters)."""
    binary = os.environ.get("QUENDLE_BINARY")
    if not binary:
        pytest.skip("QUENDLE_BINARY is not set")

    def run(path, tmp_path):
        out = tmp_path / "out.cle"
        subprocess.run([binary, str(path), str(out)], check=True)
        lines = out.read_text().split("\n")
        assert lines[2:] == [""]
        return lines[0], lines[1]

    return run


@pytest.fixture(scope="session")
def ubq_ca():
    return quendle.read(ENTRIES["1ubq"])[0].ca
