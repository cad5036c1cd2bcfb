// quendle._quendle: the letter engine and the structure reader for Python,
// on NumPy arrays. The package quendle (quendle/__init__.py) re-exports it
// with the result types of quendle/_types.py.
//
// Coordinates are in ångström, angles in radians. Per-residue arrays carry
// the engine's markers: -1 for distances and profile rows without a value,
// -9.9 for angles without one, 'R' for residues without a letter.
//
// Inputs are read in place when they already are native float64 C-contiguous
// arrays; anything else numeric is copied once into such an array. A
// coordinate that is not a finite number is a ValueError (the engine would
// give letters for it). Results are new NumPy arrays owned by Python. The
// work itself runs with the GIL released, on an engine object of its own, so
// Python threads run in parallel; calls that read files take the GIL back
// now and then to let Ctrl-C (KeyboardInterrupt) through.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "batch/Batch_Encoder.h"
#include "engine/Confo_Lett.h"
#include "pictures/Pictures.h"
#include "read/Quendle_Version.h"
#include "annotate/Structure_Annotation.h"
#include "read/Structure_Reader.h"
#include "engine/XYZ.h"

namespace py = pybind11;

// A float64 (n, 3) C-contiguous array is read as n points in place: XYZ must
// be exactly three doubles x, y, z with nothing around them.
static_assert(std::is_standard_layout<XYZ>::value, "XYZ must be standard layout");
static_assert(sizeof(XYZ) == 3 * sizeof(double), "XYZ must be three doubles");
static_assert(offsetof(XYZ, x) == 0 && offsetof(XYZ, y) == sizeof(double) &&
                  offsetof(XYZ, z) == 2 * sizeof(double),
              "XYZ must hold x, y, z in this order");

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQ";

// The result and error types live in quendle._types (plain Python, so they
// pickle and print well). Looked up once; kept for the life of the process.
struct Types {
  py::object read_error, chain, assignment, score, record;
};

Types& types() {
  static Types* t = [] {
    py::module_ m = py::module_::import("quendle._types");
    auto* made = new Types{m.attr("ReadError"), m.attr("Chain"), m.attr("Assignment"),
                           m.attr("Score"), m.attr("Record")};
    return made;
  }();
  return *t;
}

std::string Shape_Text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); d++) {
    if (d) s += ", ";
    s += std::to_string(a.shape(d));
  }
  if (a.ndim() == 1) s += ",";
  return s + ")";
}

std::string Error_Text(py::error_already_set& e) { return py::str(e.value()).cast<std::string>(); }

// Any array-like as a NumPy array of numbers (integers or reals, any layout);
// a ValueError naming `what` for anything else.
py::array Numeric_Array(py::handle obj, const std::string& what) {
  if (obj.is_none()) throw py::value_error(what + " must be an array of numbers, not None");
  py::array arr;
  if (py::isinstance<py::array>(obj)) {
    arr = py::reinterpret_borrow<py::array>(obj);
  } else {
    try {
      arr = py::module_::import("numpy").attr("asarray")(obj);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      throw py::value_error(what + " is not an array of numbers: " + Error_Text(e));
    }
  }
  const char kind = arr.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u')
    throw py::value_error(what + " must hold real numbers, not " +
                          py::str(arr.dtype()).cast<std::string>() + " values");
  return arr;
}

// Native float64, C-contiguous and aligned: usable in place.
bool Is_Plain_Double(const py::array& a) {
  return py::array_t<double, py::array::c_style>::check_(a) &&
         reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
}

// Otherwise a new array (a fresh allocation, so aligned too).
py::array Plain_Double(py::array a) {
  if (Is_Plain_Double(a)) return a;
  return py::module_::import("numpy").attr("array")(a, py::arg("dtype") = "float64", py::arg("order") = "C",
                                                     py::arg("copy") = true);
}

int Checked_Length(py::ssize_t n, const std::string& what) {
  if (n > INT_MAX)
    throw py::value_error(what + " has " + std::to_string(n) + " entries; at most " +
                          std::to_string(INT_MAX) + " are supported");
  return static_cast<int>(n);
}

// A CA trace: an (n, 3) array of numbers (an empty sequence is the empty
// trace). `keep` holds the buffer that `points` reads.
struct Trace {
  py::array keep;
  XYZ* points = nullptr;
  int n = 0;
};

Trace As_Trace(py::handle obj, const std::string& what) {
  Trace t;
  py::array arr = Numeric_Array(obj, what);
  if (arr.ndim() == 1 && arr.size() == 0) return t;
  if (arr.ndim() != 2 || arr.shape(1) != 3)
    throw py::value_error(what + " must have shape (n, 3), not " + Shape_Text(arr));
  t.n = Checked_Length(arr.shape(0), what);
  t.keep = Plain_Double(arr);
  // The engine reads the points only; its signature just lacks the const.
  t.points = reinterpret_cast<XYZ*>(const_cast<void*>(t.keep.data()));
  return t;
}

// The index of the first point with a coordinate that is not a finite
// number, or -1. One pass; per block of points only an OR of exponent tests,
// so that it costs little next to the letters.
long long First_Non_Finite(const XYZ* points, int n) {
  if (n <= 0) return -1;  // the empty trace has no points at all
  const double* v = &points[0].x;
  const std::size_t count = 3 * static_cast<std::size_t>(n);
  const std::uint64_t kExponent = 0x7ff0000000000000ULL;  // all ones: NaN or infinity
  const std::size_t kBlock = 3 * 1024;
  for (std::size_t start = 0; start < count; start += kBlock) {
    const std::size_t end = std::min(count, start + kBlock);
    unsigned bad = 0;
    for (std::size_t k = start; k < end; k++) {
      std::uint64_t bits;
      std::memcpy(&bits, v + k, sizeof bits);
      bad |= (bits & kExponent) == kExponent;
    }
    if (bad)
      for (std::size_t k = start; k < end; k++)
        if (!std::isfinite(v[k])) return static_cast<long long>(k / 3);
  }
  return -1;
}

