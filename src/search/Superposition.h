// Superposition: the CA RMSD of two windows of equal length after their
// optimal superposition (rotation and translation, no reflection), and a
// cheap lower bound on it.
//
// The RMSD comes from the largest eigenvalue of the 4x4 quaternion key
// matrix of the windows' inner-product matrix, found by Newton's method on
// its characteristic polynomial from the upper bound (G_a + G_b) / 2:
//   RMSD^2 = (G_a + G_b - 2 lambda_max) / n,
// with G the sums of squared centred coordinates. Near zero that difference
// loses what the sums lose to rounding, so there the residuals of the
// superposed window are summed instead. Everything is in double precision;
// stored windows come as float32 triples. Distances in Å.
//
// The lower bound: after superposition the residual vectors e sum to zero
// and |d_ij(a) - d_ij(b)| <= |e_i - e_j| for the pair distances d, so
//   sum over all pairs i < j of (d_ij(a) - d_ij(b))^2 <= n sum |e|^2 = n^2 RMSD^2,
// and over the pairs (i, i + k) of one offset k, where a residue is in at
// most two pairs (one when 2k >= n),
//   sum (d_ij(a) - d_ij(b))^2 <= 4 n RMSD^2 (2 n RMSD^2).
// Any part of those sums bounds the RMSD from below too, so the pairs are
// taken longest offsets first (they tell shapes apart best) and the work
// stops as soon as a bound passes the cut-off. The distances are taken in
// single precision, 8 pairs at a time where the processor has AVX2, each
// difference shrunk by 0.001 Å, far more than rounding can move it, so the
// bound stays a bound.
#ifndef QUENDLE_SUPERPOSITION_H
#define QUENDLE_SUPERPOSITION_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/XYZ.h"

namespace quendle {

// The query side, prepared once: centred coordinates, their sum of squares,
// and the pair distances the lower bound compares.
class Query_Window {
public:
  Query_Window() = default;
  explicit Query_Window(const std::vector<XYZ>& ca);

  std::size_t size() const { return n_; }

  // RMSD^2 of the query and the stored window `xyz` (3 n floats: x, y, z per
  // residue) after optimal superposition, when it is at most `cutoff2`;
  // otherwise some value above `cutoff2` (the search stops as soon as it
  // knows). The value returned for a window never depends on how it was
  // found: the same steps run whatever the caller.
  double rmsd_squared(const float* xyz, double cutoff2 = HUGE_VAL) const;

  // A lower bound on rmsd_squared(xyz), from the pair distances; once it
  // is known to exceed `cutoff2`, some value above it. By vectors where the
  // processor has them, unless `vectors` is false.
  double lower_bound_squared(const float* xyz, double cutoff2 = HUGE_VAL, bool vectors = true) const;

  // The rotation (by rows) and translation that carry the stored window
  // onto the query: query_i ~ R window_i + t.
  void superposition(const float* xyz, double rotation[9], double translation[3]) const;

private:
  // RMSD^2 below this (Å^2) is summed from the residuals of the superposed
  // window, which keeps it exact near zero.
  static constexpr double kResidualsBelow = 1e-4;
  double residual_squared(const float* xyz) const;

  std::size_t n_ = 0;
  std::vector<double> centred_;  // 3 n
  double centre_[3] = {0, 0, 0};
  double g_ = 0;                 // sum of squared centred coordinates
public:
  // Up to 8 pairs (first + lane, first + lane + offset) of one offset; lanes
  // past the window's end have a zero mask.
  struct Pair_Group {
    float distance[8];  // the query's distances, Å
    float mask[8];      // 1 for a pair of the window, 0 past its end
    unsigned first = 0, offset = 0;
    bool last_of_offset = false;  // the offset's sum is complete after it
    double offset_scale = 0;      // 1 / (4 n), or 1 / (2 n) where the pairs are disjoint
  };

private:
  std::vector<Pair_Group> groups_;  // longest offsets first
};

// RMSD^2 after optimal superposition from the inner products of two centred
// windows: M[a][b] = sum over residues of p[a] q[b], g_p and g_q their sums
// of squares, n residues; above `cutoff2`, some value above it.
double Superposed_Rmsd_Squared(const double M[3][3], double g_p, double g_q, std::size_t n,
                               double cutoff2 = HUGE_VAL);

}  // namespace quendle

#endif
