// quendle._quendle, ensembles: the accumulator behind quendle.ensemble(). The
// Python side (quendle/_ensemble.py) finds the frames of whatever it is given
// (files, NumPy arrays, MDAnalysis and MDTraj objects) and hands them over
// here in blocks; the letters of a block are computed with the GIL released,
// in parallel threads when asked, and added in frame order, so that the
// result does not depend on the number of threads.
//
// Coordinates in ångström. A coordinate that is not finite is a ValueError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Batch_Encoder.h"
#include "Ensemble_Frames.h"
#include "Ensemble_Statistics.h"
#include "Ensemble_Table.h"
#include "Structure_Reader.h"

namespace py = pybind11;

namespace {

using quendle::Ensemble_Accumulator;
using quendle::kCountSlots;
using quendle::kLetters;

py::str Text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

quendle::Ensemble_Options Options(bool profiles, bool keep_letters) {
  quendle::Ensemble_Options options;
  options.profiles = profiles;
  options.keep_letters = keep_letters;
  return options;
}

class Accumulator {
public:
  Accumulator(bool profiles, bool keep_letters, int threads)
      : acc_(Options(profiles, keep_letters)), threads_(threads) {
    if (threads_ <= 0) threads_ = quendle::Available_Processors();
  }

  void set_residues(py::sequence labels, const std::string& sequence) {
    if (static_cast<std::size_t>(py::len(labels)) != sequence.size())
      throw py::value_error("residue labels and sequence differ in length");
    quendle::Residue_Labels l;
    for (py::handle h : labels) l.push_back(h.cast<std::string>());
    acc_.set_residues(l, sequence);
  }

  // A block of frames: a float64 C-contiguous array (k, n, 3) in ångström.
  // `first` is the number of the block's first frame, for messages.
  void add_block(py::array_t<double, py::array::c_style | py::array::forcecast> block, long long first) {
    if (!acc_.has_residues()) throw py::value_error("the residues are not set");
    if (block.ndim() != 3 || block.shape(2) != 3 || static_cast<std::size_t>(block.shape(1)) != acc_.size())
      throw py::value_error("frames must have shape (frames, " + std::to_string(acc_.size()) + ", 3)");
    const std::size_t k = static_cast<std::size_t>(block.shape(0));
    const std::size_t n = acc_.size();
    const double* xyz = block.data();
    const bool profiles = acc_.options().profiles;
    std::string bad;
    {
      py::gil_scoped_release unlocked;
      for (std::size_t i = 0; i < k * n * 3; i++) {
        if (!std::isfinite(xyz[i])) {
          const std::size_t frame = i / (n * 3);
          const std::size_t residue = i / 3 % n;
          bad = "frame " + std::to_string(first + static_cast<long long>(frame)) +
                " has a coordinate that is not a finite number (residue " + std::to_string(residue + 1) + ")";
          break;
        }
      }
      if (bad.empty()) Encode_And_Add(xyz, k, n, profiles);
    }
    if (!bad.empty()) throw py::value_error(bad);
  }

  // Every model of a structure file, read one model at a time: the frame of
  // each (Model_Frames: its first chain, or `chain`). A model without one
  // stops the reading with a ValueError naming it, as frames of other
  // residues do. Returns the number of frames added.
  long long add_file(const std::string& path, py::object chain) {
    quendle::Frame_Choice choice;
    choice.named = !chain.is_none();
    if (choice.named) choice.chain = chain.cast<std::string>();
    quendle::Read_Options options;
    options.chains = choice.named ? quendle::Chain_Choice::All : quendle::Chain_Choice::First;
    options.models = quendle::Model_Choice::All;
    quendle::Model_Frames frames(choice);
    frames.start_file();
    quendle::Read_Outcome outcome;
    std::string error;
    long long added = 0;
    {
      py::gil_scoped_release unlocked;
      const auto no_frame = [&](const quendle::Missing_Models& missing) {
        error = path + ": " + frames.reason(missing, choice.chain);
      };
      outcome = quendle::Read_Models(path, options, [&](int, std::vector<quendle::Chain_Trace>& chains) {
        for (const quendle::Chain_Trace& c : chains) {
          quendle::Missing_Models missing;
          if (!frames.take(c.model, c.chain, missing)) continue;
          if (missing.any()) {
            no_frame(missing);
            return false;
          }
          if (!Add_Frame(path, c, error)) return false;
          added++;
        }
        return true;
      });
      if (outcome.ok && error.empty()) {
        const quendle::Missing_Models missing = frames.end_file(outcome.models);
        if (missing.any()) no_frame(missing);
      }
    }
    if (!outcome.ok) {
      py::object read_error = py::module_::import("quendle._types").attr("ReadError");
      py::object e = read_error(py::module_::import("os").attr("fsdecode")(py::bytes(outcome.failure.file)),
                                outcome.failure.line > 0 ? py::object(py::int_(outcome.failure.line)) : py::none(),
                                Text(outcome.failure.reason));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
      throw py::error_already_set();
    }
    if (!error.empty()) throw py::value_error(error);
    return added;
  }

  long long frames() const { return acc_.frames(); }
  bool has_residues() const { return acc_.has_residues(); }

