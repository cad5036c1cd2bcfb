// quendle._quendle, ensembles: the accumulator behind quendle.ensemble(), and
// the residue rules its library routes share with the readers. The Python
// side (quendle/_ensemble.py) finds the frames of what it is given (NumPy
// arrays, MDAnalysis and MDTraj objects) and hands them over here in blocks;
// the letters of a block are computed with the GIL released, in parallel
// threads when asked, or in a worker of their own while the caller reads the
// next block (submit/wait), and added in frame order, so that the result
// does not depend on the number of threads. Paths (files, directories, tar
// archives) are read here by the batch encoder, as quendle-ensemble reads
// them. The atoms of a library's object become residues by the readers'
// rules (Object_Atoms.h), their names letters by the one table
// (Residue_Rules.h).
//
// Coordinates in ångström (float64 or float32). A coordinate that is not
// finite is a ValueError. A chain boundary inside the residues (set_residues'
// `starts`) is a break: no window spans it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch/Batch_Encoder.h"
#include "ensemble/Ensemble_Frames.h"
#include "ensemble/Ensemble_Statistics.h"
#include "ensemble/Ensemble_Table.h"
#include "quendle_python.h"
#include "read/Object_Atoms.h"
#include "read/Residue_Rules.h"
#include "read/Structure_Reader.h"

namespace {

using quendle::Ensemble_Accumulator;
using quendle::kCountSlots;
using quendle::kLetters;
using quendle_python::File_Name;
using quendle_python::kSignalCheckEvery;
using quendle_python::Raise_Read_Error;
using quendle_python::Text;

quendle::Ensemble_Options Options(bool profiles, bool keep_letters) {
  quendle::Ensemble_Options options;
  options.profiles = profiles;
  options.keep_letters = keep_letters;
  return options;
}

// A block of frames handed over: raw C-contiguous (k, n, 3) coordinates.
struct Block {
  const void* data = nullptr;
  bool single = false;  // float32, else float64
  std::size_t frames = 0;
};

class Accumulator {
public:
  Accumulator(bool profiles, bool keep_letters, int threads)
      : acc_(Options(profiles, keep_letters)), threads_(threads) {
    if (threads_ <= 0) threads_ = quendle::Available_Processors();
  }

  ~Accumulator() {
    if (worker_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
      }
      wake_.notify_all();
      py::gil_scoped_release unlocked;
      worker_.join();
    }
  }

  // The residues of every frame; `starts`: the residues (1 .. n-1) where a
  // new chain begins, so that the bond before each is a break.
  void set_residues(py::sequence labels, const std::string& sequence, std::vector<std::size_t> starts) {
    if (static_cast<std::size_t>(py::len(labels)) != sequence.size())
      throw py::value_error("residue labels and sequence differ in length");
    quendle::Residue_Labels l;
    for (py::handle h : labels) l.push_back(h.cast<std::string>());
    std::sort(starts.begin(), starts.end());
    segments_.assign(1, 0);
    for (std::size_t i : starts)
      if (i > segments_.back() && i < sequence.size()) segments_.push_back(i);
    segments_.push_back(sequence.size());
    acc_.set_residues(l, sequence);
  }

  // A block of frames: a float64 or float32 array (k, n, 3) in ångström.
  // Returns None when it was added, or (frame, residue), both counted from 0
  // within the block, of the first coordinate that is not a finite number:
  // then nothing is added, and the caller names the frame as it knows it.
  py::object add_block(py::array block) {
    py::object held;
    const Block b = Checked(block, held);
    std::size_t bad;
    {
      py::gil_scoped_release unlocked;
      bad = Encode_Checked(b, threads_);
    }
    return Where(bad);
  }

