// PDB reader: MB/s of the counting pass and of the loading pass (bytes up to
// where reading stops), on a real structure and on a generated big single
// chain (QUENDLE_BENCH_RESIDUES residues, 200000 by default), both read from
// the page cache.
#include <benchmark/benchmark.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "engine/Quendle.h"
#include "bench_common.h"

namespace {

// Bytes a pass goes through: up to the end of the first line that starts
// with TER or END (where reading stops), else the whole file.
long long Bytes_Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  long long bytes = 0;
  while (std::getline(in, line)) {
    bytes += static_cast<long long>(line.size()) + 1;
    if (line.compare(0, 3, "TER") == 0 || line.compare(0, 3, "END") == 0) break;
  }
  return bytes;
}

void Set_Rate(benchmark::State& state, const std::string& path, int residues) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * Bytes_Read(path));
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

// 1a0q: a crystal structure, read up to the end of its first chain.
void BM_Count_Real(benchmark::State& state) { Count_Pass(state, bench_inputs::Real_Structure("1a0q.pdb")); }
void BM_Load_Real(benchmark::State& state) { Load_Pass(state, bench_inputs::Real_Structure("1a0q.pdb")); }
void BM_Count_Generated(benchmark::State& state) { Count_Pass(state, bench_inputs::Generated_Pdb()); }
void BM_Load_Generated(benchmark::State& state) { Load_Pass(state, bench_inputs::Generated_Pdb()); }

BENCHMARK(BM_Count_Real)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load_Real)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Count_Generated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Generated)->Unit(benchmark::kMillisecond);

}  // namespace
