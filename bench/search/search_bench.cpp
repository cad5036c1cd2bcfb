// The search benchmark: recall and speed of the letter prefilter against
// the plain scan, on one index, in one run.
//   search_bench INDEX PER SEED THREADS FILE...
// Queries: PER windows of each length (6, 8, 12, 16, 24 residues) drawn at
// random from the chains of FILE... (unbroken windows, every one equally
// likely), each searched at 0.5, 1.0 and 1.5 Å by the plain scan and by the
// fast path, both on THREADS threads. Prints, per length and cut-off, the
// hits, the recall (fast-path hits over plain-scan hits, all queries
// pooled), the median speed ratio and the median times; then the overall
// median ratio, the windows superposed per second (by the plain scan, by
// the fast path on helical queries, and the judging alone: the helical
// queries' hits superposed again), and the index's bytes per residue.
// Checks that every fast-path hit is a plain-scan hit with the same RMSD,
// and says so if not.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "search/Local_Search.h"
#include "search/Search_Index.h"
#include "search/Superposition.h"
#include "read/Structure_Reader.h"

using namespace quendle;

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The processor time the process has had: on a shared machine the searches'
// own time, whatever else runs (the searches run on THREADS threads, so
// with more than one this is their sum).
double Cpu_Seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

bool Unbroken(const Chain_Trace& chain, std::size_t first, std::size_t n) {
  for (std::size_t i = first + 1; i < first + n; i++) {
    const double d = chain.ca[i].distance(chain.ca[i - 1]);
    if (d < 2.5 || d > 4.5) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s INDEX PER SEED THREADS FILE...\n", argv[0]);
    return 2;
  }
  const int per = std::atoi(argv[2]);
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  const int threads = std::atoi(argv[4]);
  std::vector<Chain_Trace> chains;
  for (int i = 5; i < argc; i++) {
    Read_Options options;
    options.chains = Chain_Choice::All;
    Read_Outcome outcome = Read_Structure(argv[i], options);
    for (Chain_Trace& c : outcome.chains) chains.push_back(std::move(c));
  }
  Search_Index index;
  const auto open_start = std::chrono::steady_clock::now();
  if (!index.open(argv[1], threads)) {
    std::fprintf(stderr, "%s\n", index.error().c_str());
    return 2;
  }
  const double open_seconds = Seconds(std::chrono::steady_clock::now() - open_start);
  Index_Summary summary;
  index.summary(summary);
  std::uint64_t bytes = summary.catalogue_bytes;
  for (const Index_File_Info& f : summary.files) bytes += f.bytes;

  std::printf("index: %llu residues, %llu chains, %.2f bytes per residue, opened and checked in %.2f s\n",
              static_cast<unsigned long long>(summary.residues), static_cast<unsigned long long>(summary.chains),
              static_cast<double>(bytes) / summary.residues, open_seconds);
  std::printf("%4s %5s %8s %10s %8s %10s %10s %10s %11s %8s %8s\n", "n", "rmsd", "queries", "hits", "recall", "ratio",
              "fast ms", "plain ms", "cand/window", "scanned", "bounded");
  std::vector<double> all_ratios;
  double plain_superposed = 0, plain_seconds = 0, helix_superposed = 0, helix_seconds = 0, verified = 0,
         verify_seconds = 0;
  bool subset = true;
  for (std::size_t n : {6, 8, 12, 16, 24}) {
    std::vector<std::pair<std::size_t, std::size_t>> windows;
    for (std::size_t c = 0; c < chains.size(); c++)
      for (std::size_t i = 0; i + n <= chains[c].ca.size(); i++)
        if (Unbroken(chains[c], i, n)) windows.emplace_back(c, i);
    std::vector<Search_Query> queries;
    while (static_cast<int>(queries.size()) < per) {
      const auto w = windows[rng() % windows.size()];
      Search_Query q;
      std::string error;
      if (Make_Search_Query(chains[w.first], w.second, n, q, error)) queries.push_back(std::move(q));
    }
    for (double rmsd : {0.5, 1.0, 1.5}) {
      std::uint64_t plain_hits = 0, fast_hits = 0, candidates = 0, valid = 0, scanned = 0, bounded = 0;
      std::vector<double> ratios, fast_ms, plain_ms;
      for (const Search_Query& q : queries) {
        Search_Options options;
        options.rmsd = rmsd;
        options.threads = threads;
        options.exhaustive = true;
        Search_Counts pc, fc;
        const double t0 = Cpu_Seconds();
        const std::vector<Search_Hit> plain = Search_Windows(index, q, options, &pc);
        const double t1 = Cpu_Seconds();
        options.exhaustive = false;
        const std::vector<Search_Hit> fast = Search_Windows(index, q, options, &fc);
        const double t2 = Cpu_Seconds();
        const double tp = t1 - t0, tf = t2 - t1;
        std::map<std::pair<std::uint32_t, std::uint32_t>, double> found;
        for (const Search_Hit& h : plain) found[{h.segment, h.position}] = h.rmsd;
        for (const Search_Hit& h : fast) {
          const auto it = found.find({h.segment, h.position});
          if (it == found.end() || it->second != h.rmsd) subset = false;
        }
        plain_hits += plain.size();
        fast_hits += fast.size();
        candidates += fc.candidates;
        scanned += fc.scanned;
        bounded += fc.candidates - fc.superposed;
        valid += pc.windows;
        ratios.push_back(tp / tf);
        all_ratios.push_back(tp / tf);
        fast_ms.push_back(1e3 * tf);
        plain_ms.push_back(1e3 * tp);
        plain_superposed += static_cast<double>(pc.superposed);
        plain_seconds += tp;
        std::size_t helix = 0;
        for (std::size_t r = 2; r + 2 <= n; r++) helix += q.letters[r] == 'H';
        if (helix * 4 >= 3 * (n - 3)) {
          helix_superposed += static_cast<double>(fc.superposed);
          helix_seconds += tf;
          // The judging alone: the fast path's candidates that are hits,
          // superposed again eight at a time, on one thread.
          const Query_Window qw(q.ca);
          std::vector<const float*> windows;
          for (const Search_Hit& h : fast) windows.push_back(index.segments()[h.segment].coords + 3 * h.position);
          double r2[Query_Window::kSideBySide];
          const double v0 = Cpu_Seconds();
          for (std::size_t w = 0; w < windows.size(); w += Query_Window::kSideBySide)
            qw.rmsd_squared(windows.data() + w, std::min(Query_Window::kSideBySide, windows.size() - w), rmsd * rmsd, r2);
          verify_seconds += Cpu_Seconds() - v0;
          verified += static_cast<double>(windows.size());
        }
      }
      std::printf("%4zu %5.1f %8d %10llu %8.4f %10.1f %10.3f %10.3f %11.5f %8.2f %8.3f\n", n, rmsd, per,
                  static_cast<unsigned long long>(plain_hits), plain_hits ? double(fast_hits) / plain_hits : 1.0,
                  Median(ratios), Median(fast_ms), Median(plain_ms), valid ? double(candidates) / valid : 0.0,
                  double(scanned) / per, candidates ? double(bounded) / candidates : 0.0);
      std::fflush(stdout);
    }
  }
  std::printf("median speed ratio over all queries: %.1f\n", Median(all_ratios));
  std::printf("plain scan: %.3g windows superposed per second (%d threads)\n", plain_superposed / plain_seconds, threads);
  if (helix_seconds > 0)
    std::printf("fast path, helical queries: %.3g candidate windows judged per second (%d threads)\n",
                helix_superposed / helix_seconds, threads);
  if (verify_seconds > 0)
    std::printf("their hits judged again, alone: %.3g windows per second (1 thread)\n", verified / verify_seconds);
  std::printf("every fast-path hit a plain-scan hit with the same RMSD: %s\n", subset ? "yes" : "NO");
  return subset ? 0 : 1;
}
