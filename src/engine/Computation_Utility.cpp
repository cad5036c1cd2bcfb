// The shape checks of the nested-vector helpers are assertions that must stay
// active in every build, Release included.
#undef NDEBUG
#include <cassert>

#include "engine/Computation_Utility.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

// ---- fixed-size vectors and 3x3 matrices ---------------------------------

double dot(double* a, double* b, int n) {
  // An n of 0 or less gives 0. The terms are added in index order, which fixes the rounding of the
  // result.
  double s = 0.0;
  for (int i = 0; i < n; i++) s += a[i] * b[i];
  return s;
}

// Indices wrap around, so for n = 3 this is the usual cross product: out[0] = a[1] * b[2] - a[2] *
// b[1]. `out` must be separate from a and b, whose entries are still read after the first write.
void cross(double* out, double* a, double* b, int n) {
  for (int i = 0; i < n; i++) {
    const int i1 = (i + 1) % n;
    const int i2 = (i + 2) % n;
    out[i] = a[i1] * b[i2] - a[i2] * b[i1];
  }
}

void Matrix_Unit(double (*M)[3], double v) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) M[i][j] = (i == j) ? v : 0.0;
}

void Matrix_Equal(double (*D)[3], double (*S)[3]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) D[i][j] = S[i][j];
}

// D must not be S: the write to D[0][1] would destroy the value that D[1][0] needs later.
void Matrix_Trans(double (*D)[3], double (*S)[3]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) D[i][j] = S[j][i];
}

// Expansion along the first column, with the signs +, -, + on its three entries.
double Matrix_Determinant(double (*M)[3]) {
  return M[0][0] * (M[1][1] * M[2][2] - M[2][1] * M[1][2]) -
         M[1][0] * (M[0][1] * M[2][2] - M[2][1] * M[0][2]) +
         M[2][0] * (M[0][1] * M[1][2] - M[0][2] * M[1][1]);
}

// C must differ from A and B, since its entries are stored while their rows and columns are still
// being read. Addition and subtraction below read just the entry they write and can work in place.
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
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) C[i][j] = A[i][j] + B[i][j];
}

void Matrix_Subtract(double (*C)[3], double (*A)[3], double (*B)[3]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) C[i][j] = A[i][j] - B[i][j];
}

// `out` must not be v, because all of v is read again for each row.
void Vector_Multiply(double* out, double (*M)[3], double* v) {
  for (int i = 0; i < 3; i++) {
    double s = 0.0;
    for (int j = 0; j < 3; j++) s += M[i][j] * v[j];
    out[i] = s;
  }
}

// Multiplies by the transpose without forming it, which for a rotation matrix is the inverse
// rotation. Here too `out` must not be v.
void Vector_Multiply_Trans(double* out, double (*M)[3], double* v) {
  for (int i = 0; i < 3; i++) {
    double s = 0.0;
    for (int j = 0; j < 3; j++) s += M[j][i] * v[j];
    out[i] = s;
  }
}

// The angle in radians, from 0 to pi. A vector shorter than 1e-9 has no usable direction and gives
// 0.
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
  // Rounding can push the cosine of parallel vectors slightly past 1, where acos would return NaN.
  if (c >= 1.0) {
    c = 1.0;
  } else if (c <= -1.0) {
    c = -1.0;
  }
  return std::acos(c);
}