// Residues are named as a reader counts them (from 1), with the row to look
// at (from 0): "ca[10] (residue 11) has y = nan".
[[noreturn]] void Raise_Non_Finite(const Trace& t, long long i, const std::string& what) {
  const XYZ& p = t.points[i];
  const char* axis = !std::isfinite(p.x) ? "x" : !std::isfinite(p.y) ? "y" : "z";
  const double value = !std::isfinite(p.x) ? p.x : !std::isfinite(p.y) ? p.y : p.z;
  const char* shown = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
  throw py::value_error(what + "[" + std::to_string(i) + "] (residue " + std::to_string(i + 1) + ") has " +
                        axis + " = " + shown + ": coordinates must be finite numbers");
}

// A 1-D array of numbers as contiguous doubles.
py::array As_Vector(py::handle obj, const std::string& what) {
  py::array arr = Numeric_Array(obj, what);
  if (arr.ndim() != 1) throw py::value_error(what + " must be 1-D, not of shape " + Shape_Text(arr));
  return Plain_Double(arr);
}

double* Doubles(const py::array& a) { return static_cast<double*>(const_cast<void*>(a.data())); }

py::array_t<double> New_Array(py::ssize_t n) { return py::array_t<double>(n); }
py::array_t<double> New_Array(py::ssize_t n, py::ssize_t m) {
  return py::array_t<double>(std::vector<py::ssize_t>{n, m});
}

// Text from a file (a chain ID) is shown, never trusted to be UTF-8.
py::str Text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// ---- letters, assign ------------------------------------------------------

py::str Letters(py::object ca) {
  Trace t = As_Trace(ca, "ca");
  std::string letters(static_cast<std::size_t>(t.n), 'R');
  long long bad;
  {
    py::gil_scoped_release unlocked;
    bad = First_Non_Finite(t.points, t.n);
    if (bad < 0) {
      Confo_Lett engine;
      engine.btb_ori(nullptr, nullptr, nullptr, t.n, t.points, &letters[0], nullptr);
    }
  }
  if (bad >= 0) Raise_Non_Finite(t, bad, "ca");
  return py::str(letters);
}

py::object Assign(py::object ca) {
  Trace t = As_Trace(ca, "ca");
  auto dist = New_Array(t.n), bend = New_Array(t.n), tors = New_Array(t.n);
  auto profile = New_Array(t.n, 17);
  std::string letters(static_cast<std::size_t>(t.n), 'R');
  long long bad;
  {
    py::gil_scoped_release unlocked;
    bad = First_Non_Finite(t.points, t.n);
    if (bad < 0) {
      double* rows_start = profile.mutable_data();
      std::vector<double*> rows(static_cast<std::size_t>(t.n));
      for (int i = 0; i < t.n; i++) rows[static_cast<std::size_t>(i)] = rows_start + 17 * static_cast<std::size_t>(i);
      Confo_Lett engine;
      engine.btb_ori(dist.mutable_data(), bend.mutable_data(), tors.mutable_data(), t.n, t.points,
                     &letters[0], rows.data());
    }
  }
  if (bad >= 0) Raise_Non_Finite(t, bad, "ca");
  return types().assignment(py::str(letters), dist, bend, tors, profile);
}

// ---- score ---------------------------------------------------------------

py::object Score(py::object bend1, py::object torsion, py::object bend2) {
  py::array a = Numeric_Array(bend1, "bend1");
  py::array b = Numeric_Array(torsion, "torsion");
  py::array c = Numeric_Array(bend2, "bend2");
  py::tuple together;
  try {
    together = py::module_::import("numpy").attr("broadcast_arrays")(a, b, c);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    throw py::value_error("bend1, torsion and bend2 have shapes " + Shape_Text(a) + ", " +
                          Shape_Text(b) + " and " + Shape_Text(c) +
                          ", which do not broadcast together");
  }
  a = Plain_Double(together[0]);
  b = Plain_Double(together[1]);
  c = Plain_Double(together[2]);
  if (a.ndim() > 1)
    throw py::value_error("score takes numbers or 1-D arrays of triples, not arrays of shape " +
                          Shape_Text(a));
  const bool one = a.ndim() == 0;
  const py::ssize_t m = one ? 1 : a.shape(0);
  auto likelihoods = one ? New_Array(17) : New_Array(m, 17);
  auto profile = one ? New_Array(17) : New_Array(m, 17);
  std::string letters(static_cast<std::size_t>(m), ' ');
  {
    py::gil_scoped_release unlocked;
    const double* pa = Doubles(a);
    const double* pb = Doubles(b);
    const double* pc = Doubles(c);
    double* lik = likelihoods.mutable_data();
    double* prob = profile.mutable_data();
    Confo_Lett engine;
    for (py::ssize_t i = 0; i < m; i++) {
      double x[3] = {pa[i], pb[i], pc[i]};
      for (int k = 0; k < 17; k++) lik[17 * i + k] = engine.gaussian(Ant_id[k], x);
      engine.profile_stc(x, prob + 17 * i);
      letters[static_cast<std::size_t>(i)] = static_cast<char>(engine.btb_stc(x));
    }
  }
  return types().score(py::str(letters), likelihoods, profile);
}

// ---- rebuild -------------------------------------------------------------

py::array Rebuild(py::object dist, py::object bend, py::object tors, py::object reference) {
  py::array b = As_Vector(bend, "bend");
  py::array t = As_Vector(tors, "tors");
  const int n = Checked_Length(b.shape(0), "bend");
  if (t.shape(0) != b.shape(0))
    throw py::value_error("bend and tors must have the same length, not " + std::to_string(b.shape(0)) +
                          " and " + std::to_string(t.shape(0)));
  py::array d;
  if (!dist.is_none()) {
    d = As_Vector(dist, "dist");
    if (d.shape(0) != b.shape(0))
      throw py::value_error("dist must have the length of bend and tors (" + std::to_string(n) +
                            "), not " + std::to_string(d.shape(0)));
  }
  Trace ref;
  if (!reference.is_none()) {
    ref = As_Trace(reference, "reference");
    if (ref.n < 3)
      throw py::value_error("reference must hold at least 3 points, not " + std::to_string(ref.n));
    const long long bad = First_Non_Finite(ref.points, ref.n);
    if (bad >= 0) Raise_Non_Finite(ref, bad, "reference");
  }
  auto out = New_Array(n, 3);
  {
    py::gil_scoped_release unlocked;
    Confo_Lett engine;
    engine.ctc_ori(dist.is_none() ? nullptr : Doubles(d), Doubles(b), Doubles(t), n,
                   reinterpret_cast<XYZ*>(out.mutable_data()), ref.points);
  }
  return out;
}

