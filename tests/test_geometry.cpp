// The point class and the fixed-size vector and 3x3 matrix routines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/Computation_Utility.h"
#include "engine/XYZ.h"

namespace {

// Pins the arithmetic, products, distances and angles of XYZ, then the routines that do similar
// work on plain double arrays. The tests share no state: each builds its own inputs and compares
// whole points or matrices through the two helpers below. Many expected values are exact, so an
// engine change that only regroups its arithmetic can fail here. Both torsion routines are held to
// the same sign rule and to +pi, not -pi, for the trans case.
const double kPi = 3.141592653589793;

// With the default tolerance of 0 this demands equality, so callers that rely on it use inputs
// whose results have no rounding error.
void Expect_Point(const XYZ& p, double x, double y, double z, double tol = 0.0) {
  EXPECT_NEAR(p.x, x, tol);
  EXPECT_NEAR(p.y, y, tol);
  EXPECT_NEAR(p.z, z, tol);
}

// The result comes in as a pointer to rows, while the expected values bind by reference to a 3x3
// array, which lets a caller pass a braced list directly.
void Expect_Matrix(double (*m)[3], const double (&want)[3][3], double tol) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) EXPECT_NEAR(m[i][j], want[i][j], tol) << i << "," << j;
}

TEST(XyzPoint, ConstructionAssignmentAndConversion) {
  Expect_Point(XYZ(), 0, 0, 0);
  Expect_Point(XYZ(2.5), 2.5, 2.5, 2.5);
  XYZ p(1, 2, 3);
  p = 7.0;
  Expect_Point(p, 7, 7, 7);
  XYZ q(1, -2, 3);
  // Assigning through a reference to the same object must leave all three coordinates as they
  // were.
  XYZ& self = q;
  q = self;
  Expect_Point(q, 1, -2, 3);
  double v[3];
  q.xyz2double(v);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], -2);
  EXPECT_EQ(v[2], 3);
  double w[3] = {4, 5, 6};
  q.double2xyz(w);
  Expect_Point(q, 4, 5, 6);
}

TEST(XyzPoint, Arithmetic) {
  const XYZ a(1, 2, 3);
  const XYZ b(0.5, -1, 4);
  Expect_Point(a + b, 1.5, 1, 7);
  Expect_Point(a - b, 0.5, 3, -1);
  Expect_Point(a * 2.0, 2, 4, 6);
  Expect_Point(a / 4.0, 0.25, 0.5, 0.75);
  XYZ c = a;
  // Step by step: (1.5, 1, 7), then (0.5, 0, 6), then (1, 0, 12), then (2, 0, 24). XYZ2 then
  // squares each coordinate in place, giving (4, 0, 576).
  c += b;
  c -= XYZ(1, 1, 1);
  c *= 2.0;
  c /= 0.5;
  Expect_Point(c, 2, 0, 24);
  c.XYZ2();
  Expect_Point(c, 4, 0, 576);
  // Division follows IEEE arithmetic rather than testing the divisor.
  const XYZ inf = a / 0.0;
  EXPECT_TRUE(std::isinf(inf.x));
}

TEST(XyzPoint, DistancesAndProducts) {
  XYZ o;
  XYZ p(1, -3, 2);
  // The differences have sizes 1, 3 and 2, and the result is the largest of them; the squared
  // distance is 1 + 9 + 4 = 14.
  EXPECT_EQ(o.coordinate_seperation(p), 3);
  EXPECT_EQ(o.distance_square(p), 14);
  EXPECT_EQ(o.distance(p), std::sqrt(14.0));
  EXPECT_EQ(p.distance(p), 0.0);
  EXPECT_EQ(XYZ(3, 4, 0).norm(), 5);
  EXPECT_EQ(XYZ(1, 2, 3).point_product(XYZ(4, 5, 6)), 32);
  XYZ out;
  XYZ(1, 0, 0).cross_product(XYZ(0, 1, 0), out);
  Expect_Point(out, 0, 0, 1);
  EXPECT_EQ(XYZ(1, 0, 0).mixed_product(XYZ(0, 1, 0), XYZ(0, 0, 1)), 1);
}

TEST(XyzPoint, TransformInPlaceAndRotation) {
  XYZ p(1, 1, 1);
  // The first nine numbers are the matrix and the last three the shift, so the identity here moves
  // (1, 1, 1) to (2, 3, 4).
  const double shift[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3};
  p.transform(p, shift);
  Expect_Point(p, 2, 3, 4);
  XYZ q(1, 0, 0);
  XYZ r;
  // The matrix is read row by row: (1, 0, 0) goes to (0, 1, 0). Read by columns it would give (0,
  // -1, 0).
  const double turn[12] = {0, -1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0};
  q.transform(r, turn);
  Expect_Point(r, 0, 1, 0);
  Expect_Point(q, 1, 0, 0);
}

