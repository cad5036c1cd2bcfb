#!/usr/bin/env bash
# Measures the tool's peak memory on a file that is one single line of the
# given size (default 1 GiB): a CA record followed by that many bytes of junk,
# then two more CA records. Not part of CI (it writes the file to disk).
#
# usage: scripts/long-line-memory.sh [megabytes, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-1024}
bash scripts/install-deps.sh time
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target Quendle -j "$(nproc)" >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
{
  printf 'ATOM      2  CA  MET A   1      26.266  25.413   2.842  1.00 10.38           C'
  head -c "$((mb * 1024 * 1024))" /dev/zero | tr '\0' 'x'
  printf '\nATOM     10  CA  GLN A   2      26.850  29.021   3.898  1.00  9.07           C\n'
  printf 'ATOM     19  CA  ILE A   3      26.235  30.058   7.497  1.00  5.07           C\n'
} >"$dir/long.pdb"
ls -l "$dir/long.pdb"
/usr/bin/time -v ./build/Quendle "$dir/long.pdb" "$dir/out.cle" 2>"$dir/time.txt"
grep -E 'Maximum resident|Elapsed' "$dir/time.txt"
cat "$dir/out.cle"
