// quendle._quendle: what every binding file shares. NumPy arrays in and out
// (CA traces as (n, 3) float64 in ångström, read in place when they can be),
// the parameter checks that name the parameter in a TypeError, paths as the
// bytes the system sees, texts from files shown without trusting them to be
// UTF-8, ReadError, and the Bind_* function of each binding file, called by
// the module table (quendle_module.cpp) in this order.
#ifndef QUENDLE_PYTHON_H
#define QUENDLE_PYTHON_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/XYZ.h"
#include "read/Structure_Reader.h"

namespace py = pybind11;

// A float64 (n, 3) C-contiguous array is read as n points in place: XYZ must
// be exactly three doubles x, y, z with nothing around them.
static_assert(std::is_standard_layout<XYZ>::value, "XYZ must be standard layout");
static_assert(sizeof(XYZ) == 3 * sizeof(double), "XYZ must be three doubles");
static_assert(offsetof(XYZ, x) == 0 && offsetof(XYZ, y) == sizeof(double) &&
                  offsetof(XYZ, z) == 2 * sizeof(double),
              "XYZ must hold x, y, z in this order");

namespace quendle_python {

// The result and error types live in quendle._types (plain Python, so they
// pickle and print well). Looked up once; kept for the life of the process.
struct Types {
  py::object read_error, chain, assignment, score, record;
};
Types& types();

// ---- arrays ---------------------------------------------------------------

std::string Shape_Text(const py::array& a);
std::string Error_Text(py::error_already_set& e);

// Any array-like as a NumPy array of numbers (integers or reals, any layout);
// a ValueError naming `what` for anything else.
py::array Numeric_Array(py::handle obj, const std::string& what);

// The array if it is native float64, C-contiguous and aligned (usable in
// place); otherwise a new such array.
py::array Plain_Double(py::array a);

int Checked_Length(py::ssize_t n, const std::string& what);

// A CA trace: an (n, 3) array of numbers (an empty sequence is the empty
// trace). `keep` holds the buffer that `points` reads.
struct Trace {
  py::array keep;
  XYZ* points = nullptr;
  int n = 0;
};

Trace As_Trace(py::handle obj, const std::string& what);

// The index of the first point with a coordinate that is not a finite
// number, or -1.
long long First_Non_Finite(const XYZ* points, int n);

// The ValueError for point i of `t`: "ca[10] (residue 11) has y = nan".
[[noreturn]] void Raise_Non_Finite(const Trace& t, long long i, const std::string& what);

// A 1-D array of numbers as contiguous doubles.
py::array As_Vector(py::handle obj, const std::string& what);

double* Doubles(const py::array& a);

py::array_t<double> New_Array(py::ssize_t n);
py::array_t<double> New_Array(py::ssize_t n, py::ssize_t m);

// Text from a file (a chain ID) is shown, never trusted to be UTF-8.
py::str Text(std::string_view s);

// ---- parameters of the wrong type ------------------------------------------
// A TypeError that names the parameter ("chains must be a str, not int"),
// never pybind11's list of signatures or a cast error.

std::string Type_Name(py::handle value);
[[noreturn]] void Raise_Type(const std::string& name, const std::string& expected, py::handle value);
std::string Str_Param(py::handle value, const std::string& name);

// An int (or anything with __index__, not a bool), clamped to the range of
// long long for the range checks that follow.
long long Int_Param(py::handle value, const std::string& name);

// True or False (NumPy's too); an int stands for its truth.
bool Flag_Param(py::handle value, const std::string& name);

// chains and models, each "first" or "all" (a ValueError otherwise).
quendle::Read_Options Read_Options_Of(const std::string& chains, const std::string& models);
// The same from the parameters as given (a TypeError for one not a str).
quendle::Read_Options Parse_Options(py::handle chains_value, py::handle models_value);

// ---- files -----------------------------------------------------------------

// A path (str, bytes or os.PathLike) as the bytes the system sees; `name`
// names the parameter in errors.
std::string Path_Bytes(py::handle path, const std::string& name);
py::object File_Name(const std::string& bytes);

// quendle.ReadError for a failure, and the same raised.
py::object Read_Error(const quendle::Read_Failure& f);
[[noreturn]] void Raise_Read_Error(const quendle::Read_Failure& f);

// How often a busy read (a device that never ends, a big file) or a wait
// for results looks at signals, so that Ctrl-C gets through.
const std::chrono::milliseconds kSignalCheckEvery(50);

}  // namespace quendle_python

// The bindings of each file, in the order the module table calls them.
void Bind_Engine(py::module_& m);    // quendle_engine.cpp
void Bind_Read(py::module_& m);      // quendle_read.cpp
void Bind_Encode(py::module_& m);    // quendle_encode.cpp
void Bind_Pictures(py::module_& m);  // quendle_pictures.cpp
void Bind_Ensemble(py::module_& m);  // quendle_ensemble.cpp
void Bind_Compare(py::module_& m);   // quendle_compare.cpp
void Bind_Search(py::module_& m);    // quendle_search.cpp
// Registers the stop, at interpreter exit, of encode_files runs still open.
void Stop_Encodings_At_Exit();       // quendle_encode.cpp

#endif
