// Local_Search: every window of an index that superposes onto a query
// window of 5 to 40 residues within a CA RMSD cut-off (Å), by the plain
// scan or by the letter prefilter, and the order hits are reported in.
//
// Windows: a window of n residues at position p of a segment is valid when
// it spans no chain break and stays in one chain, which is exactly when
// none of its internal letters (positions 2 .. n-2, those the window's own
// CA atoms define) is 'R': the letter engine writes 'R' on the three
// residues around each CA-CA distance outside 2.5-4.5 Å and at every chain
// end (first two and last residue). A window is a hit when it is valid and
// its RMSD to the query after optimal superposition is at most the cut-off.
//
// The prefilter (Letter_Rule): at each internal position r the query's own
// angle triple a_r (bend, torsion, bend) is known. A letter l costs there
//   cost_r(l) = ln P(a_r | best letter) - ln P(a_r | l),
// with P(a | l) the weight times the density of the engine's mixture
// component l, its covariance widened by the scatter a window within X Å
// may show (0.12 X rad on the bends, 0.3 X rad on the torsion): the letters
// a near window is likely to carry cost little, the query's own best
// letter nothing. A window is a candidate when its letters' costs add up to
// at most a budget of 18 + 16 X natural-log units, a figure measured on real
// chains so that nearly every hit passes (docs). Costs are counted in
// whole units of 1/250 of the budget (rounded down, 255 for 'R' and for
// anything dearer), so a window is a candidate when its sum is at most
// 250: exact in any order, and in 8-bit saturating sums.
// Candidates are found through the letter k-mer seeds: with the internal
// positions split into B disjoint blocks of k, a window within the budget
// has a block within 250 / B, and only those k-mers are looked up; where
// that would cost more than reading every letter, the letters are scanned
// instead (32 windows at a time where the processor has AVX2). Either way
// the same windows are candidates. Every candidate is then judged by its
// RMSD, after a cheap lower bound has had the chance to reject it. So the
// fast path reports a subset of the plain scan's hits, each with the same
// RMSD; it misses a hit only when the hit's letters are unlikely ones for
// the query's angles at too many positions.
#ifndef QUENDLE_LOCAL_SEARCH_H
#define QUENDLE_LOCAL_SEARCH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "search/Search_Index.h"
#include "read/Structure_Reader.h"
#include "engine/XYZ.h"

namespace quendle {

constexpr std::size_t kMinQueryLength = 5;
constexpr std::size_t kMaxQueryLength = 40;

struct Search_Query {
  std::vector<XYZ> ca;   // the window's CA atoms, Å
  std::string letters;   // its letters as read in its chain
  // Per window position r in 2 .. n-2: the angle triple its letter comes
  // from (bend, torsion, bend; radians); other positions hold zeros.
  std::vector<std::array<double, 3>> angles;
};

// The query window of `length` residues from `first` (0-based) of a chain
// as read. False with `error` set when the window leaves the chain, has a
// length outside 5-40 or spans a chain break.
bool Make_Search_Query(const Chain_Trace& chain, std::size_t first, std::size_t length, Search_Query& query,
                       std::string& error);

struct Prefilter_Settings {
  double bend_scatter = 0.12;     // rad per Å of cut-off
  double torsion_scatter = 0.30;  // rad per Å of cut-off
  double budget_base = 18;        // the budget: base + per_angstrom X, natural-log units
  double budget_per_angstrom = 16;
};

// What each letter costs at each internal position of the window.
struct Letter_Rule {
  static constexpr unsigned kBudget = 250;
  static constexpr unsigned kUnaffordable = 255;
  std::size_t length = 0;
  // cost[r][l] for letters 'A' + l, l = 0..17 ('R' last, always unaffordable).
  std::uint8_t cost[kMaxQueryLength][18] = {};
  // The internal positions, those whose letters cost most on average first:
  // sums pass the budget sooner in that order.
  std::uint8_t order[kMaxQueryLength] = {};
  std::size_t positions = 0;

  bool accepts(const char* window) const {
    unsigned sum = 0;
    for (std::size_t i = 0; i < positions; i++) {
      const std::size_t r = order[i];
      const unsigned c = static_cast<unsigned char>(window[r]) - 'A';
      if (c > 17) return false;
      sum += cost[r][c];
      if (sum > kBudget) return false;
    }
    return true;
  }
};

Letter_Rule Make_Letter_Rule(const Search_Query& query, double rmsd, const Prefilter_Settings& settings = {});

// Where the fast path takes its candidates from: its own choice, or (for
// tests and benchmarks) always the seeds, or always a scan of the letters,
// by vectors where the processor has them or one window at a time.
enum class Candidate_Source { Automatic, Seeds, Scan, Plain_Scan_Loop };

struct Search_Options {
  double rmsd = 1.0;
  bool exhaustive = false;
  int threads = 1;
  Prefilter_Settings prefilter;
  Candidate_Source candidates = Candidate_Source::Automatic;
};

struct Search_Hit {
  std::uint32_t segment = 0;   // index into Search_Index::segments()
  std::uint32_t position = 0;  // the window's first residue in its segment
  double rmsd = 0;
};

struct Search_Counts {
  std::uint64_t windows = 0;     // valid windows in the index
  std::uint64_t candidates = 0;  // windows the letters let through (all valid ones for the plain scan)
  std::uint64_t superposed = 0;  // candidates the centroid bound left for their RMSD
  bool scanned = false;          // the letters were scanned rather than seeded
  bool vectors = false;          // ... by vectors
};

// Every hit, in no particular order.
std::vector<Search_Hit> Search_Windows(const Search_Index& index, const Search_Query& query,
                                       const Search_Options& options, Search_Counts* counts = nullptr);

// Sorts by RMSD, then index order (segment, position), and keeps the first
// `max_hits` (0: all). Hits that all lack an RMSD (NaN) keep index order.
void Order_Hits(std::vector<Search_Hit>& hits, std::size_t max_hits);

}  // namespace quendle

#endif
