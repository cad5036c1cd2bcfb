// Ensemble_Comparison: how the letters of one chain differ between two
// ensembles (apo against holo, wild type against mutant, the first
// microseconds against the last), residue by residue, and how large a
// difference each ensemble shows against itself.
//
// Per residue compared:
//   jsd          the Jensen-Shannon divergence, in bits (0 for the same
//                letter shares, 1 for shares without a letter in common),
//                between A's and B's shares of the 17 letters among their
//                frames with a letter; NaN where either never has a letter;
//   floor        the noise floor: the same divergence between the first
//                floor(F / 2) frames of an ensemble of F frames (in the order
//                read) and the rest, the larger of A's and B's; NaN where
//                a half of either never has a letter (always for an
//                ensemble of one frame);
//   excess       jsd - floor (NaN where either is);
//   consensus, neq and the frames with a letter, of each ensemble, as
//   Ensemble_Statistics gives them;
//   dp_A..dp_Q   with profiles: B's mean posterior probability of each
//                letter minus A's (NaN where either never has a letter).
// The two ensembles must hold the same residues (labels and amino acids, in
// order); with align_labels, the residues both hold by label, in A's order
// (the k-th residue of a label in A with the k-th of that label in B;
// amino acids may differ then, as in a mutant).
#ifndef QUENDLE_ENSEMBLE_COMPARISON_H
#define QUENDLE_ENSEMBLE_COMPARISON_H

#include <cstddef>
#include <string>
#include <vector>

#include "ensemble/Ensemble_Statistics.h"

namespace quendle {

struct Residue_Comparison {
  std::size_t index_a = 0;  // position in A, from 0
  std::size_t index_b = 0;  // position in B, from 0
  std::string label;        // A's residue label
  std::string aa;           // A's amino acid, or "G/A" (A's, then B's) where they differ
  double jsd = 0;
  double floor = 0;
  double excess = 0;
  char consensus_a = 'R';
  char consensus_b = 'R';
  double neq_a = 0;
  double neq_b = 0;
  long long frames_a = 0;   // frames with a letter at the residue
  long long frames_b = 0;
  double profile_difference[kLetters] = {};  // B minus A; NaN without profiles
};

struct Ensemble_Comparison {
  long long frames_a = 0;
  long long frames_b = 0;
  bool has_profiles = false;
  std::vector<Residue_Comparison> residues;
};

struct Comparison_Options {
  bool align_labels = false;  // compare the residues both hold, by label
  bool profiles = false;      // dp_A..dp_Q (both statistics must hold profiles)
};

// The Jensen-Shannon divergence in bits between the letter shares of two
// count rows (A..Q; any R slot after them is not read); NaN when either row
// has no letter.
double Jensen_Shannon_Bits(const long long* a, const long long* b);

// A residue's divergence between the first half of its ensemble's frames
// and the later half; NaN without halves or where a half has no letter.
double Halves_Divergence(const Residue_Statistics& residue);

// Compares `a` with `b` (both with halves). Returns an empty string, or why
// they cannot be compared: a side without frames, residues that differ
// ("B's residue 5 is 27A G, not 27 A as in A"), no residue in common.
std::string Compare_Ensembles(const Ensemble_Statistics& a, const Ensemble_Statistics& b,
                              const Comparison_Options& options, Ensemble_Comparison& comparison);

}  // namespace quendle

#endif
