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

  // Lower bounds on rmsd_squared of up to kSideBySide windows, cheap beside
  // it. The optimal superposition puts the two windows' centroids
  // together, so residue i's residual is at least the difference of its
  // distances r_i from its own window's centroid:
  //   RMSD^2 >= sum_i (r_i(query) - r_i(window))^2 / n.
  // Eight windows side by side in single precision where the processor
  // has vectors (the windows moved by their first residue, so that far-off
  // ones lose no precision: rounding then moves an r_i by under 5e-4 Å),
  // otherwise one at a time in double; each difference shrunk by
  // kBoundSlack either way. 0 for windows past kMaxBoundResidues.
  static constexpr float kBoundSlack = 2e-3f;  // Å
  static constexpr std::size_t kMaxBoundResidues = 40;
  void centroid_bounds_squared(const float* const windows[], std::size_t count, double bound2[],
                               bool vectors = true) const;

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
  std::vector<float> radii_;  // the query's r_i
};

}  // namespace quendle

#endif
