// quendle._quendle, comparisons: what quendle.compare() computes. The
// statistics of each Ensemble are rebuilt from the letters of its frames
// (the frame count is known, so the halves of the noise floor are counted
// as the frames come, nothing held), by the accumulator quendle-ensemble and
// quendle-compare use, so that the numbers, and the table, are the tool's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "ensemble/Ensemble_Pictures.h"
#include "pictures/Comparison_Picture.h"
#include "ensemble/Comparison_Table.h"
#include "ensemble/Ensemble_Comparison.h"
#include "ensemble/Ensemble_Statistics.h"
#include "quendle_python.h"

namespace {

using quendle::kLetters;
using quendle_python::Text;

// One side: its letters (frames, n) of dtype S1, labels, sequence and mean
// profile (n, 17) or None.
quendle::Ensemble_Statistics Side(const char* name, py::array letters, py::sequence residues,
                                  const std::string& sequence, py::object mean_profile) {
  // Used as the prefix of the messages, so that an error reads "a.letters ..." or "b.letters ..."
  // and tells the caller which of the two ensembles is wrong.
  const std::string side(name);
  // One byte per item is what lets a row of n items be handed on below as n chars.
  if (letters.ndim() != 2 || letters.itemsize() != 1)
    throw py::value_error(side + ".letters must be a (frames, n) array of dtype S1");
  const std::size_t frames = static_cast<std::size_t>(letters.shape(0));
  const std::size_t n = static_cast<std::size_t>(letters.shape(1));
  // Checked before a frame is added, because the width n sets the stride through the letters while
  // the labels and sequence describe the same n residues.
  if (n != sequence.size() || static_cast<std::size_t>(py::len(residues)) != n)
    throw py::value_error(side + ": the letters, residues and sequence differ in length");
  quendle::Residue_Labels labels;
  for (py::handle h : residues) labels.push_back(h.cast<std::string>());
  quendle::Ensemble_Options options;
  options.halves = true;
  options.expected_frames = static_cast<long long>(frames);
  // The accumulator takes its options when it is made, so halves and the expected frame count must
  // be filled in first.
  quendle::Ensemble_Accumulator acc(options);
  acc.set_residues(labels, sequence);
  // A sliced or transposed array has gaps between its letters; this gives a C-ordered copy in that
  // case, and the local keeps the copy alive while data points into it.
  py::array contiguous = py::array::ensure(letters, py::array::c_style);
  const char* data = static_cast<const char*>(contiguous.data());
  // Frame f starts at byte f * n: with n = 5, frame 2 is bytes 10 to 14. No per-frame profiles are
  // at hand, hence nullptr; the means come from mean_profile below.
  for (std::size_t f = 0; f < frames; f++) acc.add_letters(data + f * n, nullptr);
  quendle::Ensemble_Statistics s = acc.statistics();
  if (!mean_profile.is_none()) {
    // ensure() gives a null array instead of throwing when the conversion fails, so !p must be
    // tested before the shape is looked at.
    auto p = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(mean_profile);
    if (!p || p.ndim() != 2 || static_cast<std::size_t>(p.shape(0)) != n || p.shape(1) != kLetters)
      throw py::value_error(side + ".mean_profile must be a (n, 17) array");
    const double* v = p.data();
    // Rows are residues: the value for residue 2 and letter 3 is v[2 * 17 + 3] = v[37].
    for (std::size_t i = 0; i < n; i++)
      for (int k = 0; k < kLetters; k++) s.residues[i].mean_profile[k] = v[i * kLetters + k];
    // Set by hand because the accumulator saw letters without profiles; the constructor of
    // Comparison tests this flag.
    s.has_profiles = true;
  }
  return s;
}

// Does the whole comparison in its constructor; the const methods then just put the stored result
// into Python values, so they can be called in any order and repeatedly.
class Comparison {
public:
  // Members are initialised in the order they are declared, so side a is checked before side b. A
  // throw anywhere here leaves Python without an object.
  Comparison(py::array a_letters, py::sequence a_residues, const std::string& a_sequence, py::object a_profile,
             py::array b_letters, py::sequence b_residues, const std::string& b_sequence, py::object b_profile,
             bool align_labels, bool profiles)
      : a_(Side("a", a_letters, a_residues, a_sequence, a_profile)),
        b_(Side("b", b_letters, b_residues, b_sequence, b_profile)) {
    quendle::Comparison_Options options;
    options.align_labels = align_labels;
    options.profiles = profiles;
    if (profiles && (!a_.has_profiles || !b_.has_profiles))
      throw py::value_error("profiles=True needs the mean profiles of both (quendle.ensemble(..., profiles=True))");
    // A non-empty string is the reason the two cannot be compared, and it becomes the text of the
    // ValueError.
    const std::string differs = quendle::Compare_Ensembles(a_, b_, options, c_);
    if (!differs.empty()) throw py::value_error(differs);
  }

