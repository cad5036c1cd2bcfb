#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
#   scripts/install-deps.sh            everything: the tools, the Python module and every test
#   scripts/install-deps.sh --tools    only what building and running the tools (and the
#                                      installed C++ package) needs
#   scripts/install-deps.sh --python   the Python module's build (with --tools: both)
# Extra package names may be passed as arguments (the fuzz and benchmark
# scripts ask for theirs).
set -euo pipefail
tools=(cmake g++ make pkg-config zlib1g-dev libisal-dev libarchive-dev libsqlite3-dev)
# The Python module, built for Debian's python3 (the one that sees its NumPy).
python=(python3-dev pybind11-dev python3-numpy python3-venv python3-pip python3-setuptools python3-wheel)
tests=(libgtest-dev libbenchmark-dev python3-pytest)
# Trajectories in the ensemble tests (quendle itself imports neither).
tests+=(python3-mdanalysis python3-mdtraj)
# The client the tests query the search index's catalogue with.
tests+=(sqlite3)
# The archive workflow (workflows/archive) and its test.
tests+=(snakemake)
# The browser test of the pictures.
tests+=(chromium-headless-shell)

groups=() extra=()
for a in "$@"; do
  case $a in
    --tools|--python) groups+=("$a") ;;
    -*) echo "install-deps: unknown option $a (--tools, --python, or package names)" >&2; exit 2 ;;
    *) extra+=("$a") ;;
  esac
done
wanted=("${tools[@]}")
if [ ${#groups[@]} -eq 0 ]; then
  wanted+=("${python[@]}" "${tests[@]}")
else
  for g in "${groups[@]}"; do [ "$g" = --python ] && wanted+=("${python[@]}"); done
fi
wanted+=(${extra[@]+"${extra[@]}"})
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  # apt's progress goes to standard error: a caller's standard output stays
  # its own.
  $sudo_cmd apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >&2
fi
