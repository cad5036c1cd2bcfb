// Letter_Encoder: the engine's front door for callers that encode CA traces:
// letters (and, when asked, posterior profiles) for a whole trace, with the
// engine's scratch owned here, so one encoder serves one call at a time.
//
// Coordinates in ångström. Letters 'A'..'Q', 'R' where no window exists;
// profile rows hold the 17 letter probabilities in alphabet order, -1 in
// every entry of a residue whose letter is 'R' (Letter_Alphabet.h).
// The classic interface (Confo_Lett::btb_ori) stays for the Quendle run and
// for callers who use it.
#ifndef QUENDLE_LETTER_ENCODER_H
#define QUENDLE_LETTER_ENCODER_H

#include <cstddef>
#include <string>
#include <vector>

#include "engine/Confo_Lett.h"
#include "engine/Letter_Alphabet.h"
#include "engine/XYZ.h"

namespace quendle {

// The local geometry the engine measures on the way, per residue (see
// Confo_Lett::btb_ori for which residue each value belongs to): CA-CA
// distances in Å, bend and torsion angles in radians. Arrays of n values;
// null ones are not written.
struct Trace_Geometry {
  double* distance = nullptr;
  double* bend = nullptr;
  double* torsion = nullptr;
};

class Letter_Encoder {
public:
  // The largest trace one call encodes (the engine counts residues in an int).
  static std::size_t max_residues();

  // Writes n letters to `letters` and, when `profile` is not null, n * 17
  // probabilities to it. Throws std::length_error past max_residues().
  void encode(const XYZ* ca, std::size_t n, char* letters, double* profile = nullptr);
  // The same, and the trace's local geometry.
  void encode(const XYZ* ca, std::size_t n, char* letters, double* profile, const Trace_Geometry& geometry);

  // Consecutive CA atoms closer than this or farther than the next are a
  // chain break (Å).
  double min_bond() const { return engine_.get_dist_min(); }
  double max_bond() const { return engine_.get_dist_max(); }

  // The letters of `ca` as a string.
  std::string letters(const std::vector<XYZ>& ca);

private:
  Confo_Lett engine_;
  std::vector<double*> rows_;
};

}  // namespace quendle

#endif
