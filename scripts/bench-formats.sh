#!/usr/bin/env bash
# MB/s and files/s of the readers for every format (PDB, mmCIF, each plain and
# gzip) against gemmi reading the same files, decompression alone with zlib
# and libdeflate, and peak memory on a generated single chain of 10^6
# residues. Prints figures; asserts nothing.
#
#   bash scripts/bench-formats.sh                 # everything
#   RESIDUES=100000 bash scripts/bench-formats.sh # a smaller generated chain
#   FILTER='1a0q' bash scripts/bench-formats.sh   # only matching benchmarks
#   QUENDLE_BENCH_GEMMI_BIG=1 bash scripts/bench-formats.sh  # gemmi on the big chain
#                                                 # too (minutes, several GB)
#
# mmCIF files are written by Debian's gemmi program from the PDB files.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh gemmi gemmi-dev tao-pegtl-dev libdeflate-dev zlib1g-dev time

residues=${RESIDUES:-1000000}
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENDLE_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target gen_pdb quendle_format_bench >/dev/null

data=$(mktemp -d /tmp/quendle_formats.XXXXXX)
trap 'rm -rf "$data"' EXIT
for f in examples/1ubq.pdb tests/data/1a0q.pdb tests/data/1d3z.pdb tests/data/2jo4.pdb; do
  b=$(basename "$f" .pdb)
  cp "$f" "$data/$b.pdb"
  gemmi convert --to=mmcif "$f" "$data/$b.cif"
done
"$build/bench/gen_pdb" "$residues" "$data/big.pdb" 1
gemmi convert --to=mmcif "$data/big.pdb" "$data/big.cif"
for f in "$data"/*.pdb "$data"/*.cif; do gzip -k -6 "$f"; done

echo "== files ($data)"
ls -l "$data" | awk 'NR > 1 { printf "%-16s %12d bytes\n", $9, $5 }'
echo
echo "== readers: ours (first chain / every chain and model) against gemmi (whole structure)"
QUENDLE_BENCH_DATA="$data" "$build/bench/quendle_format_bench" \
  --benchmark_filter="${FILTER:-.}" --benchmark_counters_tabular=true 2>/dev/null

echo
echo "== peak memory on the generated chain ($residues residues; target < 100 MB)"
printf "%-22s %-10s %12s\n" file reader "peak RSS"
for f in big.pdb big.pdb.gz big.cif big.cif.gz; do
  readers="ours_first ours_all"
  [ -n "${QUENDLE_BENCH_GEMMI_BIG:-}" ] && readers="$readers gemmi"
  for r in $readers; do
    kb=$(QUENDLE_BENCH_DATA="$data" /usr/bin/time -v "$build/bench/quendle_format_bench" \
      --benchmark_filter="^$r/$f(/|\$)" 2>&1 >/dev/null |
      awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
    printf "%-22s %-10s %9.1f MB\n" "$f" "$r" "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')"
  done
done
