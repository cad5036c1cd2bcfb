#!/usr/bin/env python3
"""Writes the committed seed inputs of the gzip target: real gzip streams the
fuzzer can cut and damage (stored, fixed and dynamic blocks, several members,
zero padding, every optional header field), and short texts it compresses
itself.

usage: make_gzip_seeds.py <dir with 1ubq.pdb> <fuzz dir>
"""
import gzip
import io
import os
import struct
import sys
import zlib

src, out = sys.argv[1], sys.argv[2]
seeds = os.path.join(out, "seeds", "gzip")
os.makedirs(seeds, exist_ok=True)
with open(os.path.join(src, "1ubq.pdb"), "rb") as f:
    pdb = f.read()
atoms = pdb[pdb.index(b"ATOM  "):][:3000]


def put(name, data):
    with open(os.path.join(seeds, name), "wb") as f:
        f.write(data)


def member(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, 16 + 15, 8, strategy)
    return c.compress(data) + c.flush()


put("dynamic_block", member(atoms, 9))
put("fixed_block", member(atoms[:400], 6, zlib.Z_FIXED))
put("stored_block", member(atoms[:300], 0))
put("huffman_only", member(atoms[:500], 6, zlib.Z_HUFFMAN_ONLY))
put("two_members_and_padding", member(atoms[:800]) + member(atoms[800:1200], 1) + b"\0" * 9)
put("empty_member", member(b""))
put("cut_in_the_middle", member(atoms)[:700])
put("trailing_junk", member(atoms[:200]) + b"junk")
# Name, comment, extra field and the header's own CRC-16.
head = b"\x1f\x8b\x08\x1e" + b"\0" * 4 + b"\0\x03" + b"\x04\x00abcd" + b"1ubq.pdb\0" + b"a comment\0"
head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
put("every_header_field", head + member(atoms[:600])[10:])
buf = io.BytesIO()
with gzip.GzipFile(filename="1ubq.pdb", mode="wb", fileobj=buf, mtime=0) as g:
    g.write(atoms[:1000])
put("file_name", buf.getvalue())
# Texts the check compresses itself (the first two bytes choose pieces and level).
put("text_small_pieces", b"\x00\x09" + atoms[:1500])
put("text_stored", b"\x2a\x00" + atoms[:700])
put("text_fixed", b"\x11\x2d" + atoms[:900])