// ---- Ctrl-C while reading -------------------------------------------------

// Signal handlers run only when the GIL is taken: a call that reads with the
// GIL released takes it back now and then to run them. A handler that raises
// (KeyboardInterrupt from Ctrl-C) stops the reading; the exception is kept
// and raised by the call.
class Signal_Watch {
public:
  // Called without the GIL. True once a handler has raised.
  bool stop() {
    if (error_) return true;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) error_.reset(new py::error_already_set());
    return error_ != nullptr;
  }
  // With the GIL: raises what a handler raised, if anything.
  void raise_if_stopped() {
    if (!error_) return;
    std::unique_ptr<py::error_already_set> error = std::move(error_);
    throw *error;
  }

private:
  std::unique_ptr<py::error_already_set> error_;
};

// How often a busy read (a device that never ends, a big file) looks.
const std::chrono::milliseconds kSignalCheckEvery(50);

// Reads through, asking the watch between reads once the interval is up.
class Watched_Source : public quendle::Byte_Source {
public:
  Watched_Source(quendle::Byte_Source& inner, Signal_Watch& watch)
      : inner_(inner), watch_(watch), last_check_(std::chrono::steady_clock::now()) {}
  long read(char* buffer, std::size_t size) override {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check_ >= kSignalCheckEvery) {
      last_check_ = now;
      if (watch_.stop()) {
        error_ = "interrupted";
        return -1;
      }
    }
    const long got = inner_.read(buffer, size);
    if (got < 0) error_ = inner_.error();
    return got;
  }

private:
  quendle::Byte_Source& inner_;
  Signal_Watch& watch_;
  std::chrono::steady_clock::time_point last_check_;
};

// ---- read ----------------------------------------------------------------

// ---- parameters of the wrong type ------------------------------------------
// A TypeError that names the parameter ("chains must be a str, not int"),
// never pybind11's list of signatures or a cast error.

std::string Type_Name(py::handle value) { return py::type::of(value).attr("__name__").cast<std::string>(); }

[[noreturn]] void Raise_Type(const std::string& name, const std::string& expected, py::handle value) {
  throw py::type_error(name + " must be " + expected + ", not " + Type_Name(value));
}

std::string Str_Param(py::handle value, const std::string& name) {
  if (!py::isinstance<py::str>(value)) Raise_Type(name, "a str", value);
  return value.cast<std::string>();
}

bool Is_Bool(py::handle value) {
  return PyBool_Check(value.ptr()) || Type_Name(value) == "bool_" || Type_Name(value) == "bool";
}

// An int (or anything with __index__, not a bool), clamped to the range of
// long long for the range checks that follow.
long long Int_Param(py::handle value, const std::string& name) {
  if (Is_Bool(value)) Raise_Type(name, "an int", value);
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    PyErr_Clear();
    Raise_Type(name, "an int", value);
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
}

// True or False (NumPy's too); an int stands for its truth.
bool Flag_Param(py::handle value, const std::string& name) {
  if (Is_Bool(value)) return PyObject_IsTrue(value.ptr()) == 1;
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    PyErr_Clear();
    Raise_Type(name, "True or False", value);
  }
  const bool truth = PyObject_IsTrue(index) == 1;
  Py_DECREF(index);
  return truth;
}

quendle::Read_Options Parse_Options(py::handle chains_value, py::handle models_value) {
  const std::string chains = Str_Param(chains_value, "chains");
  const std::string models = Str_Param(models_value, "models");
  quendle::Read_Options options;
  if (!quendle::Parse_Chain_Choice(chains, options.chains))
    throw py::value_error("chains must be 'first' or 'all', not '" + chains + "'");
  if (!quendle::Parse_Model_Choice(models, options.models))
    throw py::value_error("models must be 'first' or 'all', not '" + models + "'");
  return options;
}

// A path (str, bytes or os.PathLike) as the bytes the system sees; `name`
// names the parameter in errors.
std::string Path_Bytes(py::handle path, const std::string& name) {
  if (!py::isinstance<py::str>(path) && !py::isinstance<py::bytes>(path) && !py::hasattr(path, "__fspath__"))
    Raise_Type(name, "a path (str, bytes or os.PathLike)", path);
  py::object encoded = py::module_::import("os").attr("fsencode")(path);
  std::string bytes = encoded.cast<std::string>();
  if (bytes.find('\0') != std::string::npos) throw py::value_error(name + " holds a null byte");
  return bytes;
}

py::object File_Name(const std::string& bytes) {
  return py::module_::import("os").attr("fsdecode")(py::bytes(bytes));
}

py::object Read_Error(const quendle::Read_Failure& f) {
  return types().read_error(File_Name(f.file), f.line > 0 ? py::object(py::int_(f.line)) : py::none(),
                            Text(f.reason));
}

py::array Points_Array(const std::vector<XYZ>& ca) {
  auto arr = New_Array(static_cast<py::ssize_t>(ca.size()), 3);
  if (!ca.empty()) std::memcpy(arr.mutable_data(), ca.data(), ca.size() * sizeof(XYZ));
  return arr;
}

// Residue labels come from the file: shown, never trusted to be UTF-8.
py::tuple Labels_Tuple(const quendle::Residue_Labels& labels) {
  py::tuple out(labels.size());
  for (std::size_t i = 0; i < labels.size(); i++) {
    const std::string_view l = labels[i];
    PyObject* o = PyUnicode_DecodeUTF8(l.data(), static_cast<py::ssize_t>(l.size()), "replace");
    if (!o) throw py::error_already_set();
    PyTuple_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), o);
  }
  return out;
}

