// Superposition: the CA RMSD of two windows of equal length after their
// optimal superposition (rotation and translation, no reflection).
//
// The RMSD comes from the largest eigenvalue of the 4x4 quaternion key
// matrix of the windows' inner-product matrix, found by Newton's method on
// its characteristic polynomial from the upper bound (G_a + G_b) / 2:
//   RMSD^2 = (G_a + G_b - 2 lambda_max) / n,
// with G the sums of squared centred coordinates. Near zero that difference
// loses what the sums lose to rounding, so there the residuals of the
// superposed window are summed instead. Everything is in double precision;
// stored windows come as float32 triples. Distances in Å. Windows are taken
// eight at a time where they can be: their root-finding steps, a chain of
// divisions each, then run side by side, each giving what it gives alone.
#ifndef QUENDLE_SUPERPOSITION_H
#define QUENDLE_SUPERPOSITION_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/XYZ.h"

namespace quendle {

// The query side, prepared once: centred coordinates and their sum of squares.
class Query_Window {
public:
  Query_Window() = default;
  explicit Query_Window(const std::vector<XYZ>& ca);

  std::size_t size() const { return n_; }

  // RMSD^2 of the query and the stored window `xyz` (3 n floats: x, y, z per
  // residue) after optimal superposition, when it is at most `cutoff2`;
  // otherwise some value above `cutoff2` (the search stops as soon as it
  // knows). The value returned for a window never depends on how it was
  // found: the same steps run whatever the caller. The sums are formed by
  // vectors where the processor has them, unless `vectors` is false (the
  // two forms differ only in rounding).
  double rmsd_squared(const float* xyz, double cutoff2 = HUGE_VAL, bool vectors = true) const;

  // rmsd_squared of up to kSideBySide windows at once, into r2[0..count):
  // each value the one rmsd_squared gives it alone, found in well under
  // eight times the time (by vectors, their root-finding steps overlap).
  static constexpr std::size_t kSideBySide = 8;
  void rmsd_squared(const float* const windows[], std::size_t count, double cutoff2, double r2[],
                    bool vectors = true) const;

  // A lower bound on rmsd_squared(xyz) from the distances of the disjoint
  // pairs (k, n - 1 - k): each residue's residual vector e after the
  // superposition enters one pair, |d(query) - d(window)| <= |e_i - e_j|
  // and |e_i - e_j|^2 <= 2 (|e_i|^2 + |e_j|^2), so the squared differences
  // add up to at most 2 n RMSD^2. 0 for windows past kMaxPairs pairs.
  static constexpr std::size_t kMaxPairs = 20;
  double pair_bound_squared(const float* xyz) const;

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
  std::vector<float> pair_distances_;  // the query's, of the pairs (k, n - 1 - k)
};

}  // namespace quendle

#endif