// Rotation by `angle` radians about `axis`, which may have any length but zero, as it is divided
// by its length. Used with Vector_Multiply, a quarter turn about z takes (1, 0, 0) to (0, 1, 0).
void Universal_Rotation(double* axis, double angle, double (*R)[3]) {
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

// Takes three successive bond vectors and measures the angle between the normals a x b and b x c.
// n must be at least 3, since the sign below reads three components. If either pair is collinear,
// its normal vanishes and the result is 0.
double Dihedral_Angle(double* a, double* b, double* c, int n) {
  // The two normals live on the heap for the duration of the call only.
  std::vector<double> m(static_cast<size_t>(n));
  std::vector<double> k(static_cast<size_t>(n));
  cross(m.data(), a, b, n);
  cross(k.data(), b, c, n);
  const double theta = Vector_Angle(m.data(), k.data(), n);
  // The side of the first plane on which c points gives the sign. For a, b, c along x, y, z the
  // first normal is (0, 0, 1), s is 1 and the angle is +pi/2.
  const double s = m[0] * c[0] + m[1] * c[1] + m[2] * c[2];
  return s < 0.0 ? -theta : theta;
}

// ---- matrices and vectors of run-time order --------------------------------

void Matrix_Unit(double** a, int m, int n, double x) {
  // m rows by n columns; the diagonal is set for all m rows, so n must not be smaller than m.
  for (int i = 0; i < m; i++)
    for (int j = 0; j < n; j++) a[i][j] = 0.0;
  for (int j = 0; j < m; j++) a[j][j] = x;
}

void Matrix_Equal(double** a, double** b, int m, int n) {
  for (int i = 0; i < m; i++)
    for (int j = 0; j < n; j++) a[i][j] = b[i][j];
}

void Matrix_Trans(double** a, double** b, int n) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) a[i][j] = b[j][i];
}

// a = b * c for square matrices; a must share no storage with b or c, for the same reason as in
// the 3x3 version.
void Matrix_Multiply(double** a, double** b, double** c, int n) {
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      double s = 0.0;
      for (int k = 0; k < n; k++) s += b[i][k] * c[k][j];
      a[i][j] = s;
    }
  }
}

void Matrix_Addition(double** a, double** b, double** c, int n) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) a[i][j] = b[i][j] + c[i][j];
}

void Matrix_Subtract(double** a, double** b, double** c, int n) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) a[i][j] = b[i][j] - c[i][j];
}

// Copies b without row r and column c into a, which needs n - 1 rows and columns, and returns the
// cofactor's sign. For n = 3, r = 1, c = 2, rows 0 and 2 become rows 0 and 1 of a and the sign is
// -1.
int Matrix_Algebraic(double** a, double** b, int n, int r, int c) {
  int ai = 0;
  for (int i = 0; i < n; i++) {
    if (i == r) continue;
    int aj = 0;
    for (int j = 0; j < n; j++) {
      if (j == c) continue;
      a[ai][aj++] = b[i][j];
    }
    ai++;
  }
  return (r + c) % 2 == 0 ? 1 : -1;
}

void Vector_Unit(double* v, int n, double x) {
  for (int i = 0; i < n; i++) v[i] = x;
}

void Vector_Addition(double* a, double* b, double* c, int n) {
  for (int i = 0; i < n; i++) a[i] = b[i] + c[i];
}

void Vector_Subtract(double* a, double* b, double* c, int n) {
  for (int i = 0; i < n; i++) a[i] = b[i] - c[i];
}

void Vector_Multiply(double* a, double** M, double* v, int n) {
  for (int i = 0; i < n; i++) {
    double s = 0.0;
    for (int j = 0; j < n; j++) s += M[i][j] * v[j];
    a[i] = s;
  }
}

void Vector_Multiply_Trans(double* a, double** M, double* v, int n) {
  for (int i = 0; i < n; i++) {
    double s = 0.0;
    for (int j = 0; j < n; j++) s += M[j][i] * v[j];
    a[i] = s;
  }
}

// Scales v by x; a and v may be the same vector.
void Vector_Dot(double* a, double x, double* v, int n) {
  for (int i = 0; i < n; i++) a[i] = v[i] * x;
}

// Returns the length v had before. A vector shorter than 1e-9 is set to zero and reported as 0, so
// callers can tell it from a normalized one.
double Vector_Normalize(double* v, int n) {
  if (n <= 0) return 0.0;
  double s = 0.0;
  for (int i = 0; i < n; i++) s += v[i] * v[i];
  const double len = std::sqrt(s);
  if (-1e-9 < len && len < 1e-9) {
    for (int i = 0; i < n; i++) v[i] = 0.0;
    return 0.0;
  }
  for (int i = 0; i < n; i++) v[i] = v[i] / len;
  return len;
}

