// quendle._quendle, the letter engine on NumPy arrays: letters, assign, score
// and rebuild, with their docstrings. The work runs with the GIL released,
// on an engine object of its own, so Python threads run in parallel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "engine/Confo_Lett.h"
#include "quendle_python.h"

namespace {

using quendle_python::As_Trace;
using quendle_python::As_Vector;
using quendle_python::Checked_Length;
using quendle_python::Doubles;
using quendle_python::First_Non_Finite;
using quendle_python::New_Array;
using quendle_python::Numeric_Array;
using quendle_python::Plain_Double;
using quendle_python::Raise_Non_Finite;
using quendle_python::Shape_Text;
using quendle_python::Trace;
using quendle_python::types;

// ---- letters, assign ------------------------------------------------------

py::str Letters(py::object ca) {
  // As_Trace needs the GIL and so comes before the release; the engine then works on the plain
  // pointer t.points.
  Trace t = As_Trace(ca, "ca");
  // Sized to n beforehand because the engine writes through a raw pointer. For four points,
  // residue 2 alone has both bends and the torsion, so at most one letter other than 'R' comes
  // out, at index 2.
  std::string letters(static_cast<std::size_t>(t.n), 'R');
  // Carries the result of the scan out of the block: raising a Python exception needs the GIL, so
  // the error waits until it is held again. A negative value means every coordinate is finite.
  long long bad;
  {
    py::gil_scoped_release unlocked;
    bad = First_Non_Finite(t.points, t.n);
    if (bad < 0) {
      Confo_Lett engine;
      // The null pointers leave out distances, bends, torsions and profile rows, which Assign asks
      // for through the same call.
      engine.btb_ori(nullptr, nullptr, nullptr, t.n, t.points, &letters[0], nullptr);
    }
  }
  if (bad >= 0) Raise_Non_Finite(t, bad, "ca");
  return py::str(letters);
}

// Follows the same steps as Letters, but passes somewhere to put every output of the engine.
py::object Assign(py::object ca) {
  Trace t = As_Trace(ca, "ca");
  // The arrays are Python objects and must be created while the GIL is held; without it, only
  // their memory is written.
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
      // The engine takes one pointer per row, while the array is a single block: row 2 starts at
      // double 34. The product is made in size_t since 17 * i could overflow an int on a very long
      // trace.
      for (int i = 0; i < t.n; i++) rows[static_cast<std::size_t>(i)] = rows_start + 17 * static_cast<std::size_t>(i);
      Confo_Lett engine;
      engine.btb_ori(dist.mutable_data(), bend.mutable_data(), tors.mutable_data(), t.n, t.points,
                     &letters[0], rows.data());
    }
  }
  // If the scan failed, the arrays made above were never filled; raising here keeps them from
  // reaching the caller.
  if (bad >= 0) Raise_Non_Finite(t, bad, "ca");
  return types().assignment(py::str(letters), dist, bend, tors, profile);
}

// ---- score ---------------------------------------------------------------

py::object Score(py::object bend1, py::object torsion, py::object bend2) {
  // Each argument is checked on its own first, so that an error about its type carries its name
  // rather than coming from the broadcast.
  py::array a = Numeric_Array(bend1, "bend1");
  py::array b = Numeric_Array(torsion, "torsion");
  py::array c = Numeric_Array(bend2, "bend2");
  py::tuple together;
  try {
    // NumPy's own rule decides the common shape: a number with two arrays of length 5 gives three
    // arrays of length 5, while lengths 5 and 4 raise.
    together = py::module_::import("numpy").attr("broadcast_arrays")(a, b, c);
  } catch (py::error_already_set& e) {
    // Only the shape mismatch is reworded with the three shapes; an exception of another type goes
    // on unchanged.
    if (!e.matches(PyExc_ValueError)) throw;
    throw py::value_error("bend1, torsion and bend2 have shapes " + Shape_Text(a) + ", " +
                          Shape_Text(b) + " and " + Shape_Text(c) +
                          ", which do not broadcast together");
  }
  // Broadcasting may give views that repeat one value in memory, whereas the loop below steps
  // through consecutive doubles, so the views are converted first.
  a = Plain_Double(together[0]);
  b = Plain_Double(together[1]);
  c = Plain_Double(together[2]);
  // After broadcasting the three share one shape, so testing a covers b and c.
  if (a.ndim() > 1)
    throw py::value_error("score takes numbers or 1-D arrays of triples, not arrays of shape " +
                          Shape_Text(a));
  // Three plain numbers arrive as zero-dimensional arrays and count as one triple. Their results
  // drop the leading axis, yet the loop can stay the same because row 0 begins at offset 0 in both
  // shapes.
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
      // Column k must stand for the k-th letter of the alphabet, so the engine's number for that
      // letter is looked up in Ant_id instead of passing k itself.
      for (int k = 0; k < 17; k++) lik[17 * i + k] = engine.gaussian(Ant_id[k], x);
      // Writes the 17 probabilities of triple i straight into its row: triple 2 fills doubles 34
      // to 50.
      engine.profile_stc(x, prob + 17 * i);
      letters[static_cast<std::size_t>(i)] = static_cast<char>(engine.btb_stc(x));
    }
  }
  return types().score(py::str(letters), likelihoods, profile);
}

