#include "search/Local_Search.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/Letter_Encoder.h"
#include "search/Index_Format.h"
#include "search/Processor_Features.h"
#include "search/Superposition.h"

namespace quendle {

namespace {

constexpr double kPi = 3.141592653589793;

std::string Format_Distance(double d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", d);
  return text;
}

}  // namespace

bool Make_Search_Query(const Chain_Trace& chain, std::size_t first, std::size_t length, Search_Query& query,
                       std::string& error) {
  if (length < kMinQueryLength || length > kMaxQueryLength) {
    error = "the query must hold 5 to 40 residues, not " + std::to_string(length);
    return false;
  }
  if (first >= chain.ca.size() || length > chain.ca.size() - first) {
    error = "the query window leaves chain " + chain.chain;
    return false;
  }
  query.ca.assign(chain.ca.begin() + static_cast<long>(first), chain.ca.begin() + static_cast<long>(first + length));
  query.letters.assign(length, 'R');
  std::vector<double> dist(length), bend(length), tors(length);
  Letter_Encoder encoder;
  Trace_Geometry geometry;
  geometry.distance = dist.data();
  geometry.bend = bend.data();
  geometry.torsion = tors.data();
  encoder.encode(query.ca.data(), length, &query.letters[0], nullptr, geometry);
  for (std::size_t i = 1; i < length; i++) {
    if (dist[i] < encoder.min_bond() || dist[i] > encoder.max_bond()) {
      error = "residues " + std::string(chain.residues[first + i - 1]) + " and " +
              std::string(chain.residues[first + i]) + " of chain " + chain.chain + " are " +
              Format_Distance(dist[i]) + " Å apart: a chain break";
      return false;
    }
  }
  query.angles.assign(length, {0.0, 0.0, 0.0});
  for (std::size_t r = 2; r + 2 <= length; r++) query.angles[r] = {bend[r], tors[r + 1], bend[r + 1]};
  return true;
}

namespace {

// det and inverse of a symmetric 3x3 matrix.
double Invert3(const double A[3][3], double B[3][3]) {
  const double det = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) -
                     A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                     A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
  B[0][0] = (A[1][1] * A[2][2] - A[1][2] * A[2][1]) / det;
  B[0][1] = (A[0][2] * A[2][1] - A[0][1] * A[2][2]) / det;
  B[0][2] = (A[0][1] * A[1][2] - A[0][2] * A[1][1]) / det;
  B[1][0] = (A[1][2] * A[2][0] - A[1][0] * A[2][2]) / det;
  B[1][1] = (A[0][0] * A[2][2] - A[0][2] * A[2][0]) / det;
  B[1][2] = (A[0][2] * A[1][0] - A[0][0] * A[1][2]) / det;
  B[2][0] = (A[1][0] * A[2][1] - A[1][1] * A[2][0]) / det;
  B[2][1] = (A[0][1] * A[2][0] - A[0][0] * A[2][1]) / det;
  B[2][2] = (A[0][0] * A[1][1] - A[0][1] * A[1][0]) / det;
  return det;
}

// Each letter's component with its covariance (the inverse of the engine's
// precision matrix) widened by the scatter: its precision matrix and the
// constant part of ln(weight x density), the same at every position.
struct Widened_Letters {
  double precision[17][3][3];
  double constant[17];
  Widened_Letters(double bend_scatter, double torsion_scatter) {
    for (int row = 0; row < 17; row++) {
      double cov[3][3];
      Invert3(Ori_var[row], cov);
      cov[0][0] += bend_scatter * bend_scatter;
      cov[1][1] += torsion_scatter * torsion_scatter;
      cov[2][2] += bend_scatter * bend_scatter;
      const double det = Invert3(cov, precision[row]);
      constant[row] = std::log(Ori_pi[row]) - 0.5 * std::log(det);
    }
  }

