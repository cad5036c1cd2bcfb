/*
 * Supplies small-vector and 3x3 matrix arithmetic, from dot products up to rotations and signed
 * torsion angles. The functions keep no state and write only through their destination pointers,
 * so they can be called in any order. Dihedral_Angle sits on top: it builds two normals with the
 * n-length cross and measures them with Vector_Angle, which in turn uses the n-length dot.
 */
#include "Computation_Utility.h"

#include <cmath>
#include <vector>

// ---- fixed-size vectors and 3x3 matrices ---------------------------------

double dot(double* a, double* b, int n) {
  double s = 0.0;
  for (int i = 0; i < n; i++) s += a[i] * b[i];
  return s;
}

double dot(double* a, double* b) {
  double s = 0.0;
  s += a[0] * b[0];
  s += a[1] * b[1];
  s += a[2] * b[2];
  return s;
}

void cross(double* out, double* a, double* b, int n) {
  for (int i = 0; i < n; i++) {
    // The indices wrap around: with n = 3, i = 1 picks 2 and 0, giving a[2] * b[0] - a[0] * b[2],
    // the same as the fixed-size overload.
    const int i1 = (i + 1) % n;
    const int i2 = (i + 2) % n;
    out[i] = a[i1] * b[i2] - a[i2] * b[i1];
  }
}

void cross(double* out, double* a, double* b) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

double limit(double v, double lo, double hi) {
  if (v >= hi) return hi;
  if (v <= lo) return lo;
  return v;
}

void Matrix_Unit(double (*M)[3], double v) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) M[i][j] = (i == j) ? v : 0.0;
}

void Matrix_Equal(double (*D)[3], double (*S)[3]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) D[i][j] = S[i][j];
}

void Matrix_Trans(double (*D)[3], double (*S)[3]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) D[i][j] = S[j][i];
}

double Matrix_Determinant(double (*M)[3]) {
  // Cofactor expansion down the first column; a diagonal of 2, 3, 4 gives 2 * (3 * 4) = 24.
  return M[0][0] * (M[1][1] * M[2][2] - M[2][1] * M[1][2]) -
         M[1][0] * (M[0][1] * M[2][2] - M[2][1] * M[0][2]) +
         M[2][0] * (M[0][1] * M[1][2] - M[0][2] * M[1][1]);
}

void Matrix_Multiply(double (*C)[3], double (*A)[3], double (*B)[3]) {
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) {
      double s = 0.0;
      for (int k = 0; k < 3; k++) s += A[i][k] * B[k][j];
      C[i][j] = s;
    }
  }
}

void Matrix_Addition(double (*C)[3], double (*A)[3], double (*B)[3]) {
  // Each cell depends only on the same cell of A and B, so C may be either of them.
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) C[i][j] = A[i][j] + B[i][j];
}

void Matrix_Subtract(double (*C)[3], double (*A)[3], double (*B)[3]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) C[i][j] = A[i][j] - B[i][j];
}

void Vector_Multiply(double* out, double (*M)[3], double* v) {
  for (int i = 0; i < 3; i++) {
    double s = 0.0;
    for (int j = 0; j < 3; j++) s += M[i][j] * v[j];
    out[i] = s;
  }
}

void Vector_Multiply_Trans(double* out, double (*M)[3], double* v) {
  for (int i = 0; i < 3; i++) {
    double s = 0.0;
    // Swapped indices apply the transpose without building it; for a rotation matrix this undoes
    // Vector_Multiply.
    for (int j = 0; j < 3; j++) s += M[j][i] * v[j];
    out[i] = s;
  }
}

double Vector_Angle(double* a, double* b, int n) {
  if (n <= 0) return 0.0;
  double sa = 0.0;
  double sb = 0.0;
  for (int i = 0; i < n; i++) sa += a[i] * a[i];
  for (int i = 0; i < n; i++) sb += b[i] * b[i];
  const double la = std::sqrt(sa);
  const double lb = std::sqrt(sb);
  if (la < 1e-9 || lb < 1e-9) return 0.0;
  double c = dot(a, b, n) / la / lb;
  // Rounding can push the cosine of parallel vectors just past 1 or -1, where acos would return
  // NaN.
  if (c >= 1.0) {
    c = 1.0;
  } else if (c <= -1.0) {
    c = -1.0;
  }
  return std::acos(c);
}

void Universal_Rotation(double* axis, double angle, double (*R)[3]) {
  // The formula below needs a unit axis. An axis of (0, 0, 2) with a quarter turn gives u2 = 1, s
  // = 1 and c near 0, so R[1][0] is 1 and x turns onto y.
  const double len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double u0 = axis[0] / len;
  const double u1 = axis[1] / len;
  const double u2 = axis[2] / len;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  const double t = 1.0 - c;
  R[0][0] = c + t * u0 * u0;
  R[0][1] = t * u0 * u1 - s * u2;
  R[0][2] = t * u0 * u2 + s * u1;
  R[1][0] = t * u0 * u1 + s * u2;
  R[1][1] = c + t * u1 * u1;
  R[1][2] = t * u1 * u2 - s * u0;
  R[2][0] = t * u0 * u2 - s * u1;
  R[2][1] = t * u1 * u2 + s * u0;
  R[2][2] = c + t * u2 * u2;
}

double Dihedral_Angle(double* a, double* b, double* c, int n) {
  // The two normals live on the heap for the duration of the call only.
  std::vector<double> m(static_cast<size_t>(n));
  std::vector<double> k(static_cast<size_t>(n));
  cross(m.data(), a, b, n);
  cross(k.data(), b, c, n);
  const double theta = Vector_Angle(m.data(), k.data(), n);
  // The angle between the normals has no sign, so the side of the a-b plane on which c lies
  // supplies it. For a = x, b = z, c = y the first normal is -y, s is -1 and the result is -pi/2.
  const double s = m[0] * c[0] + m[1] * c[1] + m[2] * c[2];
  return s < 0.0 ? -theta : theta;
}