py::list Read(py::object path, py::object chains, py::object models) {
  const std::string name = Path_Bytes(path, "path");
  const quendle::Read_Options options = Parse_Options(chains, models);
  quendle::Read_Outcome outcome;
  Signal_Watch watch;
  {
    py::gil_scoped_release unlocked;
    // "-" is a file of that name here, not standard input.
    quendle::File_Source file;
    if (name == "-" ? !file.open("./-") : !file.open(name)) {
      outcome.ok = false;
      outcome.failure.file = name;
      outcome.failure.reason = "cannot open: " + file.error();
    } else {
      // A FIFO waits for its writer in the read, where Ctrl-C can end it.
      file.set_interrupt([&watch] { return watch.stop(); });
      Watched_Source source(file, watch);
      outcome = quendle::Read_Structure(source, name, options);
    }
  }
  watch.raise_if_stopped();
  if (!outcome.ok) {
    py::object error = Read_Error(outcome.failure);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  py::list out;
  for (const auto& c : outcome.chains)
    out.append(types().chain(c.model, Text(c.chain), py::str(c.sequence), Points_Array(c.ca),
                             Labels_Tuple(c.residues)));
  return out;
}

// ---- encode_files --------------------------------------------------------

// The paths of one encode_files run. The encoder's walker thread asks for
// them one at a time and takes the GIL to advance the caller's iterator; the
// Python objects are only ever touched with the GIL held.
struct Path_Feed {
  py::object iterator;
  std::atomic<bool> closing{false};
  std::unique_ptr<py::error_already_set> error;  // what the iterator raised
};

// Thrown on the walker thread when the iterator raised; next() rethrows the
// Python exception on the caller's thread.
struct Input_Stopped : std::exception {
  const char* what() const noexcept override { return "the path iterator raised"; }
};

class Encoding;
// Runs still open, closed at interpreter exit while threads can still take
// the GIL. Touched with the GIL held only.
std::set<Encoding*>& Open_Encodings() {
  static auto* open = new std::set<Encoding*>;
  return *open;
}

class Encoding {
public:
  Encoding(py::object iterator, const quendle::Encode_Options& options) : feed_(std::make_shared<Path_Feed>()) {
    feed_->iterator = std::move(iterator);
    profiles_ = options.profiles;
    std::shared_ptr<Path_Feed> feed = feed_;
    encoder_.reset(new quendle::Batch_Encoder(
        [feed](std::string& path) {
          if (feed->closing.load()) return false;
          py::gil_scoped_acquire gil;
          if (feed->closing.load()) return false;
          try {
            PyObject* item = PyIter_Next(feed->iterator.ptr());
            if (!item) {
              if (PyErr_Occurred()) throw py::error_already_set();
              return false;
            }
            path = Path_Bytes(py::reinterpret_steal<py::object>(item), "each item of paths");
            return true;
          } catch (py::error_already_set& e) {
            feed->error.reset(new py::error_already_set(std::move(e)));
          } catch (py::builtin_exception& e) {
            e.set_error();
            feed->error.reset(new py::error_already_set());
          }
          throw Input_Stopped();
        },
        options));
    Open_Encodings().insert(this);
  }

  // Nobody else holds the object: no thread is in next().
  ~Encoding() { Shut(); }
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  // Cancels the run and waits for its threads; the iterator is let go. A
  // next() running in another thread ends first (cancelling lets it go at
  // once); from within next() on this thread (a signal handler), only
  // cancels, and that next() ends the run.
  void close() {
    if (encoder_) encoder_->cancel();
    if (Runs_Here()) return;
    Turn turn(*this);
    Shut();
  }

  // One caller at a time: a second thread waits for its turn, so that each
  // record goes to exactly one caller and none is lost.
  py::object next() {
    Turn turn(*this);
    for (;;) {
      if (have_file_) {
        if (!file_.ok) {
          have_file_ = false;
          return types().record(File_Name(file_.source), 0, "", "", "", py::none(), Read_Error(file_.failure));
        }
        if (next_record_ < file_.records.size()) return Chain(file_.records[next_record_++]);
        have_file_ = false;
      }
      if (!encoder_) throw py::stop_iteration();
      bool got = false;
      try {
        Wait_For_Result();
        py::gil_scoped_release unlocked;
        got = encoder_->next(file_);
      } catch (Input_Stopped&) {
        std::unique_ptr<py::error_already_set> error = std::move(feed_->error);
        Shut();
        if (error) throw *error;
        throw;
      }
      if (!got) {
        Shut();
        throw py::stop_iteration();
      }
      have_file_ = true;
      next_record_ = 0;
    }
  }

private:
  py::object Chain(const quendle::Chain_Record& r) {
    py::object profile = py::none();
    if (profiles_) {
      const auto n = static_cast<py::ssize_t>(r.letters.size());
      auto rows = New_Array(n, 17);
      if (!r.profile.empty()) std::memcpy(rows.mutable_data(), r.profile.data(), r.profile.size() * sizeof(double));
      profile = rows;
    }
    return types().record(File_Name(file_.source), r.model, Text(r.chain), py::str(r.sequence),
                          py::str(r.letters), profile, py::none());
  }

  // The turn of one next() (or close()). Taken with the GIL held, but any
  // wait for it is made with the GIL released and looks at signals every
  // interval, so that Ctrl-C reaches a thread waiting for its turn.
  class Turn {
  public:
    explicit Turn(Encoding& e) : e_(e) {
      {
        std::lock_guard<std::mutex> lock(e_.turn_mutex_);
        if (e_.busy_ && e_.owner_ == std::this_thread::get_id())
          throw py::value_error("this encode_files iterator is already running in this thread");
        if (!e_.busy_) {
          e_.busy_ = true;
          e_.owner_ = std::this_thread::get_id();
          return;
        }
      }
      for (;;) {
        bool mine;
        {
          // The GIL is never waited for while turn_mutex_ is held.
          py::gil_scoped_release unlocked;
          std::unique_lock<std::mutex> lock(e_.turn_mutex_);
          mine = e_.turn_free_.wait_for(lock, kSignalCheckEvery, [this] { return !e_.busy_; });
          if (mine) {
            e_.busy_ = true;
            e_.owner_ = std::this_thread::get_id();
          }
        }
        if (mine) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      }
    }
    ~Turn() {
      {
        std::lock_guard<std::mutex> lock(e_.turn_mutex_);
        e_.busy_ = false;
        e_.owner_ = std::thread::id();
      }
      e_.turn_free_.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

  private:
    Encoding& e_;
  };

  bool Runs_Here() {
    std::lock_guard<std::mutex> lock(turn_mutex_);
    return busy_ && owner_ == std::this_thread::get_id();
  }

  // Waits until the encoder's next() would not block, looking at signals
  // between waits (KeyboardInterrupt leaves the run as it was).
  void Wait_For_Result() {
    for (;;) {
      bool ready;
      {
        py::gil_scoped_release unlocked;
        ready = encoder_->wait(kSignalCheckEvery);
      }
      if (ready) return;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  // Cancels the run and waits for its threads (the workers give up a wait
  // on a FIFO or device when cancelled). With the turn held, or when nobody
  // else can be in next().
  void Shut() {
    Open_Encodings().erase(this);
    if (!encoder_) return;
    feed_->closing.store(true);
    // Let go of encoder_ before the GIL is released: another thread's
    // close() then finds no encoder rather than one being destroyed.
    std::unique_ptr<quendle::Batch_Encoder> gone = std::move(encoder_);
    {
      py::gil_scoped_release unlocked;
      gone.reset();
    }
    feed_->iterator = py::object();
  }

  std::shared_ptr<Path_Feed> feed_;
  std::unique_ptr<quendle::Batch_Encoder> encoder_;
  std::mutex turn_mutex_;
  std::condition_variable turn_free_;
  bool busy_ = false;
  std::thread::id owner_;
  bool profiles_ = false;
  quendle::File_Result file_;
  bool have_file_ = false;
  std::size_t next_record_ = 0;
};

std::unique_ptr<Encoding> Encode_Files(py::object paths, py::object chains, py::object models,
                                       py::object threads_value, py::object profiles) {
  quendle::Encode_Options options;
  options.read = Parse_Options(chains, models);
  const long long threads = Int_Param(threads_value, "threads");
  // The same bound as quendle-batch -j.
  if (threads < 0 || threads > 1024)
    throw py::value_error("threads must be from 0 (every processor) to 1024, not " + std::to_string(threads));
  options.threads = static_cast<int>(threads);
  options.profiles = Flag_Param(profiles, "profiles");
  // One path is a run over that path (a directory, an archive), not over
  // the characters of its name.
  const bool one = py::isinstance<py::str>(paths) || py::isinstance<py::bytes>(paths) ||
                   py::hasattr(paths, "__fspath__");
  py::object iterator;
  try {
    iterator = one ? py::iter(py::make_tuple(paths)) : py::iter(paths);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    Raise_Type("paths", "a path or an iterable of paths", paths);
  }
  return std::unique_ptr<Encoding>(new Encoding(std::move(iterator), options));
}

const char* kModuleDoc = R"(The compiled core of the quendle package; use `import quendle`.)";

const char* kLettersDoc = R"(letters(ca) -> str

The conformational letters of a CA trace, one per residue: 'A'..'Q', and 'R'
where no letter exists (the first two and the last residue, and residues
next to a CA-CA distance outside 2.5..4.5 Å). Exactly what the Quendle tool
writes for the same trace.

ca: array-like of shape (n, 3), CA coordinates in ångström, in chain order;
    float64 or any other real or integer type, any memory layout (a view of a
    bigger array works). A float64 C-contiguous array is read in place.
    An empty sequence is the empty trace (letters "").

Raises ValueError when ca is not of shape (n, 3), does not hold numbers, or
holds a coordinate that is not a finite number (NaN, inf, -inf); the message
names the first such point as a row and as a residue counted from 1:
"ca[10] (residue 11) has y = nan: coordinates must be finite numbers".
The GIL is released while the letters are computed.)";

const char* kAssignDoc = R"(assign(ca) -> Assignment

Letters and the per-residue geometry of a CA trace in one pass. Returns an
Assignment with:
  letters  str, n letters as letters(ca) gives them
  dist     float64 (n,): dist[i] = |CA(i) - CA(i-1)| in Å; -1 where no value
  bend     float64 (n,): bend[i] = angle between CA(i-1)-CA(i-2) and
           CA(i)-CA(i-1), radians, 0 for a straight chain; -9.9 where no value
  tors     float64 (n,): tors[i] = torsion CA(i-3), CA(i-2), CA(i-1), CA(i),
           radians in [-pi, pi]; -9.9 where no value
  profile  float64 (n, 17): posterior probability of each letter 'A'..'Q'
           (columns in alphabet order) for residue i; -1 in the whole row of
           a residue without a letter

Every value is stored at the index of the last CA that defines it, so the
angle triple of residue r is (bend[r], tors[r+1], bend[r+1]). dist, bend
and tors feed rebuild() unchanged. Collinear CAs give NaN torsions (letter
'Q', NaN profile row), as in the engine.

ca: as for letters(). Raises ValueError on a wrong shape, non-numbers or a
coordinate that is not finite, as letters() does. The GIL is released during
the computation.)";

const char* kScoreDoc = R"(score(bend1, torsion, bend2) -> Score

Scores angle triples (first bend, torsion, second bend; radians) against the
17 letters. Returns a Score with:
  letter       the chosen letter: the one with the greatest weighted density
               (first in model order on a tie; 'Q' when a value is NaN)
  likelihoods  each letter's Gaussian density at the triple, times
               (2 pi)^(3/2), without the letter's weight; columns 'A'..'Q'
  profile      the posterior probability of each letter; columns 'A'..'Q'

For three numbers: letter is one character, likelihoods and profile have
shape (17,). For arrays (1-D, broadcast together to length m): letter is a
str of m letters, likelihoods and profile have shape (m, 17). The torsion
difference to each letter's mean is taken along the shorter arc.

Raises ValueError for non-numbers, shapes that do not broadcast, or arrays
of more than one dimension. The GIL is released for arrays.)";

const char* kRebuildDoc = R"(rebuild(dist, bend, tors, reference=None) -> numpy.ndarray

Builds a CA trace back from its internal coordinates, in the conventions
assign() writes them: dist[i] the CA(i-1)-CA(i) distance (Å), bend[i] the
bend at CA(i-1) (radians, 0 = straight on), tors[i] the torsion of
CA(i-3)..CA(i) (radians). dist[0], bend[0..1] and tors[0..2] are not read,
so assign()'s markers may stay. dist=None takes 3.8 Å for every bond.

Returns a new float64 array of shape (n, 3). Without reference the trace
lies in a canonical frame: CA 0 at the origin, CA 1 on the +x axis, CA 2 in
the xy-plane. With reference (an (m, 3) array, m >= 3) and n > 2, the trace
is moved so that its first three points lie on the reference's first three
(first point on first point, first bond along the first bond, third point
in the plane of the first three).

Raises ValueError for non-numbers, arrays that are not 1-D, different
lengths, a reference with fewer than 3 points, or a reference coordinate that
is not finite (named as letters() names it). The GIL is released during the
computation.)";

