"""The pictures in a real browser (headless Chromium): each page loads
without console errors, each SVG is drawn at the size it states, every drawn
shape shows its letter's colour on screen, and the DOM holds one tooltip per
residue whose letter is the one the TSV gives. The tracks' bars stand at
the TSV's values on their axes, and the labels of every axis stay apart."""

import math
import os
import re
import subprocess
from pathlib import Path

import pytest

from headless import Browser, find_browser

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
PICTURES = ROOT / "docs" / "pictures"
BATCH = os.environ.get("QUENDLE_BATCH_BINARY")
ENSEMBLE = os.environ.get("QUENDLE_ENSEMBLE_BINARY")
COMPARE = os.environ.get("QUENDLE_COMPARE_BINARY")
INDEX = os.environ.get("QUENDLE_INDEX_BINARY")
SEARCH = os.environ.get("QUENDLE_SEARCH_BINARY")
LETTER = re.compile(r", (?:letter|consensus) ([A-R])")
NO_LETTER = re.compile(r", (?:letter|consensus) R(?! \(no letter\))")

# Per SVG: its size as stated and as drawn, its tooltips, and points inside
# its coloured shapes with the colour each must show (at most 400 a picture,
# evenly spread).
INSPECT = r"""
(() => {
  const rgb = c => c.match(/\d+/g).slice(0, 3).map(Number);
  return [...document.querySelectorAll('svg')].map(svg => {
    const box = svg.getBoundingClientRect();
    const points = [];
    for (const el of svg.querySelectorAll('rect[class], path[class]')) {
      const cls = el.getAttribute('class');
      if (!/^[fs][A-R]$/.test(cls)) continue;
      const style = getComputedStyle(el);
      if (el.tagName === 'rect') {
        const r = el.getBoundingClientRect();
        if (r.width >= 4 && r.height >= 4)
          points.push([r.x + 1.5, r.y + 1.5, rgb(style.fill)]);  // a corner: the letter sits in the middle
      } else {
        for (const m of el.getAttribute('d').matchAll(/M(\d+) (\d+)v(\d+)/g)) {
          if (+m[3] >= 2) points.push([box.x + +m[1], box.y + +m[2] + +m[3] / 2, rgb(style.stroke)]);
        }
      }
    }
    const step = Math.max(1, Math.floor(points.length / 400));
    return {
      kind: svg.getAttribute('class'),
      residues: +svg.getAttribute('data-residues'),
      width: +svg.getAttribute('width'), height: +svg.getAttribute('height'),
      drawn: [box.width, box.height],
      titles: [...svg.querySelectorAll('title')].map(t => t.textContent),
      points: points.filter((_, i) => i % step === 0).map(p => [Math.floor(p[0]), Math.floor(p[1]), p[2]]),
    };
  });
})()
"""


# Per picture with an axis down its left (map, neq, change_rate): the axis
# labels (text, box) and ticks (screen y) in order, and per residue the
# screen top and height of its bar (or of the map's hit column).
AXES = r"""
(() => [...document.querySelectorAll('svg')].filter(svg =>
    ['quendle-map', 'quendle-neq', 'quendle-change_rate'].includes(svg.getAttribute('class'))).map(svg => {
  const box = svg.getBoundingClientRect();
  const rect = r => [r.left, r.top, r.right, r.bottom];
  return {
    kind: svg.getAttribute('class'),
    box: rect(box),
    labels: [...svg.querySelectorAll('text.e')].map(t => [t.textContent, rect(t.getBoundingClientRect())]),
    ticks: [...svg.querySelectorAll('path.k')].filter(p => /^M\d+ \d+h3$/.test(p.getAttribute('d')))
                .map(p => p.getBoundingClientRect().top),
    bars: [...svg.querySelectorAll('rect.hit')].map(hit => {
      const bar = hit.parentNode.tagName === 'g' ? hit.parentNode.querySelector('rect:not(.hit)') : hit;
      const r = bar.getBoundingClientRect();
      return [r.top, r.height];
    }),
  };
}))()
"""


