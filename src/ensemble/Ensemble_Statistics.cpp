/*
 * Folds the frames of one chain into running tallies per residue, and works out shares, neq,
 * change rate and consensus from them on request. add() fixes or checks the residues, add_trace()
 * encodes the positions and add_letters() counts, so frames encoded elsewhere can enter at that
 * last step. previous_ carries one frame's letters into the next call, where changes are found.
 * The residues must be set before add_trace() or add_letters(), which take their length from the
 * sequence.
 */
#include "ensemble/Ensemble_Statistics.h"

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quendle {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Residue_Text(const Residue_Labels& labels, const std::string& sequence, std::size_t i) {
  return std::string(labels[i]) + " " + sequence[i];
}

}  // namespace

Ensemble_Accumulator::Ensemble_Accumulator(const Ensemble_Options& options) : options_(options) {}

void Ensemble_Accumulator::set_residues(const Residue_Labels& labels, const std::string& sequence) {
  if (labels.size() != sequence.size())
    throw std::invalid_argument("residue labels and sequence differ in length");
  // Keeps n * kLetters within the range of int. Both checks come before a member changes, so a
  // throw leaves the accumulator as it was.
  if (sequence.size() > static_cast<std::size_t>(INT_MAX / kLetters))
    throw std::length_error("chain too long to encode");
  const std::size_t n = sequence.size();
  has_residues_ = true;
  labels_ = labels;
  sequence_ = sequence;
  // Tallies start from zero but frames_ is not reset, so this belongs before the first frame.
  counts_.assign(n * kCountSlots, 0);
  pairs_.assign(n, 0);
  changes_.assign(n, 0);
  previous_.assign(n, 'R');
  if (options_.profiles) profile_sum_.assign(n * kLetters, 0.0);
  if (options_.halves) first_half_.assign(n * kCountSlots, 0);
}

std::string Ensemble_Accumulator::mismatch(const Residue_Labels& labels, const std::string& sequence) const {
  if (!has_residues_) return std::string();
  const std::size_t n = sequence_.size();
  // Only the shared length can be compared, and a difference inside it is reported before one in
  // length. If 3 matching residues meet a first frame of 5, the text says the frame ends after 3,
  // before residue 4.
  const std::size_t m = sequence.size() < labels.size() ? sequence.size() : labels.size();
  for (std::size_t i = 0; i < n && i < m; i++) {
    if (labels[i] != labels_[i] || sequence[i] != sequence_[i])
      return "residue " + std::to_string(i + 1) + " is " + Residue_Text(labels, sequence, i) + ", not " +
             Residue_Text(labels_, sequence_, i) + " as in the first frame";
  }
  if (m != n) {
    if (m < n)
      return "ends after " + std::to_string(m) + " residues, before residue " + std::to_string(m + 1) +
             " (" + Residue_Text(labels_, sequence_, m) + ") of the first frame's " + std::to_string(n);
    return "residue " + std::to_string(n + 1) + " is " + Residue_Text(labels, sequence, n) +
           ", past the end of the first frame's " + std::to_string(n);
  }
  return std::string();
}

void Ensemble_Accumulator::add_letters(const char* letters, const double* profile) {
  const std::size_t n = sequence_.size();
  const bool first = frames_ == 0;
  for (std::size_t i = 0; i < n; i++) {
    const int slot = Letter_Index(letters[i]);  // anything else counts as R
    counts_[i * kCountSlots + slot]++;
    // R has a count slot of its own but takes no part in pairs or profiles.
    if (slot == kLetters) continue;
    // For A, A, B, R, B in successive frames only A-A and A-B are pairs: pairs_ is 2, changes_ is
    // 1 and the rate 0.5. The R is not skipped over to join B with B.
    if (!first && previous_[i] != 'R') {
      pairs_[i]++;
      changes_[i] += previous_[i] != letters[i];
    }
    if (options_.profiles) {
      const double* row = profile + i * kLetters;
      double* sum = &profile_sum_[i * kLetters];
      for (int k = 0; k < kLetters; k++) sum[k] += row[k];
    }
  }
  // Must follow the loop, which still needs the old letters, and precede the copy into kept_,
  // which takes this form with R for anything that is no letter.
  for (std::size_t i = 0; i < n; i++) previous_[i] = Letter_At(Letter_Index(letters[i]));
  if (options_.keep_letters) kept_.emplace_back(previous_);
  if (options_.halves) Add_Halves(letters);
  frames_++;
}