  // ln(weight x density) of each letter's component at `a`.
  void log_likelihoods(const std::array<double, 3>& a, double out[17]) const {
    for (int row = 0; row < 17; row++) {
      double d[3] = {a[0] - Ori_mid[row][0], a[1] - Ori_mid[row][1], a[2] - Ori_mid[row][2]};
      if (d[1] > kPi) d[1] -= 2 * kPi;  // the torsion wraps
      if (d[1] < -kPi) d[1] += 2 * kPi;
      double q = 0;
      for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) q += d[i] * precision[row][i][j] * d[j];
      out[Ori_id[row] - 'A'] = constant[row] - 0.5 * q;
    }
  }
};

}  // namespace

Letter_Rule Make_Letter_Rule(const Search_Query& query, double rmsd, const Prefilter_Settings& settings) {
  Letter_Rule rule;
  const std::size_t n = query.ca.size();
  rule.length = n;
  const double budget = settings.budget_base + settings.budget_per_angstrom * rmsd;
  const double units_per_nat = Letter_Rule::kBudget / budget;
  const Widened_Letters letters(settings.bend_scatter * rmsd, settings.torsion_scatter * rmsd);
  double ll[17], mean_cost[kMaxQueryLength] = {};
  for (std::size_t r = 2; r + 2 <= n; r++) {
    letters.log_likelihoods(query.angles[r], ll);
    const double best = *std::max_element(ll, ll + 17);
    for (int l = 0; l < 17; l++) {
      const double units = std::floor((best - ll[l]) * units_per_nat);
      rule.cost[r][l] = units < Letter_Rule::kUnaffordable ? static_cast<std::uint8_t>(units)
                                                           : static_cast<std::uint8_t>(Letter_Rule::kUnaffordable);
      mean_cost[r] += rule.cost[r][l];
    }
    rule.cost[r][17] = Letter_Rule::kUnaffordable;  // 'R'
    rule.order[rule.positions++] = static_cast<std::uint8_t>(r);
  }
  std::stable_sort(rule.order, rule.order + rule.positions,
                   [&](std::uint8_t a, std::uint8_t b) { return mean_cost[a] > mean_cost[b]; });
  return rule;
}

namespace {

// Work shared by the threads: items taken in turn, hits gathered at the end.
struct Shared_Work {
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<Search_Hit> hits;
  Search_Counts counts;

