// Computation_Utility: the system's numerical and text library.
//
// - Fixed-size geometry: 3-vectors (double[3], order x, y, z) and 3x3 matrices
//   (double[3][3], stored by rows, acting on column vectors). Angles in radians.
//   The destination comes first, except for Universal_Rotation whose matrix is
//   last. cross, Matrix_Trans, Matrix_Multiply and the Vector_Multiply forms
//   must not write over one of their own inputs.
//
// - Matrices and vectors of run-time order, Gaussian fitting, log-space sums,
//   mixed-radix maps, the cube root, element-wise nested-vector updates.
// - Number texts, line splitting, case, decimals, file names, range guards.
//
// Numerical routines report through their result only (1 done, -1 failed for
// the matrix kernels) and otherwise follow IEEE arithmetic, except where a
// routine names a threshold (Vector_Angle returns 0 below 1e-9). The range
// guards and the nested-vector shape checks end the process instead.
#ifndef QUENDLE_COMPUTATION_UTILITY_H
#define QUENDLE_COMPUTATION_UTILITY_H

#include <string>
#include <vector>

// ---- fixed-size vectors and 3x3 matrices ---------------------------------

double dot(double* a, double* b, int n);
// Summed from 0 in x, y, z order. Defined here so that the pass over a trace
// inlines it; the letters depend on this exact order.
inline double dot(double* a, double* b) {
  double s = 0.0;
  s += a[0] * b[0];
  s += a[1] * b[1];
  s += a[2] * b[2];
  return s;
}
void cross(double* out, double* a, double* b, int n);
inline void cross(double* out, double* a, double* b) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}
// v clamped to [lo, hi]; the upper bound is tested first and NaN passes through.
inline double limit(double v, double lo, double hi) {
  if (v >= hi) return hi;
  if (v <= lo) return lo;
  return v;
}

void Matrix_Unit(double (*M)[3], double v);
void Matrix_Equal(double (*D)[3], double (*S)[3]);
void Matrix_Trans(double (*D)[3], double (*S)[3]);
double Matrix_Determinant(double (*M)[3]);
void Matrix_Multiply(double (*C)[3], double (*A)[3], double (*B)[3]);
void Matrix_Addition(double (*C)[3], double (*A)[3], double (*B)[3]);
void Matrix_Subtract(double (*C)[3], double (*A)[3], double (*B)[3]);
void Vector_Multiply(double* out, double (*M)[3], double* v);
void Vector_Multiply_Trans(double* out, double (*M)[3], double* v);
double Vector_Angle(double* a, double* b, int n);
// Right-handed rotation by angle about axis (any non-zero length).
void Universal_Rotation(double* axis, double angle, double (*R)[3]);
// Signed dihedral of the bond vectors a, b, c; n must be at least 3.
double Dihedral_Angle(double* a, double* b, double* c, int n);

// ---- matrices and vectors of run-time order --------------------------------
// A matrix is an array of row pointers (double**), a vector a double*; the
// destination comes first. Inner products start from 0.0 and add in ascending
// index order. Only Matrix_Inverse and Matrix_Determinant allocate, and they
// release their storage on every path.

// a[i][j] = 0 for i < m, j < n, then a[j][j] = x for j < m (needs m <= n).
void Matrix_Unit(double** a, int m, int n, double x);
// Copies b into a (m rows, n columns); a may be b.
void Matrix_Equal(double** a, double** b, int m, int n);
// a = b transposed; a must not be b.
void Matrix_Trans(double** a, double** b, int n);
// a = b * c; a must be neither b nor c.
void Matrix_Multiply(double** a, double** b, double** c, int n);
void Matrix_Addition(double** a, double** b, double** c, int n);
void Matrix_Subtract(double** a, double** b, double** c, int n);
// a = the (n-1)x(n-1) minor of b without row r and column c; returns the
// cofactor sign, +1 when r + c is even and -1 when odd.
int Matrix_Algebraic(double** a, double** b, int n, int r, int c);

void Vector_Unit(double* v, int n, double x);
void Vector_Addition(double* a, double* b, double* c, int n);
void Vector_Subtract(double* a, double* b, double* c, int n);
// a = M * v; a must not be v.
void Vector_Multiply(double* a, double** M, double* v, int n);
// a = M^T * v; a must not be v.
void Vector_Multiply_Trans(double* a, double** M, double* v, int n);
// a = v scaled by x (not an inner product); a may be v.
void Vector_Dot(double* a, double x, double* v, int n);
// Scales v to unit length and returns its length; a vector shorter than 1e-9
// becomes all zeros and gives 0.0.
double Vector_Normalize(double* v, int n);

// Determinant by elimination in diagonal order on a copy (a is unchanged).
// Once an exact zero pivot is met, the remaining steps exchange rows (largest
// entry of the column), so a finite matrix never gives NaN or infinity there.
double Matrix_Determinant(double** a, int n);
// Gauss-Jordan with full pivoting, in place: a becomes its inverse and b
// becomes a^-1 * b (pass the identity to get the inverse there too). Returns 1,
// or -1 on an exact zero pivot or when a holds NaN; a and b are then spoiled
// (untouched for NaN input).
int Matrix_Inverse(double** a, double** b, int n);
// a = lower-triangular L with b = L * L^T, reading only b's upper triangle and
// diagonal; a may be b. Returns 1, or -1 at the first non-positive pivot.
int Matrix_Cholesky(double** a, double** b, int n);

