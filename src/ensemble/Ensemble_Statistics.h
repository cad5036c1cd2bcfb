// Ensemble_Statistics: what the letters of many frames of one chain (the
// models of an NMR entry, the frames of a trajectory) say about each residue,
// and the accumulator that gathers it one frame at a time.
//
// Per residue position, over all frames:
//   counts        frames with each letter A..Q, then frames with R;
//   frequencies   each letter's share of the frames where the position has a
//                 letter (not R); NaN in all 17 where it never has one;
//   neq           exp(-sum f ln f) over the 17 frequencies, 1 for a single
//                 letter, at most 17; NaN where the position never has a letter;
//   change_rate   the share of consecutive frame pairs, both with a letter,
//                 whose letters differ; NaN where there is no such pair (two
//                 frames with a gap marked between them are no pair);
//   consensus     the most frequent letter, the earliest in the alphabet on a
//                 tie, R where the position never has a letter;
//   mean_profile  the mean posterior probability of each letter A..Q over the
//                 frames where the position has a letter (kept when asked
//                 for); NaN where it never has one;
//   first_half    the counts over the first floor(frames / 2) frames in the
//                 order added (kept when asked for): the later half is
//                 counts minus first_half.
// Coordinates are in ångström. The accumulator holds O(residues) whatever
// the number of frames, plus the frames-by-residues letters when asked to
// keep them, plus, for the halves, one byte per residue for each frame of
// the later half (where the middle falls is known only at the end) unless
// the number of frames is given up front. Frames must hold the same
// residues (labels and amino acids, in order) as the first.
#ifndef QUENDLE_ENSEMBLE_STATISTICS_H
#define QUENDLE_ENSEMBLE_STATISTICS_H

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "engine/Letter_Alphabet.h"
#include "engine/Letter_Encoder.h"
#include "read/Structure_Reader.h"
#include "engine/XYZ.h"

namespace quendle {

struct Residue_Statistics {
  std::string label;                 // author residue number and insertion code
  char aa = 'X';                     // one-letter amino-acid code
  long long counts[kCountSlots] = {};
  double frequencies[kLetters] = {};
  double neq = 0;
  double change_rate = 0;
  char consensus = 'R';
  double mean_profile[kLetters] = {};  // all NaN when profiles were not kept
  long long first_half[kCountSlots] = {};  // all 0 when the halves were not kept
};

struct Ensemble_Statistics {
  std::string chain;                 // the chain ID the frames came from, if known
  long long frames = 0;
  bool has_profiles = false;         // mean_profile holds values
  bool has_halves = false;           // first_half holds counts
  long long first_half_frames = 0;   // frames / 2
  std::vector<Residue_Statistics> residues;
  bool has_letters = false;          // `letters` holds every frame
  std::vector<std::string> letters;  // frame by frame, one letter per residue
};

struct Ensemble_Options {
  bool profiles = false;      // accumulate the mean posterior profiles
  bool keep_letters = false;  // keep the letters of every frame
  bool halves = false;        // also count the first half of the frames apart
  // With halves: the number of frames that will be added, when it is known
  // before the first one (then no letters are held for the halves); -1 when
  // it is not.
  long long expected_frames = -1;
};

class Ensemble_Accumulator {
public:
  explicit Ensemble_Accumulator(const Ensemble_Options& options = {});

  // Fixes the residues every frame must hold; the first frame added does
  // this when it has not been done.
  void set_residues(const Residue_Labels& labels, const std::string& sequence);
  bool has_residues() const { return has_residues_; }
  std::size_t size() const { return sequence_.size(); }
  long long frames() const { return frames_; }
  const Ensemble_Options& options() const { return options_; }

  // Empty when a frame with these residues may be added; otherwise why not,
  // naming the first residue that differs ("residue 5 is 27A G, not 27 A as
  // in the first frame").
  std::string mismatch(const Residue_Labels& labels, const std::string& sequence) const;

  // Adds a frame of size() residues encoded elsewhere: its letters and, when
  // profiles are accumulated, 17 probabilities per residue (rows of residues
  // whose letter is R are not read).
  void add_letters(const char* letters, const double* profile);

  // Marks a gap: the next frame added does not follow the last one (models
  // between them were left out), so the two make no consecutive pair.
  void break_pairs();

  // Encodes size() CA positions with the accumulator's engine and adds them.
  void add_trace(const XYZ* ca);

  // Checks a chain against the residues, encodes and adds it. False with the
  // reason (as mismatch()) when its residues differ; nothing is added then.
  bool add(const Chain_Trace& frame, std::string& error);

  // The statistics of the frames added so far; `chain` is left empty.
  // std::logic_error when the halves were to come from a number of frames
  // given up front and another number came.
  Ensemble_Statistics statistics() const;

private:
  void Add_Halves(const char* letters);

  Ensemble_Options options_;
  bool has_residues_ = false;
  Residue_Labels labels_;
  std::string sequence_;
  long long frames_ = 0;
  std::vector<long long> counts_;      // 18 per residue
  std::vector<long long> pairs_;       // consecutive frames both with a letter
  std::vector<long long> changes_;     // ... whose letters differ
  std::string previous_;               // the last frame's letters
  std::vector<double> profile_sum_;    // 17 per residue
  std::vector<std::string> kept_;
  std::vector<long long> first_half_;  // 18 per residue
  long long first_half_frames_ = 0;
  std::deque<unsigned char> later_;    // count slots of the frames after the first half
  // Scratch of add_trace.
  Letter_Encoder encoder_;
  std::string letters_;
  std::vector<double> profile_;
};

}  // namespace quendle

#endif
