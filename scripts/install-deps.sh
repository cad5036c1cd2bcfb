#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Extra package names may be passed as arguments (the fuzz and benchmark
# scripts ask for theirs).
set -euo pipefail
wanted=(cmake g++ make libgtest-dev libbenchmark-dev zlib1g-dev libisal-dev libarchive-dev "$@")
# The Python module (built for Debian's python3) and the installed-package checks.
wanted+=(python3-dev pybind11-dev python3-numpy python3-pytest python3-venv python3-pip
         python3-setuptools python3-wheel pkg-config)
# Trajectories in the ensemble tests (quendle itself imports neither).
wanted+=(python3-mdanalysis python3-mdtraj)
# The search index's catalogue (libsqlite3-dev) and the client users and
# the tests query it with (sqlite3).
wanted+=(libsqlite3-dev sqlite3)
# The archive workflow (workflows/archive) and its test.
wanted+=(snakemake)
# The browser test of the pictures.
wanted+=(chromium-headless-shell)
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
