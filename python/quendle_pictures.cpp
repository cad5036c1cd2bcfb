// quendle._quendle, pictures: the SVG renderer behind quendle.svg, on plain
// arguments (the Python side turns objects into them). Drawing runs with the
// GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ensemble/Ensemble_Pictures.h"
#include "pictures/Pictures.h"
#include "quendle_python.h"

namespace {

using quendle_python::Doubles;
using quendle_python::Numeric_Array;
using quendle_python::Plain_Double;
using quendle_python::Shape_Text;
using quendle_python::Text;

// None gives an empty list, which is how the callers pass on an argument that was left out. Each
// item goes through Python's str(), so residue numbers work as well as labels: [12, "13A"] becomes
// "12" and "13A". This calls into Python, so it has to run before the GIL is released.
std::vector<std::string> String_List(py::handle obj) {
  std::vector<std::string> out;
  if (obj.is_none()) return out;
  for (py::handle item : obj) out.push_back(py::str(item).cast<std::string>());
  return out;
}

// Both limits are checked here, with the GIL held, because a failure raises a Python ValueError.
// Svg_Chain has no row limit of its own and passes 1, the smallest value that gets through.
quendle::Picture_Options Picture_Options_Of(int per_row, int max_rows) {
  if (per_row < 1) throw py::value_error("per_row must be at least 1");
  if (max_rows < 1) throw py::value_error("max_rows must be at least 1");
  quendle::Picture_Options options;
  options.per_row = per_row;
  options.max_rows = max_rows;
  return options;
}

// Call it only once the GIL is held again: both the exception and the str are Python objects. A
// renderer reports failure through ok and error, and its message becomes the ValueError's text;
// svg is ignored then.
py::str Finished(bool ok, const std::string& svg, const std::string& error) {
  if (!ok) throw py::value_error(error);
  return Text(svg);
}

// Everything Python is turned into the plain C++ fields of chain first, then the drawing runs
// unlocked on those fields alone. "strip" selects the strip; any other kind draws the profile.
py::str Svg_Chain(const std::string& kind, const std::string& letters, const std::string& sequence,
                  py::object residues, py::object profile, const std::string& name, int per_row) {
  quendle::Chain_Picture chain;
  chain.name = name;
  chain.letters = letters;
  chain.sequence = sequence;
  chain.residues = String_List(residues);
  // Without a profile chain.profile stays empty; whether that is acceptable is left to the
  // renderer, which can answer through error.
  if (!profile.is_none()) {
    py::array p = Plain_Double(Numeric_Array(profile, "profile"));
    // This check also bounds the copy below: 5 letters require shape (5, 17), so the 85 doubles
    // read from d all exist.
    if (p.ndim() != 2 || p.shape(1) != 17 || static_cast<std::size_t>(p.shape(0)) != letters.size())
      throw py::value_error("profile must have shape (" + std::to_string(letters.size()) + ", 17), not " +
                            Shape_Text(p));
    const double* d = Doubles(p);
    // Copied row by row, so column k of letter i lands at 17 * i + k. With a copy the unlocked
    // drawing never reads NumPy memory that another Python thread could change meanwhile.
    chain.profile.assign(d, d + 17 * letters.size());
  }
  const quendle::Picture_Options options = Picture_Options_Of(per_row, 1);
  std::string svg, error;
  bool ok;
  {
    // No Python object may be touched in this block. Its closing brace takes the GIL back, which
    // Finished relies on.
    py::gil_scoped_release unlocked;
    ok = kind == "strip" ? quendle::Render_Strip(chain, options, true, svg, &error)
                         : quendle::Render_Profile(chain, options, true, svg, &error);
  }
  return Finished(ok, svg, error);
}

// Called with the GIL released, so errors go into the string and nothing here may raise a Python
// exception. A kind that matches no test falls through to the consensus strip; a new kind
// therefore needs its own line above the last return.
bool Render_Ensemble_Kind(const std::string& kind, const quendle::Ensemble_Picture& e,
                          const quendle::Picture_Options& options, std::string& svg, std::string& error) {
  if (kind == "map") return quendle::Render_Map(e, options, true, svg, &error);
  if (kind == "logo") return quendle::Render_Logo(e, options, true, svg, &error);
  if (kind == "neq") return quendle::Render_Neq(e, options, true, svg, &error);
  if (kind == "change_rate") return quendle::Render_Change_Rate(e, options, true, svg, &error);
  return quendle::Render_Consensus_Strip(e, options, true, svg, &error);
}

// From the letters of every frame, each a str of n letters.
py::str Svg_Frames(const std::string& kind, py::object frames, const std::string& sequence, py::object residues,
                   const std::string& name, int per_row, int max_rows) {
  const std::vector<std::string> letters = String_List(frames);
  // The sequence sets the length for every frame. size() counts UTF-8 bytes, which equals the
  // number of letters as long as they are ASCII.
  for (std::size_t f = 0; f < letters.size(); f++)
    if (letters[f].size() != sequence.size())
      throw py::value_error("frame " + std::to_string(f) + " holds " + std::to_string(letters[f].size()) +
                            " letters, not " + std::to_string(sequence.size()));
  const quendle::Picture_Options options = Picture_Options_Of(per_row, max_rows);
  std::string svg, error;
  bool ok;
  // Converted here and not inside the block below, since String_List needs the GIL.
  const std::vector<std::string> labels = String_List(residues);
  {
    py::gil_scoped_release unlocked;
    // Building the picture from the letters is done unlocked too, as it works on C++ strings only.
    // The last argument is true for the map alone.
    const quendle::Ensemble_Picture e = quendle::Picture_Of_Letters(name, labels, sequence, letters, kind == "map");
    ok = Render_Ensemble_Kind(kind, e, options, svg, error);
  }
  return Finished(ok, svg, error);
}

// From an ensemble's statistics: counts (n, 18), neq (n,), the change rates
// (n,) or None, the consensus and, for the map, the letters of every frame.
py::str Svg_Statistics(const std::string& kind, py::object counts, py::object neq, py::object change_rate,
                       const std::string& consensus, py::object frames, const std::string& sequence,
                       py::object residues, const std::string& name, int per_row, int max_rows) {
  // The picture is filled from finished statistics instead of being computed from letters as in
  // Svg_Frames. The length of sequence, n, is the measure every array and frame is checked against
  // before anything is copied.
  quendle::Ensemble_Picture e;
  e.name = name;
  e.sequence = sequence;
  e.consensus = consensus;
  e.residues = String_List(residues);
  const std::size_t n = sequence.size();
  py::array c = Plain_Double(Numeric_Array(counts, "counts"));
  if (c.ndim() != 2 || c.shape(1) != 18 || static_cast<std::size_t>(c.shape(0)) != n)
    throw py::value_error("counts must have shape (" + std::to_string(n) + ", 18), not " + Shape_Text(c));
  const double* cd = Doubles(c);
  e.counts.resize(18 * n);
  for (std::size_t k = 0; k < 18 * n; k++) {
    // The test is written as a negation so that NaN, which fails both comparisons, is refused too.
    // It has to come before the cast: converting a negative or too large double to an unsigned
    // integer is undefined in C++.
    if (!(cd[k] >= 0 && cd[k] < 9.2e18)) throw py::value_error("counts must be whole numbers from 0 to 2**63");
    e.counts[k] = static_cast<std::uint64_t>(cd[k]);
  }
  // The number of frames is read off the first residue's row, taking each frame to be counted once
  // there: counts of 60 and 40 give 100 frames. An empty sequence has no row to add up.
  if (n > 0) {
    std::uint64_t frame_count = 0;
    for (int a = 0; a < 18; a++) frame_count += e.counts[a];
    e.frames = frame_count;
  }
  py::array q = Plain_Double(Numeric_Array(neq, "neq"));
  if (q.ndim() != 1 || static_cast<std::size_t>(q.shape(0)) != n)
    throw py::value_error("neq must have shape (" + std::to_string(n) + ",), not " + Shape_Text(q));
  e.neq.assign(Doubles(q), Doubles(q) + n);
  // None leaves e.change_rate empty, so the renderers can tell missing rates from rates of zero.
  if (!change_rate.is_none()) {
    py::array r = Plain_Double(Numeric_Array(change_rate, "change_rate"));
    if (r.ndim() != 1 || static_cast<std::size_t>(r.shape(0)) != n)
      throw py::value_error("change_rate must have shape (" + std::to_string(n) + ",), not " + Shape_Text(r));
    e.change_rate.assign(Doubles(r), Doubles(r) + n);
  }
  const std::vector<std::string> letters = String_List(frames);
  if (!letters.empty()) {
    // When frames are given, their number replaces the one summed from the counts, so that it
    // agrees with the rows stored in frame_letters.
    e.frames = letters.size();
    e.frame_letters.reserve(letters.size() * n);
    for (std::size_t f = 0; f < letters.size(); f++) {
      if (letters[f].size() != n)
        throw py::value_error("frame " + std::to_string(f) + " holds " + std::to_string(letters[f].size()) +
                              " letters, not " + std::to_string(n));
      // The frames are laid end to end without separators, so residue i of frame f is at f * n +
      // i: with n = 4, residue 1 of frame 2 is at index 9. The length check above keeps that true.
      e.frame_letters += letters[f];
    }
  }
  const quendle::Picture_Options options = Picture_Options_Of(per_row, max_rows);
  std::string svg, error;
  bool ok;
  {
    py::gil_scoped_release unlocked;
    ok = Render_Ensemble_Kind(kind, e, options, svg, error);
  }
  return Finished(ok, svg, error);
}

}  // namespace

// No argument has a default, so the Python side must pass each one. The py::object parameters let
// None through to the functions, which decide what it means; the std::string and int ones refuse
// it during conversion.
void Bind_Pictures(py::module_& m) {
  m.def("_svg_chain", &Svg_Chain, py::arg("kind"), py::arg("letters"), py::arg("sequence"), py::arg("residues"),
        py::arg("profile"), py::arg("name"), py::arg("per_row"), "The renderer behind quendle.svg.");
  m.def("_svg_frames", &Svg_Frames, py::arg("kind"), py::arg("frames"), py::arg("sequence"), py::arg("residues"),
        py::arg("name"), py::arg("per_row"), py::arg("max_rows"), "The renderer behind quendle.svg.");
  m.def("_svg_statistics", &Svg_Statistics, py::arg("kind"), py::arg("counts"), py::arg("neq"),
        py::arg("change_rate"), py::arg("consensus"), py::arg("frames"), py::arg("sequence"), py::arg("residues"), py::arg("name"),
        py::arg("per_row"), py::arg("max_rows"), "The renderer behind quendle.svg.");
}
