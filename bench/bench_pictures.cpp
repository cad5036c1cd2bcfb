// The pictures' renderer: a 1,000-residue strip with its profile, an html
// report of 100 chains, and the map of 10,000 frames x 300 residues. Prints
// times and sizes; asserts nothing.
//
//   bench_pictures [--write DIR] [benchmark flags]
// --write DIR also writes DIR/report.html (the 100 chains) and
// DIR/ensemble.html (the consensus strip, map, logo and neq of the 10,000
// frames) and DIR/restless.html (the same of frames whose letters change at
// random) for scripts/bench-pictures.sh to time in the browser.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/Letter_Encoder.h"
#include "ensemble/Ensemble_Pictures.h"
#include "pictures/Pictures.h"
#include "synthetic_chain.h"

namespace {

// The generated chain stores residue types as indices, and this string turns them into letters;
// its order must follow Residue_Types() or the sequences would name the wrong residues.
const char kAminoAcids[] = "ARNDCQEGHILKMFPSTWYV";  // in the order of Residue_Types()

// Builds a picture from a generated chain: types become the sequence, and the encoder fills
// letters and, on request, the profile. Both buffers get their full size first because the encoder
// writes through raw pointers. Without a profile the vector stays empty and the encoder gets null.
quendle::Chain_Picture Chain_Of(std::size_t n, std::uint64_t seed, bool profile) {
  synthetic::Chain chain = synthetic::Make_Chain(n, seed);
  quendle::Chain_Picture picture;
  picture.name = "A";
  for (int t : chain.type) picture.sequence += kAminoAcids[t];
  picture.letters.assign(n, 'R');
  if (profile) picture.profile.assign(quendle::kLetters * n, -1);
  quendle::Letter_Encoder encoder;
  encoder.encode(chain.ca.data(), n, &picture.letters[0], profile ? picture.profile.data() : nullptr);
  return picture;
}

// 10,000 frames of a 300-residue chain, each the chain's CAs moved by a
// small smooth displacement (as a trajectory's frames move), letters by the
// engine.
const quendle::Ensemble_Picture& Trajectory() {
  // Built once on first use, then shared by the map and report benchmarks and by --write, so
  // 10,000 encodings are paid for a single time.
  static const quendle::Ensemble_Picture ensemble = [] {
    const std::size_t n = 300, frames = 10000;
    synthetic::Chain chain = synthetic::Make_Chain(n, 11);
    std::string sequence;
    for (int t : chain.type) sequence += kAminoAcids[t];
    synthetic::Rng rng(5);
    std::vector<XYZ> moved(n);
    // Each frame's string already has n characters, since encode writes into it in place.
    std::vector<std::string> letters(frames, std::string(n, 'R'));
    quendle::Letter_Encoder encoder;
    for (std::size_t f = 0; f < frames; ++f) {
      // One random phase per frame, anywhere in a full turn, shifts the whole wave.
      const double phase = rng.uniform() * 6.283185307179586;
      for (std::size_t i = 0; i < n; ++i) {
        // The wave advances 0.3 radians per residue, so it repeats about every 21 residues and
        // neighbours move almost together; its amplitude is 0.35.
        const double wave = 0.35 * std::sin(phase + 0.3 * static_cast<double>(i));
        // Every frame starts again from the original chain, so displacements do not add up from
        // frame to frame.
        moved[i] = chain.ca[i];
        // The random part stays within 0.075 either way. The wave is added to x and subtracted
        // from z, while y gets only the random part.
        moved[i].x += wave + 0.15 * (rng.uniform() - 0.5);
        moved[i].y += 0.15 * (rng.uniform() - 0.5);
        moved[i].z -= wave + 0.15 * (rng.uniform() - 0.5);
      }
      encoder.encode(moved.data(), n, &letters[f][0]);
    }
    return quendle::Picture_Of_Letters("A", {}, sequence, letters, true);
  }();
  return ensemble;
}

// The worst a map meets: 10,000 frames x 300 residues whose letters change
// at random, one residue in ten each frame (no engine; letters only).
const quendle::Ensemble_Picture& Restless() {
  static const quendle::Ensemble_Picture ensemble = [] {
    const std::size_t n = 300, frames = 10000;
    synthetic::Rng rng(9);
    // This string carries over between frames, so each frame differs from the one before only at
    // the residues redrawn.
    std::string current(n, 'H');
    std::vector<std::string> letters;
    for (std::size_t f = 0; f < frames; ++f) {
      // A redraw scales a uniform number by 17 and truncates it, giving 'A' to 'Q'; 0.5 gives 8
      // and so 'I'. It may land on the letter already there, so slightly fewer than one in ten
      // really change.
      for (std::size_t i = 0; i < n; ++i)
        if (rng.uniform() < 0.1) current[i] = static_cast<char>('A' + static_cast<int>(rng.uniform() * 17));
      letters.push_back(current);
    }
    return quendle::Picture_Of_Letters("A", {}, std::string(n, 'A'), letters, true);
  }();
  return ensemble;
}

// Everything is appended to one string, so the calls must keep this order: page begin, then each
// section opened, filled and closed, then page end.
std::string Report(const std::vector<quendle::Chain_Picture>& chains) {
  std::string out;
  quendle::Append_Html_Begin("quendle-batch", out);
  for (const quendle::Chain_Picture& chain : chains) {
    quendle::Append_Html_Section_Begin(chain.name, out);
    quendle::Render_Strip(chain, {}, false, out);
    quendle::Append_Html_Section_End(out);
  }
  quendle::Append_Html_End(out);
  return out;
}

std::string Ensemble_Report(const quendle::Ensemble_Picture& e) {
  std::string out;
  quendle::Append_Html_Begin("quendle-ensemble", out);
  // The title is fixed text, true for both ensembles passed in, as each has 10,000 frames.
  quendle::Append_Html_Section_Begin("10,000 frames", out);
  quendle::Render_Consensus_Strip(e, {}, false, out);
  quendle::Render_Map(e, {}, false, out);
  quendle::Render_Logo(e, {}, false, out);
  quendle::Render_Neq(e, {}, false, out);
  quendle::Append_Html_Section_End(out);
  quendle::Append_Html_End(out);
  return out;
}

std::vector<quendle::Chain_Picture> Hundred_Chains() {
  std::vector<quendle::Chain_Picture> chains;
  for (int k = 0; k < 100; ++k) {
    // Lengths sum to 100 * 150 + 5 * 4950 = 39,750 residues. The seed differs per chain, so the
    // chains are not copies of one another.
    chains.push_back(Chain_Of(150 + 5 * k, 100 + k, false));  // 150..645 residues, about 40,000 in all
    chains.back().name = "chain " + std::to_string(k + 1);
  }
  return chains;
}

void BM_StripAndProfile(benchmark::State& state) {
  const quendle::Chain_Picture chain = Chain_Of(static_cast<std::size_t>(state.range(0)), 3, true);
  std::string out;
  for (auto _ : state) {
    // Clearing empties the text but normally keeps the capacity, so later iterations measure
    // rendering rather than string growth.
    out.clear();
    quendle::Render_Strip(chain, {}, true, out);
    // The profile is appended after the strip, so the byte counter covers both pictures.
    quendle::Render_Profile(chain, {}, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_StripAndProfile)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_HtmlReport100Chains(benchmark::State& state) {
  const std::vector<quendle::Chain_Picture> chains = Hundred_Chains();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Unlike the picture benchmarks, this builds a fresh string every time, so its allocation and
    // growth are part of the measured cost.
    const std::string out = Report(chains);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HtmlReport100Chains)->Unit(benchmark::kMillisecond);

void BM_Map10000x300(benchmark::State& state) {
  // Fetched before the loop, so building the ensemble on first use is not timed.
  const quendle::Ensemble_Picture& e = Trajectory();
  std::string out;
  for (auto _ : state) {
    out.clear();
    quendle::Render_Map(e, {}, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_Map10000x300)->Unit(benchmark::kMillisecond);

void BM_RestlessMap10000x300(benchmark::State& state) {
  const quendle::Ensemble_Picture& e = Restless();
  std::string out;
  for (auto _ : state) {
    out.clear();
    quendle::Render_Map(e, {}, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RestlessMap10000x300)->Unit(benchmark::kMillisecond);

void BM_EnsembleReport10000x300(benchmark::State& state) {
  const quendle::Ensemble_Picture& e = Trajectory();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = Ensemble_Report(e);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EnsembleReport10000x300)->Unit(benchmark::kMillisecond);

}  // namespace

// Takes out --write and its directory, writes the three reports at once, and hands the remaining
// arguments to the benchmark library. The benchmarks still run afterwards, reusing the ensembles
// already built.
int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // A --write that comes last has no directory after it, so it fails this test and is passed on
    // with the other arguments.
    if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) {
      const std::string dir = argv[++i];
      // The stream creates or replaces the file but not its directory, which must already exist;
      // the temporary closes it at the end of the statement.
      std::ofstream(dir + "/report.html", std::ios::binary) << Report(Hundred_Chains());
      std::ofstream(dir + "/ensemble.html", std::ios::binary) << Ensemble_Report(Trajectory());
      std::ofstream(dir + "/restless.html", std::ios::binary) << Ensemble_Report(Restless());
      continue;
    }
    // The loop starts at 0, so the program name stays first, where Initialize expects it.
    rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
