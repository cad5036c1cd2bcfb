"""Inputs of the archive workflow: what quendle-batch would read, cut into shards.

The inputs are listed by quendle-batch itself (--list-inputs), so that one
job per shard reads exactly the files, in exactly the order, that one
quendle-batch run over the same inputs reads; the directory rules live in
the tool alone.

Shard files are written only when their bytes change: Snakemake decides what
is out of date by modification times, so an unchanged shard must keep its old
files untouched.
"""

import os
import subprocess


class Listing_Error(Exception):
    """quendle-batch could not list the inputs at all (status 2)."""


class Entry:
    """One file or archive to read: `path` is bytes, spelled as quendle-batch
    spells its source; `signature` tells a changed file from an unchanged one
    (size and modification time, or None when the path cannot be examined)."""

    __slots__ = ("path", "signature")

    def __init__(self, path, signature=None):
        self.path = path
        self.signature = signature


def _signature(path):
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return (st.st_size, st.st_mtime_ns)


_UNESCAPES = {b"\\": b"\\", b"t": b"\t", b"n": b"\n", b"r": b"\r", b"0": b"\0"}


def unescaped(field):
    r"""A path from its tsv spelling: \\, \t, \n, \r and \0 back to the bytes."""
    if b"\\" not in field:
        return field
    out, i = bytearray(), 0
    while i < len(field):
        c = field[i:i + 1]
        if c == b"\\" and i + 1 < len(field):
            out += _UNESCAPES.get(field[i + 1:i + 2], field[i:i + 2])
            i += 2
        else:
            out += c
            i += 1
    return bytes(out)


def list_inputs(quendle_batch, inputs):
    """What quendle-batch would read for `inputs` (its command-line words,
    e.g. ["--", DIR] or ["--list", FILE]), in order: the entries, and the
    failure lines met while listing, as the tool writes them."""
    run = subprocess.run([quendle_batch, "-q", "--list-inputs", *inputs],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode not in (0, 1):
        raise Listing_Error(run.stderr.decode(errors="replace").strip()
                            or f"quendle-batch --list-inputs ended with status {run.returncode}")
    entries = []
    for line in run.stdout.split(b"\n"):
        if line:
            path = unescaped(line)
            entries.append(Entry(path, _signature(path)))
    failures = [line + b"\n" for line in run.stderr.split(b"\n") if line]
    return entries, failures


def cut(entries, size):
    """Consecutive shards of `size` entries: adding entries at the end never
    moves an earlier entry to another shard."""
    return [entries[i:i + size] for i in range(0, len(entries), size)]


def write_if_changed(path, data):
    """Writes `data` (bytes) to `path` unless it already holds exactly that;
    the new content appears at once, through a rename. True when written."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
    return True