  void Merge(const std::vector<Search_Hit>& hits_found, const Search_Counts& c) {
    std::lock_guard<std::mutex> lock(mutex);
    hits.insert(hits.end(), hits_found.begin(), hits_found.end());
    counts.windows += c.windows;
    counts.candidates += c.candidates;
    counts.superposed += c.superposed;
  }
};

template <class Work>
void Run_Threads(int threads, Work work) {
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; t++) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

bool Valid_Window(const char* letters, std::size_t n) {
  for (std::size_t r = 2; r + 2 <= n; r++)
    if (letters[r] < 'A' || letters[r] > 'Q') return false;
  return true;
}

// A run of consecutive positions in one segment.
struct Span {
  std::uint32_t segment;
  std::uint64_t begin, end;
};

std::vector<Span> Spans_Of(const Search_Index& index, std::size_t n, std::uint64_t size) {
  std::vector<Span> spans;
  const std::vector<Index_Segment>& segments = index.segments();
  for (std::size_t s = 0; s < segments.size(); s++) {
    if (segments[s].residues < n) continue;
    const std::uint64_t last = segments[s].residues - n;  // the last window start
    for (std::uint64_t b = 0; b <= last; b += size)
      spans.push_back({static_cast<std::uint32_t>(s), b, std::min(last + 1, b + size)});
  }
  return spans;
}

constexpr std::uint64_t kSpan = 1 << 16;

// Windows wait here in eights for their superpositions, which then run side
// by side; each hit goes to `hits` with the RMSD the window has alone.
// flush() before the hits are read.
class Superposition_Queue {
public:
  Superposition_Queue(const Query_Window& qw, double cut2, std::vector<Search_Hit>& hits)
      : qw_(qw), cut2_(cut2), hits_(hits) {}
  void add(std::uint32_t segment, std::uint64_t p, const float* xyz) {
    waiting_[count_] = {segment, static_cast<std::uint32_t>(p), 0};
    xyz_[count_++] = xyz;
    if (count_ == Query_Window::kSideBySide) flush();
  }
  void flush() {
    if (count_ == 0) return;
    double r2[Query_Window::kSideBySide];
    qw_.rmsd_squared(xyz_, count_, cut2_, r2);
    for (std::size_t w = 0; w < count_; w++)
      if (r2[w] <= cut2_) hits_.push_back({waiting_[w].segment, waiting_[w].position, std::sqrt(r2[w])});
    count_ = 0;
  }

private:
  const Query_Window& qw_;
  double cut2_;
  std::vector<Search_Hit>& hits_;
  Search_Hit waiting_[Query_Window::kSideBySide];
  const float* xyz_[Query_Window::kSideBySide];
  std::size_t count_ = 0;
};

std::vector<Search_Hit> Plain_Scan(const Search_Index& index, const Query_Window& qw, double cut2, int threads,
                                   Search_Counts& counts) {
  const std::size_t n = qw.size();
  const std::vector<Span> spans = Spans_Of(index, n, kSpan);
  Shared_Work shared;
  Run_Threads(threads, [&] {
    std::vector<Search_Hit> hits;
    Superposition_Queue queue(qw, cut2, hits);
    Search_Counts c;
    for (std::size_t i; (i = shared.next++) < spans.size();) {
      const Index_Segment& seg = index.segments()[spans[i].segment];
      for (std::uint64_t p = spans[i].begin; p < spans[i].end; p++) {
        if (!Valid_Window(seg.letters + p, n)) continue;
        c.windows++;
        queue.add(spans[i].segment, p, seg.coords + 3 * p);
      }
    }
    queue.flush();
    shared.Merge(hits, c);
  });
  counts.windows = shared.counts.windows;
  counts.candidates = counts.superposed = shared.counts.windows;
  return std::move(shared.hits);
}

// Whether the centroid bound is worth its cost: where the letters let through
// mostly hits (short, loose queries), it rejects too few to pay for itself.
// It is tried on a sample of candidates, then used or left out for the
// next stretch; either way the hits and their RMSDs are the same.
class Bound_Use {
public:
  bool wanted() const { return skip_ == 0; }
  void record(bool rejected) {
    tried_++;
    rejected_ += rejected;
    if (tried_ < kSample) return;
    if (rejected_ * 10 < tried_ * 4) skip_ = kSkip;  // under 40 % rejected
    tried_ = rejected_ = 0;
  }
  void skipped(unsigned count) { skip_ -= std::min(skip_, count); }

private:
  static constexpr unsigned kSample = 256, kSkip = 4096;
  unsigned tried_ = 0, rejected_ = 0, skip_ = 0;
};

// Judges the candidates the letters find: the centroid bound (where it
// pays), then the RMSD, eight at a time. Candidates lie anywhere in the
// index, so their coordinates are asked of memory when they are found and
// read eight to sixteen candidates later, while the scan goes on. flush()
// before the hits are read.
class Candidate_Judge {
public:
  Candidate_Judge(const Query_Window& qw, double cut2, std::vector<Search_Hit>& hits, Search_Counts& counts)
      : qw_(qw), cut2_(cut2), queue_(qw, cut2, hits), counts_(counts) {}
  void add(std::uint32_t segment, std::uint64_t p, const float* xyz) {
    counts_.candidates++;
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(xyz + 3 * qw_.size()) - 1;
    for (std::uintptr_t line = reinterpret_cast<std::uintptr_t>(xyz) & ~std::uintptr_t{63}; line <= last; line += 64)
      _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
    waiting_[count_++] = {segment, p, xyz};
    if (count_ == kAhead) {
      judge(waiting_, kBatch);
      std::copy(waiting_ + kBatch, waiting_ + kAhead, waiting_);
      count_ -= kBatch;
    }
  }
  void flush() {
    for (std::size_t i = 0; i < count_; i += kBatch) judge(waiting_ + i, std::min(kBatch, count_ - i));
    count_ = 0;
    queue_.flush();
  }

private:
  static constexpr std::size_t kBatch = Query_Window::kSideBySide, kAhead = 2 * kBatch;
  struct Waiting {
    std::uint32_t segment;
    std::uint64_t p;
    const float* xyz;
  };
  void judge(const Waiting* w, std::size_t count) {
    if (!bound_.wanted()) {
      bound_.skipped(count);
      for (std::size_t i = 0; i < count; i++) pass(w[i]);
      return;
    }
    const float* xyz[kBatch];
    double bound2[kBatch];
    for (std::size_t i = 0; i < count; i++) xyz[i] = w[i].xyz;
    qw_.centroid_bounds_squared(xyz, count, bound2);
    for (std::size_t i = 0; i < count; i++) {
      const bool rejected = bound2[i] > cut2_;
      bound_.record(rejected);
      if (!rejected) pass(w[i]);
    }
  }
  void pass(const Waiting& w) {
    counts_.superposed++;
    queue_.add(w.segment, w.p, w.xyz);
  }
  const Query_Window& qw_;
  double cut2_;
  Superposition_Queue queue_;
  Search_Counts& counts_;
  Bound_Use bound_;
  Waiting waiting_[kAhead];
  std::size_t count_ = 0;
};

// Windows p in [begin, end) whose letters the rule accepts, 32 at a time:
// per position a byte of cost per window, looked up by shuffles and added
// with saturation. Calls found(p) for each, in order. Letters past `end`
// are read up to end - 2 + rule.length, which the caller guarantees exist.
template <class Found>
__attribute__((target("avx2"))) std::uint64_t Scan_Vectors(const char* letters, std::uint64_t begin,
                                                          std::uint64_t end, const Letter_Rule& rule, Found found) {
  __m256i low[kMaxQueryLength], high[kMaxQueryLength];
  for (std::size_t i = 0; i < rule.positions; i++) {
    const std::uint8_t* c = rule.cost[rule.order[i]];
    low[i] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    alignas(16) std::uint8_t rest[16];
    for (int l = 0; l < 16; l++) rest[l] = l < 2 ? c[16 + l] : Letter_Rule::kUnaffordable;
    high[i] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rest)));
  }
  const __m256i base = _mm256_set1_epi8('A'), fifteen = _mm256_set1_epi8(15), sixteen = _mm256_set1_epi8(16),
                budget = _mm256_set1_epi8(static_cast<char>(Letter_Rule::kBudget));
  std::uint64_t p = begin;
  for (; p + 32 <= end; p += 32) {
    __m256i sum = _mm256_setzero_si256();
    std::uint32_t open = ~0u;  // windows still within the budget
    for (std::size_t i = 0; i < rule.positions && open; i++) {
      const __m256i v = _mm256_sub_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(letters + p + rule.order[i])), base);
      // Letters 0..15 from the low table, 16 and 17 from the high one; a
      // shuffle gives 0 for an index with its top bit set.
      const __m256i above = _mm256_cmpgt_epi8(v, fifteen);
      const __m256i from_low = _mm256_andnot_si256(above, _mm256_shuffle_epi8(low[i], v));
      const __m256i from_high = _mm256_shuffle_epi8(high[i], _mm256_sub_epi8(v, sixteen));
      sum = _mm256_adds_epu8(sum, _mm256_or_si256(from_low, from_high));
      if (i % 4 == 3)
        open = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(sum, budget), budget)));
    }
    open &= static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(sum, budget), budget)));
    for (; open; open &= open - 1) found(p + static_cast<unsigned>(__builtin_ctz(open)));
  }
  return p;
}

