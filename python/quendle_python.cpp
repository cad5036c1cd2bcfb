// quendle._quendle: the helpers every binding file shares (quendle_python.h):
// arrays in and out, parameter checks, paths and ReadError.
#include "quendle_python.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quendle_python {

// The classes are looked up at the first call, not when the module loads. If the import throws,
// the static stays uninitialised and the next call tries again. The object is never deleted on
// purpose: releasing its Python references at process exit could happen after the interpreter is
// gone.
Types& types() {
  static Types* t = [] {
    py::module_ m = py::module_::import("quendle._types");
    auto* made = new Types{m.attr("ReadError"), m.attr("Chain"), m.attr("Assignment"),
                           m.attr("Score"), m.attr("Record")};
    return made;
  }();
  return *t;
}

// Written the way Python prints a tuple, with the trailing comma for one dimension: "(5, 3)",
// "(5,)" and "()" for a scalar array.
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

// Arrays are taken as they are, without a copy; lists and other objects go through numpy.asarray.
// The result may still have any real dtype, layout or shape, so callers check the shape and then
// call Plain_Double.
py::array Numeric_Array(py::handle obj, const std::string& what) {
  if (obj.is_none()) throw py::value_error(what + " must be an array of numbers, not None");
  py::array arr;
  if (py::isinstance<py::array>(obj)) {
    arr = py::reinterpret_borrow<py::array>(obj);
  } else {
    try {
      arr = py::module_::import("numpy").attr("asarray")(obj);
    } catch (py::error_already_set& e) {
      // Only the errors that mean unsuitable data are reworded with the argument's name. Others,
      // such as MemoryError or KeyboardInterrupt, pass through unchanged.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      throw py::value_error(what + " is not an array of numbers: " + Error_Text(e));
    }
  }
  const char kind = arr.dtype().kind();
  // Floats, signed and unsigned integers pass. Booleans, complex numbers, strings and object
  // arrays are refused here, before a conversion to float64 could accept some of them silently.
  if (kind != 'f' && kind != 'i' && kind != 'u')
    throw py::value_error(what + " must hold real numbers, not " +
                          py::str(arr.dtype()).cast<std::string>() + " values");
  return arr;
}

namespace {

// Native float64, C-contiguous and aligned: usable in place.
bool Is_Plain_Double(const py::array& a) {
  // check_ compares dtype and memory order but not alignment, so the address is tested separately;
  // a float64 field of a packed record, for example, can start at an odd address.
  return py::array_t<double, py::array::c_style>::check_(a) &&
         reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
}

}  // namespace

// The result may be the caller's own array or a fresh copy, and nothing tells which. Treat its
// data as read-only, and keep the returned array alive while using a pointer into it.
py::array Plain_Double(py::array a) {
  if (Is_Plain_Double(a)) return a;
  return py::module_::import("numpy").attr("array")(a, py::arg("dtype") = "float64", py::arg("order") = "C",
                                                     py::arg("copy") = true);
}

// Lengths are narrowed to int only through this check: INT_MAX itself passes, and one more is a
// ValueError instead of a wrapped, negative length.
int Checked_Length(py::ssize_t n, const std::string& what) {
  if (n > INT_MAX)
    throw py::value_error(what + " has " + std::to_string(n) + " entries; at most " +
                          std::to_string(INT_MAX) + " are supported");
  return static_cast<int>(n);
}

// t.points points into the array held by t.keep, so the points are valid only while that reference
// lives. Finiteness is not checked here; First_Non_Finite does that on the result.
Trace As_Trace(py::handle obj, const std::string& what) {
  Trace t;
  py::array arr = Numeric_Array(obj, what);
  // An empty list becomes an array of shape (0,), which the (n, 3) test below would refuse. It is
  // let through first, as an empty trace.
  if (arr.ndim() == 1 && arr.size() == 0) return t;
  if (arr.ndim() != 2 || arr.shape(1) != 3)
    throw py::value_error(what + " must have shape (n, 3), not " + Shape_Text(arr));
  t.n = Checked_Length(arr.shape(0), what);
  t.keep = Plain_Double(arr);
  // The engine reads the points only; its signature just lacks the const.
  t.points = reinterpret_cast<XYZ*>(const_cast<void*>(t.keep.data()));
  return t;
}

// One pass; per block of points only an OR of exponent tests,
// so that it costs little next to the letters.
long long First_Non_Finite(const XYZ* points, int n) {
  // Also keeps &points[0] from being formed on an empty trace, whose pointer may be null.
  if (n <= 0) return -1;  // the empty trace has no points at all
  const double* v = &points[0].x;
  const std::size_t count = 3 * static_cast<std::size_t>(n);
  const std::uint64_t kExponent = 0x7ff0000000000000ULL;  // all ones: NaN or infinity
  // A multiple of 3, so a block always ends on a whole point: 1024 points at a time.
  const std::size_t kBlock = 3 * 1024;
  for (std::size_t start = 0; start < count; start += kBlock) {
    const std::size_t end = std::min(count, start + kBlock);
    unsigned bad = 0;
    for (std::size_t k = start; k < end; k++) {
      std::uint64_t bits;
      std::memcpy(&bits, v + k, sizeof bits);
      // The loop has no early exit, which keeps it simple enough to vectorise. Finite numbers
      // never have all exponent bits set: 1.0 masks to 0x3ff0000000000000 and leaves bad at 0.
      bad |= (bits & kExponent) == kExponent;
    }
    // Only a block known to hold a bad value is searched again, for the first one. k / 3 turns the
    // value's index into the point's: k = 31 is the y of point 10.
    if (bad)
      for (std::size_t k = start; k < end; k++)
        if (!std::isfinite(v[k])) return static_cast<long long>(k / 3);
  }
  return -1;
}