const char* kReadDoc = R"(read(path, chains="first", models="first") -> list[Chain]

Reads the CA traces of a PDB or PDBx/mmCIF file, plain or gzip-compressed
(the format is told by content, not by name).

path:   str, bytes or os.PathLike. "-" is a file of that name, not stdin.
chains: "first" (the first chain of each selected model, as the Quendle tool
        reads it) or "all" (every chain holding a CA from an ATOM record).
models: "first" or "all" (every model in file order).
The rules that pick chains and models: docs/selection.md.

Returns a list of Chain(model, chain, sequence, ca, residues): model counts from 1,
chain is the author's chain ID, sequence the one-letter codes ('X' outside
the twenty standard residues), ca a float64 (n, 3) array in Å, one CA per
residue (the first CA record of a residue wins), residues a tuple of the n
residue labels (author residue number and insertion code: "27", "27A").

Raises quendle.ReadError (a ValueError) with .file, .line (None when no
line applies) and .reason when the file cannot be opened or read, is
malformed, or yields no chain. ValueError for a chains or models value other
than "first" or "all"; TypeError naming the parameter for a path that is not
str, bytes or os.PathLike, or chains or models not a str. The GIL is
released while the file is read; Ctrl-C
ends the call with KeyboardInterrupt, even while it waits for a FIFO's
writer or reads a device that never ends.)";


