#!/usr/bin/env python3
"""Writes the committed seed inputs of the mmcif fuzz target: pieces of the
mmCIF copies of the real entries (the start of the atom loop, a chain end with
waters, a chain change, ligands, a model change, aligned rows, the categories
before the atom loop). The small hand-written fixtures (tests/data/mmcif_*.cif)
are added as seeds by scripts/fuzz.sh.

usage: make_mmcif_seeds.py <tests/data> <fuzz dir>
"""
import gzip
import os
import sys

src, out = sys.argv[1], os.path.join(sys.argv[2], "seeds", "mmcif")
os.makedirs(out, exist_ok=True)


def lines(name):
    path = os.path.join(src, name)
    data = gzip.open(path).read() if name.endswith(".gz") else open(path, "rb").read()
    return data.split(b"\n")


def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def atom_loop(rows, block, first, last):
    """The atom loop's tags and rows first..last (0-based, end exclusive)."""
    tags = next(k for k, l in enumerate(rows) if l.startswith(b"_atom_site.id"))
    count = next(k for k in range(tags, len(rows)) if not rows[k].startswith(b"_atom_site.")) - tags
    head = b"data_" + block + b"\nloop_\n" + b"\n".join(rows[tags:tags + count]) + b"\n"
    return head + b"\n".join(rows[first:last]) + b"\n", tags + count


rows = lines("1ubq.cif")
_, start = atom_loop(rows, b"1ubq", 0, 0)
put("1ubq_atom_loop_start.cif", atom_loop(rows, b"1ubq", start, start + 30)[0])
water = next(k for k, l in enumerate(rows) if b" Awat " in l)
put("1ubq_chain_end_and_waters.cif", atom_loop(rows, b"1ubq", water - 12, water + 6)[0])
put("1ubq_header.cif", b"\n".join(rows[:min(start, 120)])[:6000] + b"\n")

rows = lines("1a0q.cif")
_, start = atom_loop(rows, b"1a0q", 0, 0)
change = next(k for k in range(start, len(rows)) if b" Hpoly " in rows[k])
put("1a0q_chain_change.cif", atom_loop(rows, b"1a0q", change - 10, change + 10)[0])
ligand = next(k for k, l in enumerate(rows) if b" L214 " in l)
put("1a0q_ligands.cif", atom_loop(rows, b"1a0q", ligand - 4, ligand + 12)[0])

rows = lines("2jo4.cif.gz")
_, start = atom_loop(rows, b"2jo4", 0, 0)
model = next(k for k in range(start, len(rows)) if rows[k].split()[-1:] == [b"2"])
put("2jo4_model_change.cif", atom_loop(rows, b"2jo4", model - 8, model + 8)[0])

rows = lines("1d3z.cif.gz")
_, start = atom_loop(rows, b"1d3z", 0, 0)
put("1d3z_aligned_rows.cif", atom_loop(rows, b"1d3z", start, start + 20)[0])
