#!/usr/bin/env bash
# The pictures: render times and sizes (Google Benchmark), then the time
# headless Chromium takes to open the 100-chain report and the report of
# 10,000 frames x 300 residues; then peak memory and page sizes of the tools
# on large inputs (bench/picture_pages.py: an ensemble of 200,000 residues x 3
# frames, a batch report of 10,000 chains). Prints figures; asserts nothing.
#
#   bash scripts/bench-pictures.sh              # this checkout
#   BEFORE=<revision> bash scripts/bench-pictures.sh
#                                               # the large inputs also with the
#                                               # tools built from that revision
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh chromium-headless-shell
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENDLE_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_pictures quendle-batch quendle-ensemble >/dev/null
dir=$(mktemp -d /tmp/quendle_pictures.XXXXXX)
trap 'rm -rf "$dir"' EXIT
"$build/bench/bench_pictures" --write "$dir"
/usr/bin/python3 bench/browser_time.py "$dir/report.html" "$dir/ensemble.html" "$dir/restless.html"

if [ -n "${BEFORE:-}" ]; then
  # The revision's sources, unpacked and built on their own.
  mkdir "$dir/before"
  git archive "$BEFORE" | tar -x -C "$dir/before"
  cmake -S "$dir/before" -B "$dir/before/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir/before/build" -j "$(nproc)" --target quendle-batch quendle-ensemble >/dev/null
  /usr/bin/python3 bench/picture_pages.py "$dir/large" "$dir/before/build" before
fi
/usr/bin/python3 bench/picture_pages.py "$dir/large" "$build" now
