#!/usr/bin/env bash
# Times the tool end to end against `cat` and `wc -l` on the same files (the
# real structures, and a generated single chain of 10^6 residues), reports its
# peak memory, then runs the engine and reader benchmarks. Prints figures and
# ratios; asserts nothing.
#
#   bash scripts/bench.sh            # everything
#   RESIDUES=200000 bash scripts/bench.sh   # a smaller generated chain
#
# The generated file (about 630 MB for 10^6 residues) goes to $BENCH_DIR
# (default: a fresh directory under /tmp) and is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh hyperfine time

residues=${RESIDUES:-1000000}
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENDLE_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target Quendle gen_pdb quendle_bench >/dev/null
tool="$PWD/$build/Quendle"

own_dir=0
if [ -z "${BENCH_DIR:-}" ]; then
  BENCH_DIR=$(mktemp -d /tmp/quendle_bench.XXXXXX)
  own_dir=1
fi
cleanup() {
  rm -f "$BENCH_DIR/big.pdb" "$BENCH_DIR"/*.cle "$BENCH_DIR"/*.csv "$BENCH_DIR/hyperfine.err"
  if [ "$own_dir" = 1 ]; then rmdir "$BENCH_DIR" 2>/dev/null || true; fi
}
trap cleanup EXIT

# hyperfine, quiet unless it fails.
run_hyperfine() {
  if ! hyperfine -N --style none "$@" 2>"$BENCH_DIR/hyperfine.err"; then
    cat "$BENCH_DIR/hyperfine.err" >&2
    exit 1
  fi
}

# The tool writes a new output file each run, as over an archive: on ext4,
# replacing the contents of an existing file makes close() start writing it
# back at once, which costs milliseconds when the disk is busy.
#
# Times the given commands in `rounds` hyperfine runs of `runs` runs each and
# prints, per command in order, the least of its per-round median wall times
# in seconds. Other jobs on the machine show up as outliers and slow rounds;
# taking rounds in turn keeps them from favouring one command.
best_medians() {
  local rounds=$1 runs=$2 warmup=$3
  shift 3
  rm -f "$BENCH_DIR"/round.*.csv
  for r in $(seq "$rounds"); do
    run_hyperfine --warmup "$warmup" --runs "$runs" --export-csv "$BENCH_DIR/round.$r.csv" "$@"
  done
  awk -F, 'FNR > 1 { k = FNR - 1; if (!(k in best) || $4 < best[k]) best[k] = $4; n = k }
           END { for (k = 1; k <= n; k++) print best[k] }' "$BENCH_DIR"/round.*.csv
  rm -f "$BENCH_DIR"/round.*.csv
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.2f ms", a * 1000 }'; }

echo "== per file: the tool against cat on the same file (target: within 1.3x of cat)"
printf "%-10s %10s %10s %10s %12s %12s\n" file bytes tool cat wc_l "tool/cat"
for f in examples/1ubq.pdb tests/data/1a0q.pdb tests/data/1d3z.pdb tests/data/2jo4.pdb; do
  mapfile -t m < <(best_medians 5 60 10 --prepare "rm -f $BENCH_DIR/out.cle" \
    "$tool $f $BENCH_DIR/out.cle" "cat $f" "wc -l $f")
  printf "%-10s %10s %10s %10s %12s %12s\n" "$(basename "$f" .pdb)" "$(stat -c %s "$f")" \
    "$(ms "${m[0]}")" "$(ms "${m[1]}")" "$(ms "${m[2]}")" "$(ratio "${m[0]}" "${m[1]}")"
done

echo
echo "== big input: $residues residues in one chain (targets: >= 1 GB/s, peak memory < 100 MB)"
"$build/bench/gen_pdb" "$residues" "$BENCH_DIR/big.pdb" 1
big="$BENCH_DIR/big.pdb"
bytes=$(stat -c %s "$big")
mapfile -t m < <(best_medians 3 3 1 --prepare "rm -f $BENCH_DIR/big.cle" \
  "$tool $big $BENCH_DIR/big.cle" "cat $big" "wc -l $big")
rss_kb=$(/usr/bin/time -v "$tool" "$big" "$BENCH_DIR/big.cle" 2>&1 >/dev/null |
  awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
gbs() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.2f GB/s", b / t / 1e9 }'; }
printf "file: %.0f MB\n" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')"
printf "%-8s %12s %12s\n" "" "time" "rate"
printf "%-8s %12s %12s\n" tool "$(ms "${m[0]}")" "$(gbs "${m[0]}")"
printf "%-8s %12s %12s\n" cat "$(ms "${m[1]}")" "$(gbs "${m[1]}")"
printf "%-8s %12s %12s\n" "wc -l" "$(ms "${m[2]}")" "$(gbs "${m[2]}")"
echo "tool/cat: $(ratio "${m[0]}" "${m[1]}")   tool/wc -l: $(ratio "${m[0]}" "${m[2]}")"
echo "tool peak memory: $(awk -v k="$rss_kb" 'BEGIN { printf "%.1f MB", k / 1024 }')"

echo
echo "== engine (target: letters only >= 12 M residues/s) and reader passes"
QUENDLE_BENCH_RESIDUES=200000 "$build/bench/quendle_bench" \
  --benchmark_counters_tabular=true 2>/dev/null