double Matrix_Determinant(double** a, int n) {
  // The determinant of an empty matrix is 1, the empty product.
  if (n <= 0) return 1.0;
  const size_t un = static_cast<size_t>(n);
  std::vector<double> cells(un * un);
  // Elimination works on a copy, leaving `a` intact, and reaches its rows through pointers, so
  // that a row exchange swaps two pointers and no cells.
  std::vector<double*> w(un);
  for (int i = 0; i < n; i++) {
    w[i] = cells.data() + static_cast<size_t>(i) * un;
    for (int j = 0; j < n; j++) w[i][j] = a[i][j];
  }
  // Diagonal order while every pivot is non-zero: for matrices whose leading
  // minors are all non-zero (covariances) this is the whole computation. From
  // the first exact zero pivot on, each step takes the largest entry of its
  // column as pivot; every row exchange flips the sign, and a column with no
  // usable entry leaves its zero on the diagonal.
  bool exchanging = false;
  double sign = 1.0;
  for (int i = 0; i < n - 1; i++) {
    // The flag stays set once raised. For {{0, 1}, {1, 0}} the first pivot is 0, the rows are
    // exchanged, the sign turns to -1 and the result is -1.
    if (w[i][i] == 0.0) exchanging = true;
    if (exchanging) {
      int best_row = i;
      double best = std::fabs(w[i][i]);
      for (int r = i + 1; r < n; r++) {
        if (std::fabs(w[r][i]) > best) {
          best = std::fabs(w[r][i]);
          best_row = r;
        }
      }
      if (best_row != i) {
        std::swap(w[i], w[best_row]);
        sign = -sign;
      }
      // With nothing but zeros from the diagonal down, the division below would be 0 / 0. The zero
      // left on the diagonal makes the final product 0.
      if (!(best > 0.0)) continue;
    }
    for (int r = i + 1; r < n; r++) {
      const double f = w[r][i] / w[i][i];
      w[r][i] = 0.0;
      for (int j = i + 1; j < n; j++) w[r][j] = w[r][j] - w[i][j] * f;
    }
  }
  double det = 1.0;
  for (int i = 0; i < n; i++) det *= w[i][i];
  if (exchanging) {
    det *= sign;
    if (det == 0.0) det = 0.0;  // no -0 for a singular matrix
  }
  return det;
}

