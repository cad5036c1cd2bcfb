#!/usr/bin/env bash
# Builds everything from scratch and runs every test, the Python module's
# included: once in Release, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; the reading tests once more in a build with
# zlib as the only gzip decoder (as where ISA-L is not found); then the
# installed C++ package with its consumer example, and the Python module
# installed by pip in a fresh venv.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
rm -rf build-test build-asan build-zlib

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release \
  -DQUENDLE_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"
bash scripts/test-workflow.sh build-test/quendle-batch

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDLE_SANITIZE=ON \
  -DQUENDLE_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-zlib -DCMAKE_BUILD_TYPE=Release -DQUENDLE_ISAL=OFF >/dev/null
cmake --build build-zlib -j "$jobs" --target quendle_reader_tests quendle_mmcif_tests
build-zlib/tests/quendle_reader_tests
build-zlib/tests/quendle_mmcif_tests

bash scripts/test-package.sh build-test
bash scripts/test-python.sh build-test