// ---- pictures ----------------------------------------------------------------
// The renderer behind quendle.svg; the Python side turns objects into these
// plain arguments.

std::vector<std::string> String_List(py::handle obj) {
  std::vector<std::string> out;
  if (obj.is_none()) return out;
  for (py::handle item : obj) out.push_back(py::str(item).cast<std::string>());
  return out;
}

quendle::Picture_Options Picture_Options_Of(int per_row, int max_rows) {
  if (per_row < 1) throw py::value_error("per_row must be at least 1");
  if (max_rows < 1) throw py::value_error("max_rows must be at least 1");
  quendle::Picture_Options options;
  options.per_row = per_row;
  options.max_rows = max_rows;
  return options;
}

py::str Finished(bool ok, const std::string& svg, const std::string& error) {
  if (!ok) throw py::value_error(error);
  return Text(svg);
}

py::str Svg_Chain(const std::string& kind, const std::string& letters, const std::string& sequence,
                  py::object residues, py::object profile, const std::string& name, int per_row) {
  quendle::Chain_Picture chain;
  chain.name = name;
  chain.letters = letters;
  chain.sequence = sequence;
  chain.residues = String_List(residues);
  if (!profile.is_none()) {
    py::array p = Plain_Double(Numeric_Array(profile, "profile"));
    if (p.ndim() != 2 || p.shape(1) != 17 || static_cast<std::size_t>(p.shape(0)) != letters.size())
      throw py::value_error("profile must have shape (" + std::to_string(letters.size()) + ", 17), not " +
                            Shape_Text(p));
    const double* d = Doubles(p);
    chain.profile.assign(d, d + 17 * letters.size());
  }
  const quendle::Picture_Options options = Picture_Options_Of(per_row, 1);
  std::string svg, error;
  bool ok;
  {
    py::gil_scoped_release unlocked;
    ok = kind == "strip" ? quendle::Render_Strip(chain, options, true, svg, &error)
                         : quendle::Render_Profile(chain, options, true, svg, &error);
  }
  return Finished(ok, svg, error);
}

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
  for (std::size_t f = 0; f < letters.size(); f++)
    if (letters[f].size() != sequence.size())
      throw py::value_error("frame " + std::to_string(f) + " holds " + std::to_string(letters[f].size()) +
                            " letters, not " + std::to_string(sequence.size()));
  const quendle::Picture_Options options = Picture_Options_Of(per_row, max_rows);
  std::string svg, error;
  bool ok;
  const std::vector<std::string> labels = String_List(residues);
  {
    py::gil_scoped_release unlocked;
    const quendle::Ensemble_Picture e = quendle::Ensemble_From_Letters(name, labels, sequence, letters, kind == "map");
    ok = Render_Ensemble_Kind(kind, e, options, svg, error);
  }
  return Finished(ok, svg, error);
}