// Gauss-Jordan elimination with the largest remaining entry as pivot. On return 1, `a` holds its
// own inverse and b, also n by n, has been multiplied by that inverse from the left. On -1 from
// inside the elimination both may be partly changed; the NaN check comes before any change.
int Matrix_Inverse(double** a, double** b, int n) {
  // NaN is never taken as a pivot, so a step could find no candidate and reuse
  // the previous pivot; refuse such input up front instead.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      if (std::isnan(a[i][j])) return -1;
  if (n <= 0) return 1;

  const size_t un = static_cast<size_t>(n);
  std::vector<int> pivot_row(un);
  std::vector<int> pivot_col(un);
  // Marks the columns that have had their pivot. Since a pivot is moved to the diagonal, row q is
  // finished together with column q.
  std::vector<int> used(un, 0);
  int p = 0;
  int q = 0;
  for (int s = 0; s < n; s++) {
    double best = 0.0;
    bool found = false;
    for (int j = 0; j < n; j++) {
      if (used[j] == 1) continue;
      for (int k = 0; k < n; k++) {
        if (used[k] != 0) continue;
        const double m = std::fabs(a[j][k]);
        if (m >= best) {  // equal magnitude: the last one scanned wins
          best = m;
          p = j;
          q = k;
          found = true;
        }
      }
    }
    // Only NaN candidates left (infinities met earlier): no pivot to trust.
    if (!found) return -1;
    used[q] += 1;
    // Brings the pivot onto the diagonal by a row exchange in both matrices. The exchange is
    // recorded below because the inverse in `a` must be corrected for it at the end.
    if (p != q) {
      std::swap_ranges(a[p], a[p] + n, a[q]);
      std::swap_ranges(b[p], b[p] + n, b[q]);
    }
    pivot_row[s] = p;
    pivot_col[s] = q;
    const double pivot = a[q][q];
    // The search accepts zeros, so a zero pivot means that every remaining entry is zero and the
    // matrix is singular.
    if (pivot == 0.0) return -1;
    const double r = 1.0 / pivot;
    // The inverse is built in the storage of `a`: putting 1 in the pivot's place before scaling
    // leaves 1 / pivot there. For n = 1 and a = 4 this alone gives 0.25.
    a[q][q] = 1.0;
    for (int l = 0; l < n; l++) a[q][l] *= r;
    for (int l = 0; l < n; l++) b[q][l] *= r;
    for (int t = 0; t < n; t++) {
      if (t == q) continue;
      // Saved before the entry is cleared. The row update then leaves -f times the scaled pivot
      // there, which is the inverse's entry for this column.
      const double f = a[t][q];
      a[t][q] = 0.0;
      for (int l = 0; l < n; l++) a[t][l] = a[t][l] - a[q][l] * f;
      for (int l = 0; l < n; l++) b[t][l] = b[t][l] - b[q][l] * f;
    }
  }
  // Each row exchange made on the way corresponds to a column exchange of the inverse, undone last
  // to first. b needs no such step.
  for (int s = n - 1; s >= 0; s--) {
    const int c1 = pivot_row[s];
    const int c2 = pivot_col[s];
    if (c1 == c2) continue;
    for (int k = 0; k < n; k++) std::swap(a[k][c1], a[k][c2]);
  }
  return 1;
}

// Writes to `a` the lower triangular L with L times its transpose equal to b, reading just the
// diagonal and upper half of b. For {{4, 2}, {2, 5}} the entries are 2, then 2 / 2 = 1, then
// sqrt(5 - 1) = 2. Returns -1 when b is not positive definite, with `a` half done.
int Matrix_Cholesky(double** a, double** b, int n) {
  if (n <= 0) return 1;
  Matrix_Equal(a, b, n, n);
  for (int i = 0; i < n; i++) {
    for (int j = i; j < n; j++) {
      double s = a[i][j];
      // Columns before i are finished, so their entries in rows i and j already belong to L.
      for (int k = i - 1; k >= 0; k--) s -= a[i][k] * a[j][k];
      if (j == i) {
        if (s <= 0.0) return -1;
        a[i][i] = std::sqrt(s);
      } else {
        a[j][i] = s / a[i][i];
      }
    }
  }
  // The upper half still holds the values copied from b and has to be cleared.
  for (int k = 0; k < n; k++)
    for (int j = k + 1; j < n; j++) a[k][j] = 0.0;
  return 1;
}

// ---- Gaussian fitting ------------------------------------------------------

void ND_Gaussian_Train(double** X, int N, int D, double* mean, double** cov, double* w) {
  // A null w gives every sample the weight 1. Both results are divided by the sum of the weights,
  // not by N - 1, so the samples 1 and 3 give mean 2 and variance 1. That sum must not be zero.
  for (int d = 0; d < D; d++) mean[d] = 0.0;
  double total = 0.0;
  for (int j = 0; j < N; j++) {
    const double b = w ? w[j] : 1.0;
    for (int d = 0; d < D; d++) mean[d] = X[j][d] * b + mean[d];
    total = total + b;
  }
  for (int d = 0; d < D; d++) mean[d] = mean[d] / total;

  // Second pass around the finished mean; every entry, (l, k) as well as
  // (k, l), is accumulated on its own.
  for (int k = 0; k < D; k++)
    for (int l = 0; l < D; l++) cov[k][l] = 0.0;
  double total2 = 0.0;
  for (int j = 0; j < N; j++) {
    const double b = w ? w[j] : 1.0;
    for (int k = 0; k < D; k++)
      for (int l = 0; l < D; l++)
        cov[k][l] = ((X[j][k] - mean[k]) * b) * (X[j][l] - mean[l]) + cov[k][l];
    total2 = total2 + b;
  }
  for (int k = 0; k < D; k++)
    for (int l = 0; l < D; l++) cov[k][l] = cov[k][l] / total2;
}

