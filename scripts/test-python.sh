#!/usr/bin/env bash
# Installs the Python module with pip into a fresh virtual environment of
# Debian's Python (/usr/bin/python3, the one that sees Debian's NumPy and
# pytest), then runs the Python tests against the installed module from
# outside the source tree.
#   scripts/test-python.sh [build directory, or its Quendle binary]
# The tools of that build are passed to the tests that compare the module
# with them (QUENDLE_BINARY, QUENDLE_ENSEMBLE_BINARY, ...), so none is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools=""
if [ -n "${1:-}" ]; then
  tools=$(realpath "$1")
  [ -d "$tools" ] || tools=$(dirname "$tools")
fi
tool() { if [ -n "$tools" ] && [ -x "$tools/$1" ]; then echo "$tools/$1"; fi; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# From this tree and Debian's packages only: no index, no configured links,
# no cached wheel, and a fresh build.
rm -rf build-pip
PIP_CONFIG_FILE=/dev/null "$work/venv/bin/python" -m pip install --quiet \
  --no-build-isolation --no-index --no-cache-dir "$root"

cd "$work"
installed=$("$work/venv/bin/python" -c 'import os, quendle; print(os.path.dirname(quendle.__file__))')
case $installed in
  "$work/venv/"*) ;;
  *) echo "test-python: quendle imported from $installed, not from the virtual environment" >&2; exit 1 ;;
esac
PYTHONDONTWRITEBYTECODE=1 QUENDLE_EXPECT_BUILD=$installed QUENDLE_BINARY=$(tool Quendle) \
  QUENDLE_BATCH_BINARY=$(tool quendle-batch) QUENDLE_ENSEMBLE_BINARY=$(tool quendle-ensemble) \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests"
echo "test-python: pip-installed module passes in a fresh virtual environment ($installed)"
