"""Inputs for the pictures' size and memory benchmark (scripts/bench-pictures.sh).

    picture_inputs.py chain OUT.cif RESIDUES FRAMES
        one chain of RESIDUES CA atoms in FRAMES models (mmCIF, so residue
        numbers never wrap): runs of helix and strand angles with some noise,
        each model the first moved by a small random displacement, so that
        the letters of a residue differ now and then between frames;
    picture_inputs.py chains OUT.cif CHAINS RESIDUES
        one model of CHAINS chains of RESIDUES CA atoms each (chain IDs A0,
        A1, ...), as a large complex or a file of many peptides;
    picture_inputs.py list OUT.txt FILE COPIES
        a list of COPIES lines naming FILE, for quendle-batch --list.

The same arguments give the same file, byte for byte.
"""

import math
import random
import sys

AMINO_ACIDS = ["ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE",
               "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"]
# (bend, torsion) in degrees of a CA trace: helix and strand.
SHAPES = [(91.0, 50.0), (120.0, -170.0)]


def chain_trace(n, rng):
    """n CA positions 3.8 A apart following runs of helix or strand angles."""
    points = [(0.0, 0.0, 0.0), (3.8, 0.0, 0.0), (3.8 + 3.8 * math.cos(1.2), 3.8 * math.sin(1.2), 0.0)]
    shape = SHAPES[0]
    while len(points) < n:
        if rng.random() < 0.08:
            shape = SHAPES[rng.randrange(2)]
        bend = math.radians(shape[0] + rng.gauss(0, 6))
        torsion = math.radians(shape[1] + rng.gauss(0, 12))
        a, b, c = points[-3], points[-2], points[-1]
        bc = [c[k] - b[k] for k in range(3)]
        length = math.sqrt(sum(v * v for v in bc))
        bc = [v / length for v in bc]
        ab = [b[k] - a[k] for k in range(3)]
        normal = [ab[1] * bc[2] - ab[2] * bc[1], ab[2] * bc[0] - ab[0] * bc[2], ab[0] * bc[1] - ab[1] * bc[0]]
        length = math.sqrt(sum(v * v for v in normal)) or 1.0
        normal = [v / length for v in normal]
        m = [normal[1] * bc[2] - normal[2] * bc[1], normal[2] * bc[0] - normal[0] * bc[2],
             normal[0] * bc[1] - normal[1] * bc[0]]
        d = [-3.8 * math.cos(bend), 3.8 * math.sin(bend) * math.cos(torsion), 3.8 * math.sin(bend) * math.sin(torsion)]
        points.append(tuple(c[k] + d[0] * bc[k] + d[1] * m[k] + d[2] * normal[k] for k in range(3)))
    return points[:n]


def write_header(out):
    out.write("data_picture_bench\nloop_\n")
    for column in ("group_PDB", "id", "type_symbol", "label_atom_id", "label_comp_id", "label_asym_id",
                   "Cartn_x", "Cartn_y", "Cartn_z", "auth_seq_id", "auth_asym_id", "pdbx_PDB_model_num"):
        out.write(f"_atom_site.{column}\n")


def write_chain(path, n, frames):
    rng = random.Random(n * 1000 + frames)
    trace = chain_trace(n, rng)
    names = [AMINO_ACIDS[rng.randrange(20)] for _ in range(n)]
    with open(path, "w") as out:
        write_header(out)
        serial = 0
        for model in range(1, frames + 1):
            lines = []
            for i, (x, y, z) in enumerate(trace):
                if model > 1:
                    x, y, z = x + rng.gauss(0, 0.3), y + rng.gauss(0, 0.3), z + rng.gauss(0, 0.3)
                serial += 1
                lines.append(f"ATOM {serial} C CA {names[i]} A {x:.3f} {y:.3f} {z:.3f} {i + 1} A {model}\n")
            out.writelines(lines)


def write_chains(path, chains, n):
    rng = random.Random(chains * 1000 + n)
    with open(path, "w") as out:
        write_header(out)
        serial = 0
        for c in range(chains):
            chain = f"A{c}"
            lines = []
            for i, (x, y, z) in enumerate(chain_trace(n, rng)):
                serial += 1
                name = AMINO_ACIDS[rng.randrange(20)]
                lines.append(f"ATOM {serial} C CA {name} {chain} {x:.3f} {y:.3f} {z:.3f} {i + 1} {chain} 1\n")
            out.writelines(lines)


def main(argv):
    if len(argv) == 5 and argv[1] == "chain":
        write_chain(argv[2], int(argv[3]), int(argv[4]))
    elif len(argv) == 5 and argv[1] == "chains":
        write_chains(argv[2], int(argv[3]), int(argv[4]))
    elif len(argv) == 5 and argv[1] == "list":
        with open(argv[2], "w") as out:
            out.write((argv[3] + "\n") * int(argv[4]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