std::vector<Search_Hit> Letter_Scan(const Search_Index& index, const Query_Window& qw, const Letter_Rule& rule,
                                    double cut2, int threads, bool vectors, Search_Counts& counts) {
  const std::size_t n = qw.size();
  const std::vector<Span> spans = Spans_Of(index, n, kSpan);
  Shared_Work shared;
  Run_Threads(threads, [&] {
    std::vector<Search_Hit> hits;
    Search_Counts c;
    Candidate_Judge judge(qw, cut2, hits, c);
    for (std::size_t i; (i = shared.next++) < spans.size();) {
      const Index_Segment& seg = index.segments()[spans[i].segment];
      const std::uint32_t segment = spans[i].segment;
      std::uint64_t p = spans[i].begin;
      // 32 windows from p read up to p + 31 + n - 2, within the segment
      // while they all start before the span's end.
      if (vectors)
        p = Scan_Vectors(seg.letters, p, spans[i].end, rule,
                         [&](std::uint64_t q) { judge.add(segment, q, seg.coords + 3 * q); });
      for (; p < spans[i].end; p++)
        if (rule.accepts(seg.letters + p)) judge.add(segment, p, seg.coords + 3 * p);
    }
    judge.flush();
    shared.Merge(hits, c);
  });
  counts.candidates = shared.counts.candidates;
  counts.superposed = shared.counts.superposed;
  counts.scanned = true;
  counts.vectors = vectors;
  return std::move(shared.hits);
}

