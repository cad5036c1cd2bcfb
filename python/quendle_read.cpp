// quendle._quendle, structure files: read (with Ctrl-C let through while a
// file is read with the GIL released) and annotate, with their docstrings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "annotate/Structure_Annotation.h"
#include "quendle_python.h"
#include "read/Byte_Source.h"
#include "read/Structure_Reader.h"

namespace {

using quendle_python::Error_Text;
using quendle_python::kSignalCheckEvery;
using quendle_python::New_Array;
using quendle_python::Parse_Options;
using quendle_python::Path_Bytes;
using quendle_python::Raise_Read_Error;
using quendle_python::Raise_Type;
using quendle_python::Text;
using quendle_python::Type_Name;
using quendle_python::types;

// ---- Ctrl-C while reading -------------------------------------------------

// Signal handlers run only when the GIL is taken: a call that reads with the
// GIL released takes it back now and then to run them. A handler that raises
// (KeyboardInterrupt from Ctrl-C) stops the reading; the exception is kept
// and raised by the call.
class Signal_Watch {
public:
  // Called without the GIL. True once a handler has raised.
  bool stop() {
    // Once a handler has raised, later calls answer without taking the GIL and without running
    // handlers again, so the first exception is the one kept.
    if (error_) return true;
    py::gil_scoped_acquire gil;
    // PyErr_CheckSignals runs the pending Python handlers and returns nonzero with the exception
    // set when one raises. Constructing error_already_set takes that exception out of the
    // interpreter, so no Python error is left pending when the GIL is given up again.
    if (PyErr_CheckSignals() != 0) error_.reset(new py::error_already_set());
    return error_ != nullptr;
  }
  // With the GIL: raises what a handler raised, if anything.
  void raise_if_stopped() {
    if (!error_) return;
    // Moving the pointer out empties the member, so the same exception is not raised twice. The
    // throw copies the exception, and the local pointer frees its own object while the stack
    // unwinds.
    std::unique_ptr<py::error_already_set> error = std::move(error_);
    throw *error;
  }

private:
  // Null until a handler has raised: the pointer is both the stopped flag and the exception to
  // raise later.
  std::unique_ptr<py::error_already_set> error_;
};

// Reads through, asking the watch between reads once the interval is up.
class Watched_Source : public quendle::Byte_Source {
public:
  // Holds references, so the inner source and the watch must outlive this object. The clock starts
  // here, which means that reads done within the first 50 ms do not take the GIL through this
  // class.
  Watched_Source(quendle::Byte_Source& inner, Signal_Watch& watch)
      : inner_(inner), watch_(watch), last_check_(std::chrono::steady_clock::now()) {}
  long read(char* buffer, std::size_t size) override {
    const auto now = std::chrono::steady_clock::now();
    // With the last check at 0 ms, reads at 20 and 40 ms go straight through and one at 60 ms asks
    // the watch. Taking the GIL on each small read would cost time and contend with other Python
    // threads.
    if (now - last_check_ >= kSignalCheckEvery) {
      last_check_ = now;
      if (watch_.stop()) {
        // The -1 makes the reader see a failed read and give up. This text does not reach the
        // caller, because Read raises the handler's exception before it looks at the outcome.
        error_ = "interrupted";
        return -1;
      }
    }
    const long got = inner_.read(buffer, size);
    // The reader is handed this wrapper and not the inner source, so the reason for a failure has
    // to be copied over to be found here.
    if (got < 0) error_ = inner_.error();
    return got;
  }

private:
  quendle::Byte_Source& inner_;
  Signal_Watch& watch_;
  std::chrono::steady_clock::time_point last_check_;
};

// ---- read ----------------------------------------------------------------

py::array Points_Array(const std::vector<XYZ>& ca) {
  auto arr = New_Array(static_cast<py::ssize_t>(ca.size()), 3);
  // One block copy is enough because quendle_python.h asserts that XYZ is exactly three doubles in
  // the order x, y, z: two points are 48 bytes, laid out as two rows. An empty vector is skipped
  // since its data() may be null, which memcpy does not allow even for size 0.
  if (!ca.empty()) std::memcpy(arr.mutable_data(), ca.data(), ca.size() * sizeof(XYZ));
  return arr;
}

// Residue labels come from the file: shown, never trusted to be UTF-8.
py::tuple Labels_Tuple(const quendle::Residue_Labels& labels) {
  py::tuple out(labels.size());
  // PyTuple_SET_ITEM takes over the reference it is given, hence release(): without it the label
  // would be freed while the tuple still points to it. The macro does not drop an old item, so it
  // suits only a tuple just created, as here.
  for (std::size_t i = 0; i < labels.size(); i++)
    PyTuple_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), Text(labels[i]).release().ptr());
  return out;
}