TEST(XyzPoint, BendAngles) {
  EXPECT_DOUBLE_EQ(XYZ(1, 0, 0).calc_bend_angle(XYZ(0, 1, 0)), kPi / 2);
  // Rounding can carry a cosine just past 1 or -1, where acos gives NaN, so parallel and opposite
  // vectors must give exactly 0 and pi. A zero vector has no direction and gives 0.
  EXPECT_EQ(XYZ(1, 1, 1).calc_bend_angle(XYZ(2, 2, 2)), 0.0);
  EXPECT_EQ(XYZ(1, 2, 3).calc_bend_angle(XYZ(-1, -2, -3)), kPi);
  EXPECT_EQ(XYZ(1, 2, 3).calc_bend_angle(XYZ()), 0.0);
  EXPECT_EQ(XYZ().calc_bend_angle(XYZ(1, 2, 3)), 0.0);
}

// Bond vectors of (1,0,0), (0,0,0), (0,0,1), fourth.
double Torsion_To(const XYZ& fourth) {
  const XYZ p0(1, 0, 0), p1(0, 0, 0), p2(0, 0, 1);
  // A fourth point at z = 1 makes the last bond perpendicular to the middle one, so its angle in
  // the xy plane is the torsion itself.
  return (p1 - p0).calc_tort_angle(p2 - p1, fourth - p2);
}

TEST(XyzPoint, TorsionSignsAndPlanarCases) {
  for (double a : {0.3, 1.0, 2.0, 3.0}) {
    EXPECT_NEAR(Torsion_To(XYZ(std::cos(a), std::sin(a), 1)), a, 1e-12);
    EXPECT_NEAR(Torsion_To(XYZ(std::cos(a), -std::sin(a), 1)), -a, 1e-12);
  }
  EXPECT_EQ(Torsion_To(XYZ(1, 0, 1)), 0.0);
  EXPECT_EQ(Torsion_To(XYZ(-1, 0, 1)), kPi);
  // Two parallel neighbouring vectors span no plane. This method then returns 0, whereas btb_ori
  // reports NaN torsions for a straight trace, as tests/test_letters.cpp checks.
  EXPECT_EQ(XYZ(0, 0, 1).calc_tort_angle(XYZ(0, 0, 2), XYZ(1, 0, 0)), 0.0);
  EXPECT_EQ(XYZ(1, 0, 0).calc_tort_angle(XYZ(0, 0, 2), XYZ(0, 0, 3)), 0.0);
}