  py::dict columns() const {
    const py::ssize_t n = static_cast<py::ssize_t>(c_.residues.size());
    py::tuple residues(n), aa(n);
    py::array_t<long long> index(n), frames_a(n), frames_b(n);
    py::array_t<double> jsd(n), floor(n), excess(n), neq_a(n), neq_b(n);
    py::array_t<double> difference({n, static_cast<py::ssize_t>(kLetters)});
    std::string consensus_a, consensus_b;
    for (py::ssize_t i = 0; i < n; i++) {
      const quendle::Residue_Comparison& r = c_.residues[static_cast<std::size_t>(i)];
      // PyTuple_SET_ITEM takes over the reference, so release() must give it up; without it the
      // string would be freed while the tuple still points to it.
      PyTuple_SET_ITEM(residues.ptr(), i, Text(r.label).release().ptr());
      PyTuple_SET_ITEM(aa.ptr(), i, Text(r.aa).release().ptr());
      // Positions in a are held from 0 and shown from 1: index_a 0 becomes 1.
      index.mutable_at(i) = static_cast<long long>(r.index_a + 1);
      jsd.mutable_at(i) = r.jsd;
      floor.mutable_at(i) = r.floor;
      excess.mutable_at(i) = r.excess;
      neq_a.mutable_at(i) = r.neq_a;
      neq_b.mutable_at(i) = r.neq_b;
      frames_a.mutable_at(i) = r.frames_a;
      frames_b.mutable_at(i) = r.frames_b;
      consensus_a += r.consensus_a;
      consensus_b += r.consensus_b;
      for (int k = 0; k < kLetters; k++) difference.mutable_at(i, k) = r.profile_difference[k];
    }
    py::dict d;
    d["index"] = index;
    d["residues"] = residues;
    d["aa"] = aa;
    d["jsd"] = jsd;
    d["floor"] = floor;
    d["excess"] = excess;
    d["consensus_a"] = py::str(consensus_a);
    d["consensus_b"] = py::str(consensus_b);
    d["neq_a"] = neq_a;
    d["neq_b"] = neq_b;
    d["frames_a"] = frames_a;
    d["frames_b"] = frames_b;
    // The array is filled in either case but handed out only with profiles. Both branches are
    // wrapped as py::object because the conditional needs one common type.
    d["profile_difference"] = c_.has_profiles ? py::object(difference) : py::object(py::none());
    return d;
  }

  py::str table() const {
    std::string text;
    quendle::Append_Comparison_Tsv(c_, text);
    return Text(text);
  }

  // The sections of quendle-compare's page, as one HTML fragment.
  py::str html() const {
    std::string text, error;
    // A failed drawing raises with its reason, so a partly written fragment is not returned.
    if (!quendle::Render_Comparison_Sections(quendle::Picture_Of_Comparison(a_, b_, c_, ""), text, &error))
      throw py::value_error("cannot draw the pictures: " + error);
    return Text(text);
  }

private:
  // Both sides are kept after the comparison because html() draws from them as well as from c_.
  quendle::Ensemble_Statistics a_, b_;
  quendle::Ensemble_Comparison c_;
};

}  // namespace

// The types in py::init and the py::arg names must follow the order of the constructor's
// parameters; four of them are repeated for a and b, so a swap would still compile.
void Bind_Compare(py::module_& m) {
  py::class_<Comparison>(m, "_Comparison", "The comparison behind quendle.compare(); use that function instead.")
      .def(py::init<py::array, py::sequence, const std::string&, py::object, py::array, py::sequence,
                    const std::string&, py::object, bool, bool>(),
           py::arg("a_letters"), py::arg("a_residues"), py::arg("a_sequence"), py::arg("a_profile"),
           py::arg("b_letters"), py::arg("b_residues"), py::arg("b_sequence"), py::arg("b_profile"),
           py::arg("align_labels"), py::arg("profiles"))
      .def("columns", &Comparison::columns)
      .def("table", &Comparison::table)
      .def("html", &Comparison::html);
}
