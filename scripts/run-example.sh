#!/usr/bin/env bash
# Builds every tool (what `cmake --install build` installs) and runs two of
# them on the bundled example structure. Installs only the packages the
# tools need (scripts/install-deps.sh --tools); the test suites are left out
# of this build. Set-up messages go to standard error; standard output holds
# what the tools wrote, each under a label.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tools >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
./build/Quendle examples/1ubq.pdb build/1ubq.cle
echo "Quendle wrote build/1ubq.cle:"
cat build/1ubq.cle
echo
echo "quendle-batch examples/1ubq.pdb:"
./build/quendle-batch examples/1ubq.pdb
