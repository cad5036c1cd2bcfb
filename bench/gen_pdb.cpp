// gen_pdb: writes a big single-chain PDB file for benchmarks (see pdb_writer.h).
//
//   gen_pdb <residues> <out.pdb> [seed]
#include <cstdio>
#include <cstdlib>

#include "pdb_writer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen_pdb <residues> <out.pdb> [seed]\n");
    return 2;
  }
  const long long n = std::atoll(argv[1]);
  const unsigned long long seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  if (n < 1) {
    std::fprintf(stderr, "gen_pdb: the residue count must be positive\n");
    return 2;
  }
  if (!synthetic::Write_Pdb(argv[2], n, seed)) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
