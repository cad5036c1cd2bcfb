#!/usr/bin/env python3
"""Writes the committed seed inputs of the fuzz targets.

Reader seeds are pieces of real structures (the parts where the line rules
matter: first atoms, chain ends, models, hetero groups) and small hand-made
files for each rule. Letter seeds are real CA traces and the shapes that are
hard for the geometry (straight, coincident, breaks at exactly 2.5 and 4.5).

usage: make_seeds.py <dir with 1ubq.pdb 1a0q.pdb 1d3z.pdb 2jo4.pdb> <fuzz dir>
"""
import math
import os
import struct
import sys

src, out = sys.argv[1], sys.argv[2]
reader = os.path.join(out, "seeds", "reader")
letters = os.path.join(out, "seeds", "letters")
text = os.path.join(out, "seeds", "text")
for d in (reader, letters, text):
    os.makedirs(d, exist_ok=True)


def lines_of(name):
    with open(os.path.join(src, name), "rb") as f:
        return f.read().split(b"\n")


def put(directory, name, data):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def piece(name, first, last):
    """Lines first..last (1-based, inclusive) of a structure, LF-ended."""
    return b"\n".join(lines_of(name)[first - 1:last]) + b"\n"


# Pieces of real files.
put(reader, "1ubq_first_atoms.pdb", piece("1ubq.pdb", 318, 360))
put(reader, "1ubq_chain_end_and_waters.pdb", piece("1ubq.pdb", 900, 930))
put(reader, "1a0q_chain_break_ter.pdb", piece("1a0q.pdb", 2185, 2225))
put(reader, "1d3z_model_start.pdb", piece("1d3z.pdb", 168, 200))
put(reader, "1d3z_endmdl.pdb", piece("1d3z.pdb", 1390, 1412))
put(reader, "2jo4_hetatm_cap.pdb", piece("2jo4.pdb", 412, 450))
put(reader, "2jo4_second_chain.pdb", piece("2jo4.pdb", 695, 712))

# Hand-made files, one rule each.
ca = b"ATOM      2  CA  MET A   1      26.266  25.413   2.842  1.00 10.38           C"
ca2 = b"ATOM     10  CA  GLN A   2      26.850  29.021   3.898  1.00  9.07           C"
ca3 = b"ATOM     19  CA  ILE A   3      26.235  30.058   7.497  1.00  7.06           C"
three = ca + b"\n" + ca2 + b"\n" + ca3 + b"\n"
put(reader, "three_residues.pdb", three)
put(reader, "crlf.pdb", three.replace(b"\n", b"\r\n") + b"TER\r\n")
put(reader, "lone_cr.pdb", three.replace(b"\n", b"\r"))
put(reader, "no_final_newline.pdb", three.rstrip(b"\n"))
put(reader, "only_ter.pdb", b"TER\n")
put(reader, "nul_in_record.pdb", ca[:20] + b"\0" + ca[21:] + b"\n" + ca2[:35] + b"\0" + ca2[36:] + b"\n")
put(reader, "short_ca_45.pdb", ca[:45] + b"\n")
put(reader, "short_ca_46.pdb", ca[:46] + b"\n")
put(reader, "short_candidate_12.pdb", b"ATOM      2 \n")
put(reader, "calcium.pdb", b"HETATM 1000 CA    CA A 101      10.000  10.000  10.000  1.00  0.00          CA\n" + ca + b"\n")
put(reader, "altloc_and_insertion.pdb",
    ca[:16] + b"A" + ca[17:] + b"\n" + ca[:16] + b"B" + ca[17:] + b"\n" +
    ca2 + b"\n" + ca2[:26] + b"A" + ca2[27:] + b"\n" + ca + b"\n")
put(reader, "touching_numbers.pdb", ca[:30] + b"-100.000-200.000-300.000" + ca[54:] + b"\n")
put(reader, "odd_numbers.pdb", ca[:30] + b"  1e3   0x1p4    inf   " + b"\n" + ca2[:30] + b"   nan   -.5e-2  +7.  " + b"\n")
put(reader, "short_lines.pdb", b"A\nAT\nATO\nTE\nEND")
put(reader, "lower_case_name.pdb", ca[:17] + b"ala" + ca[20:] + b"\n")
put(reader, "long_line.pdb", ca + b" " * 400 + b"\n" + ca2 + b"\n")
put(reader, "endmdl.pdb", b"MODEL        1\n" + three + b"ENDMDL\n" + three)