def labels_apart(picture):
    """Each axis label lies inside its picture, left of the ticks, and no two
    of one row overlap."""
    left, top, right, bottom = picture["box"]
    boxes = [box for _, box in picture["labels"]]
    for l, t, r, b in boxes:
        assert left <= l and r <= left + 41 and top <= t and b <= bottom + 1, (picture["kind"], boxes)
    for (_, t1, _, b1), (_, t2, _, b2) in zip(boxes, boxes[1:]):
        assert b1 <= t2 + 1 or t2 < t1, (picture["kind"], boxes)  # t2 < t1: the next row starts


def check_track(picture, values):
    """The bars stand at `values` on the axis the ticks show: the axis runs
    from its first label to its last, each row of residues with its own."""
    labels = [float(text) for text, _ in picture["labels"]]
    rows = len([v for v in labels if v == labels[0]])
    per_row = len(labels) // rows
    low, high = labels[0], labels[per_row - 1]
    assert labels == labels[:per_row] * rows
    for i, (value, (top, height)) in enumerate(zip(values, picture["bars"])):
        row = min(i // 60, rows - 1)
        base, peak = picture["ticks"][row * per_row], picture["ticks"][row * per_row + per_row - 1]
        if math.isnan(value):
            assert height == pytest.approx(2), (picture["kind"], i)
            continue
        assert top + height == pytest.approx(base, abs=0.6), (picture["kind"], i)
        assert height == pytest.approx((value - low) / (high - low) * (base - peak), abs=1.1), (picture["kind"], i)
    return low, high


@pytest.fixture(scope="module")
def browser():
    binary = find_browser()
    if binary is None:
        pytest.fail("no headless browser found: install chromium-headless-shell (or set QUENDLE_BROWSER)")
    with Browser(binary) as b:
        yield b


def batch(*args):
    if not BATCH:
        pytest.fail("QUENDLE_BATCH_BINARY is not set")
    return subprocess.run([BATCH, *map(str, args)], capture_output=True, text=True)


def tsv_letters(*args):
    r = batch("-q", *args)
    assert r.returncode in (0, 1), r.stderr
    return [line.split("\t")[5] for line in r.stdout.splitlines()[1:]]


def consensus(frames):
    out = ""
    for column in zip(*frames):
        counts = {c: column.count(c) for c in "ABCDEFGHIJKLMNOPQ"}
        best = max(counts.values())
        out += "R" if best == 0 else min(c for c in counts if counts[c] == best)
    return out


def check_page(browser, url):
    """Loads url and checks every picture on it; returns the pictures' records."""
    assert browser.load(url) == [], url
    width, height = browser.evaluate(
        "[document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
    width, height = max(int(width), 64), max(int(height), 64)
    image = browser.screenshot(width, height)
    svgs = browser.evaluate(INSPECT)
    assert svgs, url
    for svg in svgs:
        assert svg["drawn"] == pytest.approx([svg["width"], svg["height"]], abs=0.01), (url, svg["kind"])
        assert len(svg["titles"]) == svg["residues"], (url, svg["kind"])
        assert svg["points"], (url, svg["kind"])
        for x, y, colour in svg["points"]:
            assert image.pixel(x, y) == tuple(colour), (url, svg["kind"], x, y)
    return svgs


def drawn_letters(svg):
    return "".join(LETTER.search(t).group(1) for t in svg["titles"])


def test_example_pictures(browser):
    frames = tsv_letters("-m", "all", DATA / "1d3z.pdb")
    assert len(frames) == 10
    expected = {"strip": frames[0], "profile": frames[0], "map": consensus(frames),
                "logo": consensus(frames), "neq": consensus(frames), "change_rate": consensus(frames)}
    for kind, letters in expected.items():
        svgs = check_page(browser, (PICTURES / f"{kind}.svg").as_uri())
        assert [s["kind"] for s in svgs] == [f"quendle-{kind}"]
        assert drawn_letters(svgs[0]) == letters, kind
        # The R of no letter says so; arginine (ubiquitin has four) is R too.
        assert not [t for t in svgs[0]["titles"] if NO_LETTER.search(t)], kind
        assert len([t for t in svgs[0]["titles"] if re.search(r"residue \d+ R,", t)]) == 4, kind
    palette = check_page(browser, (PICTURES / "palette.svg").as_uri())
    assert [t.split(":")[0] for t in palette[0]["titles"]] == [f"letter {c}" for c in "ABCDEFGHIJKLMNOPQR"]


def test_batch_report(browser, tmp_path):
    inputs = [ROOT / "examples" / "1ubq.pdb", DATA / "two_chains.pdb", DATA / "1d3z.pdb"]
    (tmp_path / "empty.pdb").write_text("")
    report = tmp_path / "report.html"
    r = batch("-q", "-c", "all", "-f", "html", "--profiles", "-o", report, *inputs, tmp_path / "empty.pdb")
    assert r.returncode == 1 and "empty.pdb: file is empty" in r.stderr
    svgs = check_page(browser, report.as_uri())
    strips = [s for s in svgs if s["kind"] == "quendle-strip"]
    profiles = [s for s in svgs if s["kind"] == "quendle-profile"]
    assert [drawn_letters(s) for s in strips] == tsv_letters("-c", "all", *inputs)
    assert [drawn_letters(s) for s in profiles] == [drawn_letters(s) for s in strips]


def test_ensemble_report(browser, tmp_path):
    if not ENSEMBLE:
        pytest.fail("QUENDLE_ENSEMBLE_BINARY is not set")
    page = tmp_path / "ensemble.html"
    r = subprocess.run([ENSEMBLE, "-q", "-o", tmp_path / "table.tsv", "--html", page, DATA / "2jo4.pdb"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    rows = [line.split("\t") for line in (tmp_path / "table.tsv").read_text().splitlines()[1:]]
    svgs = check_page(browser, page.as_uri())
    assert [s["kind"] for s in svgs] == ["quendle-strip", "quendle-map", "quendle-logo", "quendle-neq",
                                         "quendle-change_rate"]
    for svg in svgs:
        assert drawn_letters(svg) == "".join(row[3] for row in rows), svg["kind"]
        assert [t.split(",")[1] for t in svg["titles"]] == [f" residue {row[1]} {row[2]}" for row in rows]
        assert not [t for t in svg["titles"] if NO_LETTER.search(t)], svg["kind"]
    # The title says which file and how many frames.
    title = f"quendle-ensemble: {DATA / '2jo4.pdb'}, chain A, 10 frames"
    assert browser.evaluate("[document.title, document.querySelector('h1').textContent]") == [title, title]
    pictures = {p["kind"]: p for p in browser.evaluate(AXES)}
    for picture in pictures.values():
        labels_apart(picture)
    # Frames 1 to 10 down the map, each label at its frame's row.
    frame_map = pictures["quendle-map"]
    frames = [int(text) for text, _ in frame_map["labels"]]
    assert frames[0] == 1 and frames[-1] == 10 and frames == sorted(set(frames))
    rows_top = frame_map["bars"][0][0]
    row = frame_map["bars"][0][1] / 10
    for frame, y in zip(frames, frame_map["ticks"]):
        assert rows_top + (frame - 1) * row <= y <= rows_top + frame * row, (frame, y)
    # neq from 1 to the largest rounded up; change_rate from 0; the
    # tallest bar of each fills at least two thirds of its track.
    for kind, column, low in (("quendle-neq", 4, 1), ("quendle-change_rate", 5, 0)):
        values = [float(row[column]) for row in rows]
        largest = max(v for v in values if not math.isnan(v))
        axis = check_track(pictures[kind], values)
        assert axis[0] == low and largest <= axis[1] and largest - low >= 2 / 3 * (axis[1] - low), (kind, axis)
    assert check_track(pictures["quendle-neq"], [float(row[4]) for row in rows])[1] == math.ceil(
        max(float(row[4]) for row in rows if row[4] != "nan"))


def test_compare_report(browser, tmp_path):
    if not COMPARE:
        pytest.fail("QUENDLE_COMPARE_BINARY is not set")
    # 1d3z's models 1-5 against 6-10.
    blocks = re.findall(r"^MODEL.*?^ENDMDL.*?\n", (DATA / "1d3z.pdb").read_text(), re.S | re.M)
    assert len(blocks) == 10
    (tmp_path / "a.pdb").write_text("".join(blocks[:5]) + "END\n")
    (tmp_path / "b.pdb").write_text("".join(blocks[5:]) + "END\n")
    page = tmp_path / "compare.html"
    r = subprocess.run([COMPARE, "-q", "-o", tmp_path / "table.tsv", "--html", page, tmp_path / "a.pdb",
                        tmp_path / "b.pdb"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    rows = [line.split("\t") for line in (tmp_path / "table.tsv").read_text().splitlines()[1:]]
    svgs = check_page(browser, page.as_uri())
    # Two rows of residues (60 and 16), each: A's strip, B's, the jsd track, A's logo, B's.
    kinds = ["quendle-strip", "quendle-strip", "quendle-jsd", "quendle-logo", "quendle-logo"]
    assert [s["kind"] for s in svgs] == kinds * 2
    for column, side in ((6, [0, 3]), (7, [1, 4])):
        for k in side:
            assert drawn_letters(svgs[k]) + drawn_letters(svgs[k + 5]) == "".join(row[column] for row in rows)
    jsd = [t for s in (svgs[2], svgs[7]) for t in s["titles"]]
    assert [re.search(r"jsd (\S+),", t).group(1) for t in jsd] == [
        "n/a" if row[3] == "nan" else f"{float(row[3]):.3f}" for row in rows]
    # Residue over residue: a residue's column is at the same x in all five.
    assert len({s["width"] for s in svgs[:5]}) == 1


# Per page: its pictures (kind, size stated and drawn, tooltips) and the
# links of its navigation.
PAGE = r"""
(() => ({
  svgs: [...document.querySelectorAll('svg')].map(svg => {
    const box = svg.getBoundingClientRect();
    return {kind: svg.getAttribute('class'), width: +svg.getAttribute('width'),
            height: +svg.getAttribute('height'), drawn: [box.width, box.height],
            titles: svg.querySelectorAll('title').length};
  }),
  links: [...document.querySelectorAll('nav.pages a')].map(a => a.href),
}))()
"""

PAGE_LIMIT = 4 << 20  # bytes, as the help text says


def helix_cif(path, residues, models):
    rows = []
    for model in range(1, models + 1):
        for i in range(residues):
            turn = 1.745 * i + 0.3 * math.sin(0.05 * i * model)
            rows.append(f"ATOM {i + 1} C CA ALA A {2.3 * math.cos(turn):.3f} {2.3 * math.sin(turn):.3f} "
                        f"{1.5 * i:.3f} {i + 1} A {model}\n")
    columns = ("group_PDB", "id", "type_symbol", "label_atom_id", "label_comp_id", "label_asym_id", "Cartn_x",
               "Cartn_y", "Cartn_z", "auth_seq_id", "auth_asym_id", "pdbx_PDB_model_num")
    path.write_text("data_helix\nloop_\n" + "".join(f"_atom_site.{c}\n" for c in columns) + "".join(rows))


def open_every_page(browser, first):
    """Follows the links from the first page: every page the tool wrote opens
    without console errors and draws its pictures at their stated sizes, and
    the links lead to exactly those pages. Returns the pages' pictures."""
    written = sorted(first.parent.glob(first.stem + "*" + first.suffix))
    seen, todo, pictures = set(), [first.as_uri()], []
    while todo:
        url = todo.pop()
        if url in seen:
            continue
        seen.add(url)
        path = Path(url[len("file://"):])
        assert path.stat().st_size <= PAGE_LIMIT, path
        assert browser.load(url) == [], url
        page = browser.evaluate(PAGE)
        for svg in page["svgs"]:
            assert svg["drawn"] == pytest.approx([svg["width"], svg["height"]], abs=0.01), (url, svg["kind"])
        pictures += page["svgs"]
        todo += page["links"]
    assert sorted(seen) == [p.as_uri() for p in written]
    assert len(written) >= 2
    return pictures


def test_large_reports_go_on_pages_that_each_open(browser, tmp_path):
    if not ENSEMBLE:
        pytest.fail("QUENDLE_ENSEMBLE_BINARY is not set")
    (tmp_path / "list.txt").write_text(f"{ROOT / 'examples' / '1ubq.pdb'}\n" * 300)
    r = batch("-q", "-f", "html", "-o", tmp_path / "report.html", "-l", tmp_path / "list.txt")
    assert r.returncode == 0, r.stderr
    strips = [s for s in open_every_page(browser, tmp_path / "report.html") if s["kind"] == "quendle-strip"]
    assert len(strips) == 300 and all(s["titles"] == 76 for s in strips)

    helix = tmp_path / "helix.cif"
    helix_cif(helix, 8000, 2)
    r = subprocess.run([ENSEMBLE, "-q", "-o", tmp_path / "table.tsv", "--html", tmp_path / "page.html", helix],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    pictures = open_every_page(browser, tmp_path / "page.html")
    for kind in ("quendle-strip", "quendle-map", "quendle-logo", "quendle-neq", "quendle-change_rate"):
        assert sum(s["titles"] for s in pictures if s["kind"] == kind) == 8000, kind


def index_and_search(index, inputs, *search_args):
    """Builds index from inputs, then runs quendle-search on it."""
    if not INDEX or not SEARCH:
        pytest.fail("QUENDLE_INDEX_BINARY or QUENDLE_SEARCH_BINARY is not set")
    if inputs:
        r = subprocess.run([INDEX, "build", "-q", "--chains", "all", "--models", "all", index, *inputs], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
    return subprocess.run([SEARCH, index, "-q", *map(str, search_args)], capture_output=True, text=True)


def test_search_report(browser, tmp_path):
    index = tmp_path / "shapes.idx"
    query = ["--query", ROOT / "examples" / "1ubq.pdb", "--chain", "A", "--residues", "1-12"]
    table = index_and_search(index, [ROOT / "examples" / "1ubq.pdb", DATA / "1a0q.pdb", DATA / "1d3z.pdb"], *query)
    assert table.returncode == 0, table.stderr
    hits = [line.split("\t") for line in table.stdout.splitlines()[1:]]
    assert len(hits) >= 3
    page = tmp_path / "hits.html"
    r = index_and_search(index, [], *query, "-f", "html", "-o", page)
    assert r.returncode == 0, r.stderr
    svgs = check_page(browser, page.as_uri())
    assert [s["kind"] for s in svgs] == ["quendle-strip"] * (len(hits) + 1)
    # The query's letters as read in its chain, then each hit's, under it and as wide.
    assert drawn_letters(svgs[0]) == tsv_letters(ROOT / "examples" / "1ubq.pdb")[0][:12]
    assert [drawn_letters(s) for s in svgs[1:]] == [hit[8] for hit in hits]
    assert all(s["width"] == svgs[0]["width"] for s in svgs)
    headings = browser.evaluate("[...document.querySelectorAll('h2')].map(h => h.textContent)")
    assert headings[1:] == [f"hit {i + 1}: {h[0]}, model {h[1]}, chain {h[2]}, residues {h[3]} to {h[4]}, "
                            f"RMSD {h[6]} \u00c5" for i, h in enumerate(hits)]

    # Many hits: pages of at most 4 MiB, each opening, linked from the first.
    helix = tmp_path / "helix.cif"
    helix_cif(helix, 8000, 1)
    r = index_and_search(tmp_path / "helix.idx", [helix], "--letters", "......", "--max-hits", "3000",
                         "-f", "html", "-o", tmp_path / "many.html")
    assert r.returncode == 0, r.stderr
    strips = [s for s in open_every_page(browser, tmp_path / "many.html") if s["kind"] == "quendle-strip"]
    assert len(strips) == 3000 and all(s["titles"] == 6 for s in strips)
