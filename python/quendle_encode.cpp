// quendle._quendle, encode_files: many structure files read and encoded in
// the batch encoder's threads, handed to Python one Record at a time by an
// Encoding iterator, and the runs still open stopped at interpreter exit.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "batch/Batch_Encoder.h"
#include "quendle_python.h"

namespace {

using quendle_python::File_Name;
using quendle_python::Flag_Param;
using quendle_python::Int_Param;
using quendle_python::kSignalCheckEvery;
using quendle_python::New_Array;
using quendle_python::Parse_Options;
using quendle_python::Path_Bytes;
using quendle_python::Raise_Type;
using quendle_python::Read_Error;
using quendle_python::Text;
using quendle_python::types;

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

}  // namespace

void Bind_Encode(py::module_& m) {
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
}

void Stop_Encodings_At_Exit() {
  // Threads still running at exit are stopped while they can take the GIL.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    std::set<Encoding*> open = Open_Encodings();
    for (Encoding* e : open) e->close();
  }));
}
