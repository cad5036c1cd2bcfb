// A deterministic, protein-like single chain for benchmarks: CA positions
// 3.8 Å apart whose bend and torsion angles follow runs of one conformational
// letter (mostly helix and strand, as in real proteins) with some noise, and
// residue names drawn with natural frequencies. The same seed gives the same
// chain on every run.
//
// Coordinates are kept within the range that a PDB coordinate field can hold:
// when the walk leaves a box of +-900 Å the chain starts a new segment near the
// origin, which leaves a chain break there (about one every few thousand
// residues), as a real multi-segment model would.
#ifndef QUENDLE_BENCH_SYNTHETIC_CHAIN_H
#define QUENDLE_BENCH_SYNTHETIC_CHAIN_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/Confo_Lett.h"
#include "engine/XYZ.h"

namespace synthetic {

// splitmix64: small, fast and the same everywhere.
class Rng {
public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Roughly normal (sum of four uniforms), mean 0 and standard deviation 1.
  double normal() {
    return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772;
  }

private:
  std::uint64_t state_;
};

struct Residue_Type {
  const char* name;
  double frequency;                // percent in natural proteins
  std::vector<const char*> side;  // heavy atoms after N, CA, C, O
};

inline const std::vector<Residue_Type>& Residue_Types() {
  static const std::vector<Residue_Type> types = {
      {"ALA", 8.3, {"CB"}},
      {"ARG", 5.5, {"CB", "CG", "CD", "NE", "CZ", "NH1", "NH2"}},
      {"ASN", 4.1, {"CB", "CG", "OD1", "ND2"}},
      {"ASP", 5.5, {"CB", "CG", "OD1", "OD2"}},
      {"CYS", 1.4, {"CB", "SG"}},
      {"GLN", 3.9, {"CB", "CG", "CD", "OE1", "NE2"}},
      {"GLU", 6.7, {"CB", "CG", "CD", "OE1", "OE2"}},
      {"GLY", 7.1, {}},
      {"HIS", 2.3, {"CB", "CG", "ND1", "CD2", "CE1", "NE2"}},
      {"ILE", 5.9, {"CB", "CG1", "CG2", "CD1"}},
      {"LEU", 9.7, {"CB", "CG", "CD1", "CD2"}},
      {"LYS", 5.8, {"CB", "CG", "CD", "CE", "NZ"}},
      {"MET", 2.4, {"CB", "CG", "SD", "CE"}},
      {"PHE", 3.9, {"CB", "CG", "CD1", "CD2", "CE1", "CE2", "CZ"}},
      {"PRO", 4.7, {"CB", "CG", "CD"}},
      {"SER", 6.6, {"CB", "OG"}},
      {"THR", 5.3, {"CB", "OG1", "CG2"}},
      {"TRP", 1.1, {"CB", "CG", "CD1", "CD2", "NE1", "CE2", "CE3", "CZ2", "CZ3", "CH2"}},
      {"TYR", 2.9, {"CB", "CG", "CD1", "CD2", "CE1", "CE2", "CZ", "OH"}},
      {"VAL", 6.9, {"CB", "CG1", "CG2"}},
  };
  return types;
}

struct Chain {
  std::vector<XYZ> ca;
  std::vector<int> type;  // index into Residue_Types()
};

// n residues of a protein-like chain.
inline Chain Make_Chain(std::size_t n, std::uint64_t seed) {
  Rng rng(seed);
  Chain chain;
  chain.ca.reserve(n);
  chain.type.reserve(n);

  const auto& types = Residue_Types();
  double total = 0.0;
  for (const auto& t : types) total += t.frequency;

  // Letter runs: helix (H) and strand (E) dominate, as in real structures;
  // the rest comes from the mixture weights.
  int letter_row = 2;
  int run_left = 0;
  auto next_row = [&]() {
    const double u = rng.uniform();
    if (u < 0.35) return 2;  // H
    if (u < 0.55) return 5;  // E
    double pick = rng.uniform() * 0.9999;
    for (int l = 0; l < 17; l++) {
      pick -= Ori_pi[l];
      if (pick < 0) return l;
    }
    return 16;
  };

  // Natural extension of a reference frame: the next point from the last three
  // at bond length b, bend (pi minus the CA-CA-CA angle) and torsion.
  auto place = [](const XYZ& a, const XYZ& b, const XYZ& c, double bond, double bend,
                  double tors) {
    XYZ bc = c - b;
    const double lbc = bc.norm();
    bc = bc / lbc;
    XYZ ab = b - a;
    XYZ n;
    ab.cross_product(bc, n);
    n = n / n.norm();
    XYZ m;
    n.cross_product(bc, m);
    const double angle = M_PI - bend;
    const double dx = -bond * std::cos(angle);
    const double dy = bond * std::sin(angle) * std::cos(tors);
    const double dz = bond * std::sin(angle) * std::sin(tors);
    return XYZ(c.x + bc.x * dx + m.x * dy + n.x * dz, c.y + bc.y * dx + m.y * dy + n.y * dz,
               c.z + bc.z * dx + m.z * dy + n.z * dz);
  };

  std::size_t segment_start = 0;
  for (std::size_t i = 0; i < n; i++) {
    double pick = rng.uniform() * total;
    int t = 0;
    while (t + 1 < static_cast<int>(types.size()) && (pick -= types[t].frequency) >= 0) t++;
    chain.type.push_back(t);

    const std::size_t k = i - segment_start;
    XYZ p;
    if (k == 0) {
      p = XYZ(rng.normal() * 20.0, rng.normal() * 20.0, rng.normal() * 20.0);
    } else if (k == 1) {
      p = chain.ca[i - 1] + XYZ(3.8, 0.0, 0.0);
    } else if (k == 2) {
      const XYZ& q = chain.ca[i - 1];
      p = XYZ(q.x + 3.8 * std::cos(1.2), q.y + 3.8 * std::sin(1.2), q.z);
    } else {
      if (run_left == 0) {
        letter_row = next_row();
        run_left = 1 + static_cast<int>(rng.uniform() * (letter_row == 2 ? 14 : letter_row == 5 ? 8 : 3));
      }
      run_left--;
      const double bend = Ori_mid[letter_row][0] + 0.06 * rng.normal();
      const double tors = Ori_mid[letter_row][1] + 0.12 * rng.normal();
      const double bond = 3.8 + 0.02 * rng.normal();
      p = place(chain.ca[i - 3], chain.ca[i - 2], chain.ca[i - 1], bond, bend, tors);
      if (std::fabs(p.x) > 900 || std::fabs(p.y) > 900 || std::fabs(p.z) > 900) {
        segment_start = i;
        p = XYZ(rng.normal() * 20.0, rng.normal() * 20.0, rng.normal() * 20.0);
      }
    }
    chain.ca.push_back(p);
  }
  return chain;
}

}  // namespace synthetic

#endif
