#!/usr/bin/env bash
# Figures for the archive workflow's README: the real entries (1a0q, 1d3z,
# 2jo4, 1ubq) copied to a few thousand files as PDB, PDB.gz, mmCIF and
# mmCIF.gz (mmCIF written by Debian's gemmi), read by
# quendle-batch alone (-j 1, -j 2; first chain and model, or all), by the
# workflow (Snakemake, 2 cores; default options), and by cat and zcat alone;
# with the listing the workflow does before it starts any job.
# Files are read once before each timing, so all are in the page cache. Each
# figure is the best of ROUNDS runs. Prints figures; asserts nothing.
#
#   bash scripts/bench-workflow.sh [path/to/quendle-batch]   (default: build-bench-wf, built here)
#   COPIES=250 ROUNDS=3 bash scripts/bench-workflow.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
copies=${COPIES:-500}
rounds=${ROUNDS:-2}
bash "$repo/scripts/install-deps.sh" gemmi bc
if [ $# -ge 1 ]; then
  tool=$(realpath "$1")
else
  cmake -S "$repo" -B "$repo/build-bench-wf" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$repo/build-bench-wf" -j "$(nproc)" --target quendle-batch >/dev/null
  tool=$repo/build-bench-wf/quendle-batch
fi

data=$(mktemp -d /tmp/quendle_workflow_bench.XXXXXX)
trap 'rm -rf "$data"' EXIT
entries=("$repo"/tests/data/{1a0q,1d3z,2jo4}.pdb "$repo"/examples/1ubq.pdb)
formats=(pdb pdbgz cif cifgz)
for f in "${formats[@]}"; do mkdir -p "$data/$f"; done
for e in "${entries[@]}"; do
  name=$(basename "$e" .pdb)
  cp "$e" "$data/$name.pdb"
  gemmi convert --to=mmcif "$e" "$data/$name.cif"
  gzip -k "$data/$name.pdb" "$data/$name.cif"
  for i in $(seq -w 1 "$copies"); do
    cp "$data/$name.pdb" "$data/pdb/${name}_$i.pdb"
    cp "$data/$name.pdb.gz" "$data/pdbgz/${name}_$i.pdb.gz"
    cp "$data/$name.cif" "$data/cif/${name}_$i.cif"
    cp "$data/$name.cif.gz" "$data/cifgz/${name}_$i.cif.gz"
  done
done
files=$(( copies * ${#entries[@]} ))
atoms=0
for e in "${entries[@]}"; do atoms=$(( atoms + $(grep -c '^ATOM\|^HETATM' "$e") )); done
atoms=$(( atoms * copies ))
sizes=""
for f in "${formats[@]}"; do sizes+=" $f $(du -sm --apparent-size "$data/$f" | cut -f1) MB;"; done
echo "corpus: $files files per format, $atoms atom records;$sizes"
echo "machine: $(nproc) cores, $(uname -m); load $(cut -d' ' -f1-3 /proc/loadavg)"

# Best wall time of `rounds` runs of a command, and the processor time
# (user and system, all processes) of that run, in seconds: "wall cpu".
best() {
  local b="" c="" t
  for _ in $(seq "$rounds"); do
    t=$( { TIMEFORMAT='%R %U %S'; time "$@" > /dev/null 2>&1; } 2>&1 | tail -n 1)
    read -r wall user sys <<< "$t"
    if [ -z "$b" ] || [ "$(echo "$wall < $b" | bc -l)" = 1 ]; then
      b=$wall; c=$(echo "$user + $sys" | bc -l)
    fi
  done
  echo "$b $c"
}
report() {  # what "wall cpu"
  local wall cpu; read -r wall cpu <<< "$2"
  printf '%-48s %7.3f s  %7.0f files/s  %6.2f ms/file  cpu %6.2f ms/file\n' "$1" "$wall" \
    "$(echo "$files / $wall" | bc -l)" "$(echo "1000 * $wall / $files" | bc -l)" \
    "$(echo "1000 * $cpu / $files" | bc -l)"
}
catall() { find "$1" -type f -print0 | sort -z | xargs -0 cat; }
zcatall() { find "$1" -type f -print0 | sort -z | xargs -0 zcat; }
batch() { "$tool" --quiet "$@" -o "$data/out.tsv" || [ $? -eq 1 ]; }
workflow() {
  rm -rf "$data/work"
  snakemake -s "$repo/workflows/archive/Snakefile" -d "$data/work" --cores 2 \
    --config quendle_batch="$tool" input_dir="$1" output=out.tsv shard_size="$2" threads="$3" &>/dev/null
}
# Inflates every file in memory with zlib, the library quendle-batch uses.
inflate() {
  /usr/bin/python3 -c 'import os, sys, zlib
for name in sorted(os.listdir(sys.argv[1])):
    with open(os.path.join(sys.argv[1], name), "rb") as f:
        zlib.decompress(f.read(), 31, 1 << 22)' "$1"
}
walk() {
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import archive_shards as a
n = len(a.list_inputs(sys.argv[2], ["--", sys.argv[3]])[0])' "$repo/workflows/archive" "$tool" "$1"
}
noop() {
  snakemake -s "$repo/workflows/archive/Snakefile" -d "$data/work" --cores 2 \
    --config quendle_batch="$tool" input_dir="$1" output=out.tsv shard_size="$2" threads="$3" &>/dev/null
}

for f in "${formats[@]}"; do catall "$data/$f" > /dev/null; done
report "cat, PDB" "$(best catall "$data/pdb")"
for f in pdbgz cifgz; do
  report "zcat, $f (decompression alone)" "$(best zcatall "$data/$f")"
  report "zlib, $f (decompression alone)" "$(best inflate "$data/$f")"
done
for sel in first all; do
  for f in "${formats[@]}"; do
    for j in 1 2; do
      report "quendle-batch -j $j, $f, chains/models $sel" \
        "$(best batch -j "$j" --chains "$sel" --models "$sel" "$data/$f")"
    done
  done
done
for shards in 4 40; do
  report "workflow, cifgz, $shards shards, 2 jobs x 1 thread" "$(best workflow "$data/cifgz" $(( files / shards )) 1)"
done
report "workflow, cifgz, 4 shards, 1 job x 2 threads" "$(best workflow "$data/cifgz" $(( files / 4 )) 2)"
report "workflow rerun with nothing to do" "$(best noop "$data/cifgz" $(( files / 4 )) 2)"
report "listing alone (the Snakefile's walk)" "$(best walk "$data/cifgz")"
