// quendle._quendle, ensembles: the accumulator behind quendle.ensemble(). The
// Python side (quendle/_ensemble.py) finds the frames of what it is given
// (NumPy arrays, MDAnalysis and MDTraj objects) and hands them over here in
// blocks; the letters of a block are computed with the GIL released, in
// parallel threads when asked, and added in frame order, so that the result
// does not depend on the number of threads. Paths (files, directories, tar
// archives) are read here by the batch encoder, as quendle-ensemble reads
// them.
//
// Coordinates in ångström. A coordinate that is not finite is a ValueError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "batch/Batch_Encoder.h"
#include "ensemble/Ensemble_Frames.h"
#include "ensemble/Ensemble_Statistics.h"
#include "ensemble/Ensemble_Table.h"
#include "read/Structure_Reader.h"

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

py::object File_Name(const std::string& bytes) {
  return py::module_::import("os").attr("fsdecode")(py::bytes(bytes));
}

[[noreturn]] void Raise_Read_Error(const std::string& file, long long line, const std::string& reason) {
  py::object read_error = py::module_::import("quendle._types").attr("ReadError");
  py::object e = read_error(File_Name(file), line > 0 ? py::object(py::int_(line)) : py::none(), Text(reason));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
  throw py::error_already_set();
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
  // Returns None when it was added, or (frame, residue), both counted from 0
  // within the block, of the first coordinate that is not a finite number:
  // then nothing is added, and the caller names the frame as it knows it.
  py::object add_block(py::array_t<double, py::array::c_style | py::array::forcecast> block) {
    if (!acc_.has_residues()) throw py::value_error("the residues are not set");
    if (block.ndim() != 3 || block.shape(2) != 3 || static_cast<std::size_t>(block.shape(1)) != acc_.size())
      throw py::value_error("frames must have shape (frames, " + std::to_string(acc_.size()) + ", 3)");
    const std::size_t k = static_cast<std::size_t>(block.shape(0));
    const std::size_t n = acc_.size();
    const double* xyz = block.data();
    const bool profiles = acc_.options().profiles;
    std::size_t bad = k * n * 3;
    {
      py::gil_scoped_release unlocked;
      for (std::size_t i = 0; i < k * n * 3; i++)
        if (!std::isfinite(xyz[i])) {
          bad = i;
          break;
        }
      if (bad == k * n * 3) Encode_And_Add(xyz, k, n, profiles);
    }
    if (bad == k * n * 3) return py::none();
    return py::make_tuple(bad / (n * 3), bad / 3 % n);
  }


  // Every model of every file the inputs stand for (files, directories, tar
  // archives), found and read as quendle-ensemble finds and reads them: by
  // the batch encoder, in input order, in up to threads_ threads. Frames are
  // numbered from 0 over all files; those from `start` on, every `step`-th,
  // before `stop` (-1: no end) are taken, and reading ends after the last
  // one. The first file that fails raises ReadError (named as the tool
  // names it); a frame of other residues raises ValueError. Returns the
  // number of frames taken.
  long long add_inputs(const std::vector<std::string>& paths, py::object chain, long long start, long long stop,
                       long long step) {
    if (start < 0 || step < 1) throw py::value_error("start must be 0 or more and step 1 or more");
    const bool chosen = !chain.is_none();
    const std::string wanted = chosen ? chain.cast<std::string>() : std::string();
    quendle::Encode_Options options;
    options.read.chains = chosen ? quendle::Chain_Choice::All : quendle::Chain_Choice::First;
    options.read.models = quendle::Model_Choice::All;
    options.threads = threads_;
    options.profiles = acc_.options().profiles;
    options.file_parts = true;  // one part of a file at a time, whatever its models
    quendle::Frame_Choice choice;
    choice.named = chosen;
    choice.chain = wanted;
    quendle::Model_Frames chooser(choice);
    std::size_t given = 0;
    quendle::Batch_Encoder encoder(
        [&paths, &given](std::string& path) {
          if (given == paths.size()) return false;
          path = paths[given++];
          return true;
        },
        options);
    quendle::File_Result file;
    long long seen = 0;
    long long taken = 0;
    bool in_file = false;  // parts of a file have come and more will
    while ((stop < 0 || seen < stop) && Next_File(encoder, file)) {
      if (!in_file) chooser.start_file();
      in_file = file.more;
      for (const quendle::Chain_Record& record : file.records) {
        quendle::Missing_Models missing;
        if (!chooser.take(record.model, record.chain, missing)) continue;
        if (missing.any()) Raise_Read_Error(file.source, 0, chooser.reason(missing, wanted));
        const long long index = seen++;
        if (index < start || (index - start) % step != 0 || (stop >= 0 && index >= stop)) continue;
        if (!acc_.has_residues()) acc_.set_residues(record.residues, record.sequence);
        const std::string differs = acc_.mismatch(record.residues, record.sequence);
        if (!differs.empty()) {
          py::str where = File_Name(file.source);
          py::str rest = Text(": model " + std::to_string(record.model) + " (frame " +
                              std::to_string(acc_.frames() + 1) + "): " + differs);
          PyErr_SetObject(PyExc_ValueError, (where + rest).ptr());
          throw py::error_already_set();
        }
        acc_.add_letters(record.letters.data(), options.profiles ? record.profile.data() : nullptr);
        taken++;
      }
      if (file.more) continue;
      if (!file.ok) Raise_Read_Error(file.failure.file, file.failure.line, file.failure.reason);
      const quendle::Missing_Models missing = chooser.end_file(file.models);
      if (missing.any()) Raise_Read_Error(file.source, 0, chooser.reason(missing, wanted));
    }
    return taken;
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
  // The encoder's next file, waited for without the GIL; Ctrl-C (or any
  // signal handler that raises) ends the wait with its exception.
  static bool Next_File(quendle::Batch_Encoder& encoder, quendle::File_Result& file) {
    for (;;) {
      bool ready;
      {
        py::gil_scoped_release unlocked;
        ready = encoder.wait(std::chrono::milliseconds(50));
      }
      if (ready) break;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    py::gil_scoped_release unlocked;
    return encoder.next(file);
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
      .def("add_block", &Accumulator::add_block, py::arg("block"))
      .def("add_inputs", &Accumulator::add_inputs, py::arg("paths"), py::arg("chain"), py::arg("start"),
           py::arg("stop"), py::arg("step"))
      .def_property_readonly("frames", &Accumulator::frames)
      .def_property_readonly("has_residues", &Accumulator::has_residues)
      .def("result", &Accumulator::result);
}
