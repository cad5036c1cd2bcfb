// quendle._quendle: the module table. Each binding file registers its part
// through its Bind_* function (quendle_python.h), called here in the order
// the module defines them. The package quendle (quendle/__init__.py)
// re-exports it with the result types of quendle/_types.py.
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
#include <pybind11/pybind11.h>

#include "engine/Confo_Lett.h"
#include "quendle_python.h"
#include "read/Quendle_Version.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQ";

const char* kModuleDoc = R"(The compiled core of the quendle package; use `import quendle`.)";

}  // namespace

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

  Bind_Engine(m);
  Bind_Read(m);
  Bind_Encode(m);
  Bind_Pictures(m);
  Bind_Ensemble(m);
  Bind_Compare(m);
  Bind_Search(m);
  Stop_Encodings_At_Exit();
}
