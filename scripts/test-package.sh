#!/usr/bin/env bash
# Installs the C++ package into a temporary prefix and builds the consumer
# example against it with find_package(Quendle) and with pkg-config, each
# by the libraries' names and by the names they had first (Quendle::quendle,
# -lquendle); every build must print what the installed Quendle tool writes
# for the example.
#   scripts/test-package.sh [build dir]   (default build-package; an existing
#                                          build is reused, e.g. build-test)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "test-package: $*" >&2; exit 1; }

# Only the public headers, each opening with a comment line.
# The headers keep their library's folder; one of the same name at the top
# forwards to each, so callers' includes stay as they were.
expected="Byte_Source.h Computation_Utility.h Confo_Lett.h Letter_Alphabet.h Letter_Encoder.h Quendle.h Quendle_Version.h Structure_Reader.h XYZ.h engine engine/Computation_Utility.h engine/Confo_Lett.h engine/Letter_Alphabet.h engine/Letter_Encoder.h engine/Quendle.h engine/XYZ.h read read/Byte_Source.h read/Quendle_Version.h read/Structure_Reader.h"
got=$(cd "$prefix/include/quendle" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$expected" ] || fail "installed headers: $got (expected $expected)"
for h in "$prefix"/include/quendle/*.h "$prefix"/include/quendle/*/*.h; do
  head -n1 "$h" | grep -q '^// ' || fail "$h does not open with a line on what it holds"
done
# One name per library (libquendle_<folder>.a), and libquendle.a, the
# engine's first name, a link to it.
libdir=$(dirname "$(find "$prefix" -name libquendle_engine.a)")
[ -d "$libdir" ] || fail "no libquendle_engine.a installed"
got=$(cd "$libdir" && printf '%s ' libquendle*.a | sed 's/ $//')
[ "$got" = "libquendle.a libquendle_engine.a libquendle_read.a" ] || fail "installed libraries: $got"
for lib in libquendle_engine.a libquendle_read.a; do
  if [ -L "$libdir/$lib" ] || [ ! -f "$libdir/$lib" ]; then fail "$lib is not a file"; fi
done
[ "$(readlink "$libdir/libquendle.a")" = libquendle_engine.a ] || fail "libquendle.a does not link to libquendle_engine.a"

for tool in Quendle quendle-batch quendle-ensemble quendle-compare quendle-index quendle-search; do
  [ -x "$prefix/bin/$tool" ] || fail "bin/$tool not installed"
done
[ "$("$prefix/bin/quendle-batch" --version)" = "quendle-batch $(cat VERSION)" ] ||
  fail "quendle-batch --version does not print $(cat VERSION)"

# The reference: what the installed tool writes for the example.
"$prefix/bin/Quendle" examples/1ubq.pdb "$work/1ubq.cle"
printf '1\tA\t%s\t%s\n' "$(sed -n 1p "$work/1ubq.cle")" "$(sed -n 2p "$work/1ubq.cle")" > "$work/expected"

grep -q 'Quendle::read)' examples/consumer/CMakeLists.txt || fail "the consumer example does not link Quendle::read"
cmake -S examples/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" examples/1ubq.pdb > "$work/cmake.out"
cmp "$work/expected" "$work/cmake.out" || fail "consumer built with find_package printed something else"

# Callers of the names of before: the consumer linking Quendle::quendle; and
# a copy of the Quendle tool (the engine holds its whole run) linking
# Quendle::engine alone.
mkdir "$work/old-names"
cat > "$work/old-names/quendle_tool.cpp" <<'END'
#include <quendle/Quendle.h>
int main(int argc, char** argv) { return Quendle_Run(argc, argv); }
END
cat > "$work/old-names/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.16)
project(old_names LANGUAGES CXX)
find_package(Quendle REQUIRED)
add_executable(consumer "$PWD/examples/consumer/main.cpp")
target_link_libraries(consumer PRIVATE Quendle::quendle)
add_executable(quendle_tool quendle_tool.cpp)
target_link_libraries(quendle_tool PRIVATE Quendle::engine)
END
cmake -S "$work/old-names" -B "$work/old-names/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/old-names/build" >/dev/null
"$work/old-names/build/consumer" examples/1ubq.pdb > "$work/alias.out"
cmp "$work/expected" "$work/alias.out" || fail "consumer linking Quendle::quendle printed something else"
"$work/old-names/build/quendle_tool" examples/1ubq.pdb "$work/engine.cle"
cmp "$work/1ubq.cle" "$work/engine.cle" || fail "a Quendle tool linking Quendle::engine wrote something else"

# The README and docs/cpp.md show the consumer on 2jo4 with its output.
"$work/consumer/consumer" tests/data/2jo4.pdb > "$work/2jo4.out"
shown="\$ cmake --build build-consumer && build-consumer/consumer tests/data/2jo4.pdb
$(cat "$work/2jo4.out")
\`\`\`"
for page in README.md docs/cpp.md; do
  [[ "$(cat "$page")" == *"$shown"* ]] || fail "$page does not show what the consumer prints for tests/data/2jo4.pdb"
done

pc=$(find "$prefix" -name quendle.pc)
[ -n "$pc" ] || fail "no quendle.pc installed"
export PKG_CONFIG_PATH=${pc%/quendle.pc}
[ "$(pkg-config --modversion quendle)" = "$(cat VERSION)" ] || fail "pkg-config version is not $(cat VERSION)"
libs=$(pkg-config --libs quendle)
[[ " $libs " == *" -lquendle_read -lquendle_engine "* ]] || fail "pkg-config --libs quendle: $libs"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/consumer-pc" examples/consumer/main.cpp $(pkg-config --cflags --libs quendle)
"$work/consumer-pc" examples/1ubq.pdb > "$work/pc.out"
cmp "$work/expected" "$work/pc.out" || fail "consumer built with pkg-config printed something else"
# The link lines of before: the package's with -lquendle for the engine,
# and -lquendle alone.
# shellcheck disable=SC2046,SC2086
g++ -std=c++17 -o "$work/consumer-old" examples/consumer/main.cpp $(pkg-config --cflags quendle) ${libs/-lquendle_engine/-lquendle}
"$work/consumer-old" examples/1ubq.pdb > "$work/old.out"
cmp "$work/expected" "$work/old.out" || fail "consumer linked with -lquendle_read -lquendle printed something else"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/quendle-old" "$work/old-names/quendle_tool.cpp" $(pkg-config --cflags quendle) -L"$libdir" -lquendle
"$work/quendle-old" examples/1ubq.pdb "$work/engine-old.cle"
cmp "$work/1ubq.cle" "$work/engine-old.cle" || fail "a Quendle tool linked with -lquendle wrote something else"

# A broken file: one line on stderr naming it, status 1.
if "$work/consumer/consumer" /nonexistent.pdb 2> "$work/err"; then fail "consumer accepted a missing file"; fi
grep -q '^consumer: /nonexistent.pdb: ' "$work/err" || fail "unexpected message: $(cat "$work/err")"

# The installed libraries leave the C library's cube root alone: only the
# Quendle tool carries the classic definition of cbrt.
for lib in "$libdir"/libquendle_*.a; do
  if nm -g --defined-only "$lib" 2>/dev/null | grep -qw cbrt; then fail "$lib defines cbrt"; fi
done

echo "test-package: installed package, find_package and pkg-config consumers (by the new names and the old) all agree with Quendle"