// The letters of each position, cheapest first.
struct Letter_Order {
  std::uint8_t letter[kMaxQueryLength][17];
  explicit Letter_Order(const Letter_Rule& rule) {
    for (std::size_t r = 0; r < rule.length; r++) {
      for (int l = 0; l < 17; l++) letter[r][l] = static_cast<std::uint8_t>(l);
      std::stable_sort(letter[r], letter[r] + 17,
                       [&](std::uint8_t a, std::uint8_t b) { return rule.cost[r][a] < rule.cost[r][b]; });
    }
  }
};

// The k-mers a block of k internal positions from `start` affords within
// `budget`, as codes; false when there are more than `most`.
bool Block_Codes(const Letter_Rule& rule, const Letter_Order& order, std::size_t start, int k, unsigned budget,
                 std::size_t most, std::vector<std::uint32_t>& codes) {
  codes.clear();
  bool fits = true;
  const auto visit = [&](auto&& self, int j, std::uint32_t code, unsigned spent) -> void {
    if (j == k) {
      if (codes.size() == most) {
        fits = false;
        return;
      }
      codes.push_back(code);
      return;
    }
    const std::size_t r = start + static_cast<std::size_t>(j);
    for (int i = 0; i < kLetterCount && fits; i++) {
      const int l = order.letter[r][i];
      if (rule.cost[r][l] > budget - spent) break;  // the rest cost more
      self(self, j + 1, code * kLetterCount + static_cast<std::uint32_t>(l), spent + rule.cost[r][l]);
    }
  };
  visit(visit, 0, 0, 0);
  return fits;
}

struct Seed_Block {
  std::size_t start;  // window position of its first letter
  std::vector<std::uint32_t> codes;
  std::uint64_t postings = 0;  // over the whole index
};

struct Seed_Plan {
  std::vector<Seed_Block> blocks;
  unsigned block_budget = 0;
  std::uint64_t postings = 0;
};

// Below this many residues the letters are scanned: planning seeds would
// cost more than reading them.
constexpr std::uint64_t kSeedsFrom = 1 << 18;
// A scan by vectors reads about this many residues in the time a posting
// (a window somewhere in the index, mostly a cache miss) is visited and its
// window judged: measured on 10^7 residues, the scan wins unless the
// postings are very few.
constexpr std::uint64_t kSeedCostRatio = 256;