// From an ensemble's statistics: counts (n, 18), neq (n,), the change rates
// (n,) or None, the consensus and, for the map, the letters of every frame.
py::str Svg_Statistics(const std::string& kind, py::object counts, py::object neq, py::object change_rate,
                       const std::string& consensus, py::object frames, const std::string& sequence,
                       py::object residues, const std::string& name, int per_row, int max_rows) {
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
    if (!(cd[k] >= 0 && cd[k] < 9.2e18)) throw py::value_error("counts must be whole numbers from 0 to 2**63");
    e.counts[k] = static_cast<std::uint64_t>(cd[k]);
  }
  if (n > 0) {
    std::uint64_t frame_count = 0;
    for (int a = 0; a < 18; a++) frame_count += e.counts[a];
    e.frames = frame_count;
  }
  py::array q = Plain_Double(Numeric_Array(neq, "neq"));
  if (q.ndim() != 1 || static_cast<std::size_t>(q.shape(0)) != n)
    throw py::value_error("neq must have shape (" + std::to_string(n) + ",), not " + Shape_Text(q));
  e.neq.assign(Doubles(q), Doubles(q) + n);
  if (!change_rate.is_none()) {
    py::array r = Plain_Double(Numeric_Array(change_rate, "change_rate"));
    if (r.ndim() != 1 || static_cast<std::size_t>(r.shape(0)) != n)
      throw py::value_error("change_rate must have shape (" + std::to_string(n) + ",), not " + Shape_Text(r));
    e.change_rate.assign(Doubles(r), Doubles(r) + n);
  }
  const std::vector<std::string> letters = String_List(frames);
  if (!letters.empty()) {
    e.frames = letters.size();
    e.frame_letters.reserve(letters.size() * n);
    for (std::size_t f = 0; f < letters.size(); f++) {
      if (letters[f].size() != n)
        throw py::value_error("frame " + std::to_string(f) + " holds " + std::to_string(letters[f].size()) +
                              " letters, not " + std::to_string(n));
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

const char* kEncodeDoc = R"(encode_files(paths, chains="first", models="first", threads=0, *, profiles=False) -> Iterator[Record]

Letters for many structure files, read and encoded in parallel threads, as
the quendle-batch tool makes them. Yields one Record per selected chain, in
input order whatever the number of threads, and one Record per file that
could not be read: its .error is a ReadError (not raised) and its other
fields are empty. A failed file never stops the run.

paths:    one path, or an iterable of paths (str, bytes, os.PathLike),
          consumed lazily as the run goes (a bounded number ahead). A
          directory is searched recursively, in sorted order, for *.pdb,
          *.ent, *.cif and *.mmcif files, each optionally .gz; a *.tar,
          *.tar.gz or *.tgz archive is read member by member in place
          (sources "archive:member"). Anything else is one structure file,
          PDB or mmCIF, plain or gzip (told by content).
chains, models: "first" or "all", as for read().
threads:  worker threads, 0 to 1024; 0 takes every processor this process
          may use.
profiles: also give each Record an (n, 17) array of letter probabilities
          (rows of residues without a letter hold -1).

Records: source, model, chain, sequence, letters, profile, error (and .ok).
TypeError names a parameter of the wrong type (an item of paths that is not
a path comes out of the iteration where it stands). The GIL is released while waiting for results; Ctrl-C ends the wait with
KeyboardInterrupt (the run stays as it was). Exceptions raised by the paths
iterable come out of the iteration after the records before them. Breaking
off the loop (or close()) stops the threads, without waiting for a file that
gives nothing (a FIFO nobody writes to). Threads may share one run: each
record goes to exactly one of them, in input order within each thread.)";

// ---- annotate ------------------------------------------------------------

// A residue label from a key: a str as it is, an integer (Python's or
// NumPy's) as its decimal digits.
std::string Label_Of(py::handle key) {
  if (py::isinstance<py::str>(key)) return key.cast<std::string>();
  if (py::isinstance<py::bool_>(key))
    throw py::type_error("values: residue labels are str or int, not bool");
  try {
    return py::str(py::module_::import("operator").attr("index")(key)).cast<std::string>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    throw py::type_error("values: residue labels are str or int, not " + Type_Name(key));
  }
}

// values: a mapping, or (label, value) pairs, as the list annotate() writes.
quendle::Residue_Values Residue_Values_Of(py::handle values) {
  if (py::isinstance<py::str>(values) || py::isinstance<py::bytes>(values) ||
      (!py::hasattr(values, "items") && !py::hasattr(values, "__iter__")))
    Raise_Type("values", "a mapping or (label, value) pairs", values);
  quendle::Residue_Values list;
  py::object items = py::hasattr(values, "items") ? values.attr("items")() : py::reinterpret_borrow<py::object>(values);
  for (py::handle item : py::iter(items)) {
    if (py::isinstance<py::str>(item) || !PySequence_Check(item.ptr()))
      throw py::type_error("values must hold (label, value) pairs, not " + Type_Name(item));
    py::tuple pair = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
    if (pair.size() != 2) throw py::value_error("values must be (label, value) pairs");
    const std::string label = Label_Of(pair[0]);
    PyObject* number = PyNumber_Float(pair[1].ptr());
    if (!number) {
      py::error_already_set e;
      const std::string what = "values: the value of residue " + label;
      if (e.matches(PyExc_TypeError)) throw py::type_error(what + " must be a number, not " + Type_Name(pair[1]));
      if (e.matches(PyExc_ValueError)) throw py::value_error(what + " is not a number: " + Error_Text(e));
      throw e;
    }
    list.emplace_back(label, PyFloat_AS_DOUBLE(number));
    Py_DECREF(number);
  }
  return list;
}

py::int_ Annotate(py::object path, py::object out, py::object values, py::object chain, bool in_order) {
  const std::string input = Path_Bytes(path, "path");
  const std::string output = Path_Bytes(out, "out");
  quendle::Chain_Pick pick;
  if (!chain.is_none()) {
    if (!py::isinstance<py::str>(chain)) Raise_Type("chain", "a str or None", chain);
    pick = quendle::Chain_Pick::Named(chain.cast<std::string>());
  }
  const quendle::Residue_Values list = Residue_Values_Of(values);
  quendle::Annotation_Outcome outcome;
  {
    py::gil_scoped_release unlocked;
    outcome = quendle::Annotate_Structure(quendle::Annotation_Input::File(input), output, list, pick,
                                          in_order ? quendle::Value_Order::Chain_Order : quendle::Value_Order::By_Label);
  }
  switch (outcome.problem) {
    case quendle::Annotation_Problem::None:
      break;
    case quendle::Annotation_Problem::Input: {
      py::object error = Read_Error(outcome.input_failure);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      throw py::error_already_set();
    }
    case quendle::Annotation_Problem::Values:
      throw py::value_error(outcome.error);
    case quendle::Annotation_Problem::Output:
      PyErr_SetString(PyExc_OSError, outcome.error.c_str());
      throw py::error_already_set();
  }
  return py::int_(outcome.atoms);
}

const char kAnnotateDoc[] = R"(annotate(path, out, values, chain=None, *, in_order=False) -> int

Writes to `out` a copy of the structure file at `path` (PDB or mmCIF, plain
or gzip) whose B-factors of every atom of one chain, in every model, are
per-residue values, for a molecular viewer to colour by. `out` is written
gzip-compressed when its name ends in .gz. A file is written through a
temporary file and renamed at the end: a failure leaves no file and an
existing `out` as it was. A device, a FIFO or a link to one is written in
place, never replaced, and only once the copy is complete. An `out` that is
the input file itself (by any name: a link, a hard link) raises ValueError.

values: a mapping (or (label, value) pairs) from residue label (author
        residue number and insertion code: "27", "27A"; an int means its
        digits) to a number. Residues without a value keep their B-factor.
        NaN is written as -1.00; a value outside -99.99..999.99 (it would
        not fit "%6.2f") raises ValueError, as does a label that is not a
        residue of the chain.
chain:  None for the first chain (as quendle.read takes it), or an author
        chain ID; blanks around it do not count (" " and "" are the blank
        chain of a PDB file); the rules: docs/selection.md.
in_order: the pairs are the chain's residues in order, one each, as
        Ensemble.residues lists them: each value goes to its own residue
        (so a first chain read across chain IDs, without TER, that holds
        residue 97 twice gets a value for each), and each label must be
        its residue's in every model (ValueError otherwise).

An atom takes its residue's value: the chain's residues are its CA records
as the reader takes them, and every atom record between the same TER
records with a residue's chain ID, number and insertion code is that
residue's. A PDB record shorter than 60 characters is padded, and gets the
occupancy 1.00 when it wrote none. An mmCIF file without B_iso_or_equiv
gets the column ("?" outside the chain). The input must be a regular file:
it is read more than once.

Only the B-factors change: in PDB columns 61-66 ("%6.2f"), in mmCIF the
_atom_site.B_iso_or_equiv values ("%.2f", other values left in their
columns). Returns the number of atom records changed.
Raises ReadError for a file that cannot be read or has no such chain,
OSError when `out` cannot be written, TypeError naming the parameter of a
wrong type (values that are not a mapping or pairs, a value that is not a
number: "values: the value of residue 1 must be a number, not NoneType").)";