TEST(FixedSize, DotCrossAndLimit) {
  double a[3] = {1, 2, 3}, b[3] = {4, -5, 6};
  EXPECT_EQ(dot(a, b, 0), 0.0);
  EXPECT_EQ(dot(a, b, 3), dot(a, b));
  EXPECT_EQ(dot(a, b), 12);
  double c3[3], cn[3];
  cross(c3, a, b);
  cross(cn, a, b, 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(c3[i], cn[i]);
  double x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, z[3];
  cross(z, x, y);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(z[1], 0);
  EXPECT_EQ(z[2], 1);
  double one[1] = {5}, other[1] = {7}, o1[1] = {9};
  cross(o1, one, other, 1);
  EXPECT_EQ(o1[0], 0);
  double two_a[2] = {1, 2}, two_b[2] = {3, 5}, o2[2];
  // The results fit indices that wrap around at the given length: for two elements, entry 0 is
  // a[1]*b[0] - a[0]*b[1] = 6 - 5 = 1. With one element both products are the same and cancel to
  // 0.
  cross(o2, two_a, two_b, 2);
  EXPECT_EQ(o2[0], 2 * 3 - 1 * 5);
  EXPECT_EQ(o2[1], 1 * 5 - 2 * 3);

  struct Case { double v, lo, hi, want; };
  // The last two cases have lo above hi and fix the order of the tests: 4 in [5, 3] gives 3
  // because the upper bound is tried first, while 2 is not above 3 and so rises to 5.
  for (const Case& k : {Case{5, 0, 3, 3}, Case{-1, 0, 3, 0}, Case{3, 0, 3, 3}, Case{2, 0, 3, 2},
                        Case{4, 5, 3, 3}, Case{2, 5, 3, 5}})
    EXPECT_EQ(limit(k.v, k.lo, k.hi), k.want) << k.v << " in [" << k.lo << "," << k.hi << "]";
  // Every comparison with NaN is false, so neither bound replaces it and it passes through.
  EXPECT_TRUE(std::isnan(limit(std::nan(""), -1, 1)));
}

TEST(FixedSize, MatrixRoutines) {
  double id[3][3], m[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}, p[3][3], t[3][3];
  Matrix_Unit(id, 1.0);
  EXPECT_EQ(Matrix_Determinant(id), 1.0);
  double same_rows[3][3] = {{1, 2, 3}, {1, 2, 3}, {4, 5, 6}};
  EXPECT_EQ(Matrix_Determinant(same_rows), 0.0);
  double diag[3][3] = {{2, 0, 0}, {0, 3, 0}, {0, 0, 4}};
  EXPECT_EQ(Matrix_Determinant(diag), 24.0);
  Matrix_Multiply(p, m, id);
  Expect_Matrix(p, {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}, 0.0);
  Matrix_Trans(t, m);
  Expect_Matrix(t, {{1, 4, 7}, {2, 5, 8}, {3, 6, 10}}, 0.0);
  // The output is also the first input here and in the subtraction, so both routines must work in
  // place.
  Matrix_Addition(p, p, id);
  Expect_Matrix(p, {{2, 2, 3}, {4, 6, 6}, {7, 8, 11}}, 0.0);
  Matrix_Subtract(p, p, m);
  Expect_Matrix(p, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.0);
  Matrix_Equal(p, m);
  Expect_Matrix(p, {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}, 0.0);

  double v[3] = {1, -1, 2}, out[3];
  // The matrix is not symmetric, so a mix-up of rows and columns shows: the first entry is 1 - 2 +
  // 6 = 5 by rows and 1 - 4 + 14 = 11 by columns.
  Vector_Multiply(out, m, v);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 11);
  EXPECT_EQ(out[2], 19);
  Vector_Multiply_Trans(out, m, v);
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(out[1], 13);
  EXPECT_EQ(out[2], 17);

  // This axis has length 3. The product with the transpose is the identity only if the routine
  // scales the axis to unit length itself.
  double axis[3] = {1, 2, 2}, r[3][3], rt[3][3];
  Universal_Rotation(axis, 0.7, r);
  Matrix_Trans(rt, r);
  Matrix_Multiply(p, r, rt);
  Expect_Matrix(p, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1e-15);
}

TEST(FixedSize, RotationsComposeAndTurnRightHanded) {
  double z2[3] = {0, 0, 2}, r[3][3];
  Universal_Rotation(z2, kPi / 2, r);
  // The first column is (0, 1, 0): a positive angle about +z carries x to y. The tolerance is
  // needed because the cosine of the rounded pi/2 is not quite 0.
  Expect_Matrix(r, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, 1e-15);
  double axis[3] = {0.3, -1, 2};
  Universal_Rotation(axis, 0.0, r);
  Expect_Matrix(r, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.0);
  double ra[3][3], rb[3][3], rab[3][3], prod[3][3];
  // Turns about one axis add, so 0.4 followed by 1.1 must equal a single turn of 1.5.
  Universal_Rotation(axis, 0.4, ra);
  Universal_Rotation(axis, 1.1, rb);
  Universal_Rotation(axis, 1.5, rab);
  Matrix_Multiply(prod, ra, rb);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) EXPECT_NEAR(prod[i][j], rab[i][j], 1e-15);
}

TEST(FixedSize, VectorAndDihedralAngles) {
  double a[3] = {1, 1, 1}, b[3] = {2, 2, 2}, c[3] = {1, 2, 3}, d[3] = {-1, -2, -3}, zero[3] = {};
  EXPECT_EQ(Vector_Angle(a, b, 3), 0.0);
  EXPECT_EQ(Vector_Angle(c, d, 3), kPi);
  EXPECT_EQ(Vector_Angle(c, zero, 3), 0.0);
  // With no components to read, both vectors count as zero vectors and the angle is 0.
  EXPECT_EQ(Vector_Angle(c, d, 0), 0.0);

  for (double alpha : {0.5, 1.5, 2.5}) {
    for (double side : {1.0, -1.0}) {
      // The same layout as in Torsion_To: the first bond points to -x and the second along +z, so
      // a positive y in the third gives a positive angle.
      double b1[3] = {-1, 0, 0}, b2[3] = {0, 0, 1}, b3[3] = {std::cos(alpha), side * std::sin(alpha), 0};
      EXPECT_NEAR(Dihedral_Angle(b1, b2, b3, 3), side * alpha, 1e-12);
    }
  }
  double b1[3] = {-1, 0, 0}, b2[3] = {0, 0, 1}, trans[3] = {-1, 0, 0};
  EXPECT_EQ(Dihedral_Angle(b1, b2, trans, 3), kPi);
}

}  // namespace
