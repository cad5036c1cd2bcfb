// Writes copies of real chains for the search benchmark:
//   replicate_chains OUT_DIR COPIES SIGMA SEED FILE...
// Copy c of each FILE (every chain of its first model) is written as
// OUT_DIR/cNNNNN/NAME.pdb.gz, CA atoms only: the chain turned by a random
// rotation, moved by a random shift (within +-400 Å) and each coordinate
// given Gaussian noise of SIGMA Å. Residue names, chain IDs and residue
// labels are those of the original.
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "read/Structure_Reader.h"

namespace {

const char* Three_Letter(char code) {
  static const char* names[26] = {"ALA", "ASX", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE",
                                  "UNK", "LYS", "LEU", "MET", "ASN", "UNK", "PRO", "GLN", "ARG",
                                  "SER", "THR", "UNK", "VAL", "TRP", "UNK", "TYR", "GLX"};
  return code >= 'A' && code <= 'Z' ? names[code - 'A'] : "UNK";
}

// A uniformly random rotation, by rows, from a random unit quaternion.
void Random_Rotation(std::mt19937_64& rng, double R[9]) {
  std::normal_distribution<double> g(0, 1);
  double q[4], len = 0;
  for (double& v : q) {
    v = g(rng);
    len += v * v;
  }
  len = std::sqrt(len);
  for (double& v : q) v /= len;
  const double a = q[0], b = q[1], c = q[2], d = q[3];
  const double m[9] = {a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c),
                       2 * (b * c + a * d), a * a - b * b + c * c - d * d, 2 * (c * d - a * b),
                       2 * (b * d - a * c), 2 * (c * d + a * b), a * a - b * b - c * c + d * d};
  for (int i = 0; i < 9; i++) R[i] = m[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s OUT_DIR COPIES SIGMA SEED FILE...\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const long copies = std::atol(argv[2]);
  const double sigma = std::atof(argv[3]);
  std::mt19937_64 rng(std::strtoull(argv[4], nullptr, 10));
  std::vector<std::pair<std::string, std::vector<quendle::Chain_Trace>>> sources;
  for (int i = 5; i < argc; i++) {
    quendle::Read_Options options;
    options.chains = quendle::Chain_Choice::All;
    quendle::Read_Outcome outcome = quendle::Read_Structure(argv[i], options);
    if (!outcome.ok) continue;  // entries without a protein chain
    std::string name = argv[i];
    name = name.substr(name.rfind('/') + 1);
    name = name.substr(0, name.find('.'));
    sources.emplace_back(name, std::move(outcome.chains));
  }
  ::mkdir(out.c_str(), 0777);
  std::normal_distribution<double> noise(0, sigma);
  std::uniform_real_distribution<double> shift(-400, 400);
  char line[128];
  for (long c = 0; c < copies; c++) {
    char dir[64];
    std::snprintf(dir, sizeof dir, "/c%05ld", c);
    const std::string copy_dir = out + dir;
    ::mkdir(copy_dir.c_str(), 0777);
    for (const auto& source : sources) {
      const std::string path = copy_dir + "/" + source.first + ".pdb.gz";
      gzFile file = gzopen(path.c_str(), "wb1");
      if (!file) {
        std::perror(path.c_str());
        return 2;
      }
      double R[9];
      Random_Rotation(rng, R);
      const double t[3] = {shift(rng), shift(rng), shift(rng)};
      int serial = 1;
      for (const quendle::Chain_Trace& chain : source.second) {
        for (std::size_t i = 0; i < chain.ca.size(); i++) {
          const double p[3] = {chain.ca[i].x, chain.ca[i].y, chain.ca[i].z};
          double q[3];
          for (int a = 0; a < 3; a++) q[a] = R[3 * a] * p[0] + R[3 * a + 1] * p[1] + R[3 * a + 2] * p[2] + t[a] + noise(rng);
          std::string label(chain.residues[i]);
          char insertion = ' ';
          if (!label.empty() && (label.back() < '0' || label.back() > '9')) {
            insertion = label.back();
            label.pop_back();
          }
          std::snprintf(line, sizeof line, "ATOM  %5d  CA  %3s %c%4s%c   %8.3f%8.3f%8.3f  1.00  0.00           C  \n",
                        serial++ % 100000, Three_Letter(chain.sequence[i]), chain.chain.empty() ? ' ' : chain.chain[0],
                        label.c_str(), insertion, q[0], q[1], q[2]);
          gzputs(file, line);
        }
        gzputs(file, "TER\n");
      }
      gzputs(file, "END\n");
      if (gzclose(file) != Z_OK) {
        std::fprintf(stderr, "%s: cannot write\n", path.c_str());
        return 2;
      }
    }
  }
  return 0;
}
