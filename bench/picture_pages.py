"""Peak memory and page sizes of the tools' pictures on large inputs
(scripts/bench-pictures.sh). Prints one line per run; asserts nothing.

    picture_pages.py WORKDIR BUILD [LABEL]

BUILD holds quendle-batch and quendle-ensemble. The inputs are made in
WORKDIR by picture_inputs.py the first time:
  - big.cif: one chain of 200,000 residues in 3 models;
  - many.cif: one model of 10,000 chains of 76 residues;
  - list.txt: 1ubq.pdb named 10,000 times.
The runs: quendle-ensemble --html and --svg on big.cif; quendle-batch -f html
on many.cif (one file of 10,000 chains) and on list.txt (10,000 files), with
the TSV of each for reference. Peak memory is the resident set of the run
(wait4's ru_maxrss).
"""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
INPUTS = HERE / "picture_inputs.py"


def make_inputs(work):
    python = sys.executable
    if not (work / "big.cif").exists():
        subprocess.run([python, INPUTS, "chain", work / "big.cif", "200000", "3"], check=True)
    if not (work / "many.cif").exists():
        subprocess.run([python, INPUTS, "chains", work / "many.cif", "10000", "76"], check=True)
    if not (work / "list.txt").exists():
        subprocess.run([python, INPUTS, "list", work / "list.txt", HERE.parent / "examples" / "1ubq.pdb", "10000"],
                       check=True)


def run(args):
    """Runs args quietly; returns (exit status, peak resident MB, seconds)."""
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        process = subprocess.Popen([str(a) for a in args], stdout=null, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        errors = process.stderr.read().decode(errors="replace")
        process.stderr.close()
    if process.returncode != 0:
        sys.stderr.write(errors)
    return process.returncode, usage.ru_maxrss / 1024, time.monotonic() - start


def pages(paths):
    sizes = sorted(p.stat().st_size for p in paths)
    if not sizes:
        return "nothing written"
    kind = "SVG file" if paths[0].suffix == ".svg" else "page"
    return (f"{len(sizes)} {kind}{'s' if len(sizes) > 1 else ''}, largest {sizes[-1] / 1e6:.2f} MB, "
            f"{sum(sizes) / 1e6:.1f} MB in all")


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    work, build = Path(argv[1]), Path(argv[2])
    label = argv[3] if len(argv) > 3 else build.name
    work.mkdir(parents=True, exist_ok=True)
    make_inputs(work)
    out = work / f"out-{label}"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    batch, ensemble = build / "quendle-batch", build / "quendle-ensemble"
    cases = [
        ("ensemble 200,000 residues x 3 frames, --html", [ensemble, "-q", "-o", out / "e.tsv", "--html",
                                                         out / "e.html", work / "big.cif"],
         lambda: out.glob("e*.html")),
        ("ensemble 200,000 residues x 3 frames, --svg", [ensemble, "-q", "-o", out / "s.tsv", "--svg", out / "svg",
                                                        work / "big.cif"],
         lambda: (out / "svg").glob("*.svg")),
        ("ensemble 200,000 residues x 3 frames, table only", [ensemble, "-q", "-o", out / "t.tsv",
                                                             work / "big.cif"], None),
        ("batch 10,000 chains in one file, -f html", [batch, "-q", "-c", "all", "-f", "html", "-o",
                                                      out / "m.html", work / "many.cif"],
         lambda: out.glob("m*.html")),
        ("batch 10,000 chains in one file, tsv", [batch, "-q", "-c", "all", "-o", out / "m.tsv",
                                                  work / "many.cif"], None),
        ("batch 10,000 files of one chain, -f html", [batch, "-q", "-f", "html", "-o", out / "l.html", "-l",
                                                      work / "list.txt"],
         lambda: out.glob("l*.html")),
        ("batch 10,000 files of one chain, tsv", [batch, "-q", "-o", out / "l.tsv", "-l", work / "list.txt"], None),
    ]
    for name, args, written in cases:
        status, peak, seconds = run(args)
        line = f"{label}: {name}: peak {peak:.0f} MB, {seconds:.1f} s"
        if status != 0:
            line += f", exit status {status}"
        if written:
            line += ", " + pages(list(written()))
        print(line, flush=True)
    shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
