#!/usr/bin/env python3
"""Writes a PDB file of many models of one chain, a trajectory-like input for
the memory benchmark of scripts/bench-models.sh.

    make_models.py MODELS OUT.pdb [--residues N] [--ca-only]

Every model is the first chain of examples/1ubq.pdb (76 residues, its ATOM
records up to the first TER) between MODEL and ENDMDL records. With
--residues N the chain is made N residues long by repeating 1ubq's residues,
numbered 1..N, each repeat moved 3.8 Å on from the end of the one before so
that the chain stays whole. --ca-only writes the CA records alone (smaller
files; the models hold the same residues). Standard library only."""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "examples", "1ubq.pdb")


def first_chain(path):
    """The ATOM records of the first chain, as lists of residues."""
    residues = []
    key = None
    with open(path) as f:
        for line in f:
            if line.startswith("TER") or line.startswith("END"):
                break
            if not line.startswith("ATOM"):
                continue
            if line[22:27] != key:
                key = line[22:27]
                residues.append([])
            residues[-1].append(line.rstrip("\n").ljust(80))
    return residues


def ca_of(residue):
    for line in residue:
        if line[12:16] == " CA ":
            return [float(line[30:38]), float(line[38:46]), float(line[46:54])]
    raise ValueError("residue without CA")


def chain_text(residues, count, ca_only):
    """The ATOM records of a chain of `count` residues taken cyclically."""
    first = ca_of(residues[0])
    last = ca_of(residues[-1])
    # Each repeat starts 3.8 Å past the last CA of the one before, along x.
    step = [last[0] - first[0] + 3.8, last[1] - first[1], last[2] - first[2]]
    out = []
    serial = 0
    for i in range(count):
        repeat, at = divmod(i, len(residues))
        shift = [repeat * s for s in step]
        for line in residues[at]:
            if ca_only and line[12:16] != " CA ":
                continue
            serial += 1
            xyz = [float(line[30 + 8 * k:38 + 8 * k]) + shift[k] for k in range(3)]
            out.append("%s%5d%s%4d %s%8.3f%8.3f%8.3f%s" % (
                line[:6], serial % 100000, line[11:22], (i + 1) % 10000, line[27:30],
                xyz[0], xyz[1], xyz[2], line[54:80]))
    return "\n".join(out) + "\nTER\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", type=int)
    parser.add_argument("out")
    parser.add_argument("--residues", type=int, default=0, help="chain length (default: 1ubq's 76)")
    parser.add_argument("--ca-only", action="store_true", help="write the CA records alone")
    args = parser.parse_args()
    residues = first_chain(SOURCE)
    chain = chain_text(residues, args.residues or len(residues), args.ca_only)
    with open(args.out, "w") as f:
        for m in range(1, args.models + 1):
            f.write("MODEL     %4d\n" % (m % 10000))
            f.write(chain)
            f.write("ENDMDL\n")
        f.write("END\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