  // The same as add_block, but the letters are computed by a worker thread
  // while the caller goes on (reading the next block). The block must stay
  // unchanged until wait() returns, which gives add_block's result for it.
  // The worker computes with threads-1 threads (at least one): the caller's
  // thread is the other.
  void submit(py::array block) {
    wait_for_worker();
    const Block b = Checked(block, pending_);
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = b;
      has_job_ = true;
      finished_ = false;
    }
    wake_.notify_all();
  }

  py::object wait() {
    if (!pending_) return py::none();
    const std::size_t bad = wait_for_worker();
    return Where(bad);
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
        if (missing.any()) Raise_Read_Error({file.source, 0, chooser.reason(missing, wanted)});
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
      if (!file.ok) Raise_Read_Error(file.failure);
      const quendle::Missing_Models missing = chooser.end_file(file.models);
      if (missing.any()) Raise_Read_Error({file.source, 0, chooser.reason(missing, wanted)});
    }
    return taken;
  }

  long long frames() const { return acc_.frames(); }
  int threads() const { return threads_; }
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
        ready = encoder.wait(kSignalCheckEvery);
      }
      if (ready) break;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    py::gil_scoped_release unlocked;
    return encoder.next(file);
  }

  // The block's array checked against the residues; `held` keeps it alive.
  Block Checked(py::array block, py::object& keep) {
    if (!acc_.has_residues()) throw py::value_error("the residues are not set");
    const bool single = py::isinstance<py::array_t<float>>(block);
    py::array held;
    if (single)
      held = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(block);
    else
      held = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(block);
    if (!held) throw py::error_already_set();
    keep = held;
    if (held.ndim() != 3 || held.shape(2) != 3 || static_cast<std::size_t>(held.shape(1)) != acc_.size())
      throw py::value_error("frames must have shape (frames, " + std::to_string(acc_.size()) + ", 3)");
    Block b;
    b.data = held.data();
    b.single = single;
    b.frames = static_cast<std::size_t>(held.shape(0));
    return b;
  }

  py::object Where(std::size_t bad) const {
    const std::size_t n = acc_.size();
    if (bad == kNone) return py::none();
    return py::make_tuple(bad / (n * 3), bad / 3 % n);
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The position of the first coordinate that is not finite (then nothing is
  // added), or kNone once the block's letters are added.
  std::size_t Encode_Checked(const Block& b, int threads) {
    const std::size_t values = b.frames * acc_.size() * 3;
    if (b.single) {
      const float* v = static_cast<const float*>(b.data);
      for (std::size_t i = 0; i < values; i++)
        if (!std::isfinite(v[i])) return i;
    } else {
      const double* v = static_cast<const double*>(b.data);
      for (std::size_t i = 0; i < values; i++)
        if (!std::isfinite(v[i])) return i;
    }
    Encode_And_Add(b, threads);
    return kNone;
  }

  // Waits (without the GIL) for the block submitted last, lets it go, and
  // gives its result.
  std::size_t wait_for_worker() {
    if (!pending_) return kNone;
    std::size_t bad;
    {
      py::gil_scoped_release unlocked;
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return finished_; });
      bad = job_bad_;
    }
    pending_ = py::object();
    return bad;
  }

  void Work() {
    const int threads = std::max(1, threads_ - 1);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return has_job_ || quit_; });
      if (quit_) return;
      const Block b = job_;
      has_job_ = false;
      lock.unlock();
      const std::size_t bad = Encode_Checked(b, threads);
      lock.lock();
      job_bad_ = bad;
      finished_ = true;
      done_.notify_all();
    }
  }

  // Letters (and profiles) of a block's frames, computed in up to `threads`
  // threads of their own, then added in frame order. Each chain segment is
  // encoded on its own: its ends are the ends of a trace, as a break makes
  // them.
  void Encode_And_Add(const Block& b, int threads) {
    const std::size_t k = b.frames;
    const std::size_t n = acc_.size();
    const bool profiles = acc_.options().profiles;
    if (k == 0 || n == 0) return;
    letters_.assign(k * n, 'R');
    if (profiles) profile_.assign(k * n * kLetters, -1.0);
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(threads), k);
    auto encode = [&](std::size_t from, std::size_t to) {
      Confo_Lett engine;
      std::vector<double*> rows(profiles ? n : 0);
      std::vector<XYZ> converted(b.single ? n : 0);
      for (std::size_t f = from; f < to; f++) {
        if (profiles)
          for (std::size_t i = 0; i < n; i++) rows[i] = &profile_[(f * n + i) * kLetters];
        XYZ* ca;
        if (b.single) {
          const float* v = static_cast<const float*>(b.data) + f * n * 3;
          for (std::size_t i = 0; i < n; i++) converted[i] = XYZ(v[3 * i], v[3 * i + 1], v[3 * i + 2]);
          ca = converted.data();
        } else {
          ca = const_cast<XYZ*>(reinterpret_cast<const XYZ*>(static_cast<const double*>(b.data) + f * n * 3));
        }
        for (std::size_t s = 0; s + 1 < segments_.size(); s++) {
          const std::size_t at = segments_[s];
          engine.btb_ori(nullptr, nullptr, nullptr, static_cast<int>(segments_[s + 1] - at), ca + at,
                         &letters_[f * n + at], profiles ? rows.data() + at : nullptr);
        }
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
  std::vector<std::size_t> segments_{0, 0};  // chain segments: [segments_[s], segments_[s+1])
  std::string letters_;
  std::vector<double> profile_;
  // The worker of submit()/wait(): one block at a time.
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Block job_;
  bool has_job_ = false;
  bool finished_ = false;
  bool quit_ = false;
  std::size_t job_bad_ = kNone;
  py::object pending_;  // the submitted block, kept alive until waited for
};

// The chains of a library object's atoms (one entry per atom, in the object's
// order), by the readers' rules: a list of (chain, atom positions, labels,
// sequence), one per chain.
py::list Object_Chains(const std::vector<std::string>& names, const std::vector<std::string>& elements,
                       const std::vector<std::string>& residue_names, const std::vector<long long>& numbers,
                       const std::vector<std::string>& insertions, const std::vector<std::string>& chains,
                       const std::vector<long long>& parts, const std::vector<bool>& hetero) {
  const std::size_t n = names.size();
  if (elements.size() != n || residue_names.size() != n || numbers.size() != n || insertions.size() != n ||
      chains.size() != n || parts.size() != n || hetero.size() != n)
    throw py::value_error("atom attributes differ in length");
  std::vector<quendle::Object_Atom> atoms(n);
  for (std::size_t i = 0; i < n; i++) {
    quendle::Object_Atom& a = atoms[i];
    a.name = names[i];
    a.element = elements[i];
    a.residue_name = residue_names[i];
    a.residue_number = numbers[i];
    a.insertion = insertions[i];
    a.chain = chains[i];
    a.part = parts[i];
    a.hetero = hetero[i];
  }
  py::list out;
  for (const quendle::Object_Chain& c : quendle::Select_Object_Chains(atoms)) {
    py::array_t<long long> positions(static_cast<py::ssize_t>(c.atoms.size()));
    auto p = positions.mutable_unchecked<1>();
    for (std::size_t i = 0; i < c.atoms.size(); i++) p(static_cast<py::ssize_t>(i)) = static_cast<long long>(c.atoms[i]);
    py::tuple labels(static_cast<py::ssize_t>(c.residues.size()));
    for (std::size_t i = 0; i < c.residues.size(); i++)
      labels[static_cast<py::ssize_t>(i)] = Text(std::string(c.residues[i]));
    out.append(py::make_tuple(Text(c.chain), positions, labels, py::str(c.sequence)));
  }
  return out;
}

}  // namespace

