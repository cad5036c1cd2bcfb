/*
 * Pairs the residues of two ensembles and measures how far apart their letter shares are, next to
 * how far each ensemble moves between its own halves. Compare_Ensembles checks the inputs, pairs
 * residues by position or by label, and fills one record per pair. The distances all come from
 * Jensen_Shannon_Bits, which works on raw counts and is reached through Halves_Divergence for the
 * halves. A value that cannot be computed becomes NaN and does not stop the comparison.
 */
#include "ensemble/Ensemble_Comparison.h"

#include <cmath>
#include <limits>
#include <map>

namespace quendle {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Residue_Text(const Residue_Statistics& r) { return r.label + " " + r.aa; }

// Leaves out the R slot, so the total is the number of frames in which the residue has a letter.
long long Lettered(const long long* counts) {
  long long total = 0;
  for (int k = 0; k < kLetters; k++) total += counts[k];
  return total;
}

// The first difference between the residues of A and B, or "".
std::string Residue_Difference(const Ensemble_Statistics& a, const Ensemble_Statistics& b) {
  const std::size_t n = a.residues.size(), m = b.residues.size();
  for (std::size_t i = 0; i < n && i < m; i++) {
    const Residue_Statistics &x = a.residues[i], &y = b.residues[i];
    if (x.label != y.label || x.aa != y.aa)
      return "B's residue " + std::to_string(i + 1) + " is " + Residue_Text(y) + ", not " + Residue_Text(x) +
             " as in A";
  }
  // The common part agrees by now, so only the lengths can differ. With 76 residues in A and 70 in
  // B, a.residues[70] is the first one missing, number 71.
  if (m < n)
    return "B ends after " + std::to_string(m) + " residues, before A's residue " + std::to_string(m + 1) + " (" +
           Residue_Text(a.residues[m]) + ") of " + std::to_string(n);
  if (m > n)
    return "B's residue " + std::to_string(n + 1) + " (" + Residue_Text(b.residues[n]) + ") is past the end of A's " +
           std::to_string(n);
  return std::string();
}

// The residue pairs compared: (index in A, index in B).
std::vector<std::pair<std::size_t, std::size_t>> Pairs_By_Label(const Ensemble_Statistics& a,
                                                                 const Ensemble_Statistics& b) {
  // The k-th residue of a label in A goes with the k-th of that label in B
  // (a label comes back where residue numbers wrap).
  std::map<std::string, std::vector<std::size_t>> in_b;
  for (std::size_t j = 0; j < b.residues.size(); j++) in_b[b.residues[j].label].push_back(j);
  std::map<std::string, std::size_t> used;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < a.residues.size(); i++) {
    const auto found = in_b.find(a.residues[i].label);
    if (found == in_b.end()) continue;
    // Counts how many of B's residues with this label are taken. A label found three times in A
    // and twice in B gives two pairs, and the third is left out.
    std::size_t& k = used[a.residues[i].label];
    if (k < found->second.size()) pairs.emplace_back(i, found->second[k++]);
  }
  return pairs;
}

}  // namespace

double Jensen_Shannon_Bits(const long long* a, const long long* b) {
  const long long ta = Lettered(a), tb = Lettered(b);
  // Without a letter there are no shares, and the divisions below would be by zero.
  if (ta == 0 || tb == 0) return kNaN;
  double d = 0;
  for (int k = 0; k < kLetters; k++) {
    const double p = static_cast<double>(a[k]) / static_cast<double>(ta);
    const double q = static_cast<double>(b[k]) / static_cast<double>(tb);
    // m is above zero whenever p or q is, so the quotients are defined. If A has only the letter A
    // and B only B, each gives 0.5 * 1 * log2(1 / 0.5) = 0.5, and d is 1.
    const double m = 0.5 * (p + q);
    // Equal shares give log2(1) = 0 exactly: an ensemble against itself is 0.
    if (p > 0) d += 0.5 * p * std::log2(p / m);
    if (q > 0) d += 0.5 * q * std::log2(q / m);
  }
  // Rounding can push the sum slightly outside the range 0 to 1.
  return d < 0 ? 0 : d > 1 ? 1 : d;
}

double Halves_Divergence(const Residue_Statistics& r) {
  long long later[kCountSlots];
  // The later half is what remains of the total: 10 frames with a letter, 4 of them in the first
  // half, leave 6.
  for (int k = 0; k < kCountSlots; k++) later[k] = r.counts[k] - r.first_half[k];
  return Jensen_Shannon_Bits(r.first_half, later);
}

std::string Compare_Ensembles(const Ensemble_Statistics& a, const Ensemble_Statistics& b,
                              const Comparison_Options& options, Ensemble_Comparison& comparison) {
  if (a.frames == 0) return "A has no frame";
  if (b.frames == 0) return "B has no frame";
  if (!a.has_halves || !b.has_halves) return "the halves of the frames were not counted";
  if (options.profiles && (!a.has_profiles || !b.has_profiles)) return "the mean profiles were not kept";
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  if (options.align_labels) {
    pairs = Pairs_By_Label(a, b);
    if (pairs.empty()) return "A and B have no residue label in common";
  } else {
    const std::string differs = Residue_Difference(a, b);
    if (!differs.empty()) return differs;
    for (std::size_t i = 0; i < a.residues.size(); i++) pairs.emplace_back(i, i);
  }
  // All checks are done, so a call that returns a reason leaves the caller's `comparison`
  // untouched.
  comparison = Ensemble_Comparison();
  comparison.frames_a = a.frames;
  comparison.frames_b = b.frames;
  comparison.has_profiles = options.profiles;
  comparison.residues.resize(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); k++) {
    const Residue_Statistics& x = a.residues[pairs[k].first];
    const Residue_Statistics& y = b.residues[pairs[k].second];
    Residue_Comparison& r = comparison.residues[k];
    r.index_a = pairs[k].first;
    r.index_b = pairs[k].second;
    r.label = x.label;
    r.aa = x.aa == y.aa ? std::string(1, x.aa) : std::string(1, x.aa) + "/" + y.aa;
    r.jsd = Jensen_Shannon_Bits(x.counts, y.counts);
    const double half_a = Halves_Divergence(x), half_b = Halves_Divergence(y);
    // NaN is tested first because comparisons with it are false, and the larger-of choice could
    // then hide a missing half.
    r.floor = std::isnan(half_a) || std::isnan(half_b) ? kNaN : half_a > half_b ? half_a : half_b;
    // NaN passes through the subtraction by itself. A jsd of 0.30 over a floor of 0.05 gives 0.25;
    // a negative result means that A and B differ less than one of them does from itself.
    r.excess = r.jsd - r.floor;
    r.consensus_a = x.consensus;
    r.consensus_b = y.consensus;
    r.neq_a = x.neq;
    r.neq_b = y.neq;
    r.frames_a = Lettered(x.counts);
    r.frames_b = Lettered(y.counts);
    for (int l = 0; l < kLetters; l++)
      r.profile_difference[l] = options.profiles ? y.mean_profile[l] - x.mean_profile[l] : kNaN;
  }
  return std::string();
}

}  // namespace quendle