// B disjoint blocks of k internal positions, for the B and places whose
// postings add up to the fewest; no blocks when none fit. The k-mers looked
// at while planning are bounded by a share of the residues, so planning
// never costs more than a fraction of a scan.
Seed_Plan Choose_Seeds(const Search_Index& index, const Letter_Rule& rule, std::uint64_t residues, bool always) {
  const std::size_t k = static_cast<std::size_t>(index.seed_length());
  const std::size_t n = rule.length;
  Seed_Plan best;
  if (n < 3 + k || (residues < kSeedsFrom && !always)) return best;
  const Letter_Order order(rule);
  std::uint64_t work = always ? std::max<std::uint64_t>(residues, 1 << 20) : residues / 64;
  const std::size_t starts = n - 3 - k + 1;  // block starts 2 .. n-2-k+1
  const std::uint64_t kNone = ~0ull;
  // Many blocks first: each affords less, so their k-mers are fewer.
  for (std::size_t blocks = (n - 3) / k; blocks >= 1 && work > 0; blocks--) {
    const unsigned budget = Letter_Rule::kBudget / static_cast<unsigned>(blocks);
    std::vector<Seed_Block> options(starts);
    for (std::size_t i = 0; i < starts; i++) {
      Seed_Block& b = options[i];
      b.start = 2 + i;
      const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(work, 1 << 16));
      const bool fits = Block_Codes(rule, order, b.start, static_cast<int>(k), budget, most, b.codes);
      work -= std::min<std::uint64_t>(work, b.codes.size() + 1);
      if (!fits) {
        b.postings = kNone;
        continue;
      }
      for (std::uint32_t code : b.codes)
        for (const Index_Segment& seg : index.segments()) b.postings += seg.seed_starts[code + 1] - seg.seed_starts[code];
    }
    // least[j][i]: the fewest postings of j blocks all starting at option i or later.
    std::vector<std::vector<std::uint64_t>> least(blocks + 1, std::vector<std::uint64_t>(starts + k + 1, kNone));
    for (std::size_t i = 0; i <= starts + k; i++) least[0][i] = 0;
    for (std::size_t j = 1; j <= blocks; j++)
      for (std::size_t i = starts; i-- > 0;) {
        std::uint64_t v = least[j][i + 1];
        const std::uint64_t rest = least[j - 1][i + k];
        if (options[i].postings != kNone && rest != kNone && (v == kNone || options[i].postings + rest < v))
          v = options[i].postings + rest;
        least[j][i] = v;
      }
    if (least[blocks][0] == kNone || (!best.blocks.empty() && least[blocks][0] >= best.postings)) continue;
    Seed_Plan plan;
    plan.block_budget = budget;
    plan.postings = least[blocks][0];
    for (std::size_t j = blocks, i = 0; j > 0;) {
      const std::uint64_t rest = least[j - 1][i + k];
      if (options[i].postings != kNone && rest != kNone && options[i].postings + rest == least[j][i]) {
        plan.blocks.push_back(std::move(options[i]));
        i += k;
        j--;
      } else {
        i++;
      }
    }
    best = std::move(plan);
  }
  return best;
}

unsigned Block_Cost(const Letter_Rule& rule, const char* window, std::size_t start, int k) {
  unsigned sum = 0;
  for (int j = 0; j < k; j++) sum += rule.cost[start + static_cast<std::size_t>(j)][window[start + static_cast<std::size_t>(j)] - 'A'];
  return sum;
}