// Works in three stages: the parameters become C++ values with the GIL held, the file is read into
// a plain C++ outcome without it, and the Python objects are built once it is held again.
py::list Read(py::object path, py::object chains, py::object models) {
  const std::string name = Path_Bytes(path, "path");
  const quendle::Read_Options options = Parse_Options(chains, models);
  quendle::Read_Outcome outcome;
  Signal_Watch watch;
  {
    // Until this scope ends no Python object may be touched; the code in it uses the C++ copies
    // made above. The watch lives outside the scope because its exception is raised after the GIL
    // is back.
    py::gil_scoped_release unlocked;
    // "-" is a file of that name here, not standard input.
    quendle::File_Source file;
    // "./-" names the same file in the current directory but no longer equals "-". The failure
    // below still reports the path as the caller gave it.
    if (name == "-" ? !file.open("./-") : !file.open(name)) {
      outcome.ok = false;
      outcome.failure.file = name;
      outcome.failure.reason = "cannot open: " + file.error();
    } else {
      // A FIFO waits for its writer in the read, where Ctrl-C can end it.
      file.set_interrupt([&watch] { return watch.stop(); });
      // The same watch is asked from two places: by the file's own interrupt hook, and by this
      // wrapper between reads. Whichever sees the signal first, the exception ends up in one
      // place.
      Watched_Source source(file, watch);
      outcome = quendle::Read_Structure(source, name, options);
    }
  }
  // Has to come before the outcome is looked at: an interrupted read also leaves a failed outcome,
  // and the caller would get a ReadError saying "interrupted" in place of KeyboardInterrupt.
  watch.raise_if_stopped();
  if (!outcome.ok) Raise_Read_Error(outcome.failure);
  py::list out;
  // The arguments are positional, in the field order of Chain: model, chain, sequence, ca,
  // residues. Changing the order here or in quendle._types alone would mix up the fields.
  for (const auto& c : outcome.chains)
    out.append(types().chain(c.model, Text(c.chain), py::str(c.sequence), Points_Array(c.ca),
                             Labels_Tuple(c.residues)));
  return out;
}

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

// ---- annotate ------------------------------------------------------------

// A residue label from a key: a str as it is, an integer (Python's or
// NumPy's) as its decimal digits.
std::string Label_Of(py::handle key) {
  if (py::isinstance<py::str>(key)) return key.cast<std::string>();
  // Python's bool is a kind of int and would pass the index step below, so True has to be refused
  // before it.
  if (py::isinstance<py::bool_>(key))
    throw py::type_error("values: residue labels are str or int, not bool");
  try {
    // operator.index takes whole-number types and refuses floats: 27 gives "27", while 27.0 raises
    // the TypeError that is reworded below.
    return py::str(py::module_::import("operator").attr("index")(key)).cast<std::string>();
  } catch (py::error_already_set& e) {
    // An exception of another kind, raised by the key's own __index__, is passed on unchanged,
    // since it does not mean that the type is wrong.
    if (!e.matches(PyExc_TypeError)) throw;
    throw py::type_error("values: residue labels are str or int, not " + Type_Name(key));
  }
}

// values: a mapping, or (label, value) pairs, as the list annotate() writes.
quendle::Residue_Values Residue_Values_Of(py::handle values) {
  // A str or bytes is iterable too, and would otherwise get as far as the loop and fail there with
  // a message about its single items instead of the parameter.
  if (py::isinstance<py::str>(values) || py::isinstance<py::bytes>(values) ||
      (!py::hasattr(values, "items") && !py::hasattr(values, "__iter__")))
    Raise_Type("values", "a mapping or (label, value) pairs", values);
  quendle::Residue_Values list;
  // Iterating a mapping directly would give its keys alone, so its items() are taken. Anything
  // else is walked once as it stands, which lets a generator of pairs work.
  py::object items = py::hasattr(values, "items") ? values.attr("items")() : py::reinterpret_borrow<py::object>(values);
  // Pairs are appended in the order they come, and a repeated label is kept as a second entry. The
  // in_order mode of Annotate depends on both, as a chain can hold the same label twice.
  for (py::handle item : py::iter(items)) {
    // A str of two characters is a sequence of length 2: "27" would pass as the label "2" with the
    // value "7".
    if (py::isinstance<py::str>(item) || !PySequence_Check(item.ptr()))
      throw py::type_error("values must hold (label, value) pairs, not " + Type_Name(item));
    // The cast converts, so a list such as ["27", 1.5] is accepted as well as a tuple.
    py::tuple pair = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
    if (pair.size() != 2) throw py::value_error("values must be (label, value) pairs");
    const std::string label = Label_Of(pair[0]);
    // Converts as Python's float() does: the int 3 gives 3.0 and the str "1.5" gives 1.5. The
    // result is a new reference, released after the value is copied, or null with a Python error
    // set.
    PyObject* number = PyNumber_Float(pair[1].ptr());
    if (!number) {
      // Takes the pending error out of the interpreter so that a clearer one can replace it. None
      // leads to the TypeError and "abc" to the ValueError; others, such as the OverflowError for
      // a huge int, go on as they are.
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
  // With None the pick keeps its default, the first chain. An empty str is not None: it goes
  // through Named and asks for the blank chain.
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
  // Problems come back as data because the work ran without the GIL; they become Python exceptions
  // here, where it is held. The Input case needs no break, as Raise_Read_Error does not return.
  switch (outcome.problem) {
    case quendle::Annotation_Problem::None:
      break;
    case quendle::Annotation_Problem::Input:
      Raise_Read_Error(outcome.input_failure);
    case quendle::Annotation_Problem::Values:
      throw py::value_error(outcome.error);
    case quendle::Annotation_Problem::Output:
      // The error is set through the C API and then picked up by error_already_set, which carries
      // it through C++ as an exception until pybind11 hands it back to Python.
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

}  // namespace

void Bind_Read(py::module_& m) {
  // Read and Annotate take their paths, chains, models and values as plain py::object, so a wrong
  // type reaches their own checks, which name the parameter, and not pybind11's signature error.
  m.def("read", &Read, py::arg("path"), py::arg("chains") = "first", py::arg("models") = "first",
        kReadDoc);
  m.def("annotate", &Annotate, py::arg("path"), py::arg("out"), py::arg("values"),
        py::arg("chain") = py::none(), py::kw_only(), py::arg("in_order") = false, kAnnotateDoc);
}
