// PDB reader: MB/s of the counting pass and of the loading pass, on a real
// structure and on a generated big single chain (QUENDLE_BENCH_RESIDUES
// residues, 200000 by default), both read from the page cache.
#include <benchmark/benchmark.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "Quendle.h"
#include "bench_common.h"

namespace {

long long File_Size(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<long long>(in.tellg());
}

void Set_Rate(benchmark::State& state, const std::string& path, int residues) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * File_Size(path));
  state.counters["residues"] = residues;
}

void Count_Pass(benchmark::State& state, const std::string& path) {
  int n = 0;
  for (auto _ : state) {
    const Pdb_Read_Result r = Read_CA_Trace(path, nullptr, nullptr, INT_MAX);
    n = r.count;
    benchmark::DoNotOptimize(n);
  }
  Set_Rate(state, path, n);
}

void Load_Pass(benchmark::State& state, const std::string& path) {
  const int n = Read_CA_Trace(path, nullptr, nullptr, INT_MAX).count;
  std::vector<XYZ> points(static_cast<std::size_t>(n));
  std::vector<char> sequence(static_cast<std::size_t>(n) + 1);
  for (auto _ : state) {
    const Pdb_Read_Result r = Read_CA_Trace(path, points.data(), sequence.data(), n);
    benchmark::DoNotOptimize(r.count);
    benchmark::DoNotOptimize(points.data());
  }
  Set_Rate(state, path, n);
}

// 1a0q: a crystal structure read to its end (the NMR entries stop after their
// first model, so they measure little of the file).
void BM_Count_Real(benchmark::State& state) { Count_Pass(state, bench_inputs::Real_Structure("1a0q.pdb")); }
void BM_Load_Real(benchmark::State& state) { Load_Pass(state, bench_inputs::Real_Structure("1a0q.pdb")); }
void BM_Count_Generated(benchmark::State& state) { Count_Pass(state, bench_inputs::Generated_Pdb()); }
void BM_Load_Generated(benchmark::State& state) { Load_Pass(state, bench_inputs::Generated_Pdb()); }

BENCHMARK(BM_Count_Real)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load_Real)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Count_Generated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Generated)->Unit(benchmark::kMillisecond);

}  // namespace
