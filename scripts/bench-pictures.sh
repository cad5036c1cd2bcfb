#!/usr/bin/env bash
# The pictures: render times and sizes (Google Benchmark), then the time
# headless Chromium takes to open the 100-chain report and the report of
# 10,000 frames x 300 residues. Prints figures; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh chromium-headless-shell
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENDLE_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_pictures >/dev/null
dir=$(mktemp -d /tmp/quendle_pictures.XXXXXX)
trap 'rm -rf "$dir"' EXIT
"$build/bench/bench_pictures" --write "$dir"
/usr/bin/python3 bench/browser_time.py "$dir/report.html" "$dir/ensemble.html" "$dir/restless.html"