// ---- log-space sums and small numerics ------------------------------------

namespace {

// Position of the first value not smaller than any other, or -1 when there is
// none (a NaN among them).
int Reference_Term(const double* v, int n) {
  for (int i = 0; i < n; i++) {
    bool top = true;
    // Written as a negated >=, so that any comparison with a NaN counts as a failure.
    for (int j = 0; j < n && top; j++)
      if (j != i && !(v[i] >= v[j])) top = false;
    if (top) return i;
  }
  return -1;
}

// log of the sum of exp(v[i]): the terms other than the reference, in argument
// order with the reference's own slot taken by the first argument.
double Log_Sum(const double* v, int n) {
  const int ref = Reference_Term(v, n);
  if (ref < 0) return 0.0;
  // Taking the largest term out leaves exponents of 0 or less, so exp cannot overflow: three terms
  // of 1000 give log(3) + 1000.
  const double m = v[ref];
  double s = 0.0;
  for (int i = 1; i < n; i++) {
    // For {1, 2, 5} the reference is position 2, so slot 2 takes v[0] and the sum is exp(-3) + 1 +
    // exp(-4). The 1 added in the first round is the reference's own term. Changing this order can
    // change the last bits.
    const double t = (i == ref) ? v[0] : v[i];
    if (i == 1) {
      s = std::exp(t - m) + 1.0;
    } else {
      s = s + std::exp(t - m);
    }
  }
  return std::log(s) + m;
}

double Max_Of(const double* v, int n, int& k) {
  const int ref = Reference_Term(v, n);
  // With a NaN among the values the result is 0 and k keeps what the caller had in it.
  if (ref < 0) return 0.0;
  k = ref;
  return v[ref];
}

}  // namespace

double log_add(double a, double b) {
  double m = a;
  double o = b;
  if (b > a) {
    m = b;
    o = a;
  }
  return std::log(std::exp(o - m) + 1.0) + m;
}

double log_add(double a, double b, double c) {
  const double v[3] = {a, b, c};
  return Log_Sum(v, 3);
}

double log_add(double a, double b, double c, double d, double e) {
  const double v[5] = {a, b, c, d, e};
  return Log_Sum(v, 5);
}

double MAX(double a, double b, int& k) {
  const double v[2] = {a, b};
  return Max_Of(v, 2, k);
}

double MAX(double a, double b, double c, int& k) {
  const double v[3] = {a, b, c};
  return Max_Of(v, 3, k);
}

double MAX(double a, double b, double c, double d, double e, int& k) {
  const double v[5] = {a, b, c, d, e};
  return Max_Of(v, 5, k);
}

// The place value of digit k in a mixed-radix number, the product of the sizes after it. Sizes {2,
// 3, 4} give 12, 4 and 1.
int MI_Digi_Return(int* r, int k, int n) {
  int p = 1;
  for (int i = n - 1; i > k; i--) p *= r[i];
  return p;
}

// Folds digits into one index with the last digit running fastest: {1, 2, 3} with sizes {2, 3, 4}
// gives 12 + 8 + 3 = 23.
void MI_Uni_For_Map(int& idx, int* d, int* r, int n) {
  int sum = 0;
  for (int i = 0; i < n; i++) sum += d[i] * MI_Digi_Return(r, i, n);
  idx = sum;
}