void Bind_Ensemble(py::module_& m) {
  py::class_<Accumulator>(m, "_EnsembleAccumulator",
                          "The accumulator behind quendle.ensemble(); use that function instead.")
      .def(py::init<bool, bool, int>(), py::arg("profiles"), py::arg("keep_letters"), py::arg("threads"))
      .def("set_residues", &Accumulator::set_residues, py::arg("labels"), py::arg("sequence"),
           py::arg("starts") = std::vector<std::size_t>())
      .def("add_block", &Accumulator::add_block, py::arg("block"))
      .def("submit", &Accumulator::submit, py::arg("block"))
      .def("wait", &Accumulator::wait)
      .def("add_inputs", &Accumulator::add_inputs, py::arg("paths"), py::arg("chain"), py::arg("start"),
           py::arg("stop"), py::arg("step"))
      .def_property_readonly("frames", &Accumulator::frames)
      .def_property_readonly("threads", &Accumulator::threads)
      .def_property_readonly("has_residues", &Accumulator::has_residues)
      .def("result", &Accumulator::result);
  m.def("_residue_codes", [](const std::vector<std::string>& names) {
    std::string codes;
    for (const std::string& name : names) codes += quendle::Residue_Code(name);
    return codes;
  }, py::arg("names"), "The one-letter codes of residue names, by the table every reader uses ('X' if unknown).");
  m.def("_residue_code_table", [] {
    py::dict d;
    for (const auto& e : quendle::Residue_Code_Table()) d[py::str(std::string(e.first))] = py::str(std::string(1, e.second));
    return d;
  }, "Every residue name the table knows, with its one-letter code.");
  m.def("_object_chains", &Object_Chains, py::arg("names"), py::arg("elements"), py::arg("residue_names"),
        py::arg("numbers"), py::arg("insertions"), py::arg("chains"), py::arg("parts"), py::arg("hetero"));
}
