// Inputs shared by the benchmarks: the real structures (examples/ and
// tests/data/), and a generated big PDB file written once per run into the
// temporary directory.
#ifndef QUENDLE_BENCH_COMMON_H
#define QUENDLE_BENCH_COMMON_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/Quendle.h"
#include "engine/XYZ.h"
#include "pdb_writer.h"

namespace bench_inputs {

// 1ubq is the bundled example; the other entries are test data.
inline std::string Real_Structure(const char* name) {
  const std::string dir = std::string(name) == "1ubq.pdb" ? QUENDLE_EXAMPLES : QUENDLE_TEST_DATA;
  return dir + "/" + name;
}

// Residues in the generated file: QUENDLE_BENCH_RESIDUES, else 200000
// (about 128 MB).
inline long long Generated_Residues() {
  const char* text = std::getenv("QUENDLE_BENCH_RESIDUES");
  const long long n = text ? std::atoll(text) : 0;
  return n > 0 ? n : 200000;
}

// Path of the generated file, written on first use and removed at exit.
inline const std::string& Generated_Pdb() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/quendle_bench_" +
                    std::to_string(Generated_Residues()) + ".pdb";
    if (!synthetic::Write_Pdb(p.c_str(), Generated_Residues(), 1)) {
      std::perror(p.c_str());
      std::exit(1);
    }
    static struct Remover {
      std::string path;
      ~Remover() { std::remove(path.c_str()); }
    } remover{p};
    return p;
  }();
  return path;
}

struct Trace {
  std::vector<XYZ> ca;
  std::vector<char> sequence;
};

inline Trace Load(const std::string& path) {
  Trace t;
  const Pdb_Read_Result counted = Read_CA_Trace(path, nullptr, nullptr, 1 << 30);
  if (counted.status != Pdb_Read_Status::Ok || counted.count <= 0) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  t.ca.resize(static_cast<std::size_t>(counted.count));
  t.sequence.resize(static_cast<std::size_t>(counted.count) + 1);
  Read_CA_Trace(path, t.ca.data(), t.sequence.data(), counted.count);
  return t;
}

// The CA traces of the four real structures, one after another and repeated
// up to at least n residues; each join is a chain break, as between the
// segments of a real multi-chain entry.
inline std::vector<XYZ> Real_Traces_Concatenated(std::size_t n) {
  std::vector<XYZ> all;
  std::vector<std::vector<XYZ>> parts;
  for (const char* name : {"1ubq.pdb", "1a0q.pdb", "1d3z.pdb", "2jo4.pdb"})
    parts.push_back(Load(Real_Structure(name)).ca);
  while (all.size() < n)
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace bench_inputs

#endif
