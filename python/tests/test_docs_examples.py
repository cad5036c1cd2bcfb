"""Every Python example in the README and in docs/ runs as shown: each
```python block is run as a script by the interpreter under test, from a
copy of the repository's layout (tests/, docs/ and examples/ as they are,
examples/out/ empty and writable), and where an output block follows it,
the script prints exactly that."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quendle
from conftest import ROOT

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# A python block, then (after blank lines only) the plain block it prints.
BLOCK = re.compile(r"^```python\n(.*?)^```\n(?:\s*\n)*(?:^```\n(.*?)^```\n)?", re.M | re.S)


def examples():
    for page in PAGES:
        text = page.read_text()
        for match in BLOCK.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), match.group(2), id=f"{page.relative_to(ROOT)}:{line}")


def test_the_pages_hold_python_examples():
    assert len(list(examples())) >= 6


@pytest.mark.parametrize("code, shown", examples())
def test_example_runs_as_shown(tmp_path, code, shown):
    for name in ("tests", "docs"):
        (tmp_path / name).symlink_to(ROOT / name)
    (tmp_path / "examples" / "out").mkdir(parents=True)
    for entry in (ROOT / "examples").iterdir():
        if entry.name != "out":
            (tmp_path / "examples" / entry.name).symlink_to(entry)
    for module in re.findall(r"^import (\w+)", code, re.M):
        if module != "quendle":
            pytest.importorskip(module)
    # The module under test, wherever this run imported it from.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(quendle.__file__).parent.parent),
                                                      env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    if shown is not None:
        assert run.stdout == shown
