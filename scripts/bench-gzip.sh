#!/usr/bin/env bash
# The gzip decoders side by side in one run: quendle-batch built with ISA-L
# (the default) and with zlib (-DQUENDLE_ISAL=OFF) over the same PDB.gz and
# mmCIF.gz files, against decompression alone: ISA-L's `igzip -dc` (the
# floor: nothing that reads every byte can be faster) and GNU `gzip -dc`.
# The real entries (1ubq, 1a0q, 1d3z, 2jo4) are replicated as hard links.
# Prints figures and ratios; asserts nothing.
#
# The -j 2 comparison and the memory figures also take a build from before
# the ISA-L decoder (BASELINE, a commit of this repository; the zlib-only
# reader as it was then), so that the gains are against what users had.
#
#   bash scripts/bench-gzip.sh               # 250 copies of each entry per format
#   COPIES=50 RUNS=3 bash scripts/bench-gzip.sh
#   BASELINE= bash scripts/bench-gzip.sh     # without the earlier build
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh hyperfine gemmi isal libisal-dev time

copies=${COPIES:-250}
runs=${RUNS:-5}
for kind in isal zlib; do
  flag=ON
  [ "$kind" = zlib ] && flag=OFF
  cmake -S . -B "build-bench-$kind" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUENDLE_ISAL=$flag >/dev/null
  cmake --build "build-bench-$kind" -j "$(nproc)" --target quendle-batch >/dev/null
done
isal="$PWD/build-bench-isal/quendle-batch"
zlib="$PWD/build-bench-zlib/quendle-batch"
# The last commit before the ISA-L decoder and the shared reading changes.
baseline=${BASELINE-da798cd}
base=""
if [ -n "$baseline" ] && git rev-parse -q --verify "$baseline^{commit}" >/dev/null; then
  rm -rf build-bench-base
  mkdir -p build-bench-base/src
  git archive "$baseline" | tar -x -C build-bench-base/src
  cmake -S build-bench-base/src -B build-bench-base/build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build build-bench-base/build -j "$(nproc)" --target quendle-batch >/dev/null
  base="$PWD/build-bench-base/build/quendle-batch"
elif [ -n "$baseline" ]; then
  echo "(no commit $baseline in this clone: the earlier build is left out)"
fi

data=$(mktemp -d /tmp/quendle_gzip_bench.XXXXXX)
trap 'rm -rf "$data"' EXIT
entries=(examples/1ubq.pdb tests/data/1a0q.pdb tests/data/1d3z.pdb tests/data/2jo4.pdb)
mkdir "$data/src"
for f in "${entries[@]}"; do
  b=$(basename "$f" .pdb)
  cp "$f" "$data/src/$b.pdb"
  gemmi convert --to=mmcif "$f" "$data/src/$b.cif"
done
for f in "$data"/src/*.pdb "$data"/src/*.cif; do gzip -6 "$f"; done
for fmt in pdb.gz cif.gz; do
  mkdir "$data/$fmt"
  for f in "${entries[@]}"; do
    b=$(basename "$f" .pdb)
    for i in $(seq "$copies"); do ln "$data/src/$b.$fmt" "$data/$fmt/${b}_$i.$fmt"; done
  done
done
files=$((copies * ${#entries[@]}))

# Least wall time of each command over the runs, in order, in seconds.
times() {
  hyperfine --style none --warmup 1 --runs "$runs" --export-csv "$data/t.csv" "$@" >/dev/null 2>"$data/err" ||
    { cat "$data/err" >&2; exit 1; }
  awk -F, 'NR > 1 { print $7 }' "$data/t.csv"
}
rate() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== $files files per format (${entries[*]##*/}, $copies copies each); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files per second; defaults: first chain and model (stops early); all: every chain and model (reads every byte)"
printf "%-8s %10s %10s %10s %10s %10s %10s | %8s %8s %8s %8s %8s\n" format "ISA-L" "zlib" "ISA-L all" "zlib all" \
  "igzip -dc" "gzip -dc" "ISA-L/fl" "all/fl" "zlib/fl" "gzip/fl" "zlib/ISA-L"
