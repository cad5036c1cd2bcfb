#!/usr/bin/env bash
# Peak memory over the models of one file: 1,000, 10,000 and 40,000 models of
# 1ubq's 76-residue chain in one PDB file (bench/make_models.py), read by
#   - quendle-ensemble (the table to /dev/null);
#   - quendle-batch --models all (TSV to /dev/null), also on 8,000 models of
#     a 300-residue chain;
#   - Python quendle.ensemble(path), with and without the letters of every
#     frame (frames=False);
# and, for scale, quendle-ensemble over the 10,000 models as separate files.
# Peak resident memory (MB) and wall time from /usr/bin/time. Prints figures;
# asserts nothing.
#
#   bash scripts/bench-models.sh                    # builds build-bench
#   BUILD=build bash scripts/bench-models.sh        # an existing build (with -DQUENDLE_PYTHON=ON)
#   BEFORE=build-old bash scripts/bench-models.sh   # also the same figures of another build
#   MODELS="1000 10000" bash scripts/bench-models.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build-bench}
if [ -z "${BUILD:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DQUENDLE_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
  cmake --build "$build" -j "$(nproc)" --target quendle-ensemble quendle-batch _quendle quendle_python_files >/dev/null
fi
builds=("$build")
[ -n "${BEFORE:-}" ] && builds=("$BEFORE" "$build")
models=${MODELS:-"1000 10000 40000"}

data=$(mktemp -d /tmp/quendle_models_bench.XXXXXX)
trap 'rm -rf "$data"' EXIT
for n in $models; do /usr/bin/python3 bench/make_models.py "$n" "$data/m$n.pdb"; done
/usr/bin/python3 bench/make_models.py 8000 "$data/long8000.pdb" --residues 300
# The same frames as separate files: the figure memory should not exceed.
mkdir "$data/split"
/usr/bin/python3 bench/make_models.py 1 "$data/one.pdb"
for i in $(seq 10000); do ln "$data/one.pdb" "$data/split/$(printf 'f%05d' "$i").pdb"; done

# "MB seconds" of one run; its standard output and error are dropped, a
# failed run stops the script.
measure() {
  local stats="$data/time.txt"
  if ! /usr/bin/time -f '%M %e' -o "$stats" "$@" >/dev/null 2>"$data/err.txt"; then
    echo "failed: $*" >&2
    cat "$data/err.txt" >&2
    exit 1
  fi
  awk '{ printf "%.1f MB %6.2f s", $1 / 1024, $2 }' "$stats"
}

row() {  # label, then the command with BIN standing for the build directory
  local label=$1
  shift
  printf '%-48s' "$label"
  for b in "${builds[@]}"; do
    local cmd=("${@//BIN/$PWD/$b}")
    printf '  %-20s' "$(measure "${cmd[@]}")"
  done
  printf '\n'
}

printf '%-48s' "peak resident memory, wall time"
for b in "${builds[@]}"; do printf '  %-20s' "$b"; done
printf '\n'
for n in $models; do
  row "quendle-ensemble, $n models x 76" BIN/quendle-ensemble -q -j 2 -o /dev/null "$data/m$n.pdb"
done
row "quendle-ensemble, 10000 files of 1 model" BIN/quendle-ensemble -q -j 2 -o /dev/null "$data/split"
for n in $models; do
  row "quendle-batch --models all, $n x 76" BIN/quendle-batch -q -j 2 --models all -o /dev/null "$data/m$n.pdb"
done
row "quendle-batch --models all, 8000 x 300" BIN/quendle-batch -q -j 2 --models all -o /dev/null "$data/long8000.pdb"
for n in $models; do
  row "python quendle.ensemble(path), $n x 76" env PYTHONPATH=BIN/python /usr/bin/python3 -c \
    "import sys, quendle; e = quendle.ensemble(sys.argv[1]); assert e.frames == $n" "$data/m$n.pdb"
done
# frames=False: without the letters of every frame (n x 76 bytes) kept.
for n in $models; do
  row "python ensemble(path, frames=False), $n x 76" env PYTHONPATH=BIN/python /usr/bin/python3 -c \
    "import sys, quendle; e = quendle.ensemble(sys.argv[1], frames=False); assert e.frames == $n" "$data/m$n.pdb"
done
