"""Merges the shard outputs of the archive workflow, in shard order.

The result is what one quendle-batch run over all the shards' inputs writes:
the shard outputs one after the other, with one TSV header line. The error
log gathers the problems met while listing the inputs, then every failed
file of every shard. Both are written through a temporary file renamed at the
end, so a merge that is stopped never leaves a result that looks whole. A
summary line goes to standard error.

    merge_shards.py --format tsv --shards DIR --output OUT --errors OUT.errors
"""

import argparse
import os
import shutil
import sys
import tempfile

BLOCK = 1 << 20


def replace_atomically(target, write):
    directory = os.path.dirname(os.path.abspath(target))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(target) + ".")
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.remove(tmp)
        except FileNotFoundError:
            pass
        raise


def copy_outputs(parts, tsv, out):
    header = None
    for part in parts:
        with open(part, "rb") as f:
            if tsv:
                first = f.readline()
                if header is None:
                    header = first
                    out.write(first)
                elif first != header:
                    sys.exit(f"merge_shards: {part}: first line is not the header of the others")
            shutil.copyfileobj(f, out, BLOCK)


def copy_all(parts, out):
    for part in parts:
        with open(part, "rb") as f:
            shutil.copyfileobj(f, out, BLOCK)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--format", required=True, choices=["tsv", "fasta", "jsonl"])
    parser.add_argument("--shards", required=True, help="the directory of the shards")
    parser.add_argument("--output", required=True)
    parser.add_argument("--errors", required=True)
    args = parser.parse_args()

    with open(os.path.join(args.shards, "manifest")) as f:
        ids = [line.strip() for line in f if line.strip()]
    part = lambda shard, suffix: os.path.join(args.shards, f"{shard}.{suffix}")

    replace_atomically(args.output, lambda out: copy_outputs(
        [part(s, args.format) for s in ids], args.format == "tsv", out))
    replace_atomically(args.errors, lambda out: copy_all(
        [os.path.join(args.shards, "listing.errors")] + [part(s, "errors") for s in ids], out))

    with open(args.errors, "rb") as f:
        failed = sum(1 for _ in f)
    print(f"archive: {len(ids)} shards merged into {args.output}; "
          f"{failed} failures listed in {args.errors}", file=sys.stderr)


if __name__ == "__main__":
    main()