// ---- Gaussian fitting ------------------------------------------------------

// Weighted mean and maximum-likelihood covariance (divisor: the total weight)
// of the N samples X[0..N-1], each of dimension D. w may be null (all weights
// 1.0). A total weight of 0 gives NaN everywhere; D <= 0 writes nothing.
void ND_Gaussian_Train(double** X, int N, int D, double* mean, double** cov, double* w);

// ---- log-space sums and small numerics ------------------------------------
// The reference term of the 3- and 5-argument forms is the first argument not
// smaller than any other; with a NaN argument there is none, and the result is
// 0.0 (k untouched for MAX).

// log(exp(a) + exp(b)); NaN in, NaN out.
double log_add(double a, double b);
double log_add(double a, double b, double c);
double log_add(double a, double b, double c, double d, double e);
// The largest value; k receives its 0-based position (the earliest on ties).
double MAX(double a, double b, int& k);
double MAX(double a, double b, double c, int& k);
double MAX(double a, double b, double c, double d, double e, int& k);

// Mixed-radix index maps: digit 0 is the most significant, the place value of
// position k is r[k+1] * ... * r[n-1] (MI_Digi_Return), and r[0] is never read
// by the two maps. int arithmetic; the caller keeps it in range.
int MI_Digi_Return(int* r, int k, int n);
void MI_Uni_For_Map(int& idx, int* d, int* r, int n);
void MI_Uni_Bak_Map(int idx, int* d, int* r, int n);

// The classic program's cube root, defined under the math library's name in
// Classic_Cbrt.cpp: exp(log|x| / 3.0) with the sign of x; |x| < 1e-9 and NaN
// give 0.0. Only the Quendle tool links that definition (built with
// -fno-builtin-cbrt, so that the compiler does not fold constant calls with
// its own cube root); the libraries leave the C library's cube root alone, so
// a program linking them gets the C library's cbrt here.
extern "C" double cbrt(double x) noexcept;

// ---- nested-vector matrices ------------------------------------------------
// Element-wise, in-place updates of x by y (y may be x). Both must have the
// same shape row by row: a mismatch is a caller's error and fails an assertion
// that stays active in every build. Each returns 0.

// x += y
int Matrix_Add(std::vector<std::vector<double>>& x, const std::vector<std::vector<double>>& y);
// x = x * (1 - r) + y * r
int Matrix_Average(std::vector<std::vector<double>>& x, const std::vector<std::vector<double>>& y,
                   double r);
// x = x * y entry by entry (not the matrix product)
int Matrix_Multiply(std::vector<std::vector<double>>& x,
                    const std::vector<std::vector<double>>& y);

// ---- number texts and line splitting --------------------------------------
// Blanks are spaces (code 32) only.

// Accepts blanks, an optional '-', digits, blanks (and so also '', '-'), and
// sets value; returns 0 and leaves value untouched otherwise, or when the
// number is outside the range of int.
int str2int(const char* text, int& value);
// Accepts blanks, an optional '-', digits with at most one '.', blanks; only
// the first `decimals` characters after the point are tested. Sets value from
// the longest number prefix of the text and returns 1, or returns 0.
int str2dou(const char* text, double& value, int decimals);
// Split line at sep (runs of sep, and sep at either end, give no token) and
// store every token's number or text from out[0] on; return the token count.
// Tokens are not checked: a token without a leading number gives 0, and an
// integer token outside the range of int gives the nearest int.
int String_Process_Line_Int(const std::string& line, char sep, int* out);
int String_Process_Line_Dou(const std::string& line, char sep, double* out);
// out[i] must have room for token i and its NUL.
int String_Process_Line_Str(const std::string& line, char sep, char** out);
// Drops one trailing `end` character, if the line ends in it.
void getline_end(std::string& line, char end);
// ASCII letters only; other bytes are left alone.
void toLowerCase(char* text);
void toLowerCase(std::string& text);
void toUpperCase(char* text);
void toUpperCase(std::string& text);
std::string int2str(int value);

// ---- file names and range guards ------------------------------------------

// The directory separator, '/'.
extern char DIR_CHAR;

// out = the name after the last dir_sep, without its last extension (which
// starts at the last ext_sep, unless that lies in a directory part).
void getBaseName(const std::string& path, std::string& out, char dir_sep, char ext_sep);
// out = everything before the last sep, or "." when there is none or it is
// the first character.
void getRootName(const std::string& path, std::string& out, char sep);
// End the process (status -1, one line on stderr) when value < lower ...
void lessrange_debug_test(int value, int lower);
// ... or when value >= limit (an exclusive limit, as for an array length).
void overrange_debug_test(int value, int limit);

#endif