def ca_trace(name):
    """CA points of the first chain by the reader's rules (good enough for seeds)."""
    points, keys = [], set()
    for line in lines_of(name):
        if line[:3] in (b"TER", b"END"):
            break
        if line[:4] in (b"ATOM", b"HETA") and line[13:15] == b"CA" and len(line) >= 54:
            key = line[21:27]
            if key in keys:
                continue
            keys.add(key)
            points.append((float(line[30:38]), float(line[38:46]), float(line[46:54])))
    return points


def raw(points):
    return bytes([0]) + b"".join(struct.pack("<3d", *p) for p in points)


def steps(codes):
    return bytes([2]) + bytes(codes)


for name in ("1ubq.pdb", "1a0q.pdb", "2jo4.pdb"):
    pts = ca_trace(name)
    put(letters, "trace_" + name.replace(".pdb", ""), raw(pts[:120]))

# A regular helix: 3.8 A bonds, bend 1.55, torsion 0.878.
helix = []
b, t, d = 1.55, 0.878, 3.8
for i in range(12):
    helix.append((2.3 * math.cos(i * 1.745), 2.3 * math.sin(i * 1.745), 1.5 * i))
put(letters, "helix_like", raw(helix))
put(letters, "helix_with_nan", raw(helix[:5] + [(float("nan"), 0.0, 0.0)] + helix[6:]))
# Step codes index the table of awkward values: 0 is 0.0, 4 is 3.8, 6 is 2.5,
# 7 is 4.5, 19 is NaN, 20 is infinity.
put(letters, "straight_line", steps([4, 0, 0] * 6))
put(letters, "coincident", steps([4, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 4, 0, 0]))
put(letters, "exact_break_limits", steps([6, 0, 0, 0, 7, 0, 0, 0, 6, 7, 0, 0, 0, 6, 0]))
put(letters, "nan_and_inf_steps", steps([4, 0, 0, 0, 4, 0, 19, 0, 0, 0, 0, 4, 20, 0, 0, 4, 4, 0]))
put(letters, "one_point", bytes([1, 3, 3, 3]))
put(letters, "two_points", bytes([1, 0, 0, 0, 4, 0, 0]))
put(letters, "empty", b"")


# Text seeds: a separator byte, a byte for the decimals tested (value + 3),
# then the line.
def text_seed(name, sep, decimals, line):
    put(text, name, bytes([ord(sep), decimals + 3]) + line)


text_seed("int_blanks", " ", 2, b"  42  ")
text_seed("int_negative", " ", 2, b"-7")
text_seed("int_plus", " ", 2, b"+7")
text_seed("int_inner_blank", " ", 2, b"4 2")
text_seed("int_tab", " ", 2, b"\t5")
text_seed("lone_minus", " ", 2, b" - ")
text_seed("empty", " ", 2, b"")
text_seed("int_limits", " ", 2, b"-2147483648")
text_seed("int_overflow", " ", 2, b"2147483648")
text_seed("long_overflow", " ", 2, b"99999999999999999999")
text_seed("dou_two_places", " ", 2, b"3.14159")
text_seed("dou_bad_place", " ", 2, b"3.1x")
text_seed("dou_point_first", " ", 2, b"-.5")
text_seed("dou_point_last", " ", 2, b"5.")
text_seed("dou_exponent", " ", 1, b"1.5e3")
text_seed("dou_two_points", " ", 1, b"1.2.3")
text_seed("dou_no_decimals", " ", 0, b"7.e99999")
text_seed("split_blanks", " ", 2, b"  1  2 3 ")
text_seed("split_commas", ",", 2, b",,a,,b,")
text_seed("split_int_word", ",", 2, b"x,5")
text_seed("split_numbers", ";", 2, b"1e308;-1e309;nan;0x1p-1074;inf;.5;-")
text_seed("line_end_cr", "\r", 2, b"abc\r\r")
text_seed("case_mixed", "|", 2, b"AbC|xYz|\xc3\x84\x80\xff|@[`{")
text_seed("nul_inside", ",", 2, b"12,3\x0045,6")