for fmt in pdb.gz cif.gz; do
  list="find $data/$fmt -type f -name '*.gz' -print0"
  mapfile -t t < <(times "$isal -q -j 1 -o /dev/null $data/$fmt" "$zlib -q -j 1 -o /dev/null $data/$fmt" \
    "$isal -q -j 1 -c all -m all -o /dev/null $data/$fmt" "$zlib -q -j 1 -c all -m all -o /dev/null $data/$fmt" \
    "$list | xargs -0 igzip -dc > /dev/null" "$list | xargs -0 gzip -dc > /dev/null")
  printf "%-8s %10s %10s %10s %10s %10s %10s | %8s %8s %8s %8s %8s\n" "$fmt" \
    "$(rate "$files" "${t[0]}")" "$(rate "$files" "${t[1]}")" "$(rate "$files" "${t[2]}")" "$(rate "$files" "${t[3]}")" \
    "$(rate "$files" "${t[4]}")" "$(rate "$files" "${t[5]}")" \
    "$(ratio "${t[0]}" "${t[4]}")" "$(ratio "${t[2]}" "${t[4]}")" "$(ratio "${t[1]}" "${t[4]}")" \
    "$(ratio "${t[5]}" "${t[4]}")" "$(ratio "${t[1]}" "${t[0]}")"
done
echo "x/fl: time over the floor (igzip -dc decompressing the same files whole, -j 1 alike); targets: ISA-L -j1 <= 1.3 on PDB.gz, <= 1.5 on mmCIF.gz"
echo
echo "== mmCIF.gz, every chain and model, -j 2"
all_j2="-q -j 2 -c all -m all -o /dev/null $data/cif.gz"
if [ -n "$base" ]; then
  mapfile -t t < <(times "$isal $all_j2" "$zlib $all_j2" "$base $all_j2")
  echo "ISA-L $(rate "$files" "${t[0]}") f/s, zlib $(rate "$files" "${t[1]}") f/s, before ($baseline) $(rate "$files" "${t[2]}") f/s:" \
    "ISA-L $(ratio "${t[2]}" "${t[0]}")x the earlier build (target >= 1.5x), $(ratio "${t[1]}" "${t[0]}")x zlib"
else
  mapfile -t t < <(times "$isal $all_j2" "$zlib $all_j2")
  echo "ISA-L $(rate "$files" "${t[0]}") f/s, zlib $(rate "$files" "${t[1]}") f/s: $(ratio "${t[1]}" "${t[0]}")x"
fi
atoms=$(zcat "$data"/src/*.pdb.gz | grep -c -E '^(ATOM  |HETATM)')
awk -v a="$atoms" -v c="$copies" -v t="${t[0]}" 'BEGIN { r = a * c / t; s = 220000 * 4000 / r;
  printf "%.1f M atoms/s; the whole PDB (220,000 entries, median about 4,000 atoms) on 2 cores: %.0f s\n", r / 1e6, s }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "== peak memory (least of 3 runs), -j 1; target: no more than the earlier build"
# A gzip bomb: four members of 256 MiB of zeros (1 GB of text, 1 MB of gzip).
for i in 1 2 3 4; do head -c 268435456 /dev/zero | gzip -6 >> "$data/bomb.pdb.gz"; done
peak() {
  local best=""
  for i in 1 2 3; do
    kb=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
    if [ -z "$best" ] || [ "$kb" -lt "$best" ]; then best=$kb; fi
  done
  awk -v k="$best" 'BEGIN { printf "%.1f MB", k / 1024 }'
}
printf "%-28s %10s %10s %10s\n" input "ISA-L" zlib before
for what in "bomb.pdb.gz" "cif.gz -c all -m all"; do
  set -- $what
  input=$1
  shift
  printf "%-28s %10s %10s %10s\n" "$what" "$(peak "$isal" -q -o /dev/null "$@" "$data/$input")" \
    "$(peak "$zlib" -q -o /dev/null "$@" "$data/$input")" "$([ -n "$base" ] && peak "$base" -q -o /dev/null "$@" "$data/$input")"
done
