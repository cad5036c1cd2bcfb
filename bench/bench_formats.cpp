// Readers of every format against the field's standard library on the same
// files: MB/s (of the bytes on disk) and files/s for
//   - our reader with the first chain of the first model (what a letter run
//     over an archive needs) and with every chain and model;
//   - gemmi reading the whole structure (its usual entry point);
//   - for gzip files, decompression alone, with zlib (streamed, what the
//     reader uses) and libdeflate (whole buffer), to show what bounds them.
// Inputs: every file in $QUENDLE_BENCH_DATA (scripts/bench-formats.sh fills
// it with the real entries and a generated big chain as .pdb, .cif and .gz).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#define GEMMI_READ_COOR_IMPLEMENTATION
#include <gemmi/read_coor.hpp>

#include "read/Structure_Reader.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Rates(benchmark::State& state, double bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void Ours(benchmark::State& state, std::string path, quendle::Read_Options options) {
  const double bytes = static_cast<double>(fs::file_size(path));
  std::size_t residues = 0;
  for (auto _ : state) {
    const quendle::Read_Outcome r = quendle::Read_Structure(path, options);
    if (!r.ok) {
      state.SkipWithError(r.failure.message().c_str());
      return;
    }
    residues = 0;
    for (const auto& c : r.chains) residues += c.ca.size();
    benchmark::DoNotOptimize(residues);
  }
  state.counters["residues"] = static_cast<double>(residues);
  Rates(state, bytes);
}

void Gemmi(benchmark::State& state, std::string path) {
  const double bytes = static_cast<double>(fs::file_size(path));
  std::size_t atoms = 0;
  for (auto _ : state) {
    gemmi::Structure st = gemmi::read_structure_gz(path);
    atoms = 0;
    for (const auto& chain : st.models.at(0).chains)
      for (const auto& res : chain.residues) atoms += res.atoms.size();
    benchmark::DoNotOptimize(atoms);
  }
  state.counters["atoms_model1"] = static_cast<double>(atoms);
  Rates(state, bytes);
}

void Inflate(benchmark::State& state, std::string path) {
  const std::string gz = Slurp(path);
  std::vector<char> out(1 << 16);
  std::size_t total = 0;
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    total = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      total += out.size() - z.avail_out;
    }
    inflateEnd(&z);
    benchmark::DoNotOptimize(total);
  }
  state.counters["out_MB/s"] =
      benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  Rates(state, static_cast<double>(gz.size()));
}

void Deflate_Library(benchmark::State& state, std::string path) {
  const std::string gz = Slurp(path);
  // The size in the trailer (mod 2^32): libdeflate needs the whole output.
  const unsigned char* t = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
  const std::size_t size = t[0] | (t[1] << 8) | (t[2] << 16) | (std::size_t(t[3]) << 24);
  std::vector<char> out(size + 1);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::size_t got = 0;
  for (auto _ : state) {
    if (libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &got) !=
        LIBDEFLATE_SUCCESS) {
      state.SkipWithError("libdeflate failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  libdeflate_free_decompressor(d);
  state.counters["out_MB/s"] =
      benchmark::Counter(static_cast<double>(got) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  Rates(state, static_cast<double>(gz.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("QUENDLE_BENCH_DATA");
  if (!dir || !fs::is_directory(dir)) {
    std::fprintf(stderr, "set QUENDLE_BENCH_DATA to a directory of structure files "
                         "(scripts/bench-formats.sh prepares one)\n");
    return 2;
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  const quendle::Read_Options first{quendle::Chain_Choice::First, quendle::Model_Choice::First};
  const quendle::Read_Options all{quendle::Chain_Choice::All, quendle::Model_Choice::All};
  for (const std::string& f : files) {
    const std::string name = fs::path(f).filename().string();
    const bool big = fs::file_size(f) > (64u << 20) ||
                     (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0 &&
                      fs::file_size(f) > (8u << 20));
    auto unit = big ? benchmark::kMillisecond : benchmark::kMicrosecond;
    auto* a = benchmark::RegisterBenchmark(("ours_first/" + name).c_str(), Ours, f, first);
    auto* b = benchmark::RegisterBenchmark(("ours_all/" + name).c_str(), Ours, f, all);
    // gemmi on the generated chain takes minutes and gigabytes; on request only.
    auto* c = big && !std::getenv("QUENDLE_BENCH_GEMMI_BIG")
                  ? nullptr
                  : benchmark::RegisterBenchmark(("gemmi/" + name).c_str(), Gemmi, f);
    for (auto* bm : {a, b, c}) {
      if (!bm) continue;
      bm->Unit(unit);
      if (big) bm->Iterations(2);
    }
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
      auto* d = benchmark::RegisterBenchmark(("zlib_inflate/" + name).c_str(), Inflate, f);
      auto* e = benchmark::RegisterBenchmark(("libdeflate/" + name).c_str(), Deflate_Library, f);
      for (auto* bm : {d, e}) bm->Unit(unit);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