std::vector<Search_Hit> Seeded_Search(const Search_Index& index, const Query_Window& qw, const Letter_Rule& rule,
                                      const Seed_Plan& plan, double cut2, int threads, Search_Counts& counts) {
  const std::vector<Seed_Block>& blocks = plan.blocks;
  const int k = index.seed_length();
  const std::size_t n = qw.size();
  // Work items: a slice of one k-mer's positions in one segment.
  struct Item {
    std::uint32_t block, segment;
    std::uint64_t begin, end;  // into the segment's postings
  };
  std::vector<Item> items;
  const std::vector<Index_Segment>& segments = index.segments();
  for (std::size_t b = 0; b < blocks.size(); b++)
    for (std::size_t s = 0; s < segments.size(); s++)
      for (std::uint32_t code : blocks[b].codes) {
        const std::uint64_t begin = segments[s].seed_starts[code], end = segments[s].seed_starts[code + 1];
        for (std::uint64_t i = begin; i < end; i += kSpan)
          items.push_back({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(s), i, std::min(end, i + kSpan)});
      }
  Shared_Work shared;
  Run_Threads(threads, [&] {
    std::vector<Search_Hit> hits;
    Search_Counts c;
    Candidate_Judge judge(qw, cut2, hits, c);
    for (std::size_t i; (i = shared.next++) < items.size();) {
      const Item& item = items[i];
      const Index_Segment& seg = segments[item.segment];
      const std::size_t offset = blocks[item.block].start;
      for (std::uint64_t q = item.begin; q < item.end; q++) {
        const std::uint64_t pos = seg.postings[q];
        if (pos < offset || pos - offset + n > seg.residues) continue;
        const std::uint64_t p = pos - offset;
        const char* window = seg.letters + p;
        if (!rule.accepts(window)) continue;
        // Each window is judged once: from the first block it matches.
        bool earlier = false;
        for (std::uint32_t b = 0; b < item.block && !earlier; b++)
          earlier = Block_Cost(rule, window, blocks[b].start, k) <= plan.block_budget;
        if (!earlier) judge.add(item.segment, p, seg.coords + 3 * p);
      }
    }
    judge.flush();
    shared.Merge(hits, c);
  });
  counts.candidates = shared.counts.candidates;
  counts.superposed = shared.counts.superposed;
  return std::move(shared.hits);
}

}  // namespace

std::vector<Search_Hit> Search_Windows(const Search_Index& index, const Search_Query& query,
                                       const Search_Options& options, Search_Counts* counts) {
  Search_Counts local;
  Search_Counts& c = counts ? *counts : local;
  c = Search_Counts();
  const Query_Window qw(query.ca);
  const double cut2 = options.rmsd * options.rmsd;
  const int threads = std::max(1, options.threads);
  if (options.exhaustive) return Plain_Scan(index, qw, cut2, threads, c);
  const Letter_Rule rule = Make_Letter_Rule(query, options.rmsd, options.prefilter);
  std::uint64_t residues = 0;
  for (const Index_Segment& seg : index.segments()) residues += seg.residues;
  const Candidate_Source source = options.candidates;
  const bool vectors = Has_Avx2_And_Fma() && source != Candidate_Source::Plain_Scan_Loop;
  if (source == Candidate_Source::Scan || source == Candidate_Source::Plain_Scan_Loop)
    return Letter_Scan(index, qw, rule, cut2, threads, vectors, c);
  const Seed_Plan plan = Choose_Seeds(index, rule, residues, source == Candidate_Source::Seeds);
  // A posting costs a visit to a window somewhere in the index, a scanned
  // residue a look at the next byte: seeds pay while they are few.
  if (plan.blocks.empty() || (source == Candidate_Source::Automatic && plan.postings * kSeedCostRatio > residues))
    return Letter_Scan(index, qw, rule, cut2, threads, vectors, c);
  return Seeded_Search(index, qw, rule, plan, cut2, threads, c);
}

void Order_Hits(std::vector<Search_Hit>& hits, std::size_t max_hits) {
  // Hits without an RMSD (NaN, a letter search's) count as equal.
  const auto before = [](const Search_Hit& a, const Search_Hit& b) {
    if (a.rmsd != b.rmsd && !(std::isnan(a.rmsd) && std::isnan(b.rmsd))) return a.rmsd < b.rmsd;
    if (a.segment != b.segment) return a.segment < b.segment;
    return a.position < b.position;
  };
  if (max_hits > 0 && max_hits < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<long>(max_hits), hits.end(), before);
    hits.resize(max_hits);
  } else {
    std::sort(hits.begin(), hits.end(), before);
  }
}

}  // namespace quendle
