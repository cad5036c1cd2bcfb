// The classic Quendle program's cube root, under the math library's name: it
// replaces the C library's cbrt in the program that links this object (the
// Quendle tool and the tests of the classic numerics). The libraries never
// contain it, so programs that link them keep the C library's cube root.
#include <cmath>

#include "engine/Computation_Utility.h"

extern "C" double cbrt(double x) noexcept {
  if (-1e-9 < x && x < 1e-9) return 0.0;
  if (x > 0) return std::exp(std::log(x) / 3.0);
  if (x < 0) return -std::exp(std::log(-x) / 3.0);
  return 0.0;  // NaN
}
