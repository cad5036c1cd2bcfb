#!/usr/bin/env bash
# Files per second of quendle-batch over an archive-like directory, side by
# side in one run: the real entries (1ubq, 1a0q, 1d3z, 2jo4) replicated to a
# few thousand files as PDB, PDB.gz, mmCIF and mmCIF.gz, read by
#   - quendle-batch -j 1 and -j 2 (first chain, first model: the defaults);
#   - Quendle once per file through xargs -P 2 (PDB only: all it reads);
#   - gemmi reading each whole file on one thread (bench/gemmi_read.cpp).
# The last two are slow, so they run on a smaller set of the same mix
# (GEMMI_COPIES of each entry); rates are per file either way.
# Then the whole PDB on 2 cores, extrapolated. Prints figures and ratios;
# asserts nothing.
#
#   bash scripts/bench-batch.sh                # 1000 copies of each entry per format
#   COPIES=250 bash scripts/bench-batch.sh     # a smaller set
#
# Copies are hard links, so the set costs the disk and page cache only the
# four entries per format; mmCIF files are written by Debian's gemmi program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh hyperfine gemmi gemmi-dev tao-pegtl-dev libdeflate-dev zlib1g-dev

copies=${COPIES:-1000}
gemmi_copies=${GEMMI_COPIES:-25}
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENDLE_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quendle-batch Quendle gemmi_read >/dev/null
batch="$PWD/$build/quendle-batch"
quendle="$PWD/$build/Quendle"
gemmi_read="$PWD/$build/bench/gemmi_read"

data=$(mktemp -d /tmp/quendle_batch_bench.XXXXXX)
trap 'rm -rf "$data"' EXIT
entries=(examples/1ubq.pdb tests/data/1a0q.pdb tests/data/1d3z.pdb tests/data/2jo4.pdb)
mkdir "$data/src"
for f in "${entries[@]}"; do
  b=$(basename "$f" .pdb)
  cp "$f" "$data/src/$b.pdb"
  gemmi convert --to=mmcif "$f" "$data/src/$b.cif"
done
for f in "$data"/src/*.pdb "$data"/src/*.cif; do gzip -k -6 "$f"; done

formats=(pdb pdb.gz cif cif.gz)
for fmt in "${formats[@]}"; do
  mkdir "$data/$fmt" "$data/gemmi-$fmt"
  for f in "${entries[@]}"; do
    b=$(basename "$f" .pdb)
    for i in $(seq "$copies"); do ln "$data/src/$b.$fmt" "$data/$fmt/${b}_$i.$fmt"; done
    for i in $(seq "$gemmi_copies"); do ln "$data/src/$b.$fmt" "$data/gemmi-$fmt/${b}_$i.$fmt"; done
  done
done
files=$((copies * ${#entries[@]}))
gemmi_files=$((gemmi_copies * ${#entries[@]}))

run_hyperfine() {
  if ! hyperfine --style none "$@" 2>"$data/hyperfine.err"; then
    cat "$data/hyperfine.err" >&2
    exit 1
  fi
}
# The least wall time of each command over the runs, in order, in seconds:
# other jobs on the machine only ever slow a run down. The mean processor
# time (user + system) of each goes to $data/cpu.
times() {
  run_hyperfine --warmup 1 --runs "${RUNS:-5}" --export-csv "$data/t.csv" "$@" >/dev/null
  awk -F, 'NR > 1 { print $5 + $6 }' "$data/t.csv" > "$data/cpu"
  awk -F, 'NR > 1 { print $7 }' "$data/t.csv"
}
# How many processors this run may really use: two busy loops of 2 s, their
# processor time over their wall time (2.0 on an idle 2-core machine).
free_cores() {
  local start end cpu
  start=$(date +%s.%N)
  cpu=$( { /usr/bin/time -q -f "%U %S" timeout 2 sh -c 'while :; do :; done' & 
           /usr/bin/time -q -f "%U %S" timeout 2 sh -c 'while :; do :; done'; wait; } 2>&1 |
         awk '{ s += $1 + $2 } END { print s }')
  end=$(date +%s.%N)
  awk -v c="$cpu" -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", c / (b - a) }'
}
rate() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== set: $files files per format (${entries[*]##*/}, $copies copies each; gemmi on $gemmi_files)"
for fmt in "${formats[@]}"; do
  printf "%-8s %s\n" "$fmt" "$(du -sb --apparent-size "$data"/src/*."$fmt" | awk '{ s += $1 } END { printf "%.1f MB for the four entries", s / 1e6 }')"
done
echo "processors free for this run: $(free_cores) of $(nproc) (two busy loops; other jobs take the rest)"
echo
printf "%-8s %14s %14s %14s %14s %10s %12s %14s\n" format "batch -j1" "batch -j2" "Quendle xP2" "gemmi 1 core" \
  "-j2/-j1" "-j1/gemmi" "CPU -j2/-j1"
declare -A j1 j2
for fmt in "${formats[@]}"; do
  cmds=("$batch -q -j 1 -o /dev/null $data/$fmt" "$batch -q -j 2 -o /dev/null $data/$fmt"
        "$gemmi_read $data/gemmi-$fmt")
  if [ "$fmt" = pdb ]; then
    cmds+=("find $data/gemmi-pdb -name '*.pdb' -print0 | xargs -0 -P 2 -I{} $quendle {} /dev/null")
  fi
  mapfile -t t < <(times "${cmds[@]}")
  mapfile -t cpu < "$data/cpu"
  r1=$(rate "$files" "${t[0]}"); r2=$(rate "$files" "${t[1]}"); rg=$(rate "$gemmi_files" "${t[2]}")
  rq="-"
  [ "$fmt" = pdb ] && rq="$(rate "$gemmi_files" "${t[3]}")"
  j1[$fmt]=$r1; j2[$fmt]=$r2
  printf "%-8s %10s f/s %10s f/s %10s f/s %10s f/s %10s %12s %14s\n" "$fmt" "$r1" "$r2" "$rq" "$rg" \
    "$(ratio "$r2" "$r1")" "$(ratio "$r1" "$rg")" "$(ratio "${cpu[1]}" "${cpu[0]}")"
done
echo "targets: mmCIF.gz -j2/-j1 >= 1.7; batch -j1 >= 20x gemmi"
echo "CPU -j2/-j1: processor time of the -j 2 run over that of -j 1 (1.00: no cost for the second thread)"
echo "processors free after the runs: $(free_cores)"

echo
echo "== the whole PDB on 2 cores (220,000 entries, median about 4,000 atoms)"
# Every chain of every model of each file: the whole file is read, so the
# time per atom holds for any entry, whatever its first chain.
atoms=$(cat "$data"/src/*.pdb | grep -c -E '^(ATOM  |HETATM)')
mapfile -t t < <(times "$batch -q -j 2 -c all -m all -o /dev/null $data/cif.gz")
atoms_per_s=$(awk -v a="$atoms" -v c="$copies" -v t="${t[0]}" 'BEGIN { printf "%.0f", a * c / t }')
echo "mmCIF.gz, --chains all --models all, -j 2: $(awk -v r="$atoms_per_s" 'BEGIN { printf "%.1f M atoms/s", r / 1e6 }') ($atoms atoms in the four entries)"
awk -v r="$atoms_per_s" 'BEGIN { s = 220000 * 4000 / r; printf "whole PDB, every chain and model: %.0f s (%.1f min; target < 10 min)\n", s, s / 60 }'
awk -v r="${j2[cif.gz]}" 'BEGIN { s = 220000 / r; printf "whole PDB at this set'"'"'s rate, first chain and model: %.0f s (%.1f min)\n", s, s / 60 }'