// Residues are named as a reader counts them (from 1), with the row to look
// at (from 0): "ca[10] (residue 11) has y = nan".
[[noreturn]] void Raise_Non_Finite(const Trace& t, long long i, const std::string& what) {
  // i must be an index First_Non_Finite returned. The axes are tried in the order x, y, z, and z
  // is named without a test because one of the three is known to be bad.
  const XYZ& p = t.points[i];
  const char* axis = !std::isfinite(p.x) ? "x" : !std::isfinite(p.y) ? "y" : "z";
  const double value = !std::isfinite(p.x) ? p.x : !std::isfinite(p.y) ? p.y : p.z;
  const char* shown = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
  throw py::value_error(what + "[" + std::to_string(i) + "] (residue " + std::to_string(i + 1) + ") has " +
                        axis + " = " + shown + ": coordinates must be finite numbers");
}

py::array As_Vector(py::handle obj, const std::string& what) {
  py::array arr = Numeric_Array(obj, what);
  if (arr.ndim() != 1) throw py::value_error(what + " must be 1-D, not of shape " + Shape_Text(arr));
  return Plain_Double(arr);
}

// The cast checks nothing, so the array must come from Plain_Double, As_Vector or New_Array.
// Writing is for New_Array results only, as the others may be the caller's memory.
double* Doubles(const py::array& a) { return static_cast<double*>(const_cast<void*>(a.data())); }

// The entries are not initialised; whoever asks for the array must fill every one before handing
// it to Python.
py::array_t<double> New_Array(py::ssize_t n) { return py::array_t<double>(n); }
py::array_t<double> New_Array(py::ssize_t n, py::ssize_t m) {
  return py::array_t<double>(std::vector<py::ssize_t>{n, m});
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so odd text in a name or
// message cannot hide the actual result. The decoder returns a new reference, hence the steal.
py::str Text(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string Type_Name(py::handle value) { return py::type::of(value).attr("__name__").cast<std::string>(); }

[[noreturn]] void Raise_Type(const std::string& name, const std::string& expected, py::handle value) {
  throw py::type_error(name + " must be " + expected + ", not " + Type_Name(value));
}

std::string Str_Param(py::handle value, const std::string& name) {
  if (!py::isinstance<py::str>(value)) Raise_Type(name, "a str", value);
  return value.cast<std::string>();
}

namespace {

// NumPy's boolean is not a subclass of Python's bool, so it is recognised by its type name, which
// is "bool_" or "bool" depending on the NumPy version.
bool Is_Bool(py::handle value) {
  return PyBool_Check(value.ptr()) || Type_Name(value) == "bool_" || Type_Name(value) == "bool";
}

}  // namespace

// Python counts True as an int, so booleans are turned away first. PyNumber_Index then accepts
// ints and NumPy integers but not 3.0 or "3".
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
  // Values beyond 64 bits saturate instead of raising: 10**30 arrives as LLONG_MAX and -10**30 as
  // LLONG_MIN, so a range check in the caller still sees them on the correct side.
  return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
}

// Integers count as flags by their truth, 0 as false and 2 as true. Floats, strings and None are a
// TypeError, so "False" cannot slip through as true.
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

quendle::Read_Options Read_Options_Of(const std::string& chains, const std::string& models) {
  quendle::Read_Options options;
  if (!quendle::Parse_Chain_Choice(chains, options.chains))
    throw py::value_error("chains must be 'first' or 'all', not '" + chains + "'");
  if (!quendle::Parse_Model_Choice(models, options.models))
    throw py::value_error("models must be 'first' or 'all', not '" + models + "'");
  return options;
}

// Both types are checked before either value, so a wrong type is a TypeError even when the other
// argument holds an unknown word, which is a ValueError.
quendle::Read_Options Parse_Options(py::handle chains_value, py::handle models_value) {
  const std::string chains = Str_Param(chains_value, "chains");
  const std::string models = Str_Param(models_value, "models");
  return Read_Options_Of(chains, models);
}

std::string Path_Bytes(py::handle path, const std::string& name) {
  if (!py::isinstance<py::str>(path) && !py::isinstance<py::bytes>(path) && !py::hasattr(path, "__fspath__"))
    Raise_Type(name, "a path (str, bytes or os.PathLike)", path);
  py::object encoded = py::module_::import("os").attr("fsencode")(path);
  std::string bytes = encoded.cast<std::string>();
  // C file functions stop at the first null byte, so "a\0b" would otherwise name the file "a".
  if (bytes.find('\0') != std::string::npos) throw py::value_error(name + " holds a null byte");
  return bytes;
}

// The inverse of the fsencode in Path_Bytes. Unlike Text it loses nothing on POSIX systems:
// undecodable bytes become surrogates that Python can turn back into the same path.
py::object File_Name(const std::string& bytes) {
  return py::module_::import("os").attr("fsdecode")(py::bytes(bytes));
}

py::object Read_Error(const quendle::Read_Failure& f) {
  // A line of 0 or below stands for no particular line and becomes None.
  return types().read_error(File_Name(f.file), f.line > 0 ? py::object(py::int_(f.line)) : py::none(),
                            Text(f.reason));
}

[[noreturn]] void Raise_Read_Error(const quendle::Read_Failure& f) {
  py::object error = Read_Error(f);
  // The exception object is already built, so it is set as Python's pending error under its own
  // class; error_already_set then picks up that pending error and carries it through the C++
  // frames.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace quendle_python
