"""Inputs of the archive workflow: what quendle-batch would read, cut into shards.

The walk follows quendle-batch's own rules, so that one job per shard reads
exactly the files, in exactly the order, that one quendle-batch run over the
same inputs reads: each directory's entries in byte order of their names,
regular files kept when named *.pdb, *.ent, *.cif or *.mmcif, optionally
followed by .gz (any case); symbolic links followed, each directory searched
once per input, a link back to a directory above it reported as a loop.

Shard files are written only when their bytes change: Snakemake decides what
is out of date by modification times, so an unchanged shard must keep its old
files untouched.
"""

import os
import stat

STRUCTURE_SUFFIXES = (b".pdb", b".ent", b".cif", b".mmcif")
ARCHIVE_SUFFIXES = (b".tar", b".tar.gz", b".tgz")


def is_structure_name(name):
    """True for names ending in .pdb .ent .cif .mmcif, optionally .gz (any case)."""
    low = name.lower()
    if low.endswith(b".gz"):
        low = low[:-3]
    return any(low.endswith(s) and len(low) > len(s) for s in STRUCTURE_SUFFIXES)


def is_archive_name(name):
    return name.lower().endswith(ARCHIVE_SUFFIXES)


class Entry:
    """One item of the input: a file or archive to read, or a failure to report.

    `path` is bytes, spelled as quendle-batch spells its source; `signature`
    tells a changed file from an unchanged one (size and modification time,
    or None when the path cannot be examined)."""

    __slots__ = ("path", "signature", "reason")

    def __init__(self, path, signature=None, reason=None):
        self.path = path
        self.signature = signature
        self.reason = reason


def _signature(st):
    return (st.st_size, st.st_mtime_ns)


def _stat(path):
    try:
        return os.stat(path)
    except (OSError, ValueError):
        return None


def walk_input(path):
    """Yields the entries one input path (bytes) stands for."""
    if b"\0" in path:
        yield Entry(path, reason="path holds a NUL byte")
        return
    st = _stat(path) if path else None
    if st is None or not stat.S_ISDIR(st.st_mode):
        # Files, archives and missing paths alike go to quendle-batch, which
        # says what is wrong with them.
        yield Entry(path, _signature(st) if st else None)
        return
    searched = set()
    found = []

    def search(dir_path, dir_id, open_dirs):
        if dir_id in open_dirs:
            yield Entry(dir_path, reason="symbolic link loop: leads back to a directory above it")
            return
        if dir_id in searched:
            return  # reached before through another link
        searched.add(dir_id)
        try:
            names = sorted(os.listdir(dir_path))
        except OSError as e:
            yield Entry(dir_path, reason="cannot read directory: " + os.strerror(e.errno))
            return
        prefix = dir_path if dir_path.endswith(b"/") else dir_path + b"/"
        open_dirs = open_dirs + (dir_id,)
        for name in names:
            child = prefix + name
            cst = _stat(child)
            if cst is None:
                if is_structure_name(name):
                    found.append(True)
                    yield Entry(child)
                continue
            if stat.S_ISDIR(cst.st_mode):
                yield from search(child, (cst.st_dev, cst.st_ino), open_dirs)
            elif stat.S_ISREG(cst.st_mode) and is_structure_name(name):
                found.append(True)
                yield Entry(child, _signature(cst))

    failed = False
    for entry in search(path, (st.st_dev, st.st_ino), ()):
        failed = failed or entry.reason is not None
        yield entry
    # A directory that could not be searched has said why already.
    if not found and not failed:
        yield Entry(path, reason="no .pdb, .ent, .cif or .mmcif file (optionally .gz) below this directory")


def read_list(list_path):
    """The paths of a list file, one per line: a CR before the line feed is
    dropped and empty lines are skipped."""
    with open(list_path, "rb") as f:
        for line in f:
            if line.endswith(b"\n"):
                line = line[:-1]
            if line.endswith(b"\r"):
                line = line[:-1]
            if line:
                yield line


def escaped(path):
    r"""A path as quendle-batch writes it in its messages: backslash, tab, line
    feed, carriage return and NUL as \\, \t, \n, \r and \0."""
    return (path.replace(b"\\", b"\\\\").replace(b"\t", b"\\t").replace(b"\n", b"\\n")
            .replace(b"\r", b"\\r").replace(b"\0", b"\\0"))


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