void Bind_Ensemble(py::module_& m);  // quendle_ensemble.cpp
void Bind_Compare(py::module_& m);   // quendle_compare.cpp
void Bind_Search(py::module_& m);    // quendle_search.cpp

PYBIND11_MODULE(_quendle, m) {
  // Each docstring starts with its own signature line.
  py::options options;
  options.disable_function_signatures();
  m.doc() = kModuleDoc;
  m.attr("__version__") = QUENDLE_VERSION;
  m.attr("ALPHABET") = kAlphabet;
  py::list weights;
  for (int k = 0; k < 17; k++) weights.append(Ori_pi[Ant_id[k]]);
  m.attr("WEIGHTS") = py::tuple(weights);

  m.def("letters", &Letters, py::arg("ca"), kLettersDoc);
  m.def("assign", &Assign, py::arg("ca"), kAssignDoc);
  m.def("score", &Score, py::arg("bend1"), py::arg("torsion"), py::arg("bend2"), kScoreDoc);
  m.def("rebuild", &Rebuild, py::arg("dist"), py::arg("bend"), py::arg("tors"),
        py::arg("reference") = py::none(), kRebuildDoc);
  m.def("read", &Read, py::arg("path"), py::arg("chains") = "first", py::arg("models") = "first",
        kReadDoc);
  m.def("annotate", &Annotate, py::arg("path"), py::arg("out"), py::arg("values"),
        py::arg("chain") = py::none(), py::kw_only(), py::arg("in_order") = false, kAnnotateDoc);
  py::class_<Encoding>(m, "Encoding",
                       "Iterator over the Records of an encode_files() run; close() stops it early.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Encoding::next)
      .def("close", &Encoding::close, "close()\n\nStops the run: cancels the threads and drops the paths.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Encoding& e, py::args) { e.close(); });
  m.def("encode_files", &Encode_Files, py::arg("paths"), py::arg("chains") = "first",
        py::arg("models") = "first", py::arg("threads") = 0, py::kw_only(), py::arg("profiles") = false,
        kEncodeDoc);
  m.def("_svg_chain", &Svg_Chain, py::arg("kind"), py::arg("letters"), py::arg("sequence"), py::arg("residues"),
        py::arg("profile"), py::arg("name"), py::arg("per_row"), "The renderer behind quendle.svg.");
  m.def("_svg_frames", &Svg_Frames, py::arg("kind"), py::arg("frames"), py::arg("sequence"), py::arg("residues"),
        py::arg("name"), py::arg("per_row"), py::arg("max_rows"), "The renderer behind quendle.svg.");
  m.def("_svg_statistics", &Svg_Statistics, py::arg("kind"), py::arg("counts"), py::arg("neq"),
        py::arg("change_rate"), py::arg("consensus"), py::arg("frames"), py::arg("sequence"), py::arg("residues"), py::arg("name"),
        py::arg("per_row"), py::arg("max_rows"), "The renderer behind quendle.svg.");
  Bind_Ensemble(m);
  Bind_Compare(m);
  Bind_Search(m);
  // Threads still running at exit are stopped while they can take the GIL.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    std::set<Encoding*> open = Open_Encodings();
    for (Encoding* e : open) e->close();
  }));
}
