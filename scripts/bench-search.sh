#!/usr/bin/env bash
# The local-shape search, measured (figures printed; nothing asserted):
#   1. an index of the real entries (tests/data, tests/data/more; every chain):
#      recall of the letter prefilter against the plain scan, and their times;
#   2. an index of copies of the same chains, each turned, moved and given
#      Gaussian noise of SIGMA Å per coordinate (bench/search/replicate_chains):
#      the time quendle-batch --chains all takes to read the copies against
#      the time quendle-index build takes to index them, the index's bytes per
#      residue, and recall and speed again.
# Queries: PER windows of 6, 8, 12, 16 and 24 residues drawn at random from
# the real chains, at 0.5, 1.0 and 1.5 Å, each searched by the plain scan and
# by the fast path in the same run, on THREADS threads.
#
# Then quendle-search itself, the whole run (checks, search, output) and its
# peak resident memory, on 12-residue queries that are not helical, at 1.0 Å.
#
#   bash scripts/bench-search.sh                    # 135 copies: about 10^6 residues
#   COPIES=1350 PER=20 bash scripts/bench-search.sh # about 10^7 residues
#   COPIES=13500 PER=0 bash scripts/bench-search.sh # about 10^8 residues, the runs of
#                                                   # quendle-search alone (PER=0)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

copies=${COPIES:-135}
sigma=${SIGMA:-0.1}
per=${PER:-20}
threads=${THREADS:-1}
build=${BUILD_DIR:-build-search-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENDLE_SEARCH_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target quendle-index quendle-search quendle-batch replicate_chains search_bench >/dev/null
index_tool="$PWD/$build/quendle-index"
batch="$PWD/$build/quendle-batch"
bench="$PWD/$build/bench/search/search_bench"

work=$(mktemp -d /tmp/quendle_search_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
real=(tests/data/1a0q.pdb tests/data/1d3z.pdb tests/data/2jo4.pdb examples/1ubq.pdb tests/data/more/*.pdb.gz)

if [ "$per" -gt 0 ]; then
  echo "== the real entries (${#real[@]} files, every chain of the first model)"
  "$index_tool" build -q --chains all "$work/real.idx" "${real[@]}" 2>/dev/null || true
  "$bench" "$work/real.idx" "$per" 1 "$threads" "${real[@]}"
  echo
fi
echo "== $copies copies of them, noise $sigma Å"
"$PWD/$build/bench/search/replicate_chains" "$work/copies" "$copies" "$sigma" 7 "${real[@]}"
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }'
}
read_time=$(seconds "$batch" -q --chains all "$work/copies")
build_time=$(seconds "$index_tool" build -q --chains all "$work/copies.idx" "$work/copies")
echo "quendle-batch --chains all: $read_time s; quendle-index build: $build_time s" \
  "($(awk -v b="$build_time" -v r="$read_time" 'BEGIN { printf "%.2f", b / r }') times)"
"$index_tool" info "$work/copies.idx" | grep -E '^(residues|chains|bytes)'
if [ "$per" -gt 0 ]; then
  "$bench" "$work/copies.idx" "$per" 1 "$threads" "${real[@]}"
fi

echo
echo "== quendle-search, whole runs (-j 2), 12 residues at 1.0 Å, queries that are not helical"
search="$PWD/$build/quendle-search"
for query in "tests/data/1a0q.pdb L 10-21" "tests/data/1a0q.pdb H 40-51" "examples/1ubq.pdb A 1-12" \
             "examples/1ubq.pdb A 60-71" "tests/data/1a0q.pdb L 140-151"; do
  set -- $query
  /usr/bin/time -f "%e s, peak resident %M KB" "$search" "$work/copies.idx" --query "$1" --chain "$2" \
    --residues "$3" --rmsd 1.0 -j 2 -o "$work/hits.tsv" 2>&1 | sed "s|^|$1 $2 $3: |" || true
done
