// Computation_Utility: the system's numerical and text library.
//
// - Fixed-size geometry: 3-vectors (double[3], order x, y, z) and 3x3 matrices
//   (double[3][3], stored by rows, acting on column vectors). Angles in radians.
//   The destination comes first, except for Universal_Rotation whose matrix is
//   last. cross, Matrix_Trans, Matrix_Multiply and the Vector_Multiply forms
//   must not write over one of their own inputs.
//
// Nothing here reports errors: degenerate input follows IEEE arithmetic, except
// where a routine names a threshold (Vector_Angle returns 0 below 1e-9).
#ifndef QUENDLE_COMPUTATION_UTILITY_H
#define QUENDLE_COMPUTATION_UTILITY_H

// ---- fixed-size vectors and 3x3 matrices ---------------------------------

double dot(double* a, double* b, int n);
double dot(double* a, double* b);
void cross(double* out, double* a, double* b, int n);
void cross(double* out, double* a, double* b);
// v clamped to [lo, hi]; the upper bound is tested first and NaN passes through.
double limit(double v, double lo, double hi);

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

#endif
