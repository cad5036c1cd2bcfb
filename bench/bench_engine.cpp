// Letter engine: residues per second of btb_ori with letters only (what the
// tool asks for) and with profiles too, on real structures and on a long
// protein-like generated trace; and the per-triple choice and profile alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/Confo_Lett.h"
#include "bench_common.h"
#include "synthetic_chain.h"

namespace {

// The static is filled on the first call, so the million-residue chain is made once and shared by
// the benchmarks that use it. Callers fetch it before their timing loop starts, which keeps its
// generation out of the figures.
const std::vector<XYZ>& Generated_Trace() {
  static const std::vector<XYZ> trace = synthetic::Make_Chain(1000000, 1).ca;
  return trace;
}

// Whole rounds of the four structures are appended until 200000 residues are reached, so the trace
// may be longer than that; rates must use its actual size.
const std::vector<XYZ>& Real_Trace() {
  static const std::vector<XYZ> trace = bench_inputs::Real_Traces_Concatenated(200000);
  return trace;
}

void Letters(benchmark::State& state, const std::vector<XYZ>& trace) {
  // The shared trace is const, so the engine works on a private copy made before timing.
  std::vector<XYZ> ca = trace;
  std::vector<char> letters(ca.size());
  Confo_Lett engine;
  const int n = static_cast<int>(ca.size());
  for (auto _ : state) {
    // The second, third and last arguments are the bend, torsion and profile outputs; null leaves
    // them out, so the loop asks for letters only.
    engine.btb_ori(nullptr, nullptr, nullptr, n, ca.data(), letters.data(), nullptr);
    benchmark::DoNotOptimize(letters.data());
    // Together with the line above, this makes the compiler treat the letters as read, so the
    // writes of an iteration cannot be dropped as unused.
    benchmark::ClobberMemory();
  }
  state.counters["residues/s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void Letters_And_Profiles(benchmark::State& state, const std::vector<XYZ>& trace) {
  // 10^5 residues keep the profile rows (136 bytes each) within reason.
  const std::size_t n = trace.size() < 100000 ? trace.size() : 100000;
  std::vector<XYZ> ca(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<char> letters(n);
  // One flat block holds 17 doubles per residue, about 13.6 MB for 100000 residues.
  std::vector<double> storage(n * 17);
  std::vector<double*> rows(n);
  // Row i points at element 17 * i of the block, so row 2 starts at element 34. The block must not
  // be resized after this, or the row pointers would dangle.
  for (std::size_t i = 0; i < n; i++) rows[i] = storage.data() + 17 * i;
  Confo_Lett engine;
  for (auto _ : state) {
    engine.btb_ori(nullptr, nullptr, nullptr, static_cast<int>(n), ca.data(), letters.data(),
                   rows.data());
    benchmark::DoNotOptimize(storage.data());
    benchmark::ClobberMemory();
  }
  state.counters["residues/s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_Letters_Generated(benchmark::State& state) { Letters(state, Generated_Trace()); }
void BM_Letters_Real(benchmark::State& state) { Letters(state, Real_Trace()); }
void BM_Letters_Profiles_Generated(benchmark::State& state) {
  Letters_And_Profiles(state, Generated_Trace());
}
void BM_Letters_Profiles_Real(benchmark::State& state) {
  Letters_And_Profiles(state, Real_Trace());
}

BENCHMARK(BM_Letters_Generated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Letters_Real)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Letters_Profiles_Generated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Letters_Profiles_Real)->Unit(benchmark::kMillisecond);

// The triples of the generated trace, scored one by one.
std::vector<double> Triples() {
  const std::vector<XYZ>& ca = Generated_Trace();
  const int n = 100000;
  std::vector<double> bend(n), tors(n);
  Confo_Lett engine;
  // The trace must hold at least n residues; with 1000000 generated, the first 100000 are there.
  std::vector<XYZ> part(ca.begin(), ca.begin() + n);
  engine.btb_ori(nullptr, bend.data(), tors.data(), n, part.data(), nullptr, nullptr);
  std::vector<double> triples;
  // A torsion takes four points, so index 3 is the first residue with enough CAs up to it.
  for (int i = 3; i < n; i++) {
    // The value -9.9 marks an angle that was not set; such residues yield no triple, so there may
    // be fewer than n - 3.
    if (bend[i - 1] == -9.9 || tors[i] == -9.9) continue;
    // Each triple is bend, torsion, bend, stored flat, so triple k begins at element 3 * k, as
    // both benchmarks below index it.
    triples.insert(triples.end(), {bend[i - 1], tors[i], bend[i]});
  }
  return triples;
}

void BM_Choice_Per_Triple(benchmark::State& state) {
  std::vector<double> triples = Triples();
  Confo_Lett engine;
  const std::size_t count = triples.size() / 3;
  for (auto _ : state) {
    int sum = 0;
    // Summing the returned values gives every call a use, so none can be optimized away.
    for (std::size_t k = 0; k < count; k++) sum += engine.btb_stc(&triples[3 * k]);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["triples/s"] = benchmark::Counter(
      static_cast<double>(count) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Profile_Per_Triple(benchmark::State& state) {
  std::vector<double> triples = Triples();
  Confo_Lett engine;
  const std::size_t count = triples.size() / 3;
  double prob[17];
  for (auto _ : state) {
    for (std::size_t k = 0; k < count; k++) {
      engine.profile_stc(&triples[3 * k], prob);
      // Each call overwrites the same 17 values, so the result is marked as used inside the inner
      // loop, not once after it.
      benchmark::DoNotOptimize(prob);
    }
  }
  state.counters["triples/s"] = benchmark::Counter(
      static_cast<double>(count) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Choice_Per_Triple)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Profile_Per_Triple)->Unit(benchmark::kMillisecond);

}  // namespace