// ---- rebuild -------------------------------------------------------------

py::array Rebuild(py::object dist, py::object bend, py::object tors, py::object reference) {
  // The length of bend sets n for the whole rebuild; tors, and dist when given, must match it,
  // because the engine gets one count for all of them.
  py::array b = As_Vector(bend, "bend");
  py::array t = As_Vector(tors, "tors");
  const int n = Checked_Length(b.shape(0), "bend");
  if (t.shape(0) != b.shape(0))
    throw py::value_error("bend and tors must have the same length, not " + std::to_string(b.shape(0)) +
                          " and " + std::to_string(t.shape(0)));
  // Stays unset when dist is None; the engine call below then passes a null pointer and does not
  // touch d.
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
    // Three points are the least that fix a position and an orientation: one places the trace, the
    // second gives a direction and the third a plane.
    if (ref.n < 3)
      throw py::value_error("reference must hold at least 3 points, not " + std::to_string(ref.n));
    // Scans the entire reference, not just the three points used for the placement, so a NaN in
    // row 10 is refused too.
    const long long bad = First_Non_Finite(ref.points, ref.n);
    if (bad >= 0) Raise_Non_Finite(ref, bad, "reference");
  }
  auto out = New_Array(n, 3);
  {
    py::gil_scoped_release unlocked;
    Confo_Lett engine;
    // is_none() merely compares a pointer, so it can be called here without the GIL. With no
    // reference, the points of the default Trace are passed.
    engine.ctc_ori(dist.is_none() ? nullptr : Doubles(d), Doubles(b), Doubles(t), n,
                   reinterpret_cast<XYZ*>(out.mutable_data()), ref.points);
  }
  return out;
}

// The sample message must stay in step with what Raise_Non_Finite writes; it gives the row from 0
// and the residue from 1, hence 10 and 11 for the same point.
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

// The index rule explains the missing letters: residue r needs bend[r], tors[r+1] and bend[r+1],
// so residues 0 and 1 lack a first bend and the last residue lacks the values at r+1.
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

// The letter need not be the column with the greatest likelihood, because the choice uses weights
// and the column does not: densities 2 and 1 with weights 0.1 and 0.3 give 0.2 and 0.3, so the
// second wins.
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

// The entries not read are those that would need a CA before the start of the trace. Four points
// thus use three distances, two bends and one torsion.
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

}  // namespace

// The py::arg names are the keywords Python callers may use, so renaming one breaks them. dist has
// no default: a caller who wants the standard bond length must pass None.
void Bind_Engine(py::module_& m) {
  m.def("letters", &Letters, py::arg("ca"), kLettersDoc);
  m.def("assign", &Assign, py::arg("ca"), kAssignDoc);
  m.def("score", &Score, py::arg("bend1"), py::arg("torsion"), py::arg("bend2"), kScoreDoc);
  m.def("rebuild", &Rebuild, py::arg("dist"), py::arg("bend"), py::arg("tors"),
        py::arg("reference") = py::none(), kRebuildDoc);
}