// The inverse of MI_Uni_For_Map: 23 gives 23 / 12 = 1, then 11 / 4 = 2, then 3. The sizes must be
// positive, as their products are divisors.
void MI_Uni_Bak_Map(int idx, int* d, int* r, int n) {
  for (int i = 0; i < n; i++) {
    const int w = MI_Digi_Return(r, i, n);
    d[i] = idx / w;
    idx = idx % w;
  }
}

// ---- nested-vector matrices ------------------------------------------------

int Matrix_Add(std::vector<std::vector<double>>& x, const std::vector<std::vector<double>>& y) {
  assert(x.size() == y.size());
  for (size_t i = 0; i < x.size(); i++) {
    assert(x.at(i).size()==y.at(i).size());
    for (size_t j = 0; j < x.at(i).size(); j++) x.at(i).at(j) = x.at(i).at(j) + y.at(i).at(j);
  }
  return 0;
}

int Matrix_Average(std::vector<std::vector<double>>& x, const std::vector<std::vector<double>>& y,
                   double r) {
  // Blends y into x with weight r: 4 and 8 at r = 0.25 become 3 + 2 = 5.
  assert(x.size() == y.size());
  for (size_t i = 0; i < x.size(); i++) {
    assert(x.at(i).size()==y.at(i).size());
    const double keep = 1.0 - r;
    for (size_t j = 0; j < x.at(i).size(); j++)
      x.at(i).at(j) = x.at(i).at(j) * keep + y.at(i).at(j) * r;
  }
  return 0;
}

int Matrix_Multiply(std::vector<std::vector<double>>& x,
                    const std::vector<std::vector<double>>& y) {
  // Multiplies entry by entry, unlike the pointer versions above, which form the matrix product.
  assert(x.size() == y.size());
  for (size_t i = 0; i < x.size(); i++) {
    assert(x.at(i).size()==y.at(i).size());
    for (size_t j = 0; j < x.at(i).size(); j++) x.at(i).at(j) = x.at(i).at(j) * y.at(i).at(j);
  }
  return 0;
}

// ---- number texts and line splitting --------------------------------------

