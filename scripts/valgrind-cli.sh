#!/usr/bin/env bash
# Runs the command-line tests, and the broken-input tests, with every process
# they start (the tool above all) under valgrind's memcheck. Any memcheck error
# in the tool changes its exit status and its stderr, which the tests check,
# and any in the test program makes it exit with status 99.
#
# usage: scripts/valgrind-cli.sh [build dir, default build-valgrind]
# The tool is linked dynamically there: memcheck cannot follow the allocator
# of a static binary (and static glibc start-up shows up as false errors).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-valgrind}
bash scripts/install-deps.sh valgrind
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDLE_STATIC_TOOL=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target Quendle quendle_tests quendle_robustness_tests >/dev/null

run() {
  valgrind -q --tool=memcheck --vgdb=no --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite --show-leak-kinds=definite \
    --trace-children=yes --trace-children-skip='/bin/*,/usr/bin/*,*/sh,*/rm,*/chmod' \
    "$@"
}
run "$build/tests/quendle_tests" --gtest_filter='Cli.*' --gtest_brief=1
run "$build/tests/quendle_robustness_tests" --gtest_filter='Broken_Input.*' --gtest_brief=1
echo "valgrind memcheck: command-line and broken-input tests clean"