// Called before frames_ counts the frame. The first half is the first
// floor(F / 2) of F frames: with F known, a frame's place is known as it
// comes; otherwise the later frames wait, and one moves into the first half
// each time F / 2 grows.
void Ensemble_Accumulator::Add_Halves(const char* letters) {
  const std::size_t n = sequence_.size();
  if (options_.expected_frames >= 0) {
    // frames_ is this frame's index from 0: with 5 expected, 5 / 2 = 2, so frames 0 and 1 are
    // counted.
    if (frames_ >= options_.expected_frames / 2) return;
    for (std::size_t i = 0; i < n; i++) first_half_[i * kCountSlots + Letter_Index(letters[i])]++;
    first_half_frames_++;
    return;
  }
  for (std::size_t i = 0; i < n; i++) later_.push_back(static_cast<unsigned char>(Letter_Index(letters[i])));
  // The target grows by at most one per frame, so moving one frame is enough. Over five frames it
  // is 0, 1, 1, 2, 2: the oldest waiting frame moves at the second and fourth, and three are left
  // waiting.
  if (first_half_frames_ >= (frames_ + 1) / 2) return;
  for (std::size_t i = 0; i < n; i++) first_half_[i * kCountSlots + later_[i]]++;
  later_.erase(later_.begin(), later_.begin() + static_cast<std::ptrdiff_t>(n));
  first_half_frames_++;
}

// With R everywhere the next frame finds no letter to pair with; tallies already made stay.
void Ensemble_Accumulator::break_pairs() { previous_.assign(previous_.size(), 'R'); }

void Ensemble_Accumulator::add_trace(const XYZ* ca) {
  const std::size_t n = sequence_.size();
  // Refilled for each frame, so that nothing of the last one remains where the encoder writes no
  // value.
  letters_.assign(n, kNoLetter);
  if (options_.profiles) profile_.assign(n * kLetters, -1.0);
  encoder_.encode(ca, n, &letters_[0], options_.profiles ? profile_.data() : nullptr);
  add_letters(letters_.data(), options_.profiles ? profile_.data() : nullptr);
}

bool Ensemble_Accumulator::add(const Chain_Trace& frame, std::string& error) {
  if (!has_residues_) {
    set_residues(frame.residues, frame.sequence);
  } else {
    // Checked before encoding, so a refused frame changes no tally.
    error = mismatch(frame.residues, frame.sequence);
    if (!error.empty()) return false;
  }
  add_trace(frame.ca.data());
  return true;
}

Ensemble_Statistics Ensemble_Accumulator::statistics() const {
  Ensemble_Statistics s;
  s.frames = frames_;
  s.has_profiles = options_.profiles;
  s.has_letters = options_.keep_letters;
  s.letters = kept_;
  s.has_halves = options_.halves;
  // The split was made at expected_frames / 2 as the frames came, so another total could put the
  // middle elsewhere. With a given total, statistics can therefore not be asked for part-way.
  if (options_.halves && options_.expected_frames >= 0 && options_.expected_frames != frames_)
    throw std::logic_error("the halves were to be of " + std::to_string(options_.expected_frames) +
                           " frames, not " + std::to_string(frames_));
  s.first_half_frames = first_half_frames_;
  const std::size_t n = sequence_.size();
  s.residues.resize(n);
  for (std::size_t i = 0; i < n; i++) {
    Residue_Statistics& r = s.residues[i];
    r.label = std::string(labels_[i]);
    r.aa = sequence_[i];
    const long long* c = &counts_[i * kCountSlots];
    long long lettered = 0;
    int best = -1;
    for (int k = 0; k < kCountSlots; k++) {
      r.counts[k] = c[k];
      if (options_.halves) r.first_half[k] = first_half_[i * kCountSlots + k];
      if (k == kLetters) continue;
      lettered += c[k];
      if (c[k] > 0 && (best < 0 || c[k] > c[best])) best = k;  // the earliest wins a tie
    }
    r.consensus = best < 0 ? 'R' : static_cast<char>('A' + best);
    double entropy = 0;
    for (int k = 0; k < kLetters; k++) {
      // A share would be 0 / 0 here; NaN keeps this apart from a real share of 0.
      if (lettered == 0) {
        r.frequencies[k] = kNaN;
        continue;
      }
      const double f = static_cast<double>(c[k]) / static_cast<double>(lettered);
      r.frequencies[k] = f;
      // Unused letters are skipped because 0 * log(0) is NaN and would spoil the sum. Counts 2, 1,
      // 1 give shares 0.5, 0.25, 0.25, an entropy of about 1.04 and a neq of about 2.83.
      if (f > 0) entropy -= f * std::log(f);
    }
    r.neq = lettered == 0 ? kNaN : std::exp(entropy);
    r.change_rate = pairs_[i] == 0 ? kNaN : static_cast<double>(changes_[i]) / static_cast<double>(pairs_[i]);
    // Divides by lettered, not by frames_, because add_letters() sums profile rows only where the
    // residue has a letter.
    for (int k = 0; k < kLetters; k++)
      r.mean_profile[k] = options_.profiles && lettered > 0
                              ? profile_sum_[i * kLetters + k] / static_cast<double>(lettered)
                              : kNaN;
  }
  return s;
}

}  // namespace quendle
