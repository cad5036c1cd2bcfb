#!/usr/bin/env bash
# Writes the mmCIF copies of the four real entries that the equivalence tests
# compare with their PDB files, with Debian's gemmi (three of its output
# styles, so that the tests meet each layout). Run from anywhere; the files
# land next to this script. Needs: gemmi, gzip.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../../scripts/install-deps.sh" gemmi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gemmi convert --to=mmcif "$here/../../examples/1ubq.pdb" "$here/1ubq.cif"
gemmi convert --to=mmcif "$here/1a0q.pdb" "$here/1a0q.cif"
gzip -9nc "$here/1a0q.cif" >"$here/1a0q.cif.gz"
gemmi convert --to=mmcif --style=aligned "$here/1d3z.pdb" "$tmp/1d3z.cif"
gzip -9nc "$tmp/1d3z.cif" >"$here/1d3z.cif.gz"
gemmi convert --to=mmcif --style=pdbx "$here/2jo4.pdb" "$tmp/2jo4.cif"
gzip -9nc "$tmp/2jo4.cif" >"$here/2jo4.cif.gz"
