#!/usr/bin/env bash
# Runs the archive workflow (workflows/archive) with Snakemake on a small
# corpus, the project's structures copied into several shards with broken
# files among them, and checks it as its users meet it:
#   - the merged result is byte for byte one quendle-batch run over the same
#     inputs, and OUTPUT.errors holds that run's failure lines;
#   - a rerun with nothing new runs nothing; adding a file at the end, or
#     changing a file, reruns exactly one shard;
#   - a list of paths with a tar archive, a directory and a missing file;
#   - a shard whose tool stops with status 2 fails the workflow, and that
#     shard alone is run again afterwards;
#   - the Slurm profile in a dry run;
#   - one index per shard and a search over every shard: the hits of one
#     index holding every input, byte for byte; a new query reruns the
#     search alone.
#
#   scripts/test-workflow.sh [path/to/quendle-batch]   (default: build-test/quendle-batch)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$repo/build-test/quendle-batch}")
[ -x "$tool" ] || { echo "test-workflow: no quendle-batch at $tool; build it first" >&2; exit 2; }
command -v snakemake >/dev/null || bash "$repo/scripts/install-deps.sh"

snakefile=$repo/workflows/archive/Snakefile
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=2

fail() { echo "test-workflow: FAIL: $*" >&2; exit 1; }
pass() { echo "test-workflow: ok: $*"; }

# The number of jobs of one rule in the job table of a Snakemake log (the
# first table; a run with nothing to do has none, which counts as 0).
jobs_of() {
  awk -v rule="$1" '/^Job stats:/ { t = 1 } t && $1 == rule { n = $2; exit } t && $1 == "total" { exit }
                    END { print n + 0 }' "$2"
}

# Runs the workflow in working directory $1 with the config pairs that follow
# (and the Snakemake options in the array `options`); the log goes to
# $work/log. Returns Snakemake's status.
options=()
workflow() {
  local dir=$1; shift
  snakemake -s "$snakefile" -d "$dir" --cores "$cores" "${options[@]}" \
    --config quendle_batch="$tool" threads=2 "$@" > "$work/log" 2>&1
}

expect_shards() {  # expected-count what
  local n; n=$(jobs_of shard "$work/log")
  [ "$n" = "$1" ] || { cat "$work/log" >&2; fail "$2: $n shard jobs ran, not $1"; }
  pass "$2: $1 shard job(s)"
}

# Compares the workflow's result with one quendle-batch run from the same
# working directory: output bytes, and failure lines (its messages less the
# summary line at the end).
same_as_single_run() {  # dir output what quendle-batch-arguments...
  local dir=$1 out=$2 what=$3; shift 3
  local status=0
  (cd "$dir" && "$tool" -j 2 "$@" > "$work/single.out" 2> "$work/single.err") || status=$?
  [ "$status" -le 1 ] || fail "$what: the single quendle-batch run stopped with status $status"
  cmp "$dir/$out" "$work/single.out" || fail "$what: merged output differs from one quendle-batch run"
  head -n -1 "$work/single.err" | cmp - "$dir/$out.errors" ||
    fail "$what: $out.errors differs from the failures of one quendle-batch run"
  pass "$what: merged output and error log are those of one quendle-batch run"
}