namespace {

inline bool Is_Digit(char c) { return c >= '0' && c <= '9'; }

// First and last non-blank positions of a text of length n: i is n when all
// are blanks, and j is i - 1 then.
void Blank_Trim(const char* text, int n, int& i, int& j) {
  // Blanks are spaces and nothing else. "  12 " gives i = 2 and j = 3.
  i = 0;
  while (i < n && text[i] == ' ') i++;
  j = n - 1;
  while (j >= i && text[j] == ' ') j--;
}

// The whole int (or long) range check of a strtol result.
int Clamp_To_Int(long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Cuts line at sep and hands every token, as its own string, to emit.
template <typename Emit>
int Split_Line(const std::string& line, char sep, Emit emit) {
  // Separators in a row count as one, and those at either end yield no token: "a,,b," calls emit
  // twice, with 0 and 1, and returns 2.
  int count = 0;
  size_t start = 0;
  bool open = false;
  const size_t len = line.size();
  for (size_t k = 0; k < len; k++) {
    if (line[k] == sep) {
      if (open) {
        emit(count++, line.substr(start, k - start));
        open = false;
      }
    } else if (!open) {
      open = true;
      start = k;
    }
  }
  // The last token has no separator after it to close it.
  if (open) emit(count++, line.substr(start));
  return count;
}

}  // namespace

int str2int(const char* text, int& value) {
  const int n = static_cast<int>(std::strlen(text));
  int i = 0;
  int j = 0;
  Blank_Trim(text, n, i, j);
  if (i < n && text[i] == '-') i++;
  for (int k = i; k <= j; k++)
    if (!Is_Digit(text[k])) return 0;
  // strtol leaves errno alone on success, so an earlier error would otherwise pass for a range
  // error.
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
  value = static_cast<int>(v);
  return 1;
}

int str2dou(const char* text, double& value, int decimals) {
  const int n = static_cast<int>(std::strlen(text));
  int i = 0;
  int j = 0;
  Blank_Trim(text, n, i, j);
  if (i < n && text[i] == '-') i++;
  // Everything before the point must be a digit, so "1e5" is refused at the 'e'.
  while (i <= j && text[i] != '.') {
    if (!Is_Digit(text[i])) return 0;
    i++;
  }
  // At most `decimals` characters after the point are tested: with 2, "1.25x" passes and strtod
  // stops at the 'x'.
  for (int k = i + 1, tested = 0; k <= j && tested < decimals; k++, tested++)
    if (!Is_Digit(text[k])) return 0;
  value = std::strtod(text, nullptr);
  return 1;
}

int String_Process_Line_Int(const std::string& line, char sep, int* out) {
  // `out` must have room for every token, since their number is known only from the return value.
  return Split_Line(line, sep, [out](int k, const std::string& token) {
    // strtol saturates at the range of long; narrow it the same way.
    out[k] = Clamp_To_Int(std::strtol(token.c_str(), nullptr, 10));
  });
}

int String_Process_Line_Dou(const std::string& line, char sep, double* out) {
  return Split_Line(line, sep, [out](int k, const std::string& token) {
    out[k] = std::strtod(token.c_str(), nullptr);
  });
}

int String_Process_Line_Str(const std::string& line, char sep, char** out) {
  return Split_Line(line, sep, [out](int k, const std::string& token) {
    // Each out[k] must already point to storage for the token and its terminating zero.
    std::memcpy(out[k], token.data(), token.size());
    out[k][token.size()] = '\0';
  });
}

void getline_end(std::string& line, char end) {
  // Removes one character at most, for instance the '\r' that getline leaves on a line ending in
  // CR LF.
  if (!line.empty() && line.back() == end) line.pop_back();
}

void toLowerCase(char* text) {
  // Compares ASCII ranges instead of calling tolower, so the locale has no effect and bytes
  // outside A to Z pass unchanged.
  for (; *text; text++)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

void toLowerCase(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void toUpperCase(char* text) {
  for (; *text; text++)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

void toUpperCase(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

std::string int2str(int value) { return std::to_string(value); }

// ---- file names and range guards ------------------------------------------

char DIR_CHAR = '/';

void getBaseName(const std::string& path, std::string& out, char dir_sep, char ext_sep) {
  // "dir.d/file.txt" gives "file" and "a.tar.gz" gives "a.tar", as the last dot ends the name. In
  // "dir.d/file" the dot lies before the start, so the whole of "file" is kept.
  const size_t slash = path.rfind(dir_sep);
  const size_t start = (slash == std::string::npos) ? 0 : slash + 1;
  const size_t dot_at = path.rfind(ext_sep);
  const size_t end = (dot_at == std::string::npos) ? path.size() : dot_at;
  // A dot inside a directory part is not an extension.
  out = (end < start) ? path.substr(start) : path.substr(start, end - start);
}

void getRootName(const std::string& path, std::string& out, char sep) {
  // The part before the last separator: "a/b/c" gives "a/b", and a bare file name gives the
  // current directory.
  const size_t k = path.rfind(sep);
  if (k != std::string::npos && k > 0) {
    out = path.substr(0, k);
  } else {
    out = ".";
  }
}

void lessrange_debug_test(int value, int lower) {
  // Ends the whole process, whatever the build type. `lower` itself is still allowed.
  if (value < lower) {
    std::fprintf(stderr, "UNDER LIMIT=>BREAK!!\n");
    std::exit(-1);
  }
}

void overrange_debug_test(int value, int limit) {
  // `limit` is exclusive, as for an array size: with a limit of 10, 9 passes and 10 ends the
  // process.
  if (value >= limit) {
    std::fprintf(stderr, "EXCEED LIMIT=>BREAK!!\n");
    std::exit(-1);
  }
}
