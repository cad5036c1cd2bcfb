#!/usr/bin/env bash
# quendle.ensemble(universe) against a loop that only reads each frame's CA
# positions with MDAnalysis (bench/trajectory_bench.py): XTC trajectories of
# 10,000 and 100 frames, of a protein without solvent and of the same protein
# in water, made with MDAnalysis's writers. Prints the timings and their
# ratios to the loop's; asserts nothing.
#
#   bash scripts/bench-trajectory.sh                 # builds build-bench
#   BUILD=build bash scripts/bench-trajectory.sh     # an existing build (with -DQUENDLE_PYTHON=ON)
#   FRAMES=20000 WATERS=8000 RUNS=5 WORK=/tmp/keep bash scripts/bench-trajectory.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build-bench}
if [ -z "${BUILD:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DQUENDLE_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
  cmake --build "$build" -j "$(nproc)" --target _quendle quendle_python_files >/dev/null
fi
work=${WORK:-$(mktemp -d /tmp/quendle_trajectory_bench.XXXXXX)}
[ -z "${WORK:-}" ] && trap 'rm -rf "$work"' EXIT
PYTHONPATH="$build/python" /usr/bin/python3 bench/trajectory_bench.py "$work" "${FRAMES:-10000}" \
  "${WATERS:-4000}" "${RUNS:-3}"