# ---- the corpus: three copies of the structures (PDB and mmCIF, some
# gzip-compressed), a broken file of each format
corpus=$work/corpus
structures=("$repo"/tests/data/*.pdb "$repo"/examples/1ubq.pdb "$repo"/tests/data/[0-9]*.cif*)
for set in set1 set2 set3; do
  mkdir -p "$corpus/$set"
  cp "${structures[@]}" "$corpus/$set/"
done
gzip "$corpus"/set2/1*.pdb
printf 'HEADER    NOT A STRUCTURE\nREMARK   no atoms here\n' > "$corpus/set2/broken.pdb"
cp "$repo/tests/data/mmcif_broken_short_row.cif" "$corpus/set3/"
files=$(find "$corpus" -type f | wc -l)
[ "$files" -ge 20 ] || fail "corpus has only $files files"

# ---- a directory, cut into shards of 8 files. Without Snakemake's metadata:
# it keeps checksums of inputs under 100 kB, which would hide a shard list
# rewritten with the same bytes; real shard lists are often larger.
run1=$work/run-dir
options=(--drop-metadata)
workflow "$run1" input_dir="$corpus" output=letters.tsv shard_size=8 ||
  { cat "$work/log" >&2; fail "workflow over a directory failed"; }
expect_shards $(( (files + 7) / 8 )) "first run over $files files"
same_as_single_run "$run1" letters.tsv "directory" "$corpus"
grep -q "set2/broken.pdb: " "$run1/letters.tsv.errors" || fail "broken file missing from the error log"

workflow "$run1" input_dir="$corpus" output=letters.tsv shard_size=8 || fail "rerun failed"
expect_shards 0 "rerun with nothing new"
grep -q "Nothing to be done" "$work/log" || fail "rerun with nothing new did something"

mkdir "$corpus/zzz"
cp "$repo/examples/1ubq.pdb" "$corpus/zzz/added.pdb"
workflow "$run1" input_dir="$corpus" output=letters.tsv shard_size=8 || fail "rerun after adding a file failed"
expect_shards 1 "rerun after adding a file at the end"
same_as_single_run "$run1" letters.tsv "after adding a file" "$corpus"

touch "$corpus/set1/2jo4.pdb"
workflow "$run1" input_dir="$corpus" output=letters.tsv shard_size=8 || fail "rerun after a change failed"
expect_shards 1 "rerun after a file changed"

# ---- the local-shape search: an index per shard (beside quendle-batch:
# quendle-index and quendle-search), every shard searched as one index
indexer=$(dirname "$tool")/quendle-index
searcher=$(dirname "$tool")/quendle-search
status=0
"$indexer" build -q -j 2 "$work/whole.idx" "$corpus" 2> /dev/null || status=$?
[ "$status" -le 1 ] || fail "the single quendle-index build stopped with status $status"
same_as_single_search() {  # what quendle-search-arguments...
  local what=$1; shift
  status=0
  "$searcher" "$work/whole.idx" -q "$@" > "$work/single.hits" || status=$?
  [ "$status" -le 1 ] || fail "$what: the single quendle-search run stopped with status $status"
  cmp "$run1/hits.tsv" "$work/single.hits" || fail "$what: the shards' hits differ from one index's"
  [ "$(wc -l < "$work/single.hits")" -gt 10 ] || fail "$what: too few hits to tell"
  pass "$what: the hits over every shard are those of one index"
}
query=(--query "$repo/examples/1ubq.pdb" --chain A --residues 23-34 --rmsd 1.0)
workflow "$run1" input_dir="$corpus" output=letters.tsv shard_size=8 search_output=hits.tsv \
  search_args="${query[*]}" || { cat "$work/log" >&2; fail "workflow with a search failed"; }
n=$(jobs_of index_shard "$work/log")
[ "$n" = $(( (files + 1 + 7) / 8 )) ] || { cat "$work/log" >&2; fail "$n index jobs, one per shard expected"; }
expect_shards 0 "indexing and searching leave the letters be"
same_as_single_search "search of a helix" "${query[@]}"
workflow "$run1" input_dir="$corpus" output=letters.tsv shard_size=8 search_output=hits.tsv \
  search_args="--letters E[EF]..E" || fail "workflow with a letter search failed"
[ "$(jobs_of index_shard "$work/log")" = 0 ] && [ "$(jobs_of search "$work/log")" = 1 ] ||
  { cat "$work/log" >&2; fail "a new query did more than search again"; }
same_as_single_search "letter search" --letters "E[EF]..E"
options=()

# ---- the directory search, as quendle-batch's own: names in byte order,
# suffixes in any case, other files left out, symbolic links followed, a
# directory reached twice searched once, a loop and a dangling link reported,
# odd characters in names. Problems met while listing head the error log, so
# the failures are compared as sets.
odd=$work/odd
mkdir -p "$odd/B" "$odd/a/t	ab" "$odd/c"
cp "$repo/examples/1ubq.pdb" "$odd/a/x.PDB"
cp "$repo/tests/data/1a0q.pdb" "$odd/B/y {z}.ent"
cp "$repo/examples/1ubq.pdb" "$odd/a/t	ab/back\\slash.pdb"
gzip -c "$repo/tests/data/2jo4.pdb" > "$odd/c/2jo4.PDB.GZ"
echo "not a structure" > "$odd/c/notes.txt"
ln -s ../a "$odd/c/again"
ln -s .. "$odd/a/t	ab/loop"
ln -s nowhere.pdb "$odd/c/dangling.pdb"
run5=$work/run-odd
workflow "$run5" input_dir="$odd" output=letters.tsv shard_size=2 ||
  { cat "$work/log" >&2; fail "workflow over odd names failed"; }
(cd "$run5" && "$tool" "$odd" > "$work/single.out" 2> "$work/single.err") || true
cmp "$run5/letters.tsv" "$work/single.out" || fail "odd names: merged output differs from one quendle-batch run"
head -n -1 "$work/single.err" | sort | cmp - <(sort "$run5/letters.tsv.errors") ||
  fail "odd names: the error log differs from the failures of one quendle-batch run"
grep -q 'symbolic link loop' "$run5/letters.tsv.errors" || fail "odd names: no loop reported"
pass "directory search with odd names, links and a loop as quendle-batch's"

# ---- a list of paths, relative to the working directory: a tar archive, a
# directory, a file and a missing file; FASTA of every chain of every model
run2=$work/run-list
mkdir -p "$run2"
tar -C "$corpus" -cf "$work/set1.tar" set1
printf '%s\n' ../set1.tar ../corpus/set3 ../corpus/set2/broken.pdb ../missing.pdb ../corpus/zzz/added.pdb \
  > "$run2/inputs.txt"
workflow "$run2" input_list=inputs.txt output=out/letters.fasta shard_size=5 format=fasta \
  chains=all models=all || { cat "$work/log" >&2; fail "workflow over a list failed"; }
entries=$(( 1 + ${#structures[@]} + 1 + 3 ))  # the tar, set3, and three files
expect_shards $(( (entries + 4) / 5 )) "list of $entries entries, 5 a shard"
same_as_single_run "$run2" out/letters.fasta "list with a tar archive" \
  --format fasta --chains all --models all --list inputs.txt
grep -q "missing.pdb: " "$run2/out/letters.fasta.errors" || fail "missing file not in the error log"
workflow "$run2" input_list=inputs.txt output=out/letters.fasta shard_size=5 format=fasta \
  chains=all models=all || fail "rerun over a list failed"
expect_shards 0 "rerun over the list with nothing new"

# ---- a shard that stops with status 2 fails the workflow; it is rerun alone
run3=$work/run-fail
stopper=$work/stop-shard-1
cat > "$work/flaky-batch" <<EOF
#!/bin/sh
# quendle-batch, but shard 000001 stops with status 2 while $stopper exists.
case "\$*" in
  *000001.list*) if [ -e "$stopper" ]; then echo "quendle-batch: out.tsv: cannot write: No space left on device" >&2; exit 2; fi ;;
esac
exec "$tool" "\$@"
EOF
chmod +x "$work/flaky-batch"
touch "$stopper"
status=0
snakemake -s "$snakefile" -d "$run3" --cores "$cores" --keep-going \
  --config quendle_batch="$work/flaky-batch" input_dir="$corpus" output=letters.tsv shard_size=8 \
  > "$work/log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a shard with status 2 did not fail the workflow"
grep -q "shard 000001: quendle-batch stopped with status 2" "$work/log" || fail "no message for the stopped shard"
[ ! -e "$run3/letters.tsv" ] || fail "a result was merged although a shard stopped"
pass "a shard with status 2 fails the workflow (status $status), no result merged"
rm "$stopper"
snakemake -s "$snakefile" -d "$run3" --cores "$cores" \
  --config quendle_batch="$work/flaky-batch" input_dir="$corpus" output=letters.tsv shard_size=8 \
  > "$work/log" 2>&1 || { cat "$work/log" >&2; fail "retry failed"; }
expect_shards 1 "retry after the failed shard"
same_as_single_run "$run3" letters.tsv "after the retry" "$corpus"

# ---- the Slurm profile, dry run only (no cluster here)
run4=$work/run-slurm
snakemake -s "$snakefile" -d "$run4" -n --profile "$repo/workflows/archive/profiles/slurm" \
  --config quendle_batch="$tool" input_dir="$corpus" output=letters.tsv shard_size=8 threads=8 \
  > "$work/log" 2>&1 || { cat "$work/log" >&2; fail "dry run with the Slurm profile failed"; }
expect_shards $(( (files + 1 + 7) / 8 )) "Slurm dry run"
grep -q "This was a dry-run" "$work/log" || fail "the Slurm profile run was not a dry run"
[ ! -e "$run4/letters.tsv" ] || fail "the dry run wrote a result"

echo "test-workflow: all passed"
