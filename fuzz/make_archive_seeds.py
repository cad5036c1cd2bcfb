#!/usr/bin/env python3
"""Writes the seeds of the archive fuzz target into fuzz/seeds/archive/.

Each seed is one byte of choices (bit 0: the target wraps the rest in gzip;
bit 1: the file is named as a structure, not an archive) and tar bytes:
small PDB members, a hard link, pax and GNU headers, a directory, a damaged
header, an archive cut short.
"""
import io
import os
import tarfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "archive")


def pdb(chain, n, x0=0.0):
    lines = []
    for i in range(1, n + 1):
        lines.append("ATOM  %5d  CA  ALA %s%4d    %8.3f%8.3f%8.3f  1.00 10.00           C\n"
                     % (i, chain, i, x0 + 3.8 * i, 0.3 * (i % 3), 0.2 * (i % 2)))
    return "".join(lines) + "TER\n"


def tar(members, fmt=tarfile.USTAR_FORMAT):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as t:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if kind == "file":
                info.size = len(data)
                t.addfile(info, io.BytesIO(data.encode()))
            elif kind == "link":
                info.type = tarfile.LNKTYPE
                info.linkname = data
                t.addfile(info)
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
    # The end-of-archive blocks only, without the padding to a full record.
    return out.getvalue()[:trim(out.getvalue())]


def trim(b):
    # Keep two zero blocks after the last non-zero block.
    end = len(b.rstrip(b"\0"))
    end = (end + 511) // 512 * 512
    return end + 1024


def write(name, choices, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([choices]) + data)


def main():
    os.makedirs(OUT, exist_ok=True)
    a, b = pdb("A", 8), pdb("B", 6, 1.0)
    two = tar([("d/", "dir", None), ("d/a.pdb", "file", a), ("d/notes.txt", "file", "x\n"), ("d/b.ent", "file", b)])
    write("two_members.tar", 0, two)
    write("two_members_gzip.tar", 1, two)
    write("two_members_named_pdb", 2, two)
    write("two_members_gzip_named_pdb", 3, two)
    links = tar([("a.pdb", "file", a), ("b.pdb", "link", "a.pdb"), ("c.data", "file", b),
                 ("d.pdb", "link", "c.data"), ("e.pdb", "link", "d.pdb"), ("f.pdb", "link", "missing.pdb")],
                tarfile.GNU_FORMAT)
    write("hard_links.tar", 0, links)
    write("hard_links_gzip.tar", 1, links)
    pax = tar([("long/" + "n" * 120 + ".pdb", "file", a), ("b.cif", "file", "data_x\n")], tarfile.PAX_FORMAT)
    write("pax_long_name.tar", 1, pax)
    damaged = bytearray(two)
    damaged[512 + 3] ^= 1  # the name of the second header: its checksum fails
    write("damaged_header.tar", 0, bytes(damaged))
    write("cut_short.tar", 1, two[:700])


if __name__ == "__main__":
    main()