  // The statistics as a dict of plain values and NumPy arrays.
  py::dict result() const {
    const quendle::Ensemble_Statistics s = acc_.statistics();
    const py::ssize_t n = static_cast<py::ssize_t>(s.residues.size());
    py::tuple residues(n);
    std::string sequence, consensus;
    py::array_t<long long> counts({n, static_cast<py::ssize_t>(kCountSlots)});
    py::array_t<double> frequencies({n, static_cast<py::ssize_t>(kLetters)});
    py::array_t<double> mean_profile({n, static_cast<py::ssize_t>(kLetters)});
    py::array_t<double> neq(n), change_rate(n);
    auto c = counts.mutable_unchecked<2>();
    auto f = frequencies.mutable_unchecked<2>();
    auto m = mean_profile.mutable_unchecked<2>();
    auto q = neq.mutable_unchecked<1>();
    auto r = change_rate.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; i++) {
      const quendle::Residue_Statistics& x = s.residues[static_cast<std::size_t>(i)];
      PyTuple_SET_ITEM(residues.ptr(), i, Text(x.label).release().ptr());
      sequence += x.aa;
      consensus += x.consensus;
      for (int k = 0; k < kCountSlots; k++) c(i, k) = x.counts[k];
      for (int k = 0; k < kLetters; k++) {
        f(i, k) = x.frequencies[k];
        m(i, k) = x.mean_profile[k];
      }
      q(i) = x.neq;
      r(i) = x.change_rate;
    }
    py::dict d;
    d["residues"] = residues;
    d["sequence"] = Text(sequence);
    d["counts"] = counts;
    d["frequencies"] = frequencies;
    d["neq"] = neq;
    d["change_rate"] = change_rate;
    d["consensus"] = py::str(consensus);
    d["mean_profile"] = s.has_profiles ? py::object(mean_profile) : py::object(py::none());
    if (s.has_letters) {
      py::array letters(py::dtype("S1"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(s.letters.size()), n});
      char* out = static_cast<char*>(letters.mutable_data());
      for (std::size_t k = 0; k < s.letters.size(); k++)
        std::memcpy(out + k * static_cast<std::size_t>(n), s.letters[k].data(), static_cast<std::size_t>(n));
      d["letters"] = letters;
    } else {
      d["letters"] = py::none();
    }
    d["frames"] = s.frames;
    std::string table;
    quendle::Append_Ensemble_Tsv(s, s.has_profiles, table);
    d["table"] = py::str(table);
    return d;
  }

private:
  // One model's chain as the next frame; false with `error` set when its
  // residues differ from the first frame's (frames counted from 1) or a
  // coordinate is not finite.
  bool Add_Frame(const std::string& path, const quendle::Chain_Trace& c, std::string& error) {
    if (!acc_.has_residues()) acc_.set_residues(c.residues, c.sequence);
    const std::string differs = acc_.mismatch(c.residues, c.sequence);
    if (!differs.empty()) {
      error = path + ": model " + std::to_string(c.model) + " (frame " + std::to_string(acc_.frames() + 1) +
              "): " + differs;
      return false;
    }
    for (const XYZ& p : c.ca)
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
        error = path + ": model " + std::to_string(c.model) + " has a CA coordinate that is not a finite number";
        return false;
      }
    acc_.add_trace(c.ca.data());
    return true;
  }

  // Letters (and profiles) of k frames, computed in up to threads_ threads
  // of their own, then added in frame order.
  void Encode_And_Add(const double* xyz, std::size_t k, std::size_t n, bool profiles) {
    if (k == 0) return;
    letters_.assign(k * n, 'R');
    if (profiles) profile_.assign(k * n * kLetters, -1.0);
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(threads_), k);
    auto encode = [&](std::size_t from, std::size_t to) {
      Confo_Lett engine;
      std::vector<double*> rows(profiles ? n : 0);
      for (std::size_t f = from; f < to; f++) {
        if (profiles)
          for (std::size_t i = 0; i < n; i++) rows[i] = &profile_[(f * n + i) * kLetters];
        const XYZ* ca = reinterpret_cast<const XYZ*>(xyz + f * n * 3);
        if (n > 0)
          engine.btb_ori(nullptr, nullptr, nullptr, static_cast<int>(n), const_cast<XYZ*>(ca), &letters_[f * n],
                         profiles ? rows.data() : nullptr);
      }
    };
    if (workers <= 1 || k * n < 20000) {
      encode(0, k);
    } else {
      std::vector<std::thread> pool;
      for (std::size_t w = 0; w < workers; w++) pool.emplace_back(encode, k * w / workers, k * (w + 1) / workers);
      for (std::thread& t : pool) t.join();
    }
    for (std::size_t f = 0; f < k; f++)
      acc_.add_letters(&letters_[f * n], profiles ? &profile_[f * n * kLetters] : nullptr);
  }

  Ensemble_Accumulator acc_;
  int threads_;
  std::string letters_;
  std::vector<double> profile_;
};

static_assert(sizeof(XYZ) == 3 * sizeof(double), "XYZ must be three doubles");

}  // namespace

void Bind_Ensemble(py::module_& m) {
  py::class_<Accumulator>(m, "_EnsembleAccumulator",
                          "The accumulator behind quendle.ensemble(); use that function instead.")
      .def(py::init<bool, bool, int>(), py::arg("profiles"), py::arg("keep_letters"), py::arg("threads"))
      .def("set_residues", &Accumulator::set_residues)
      .def("add_block", &Accumulator::add_block, py::arg("block"), py::arg("first"))
      .def("add_file", &Accumulator::add_file, py::arg("path"), py::arg("chain"))
      .def_property_readonly("frames", &Accumulator::frames)
      .def_property_readonly("has_residues", &Accumulator::has_residues)
      .def("result", &Accumulator::result);
}
