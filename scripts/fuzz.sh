#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a fixed time, starting from the committed corpus, the seeds,
# the saved crashers and the small test fixtures. Prints executions and corpus
# size per target; fails when a target finds a crash, a hang or a leak.
#
# usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
# QUENDLE_FUZZ_TIMEOUT sets the seconds one input may take (default 10); raise
# it on a loaded machine, where a slow unit can miss 10 s for want of a core.
# The grown corpora stay in build-fuzz/corpus/<target>; crash inputs land in
# build-fuzz/artifacts/. To keep a crasher for good, copy it into
# fuzz/regressions/<target>/ (the normal test run replays that folder).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(reader letters)
  [ -f fuzz/text_fuzz.cpp ] && targets+=(text)
  [ -f fuzz/mmcif_fuzz.cpp ] && targets+=(mmcif)
  [ -f fuzz/gzip_fuzz.cpp ] && targets+=(gzip)
  [ -f fuzz/archive_fuzz.cpp ] && targets+=(archive)
fi

bash scripts/install-deps.sh clang libclang-rt-14-dev
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENDLE_FUZZ=ON -DQUENDLE_STATIC_TOOL=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null

# Longest input per target: enough for a few dozen PDB lines or a trace of a
# hundred points, small enough to keep the executions fast.
declare -A max_len=([reader]=8192 [letters]=512 [text]=256 [mmcif]=8192 [archive]=16384 [gzip]=4096)
failed=0
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  seeds=build-fuzz/seeds/$t
  mkdir -p "$corpus" "$seeds" build-fuzz/artifacts
  rm -f "$seeds"/*
  if [ "$t" = reader ]; then
    # Small fixtures and examples as extra seeds (the large structures would
    # only be cut to max_len; their pieces are among the committed seeds).
    find tests/data examples -name '*.pdb' -size -8k -exec cp {} "$seeds"/ \; 2>/dev/null || true
  fi
  if [ "$t" = mmcif ]; then
    # The small mmCIF fixtures, each showing one rule or one broken form.
    find tests/data -name 'mmcif_*.cif' -size -8k -exec cp {} "$seeds"/ \; 2>/dev/null || true
  fi
  dirs=("$corpus" "$seeds")
  for d in fuzz/corpus/$t fuzz/seeds/$t fuzz/regressions/$t; do
    [ -d "$d" ] && dirs+=("$d")
  done
  extra=()
  [ -f "fuzz/$t.dict" ] && extra+=("-dict=fuzz/$t.dict")
  log=build-fuzz/fuzz_$t.log
  # Scratch files in memory where possible: on ext4, rewriting a file over
  # its old length flushes it to disk at close, which took half the time.
  scratch=$(mktemp -d -p "$([ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
  set +e
  # A 16 MB quarantine instead of 256: freed blocks are reused sooner, which
  # saves the page faults of fresh memory and runs the targets 1.2-1.4 times
  # faster; a use after free is still caught within the last 16 MB freed.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=16 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    QUENDLE_FUZZ_SCRATCH="$scratch" \
    "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout="${QUENDLE_FUZZ_TIMEOUT:-10}" -max_len="${max_len[$t]:-4096}" \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" "${extra[@]}" "${dirs[@]}" \
    >"$log" 2>&1
  status=$?
  set -e
  rm -rf "$scratch"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  # The corpus in use at the end (libFuzzer's count, committed corpus and
  # seeds included), and the inputs the runs here have added.
  in_use=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 | sed 's/corp: //; s|/| inputs, |' || true)
  files=$(find "$corpus" -type f | wc -l)
  if [ $status -eq 0 ]; then
    echo "fuzz $t: $execs executions in ${seconds} s ($rate/s), corpus ${in_use:-?} ($files kept in $corpus), no failure"
  else
    echo "fuzz $t: FAILED (status $status) after $execs executions; corpus $files inputs"
    grep -E 'check failed|ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20
    failed=1
  fi
done
exit $failed
