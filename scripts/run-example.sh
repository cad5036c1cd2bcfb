#!/usr/bin/env bash
# Builds the tools and runs them on the bundled example structure. Set-up
# messages go to standard error; standard output holds what the tools wrote,
# each under a label.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target Quendle quendle-batch -j "$(nproc)" >/dev/null
./build/Quendle examples/1ubq.pdb build/1ubq.cle
echo "Quendle wrote build/1ubq.cle:"
cat build/1ubq.cle
echo
echo "quendle-batch examples/1ubq.pdb:"
./build/quendle-batch examples/1ubq.pdb
