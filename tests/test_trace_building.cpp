// Trace building from internal coordinates: ctc_ori, Get_Initial and
// Confo_Check_Space of the letter engine.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/Computation_Utility.h"
#include "engine/Confo_Lett.h"
#include "engine/Quendle.h"

namespace {

const double kPi = 3.141592653589793;
const double kMarker = -9.9;  // what btb_ori leaves where no angle exists

std::vector<XYZ> Load_Example(const std::string& name) {
  const std::string path = std::string(QUENDLE_EXAMPLES) + "/" + name;
  std::vector<XYZ> ca(static_cast<size_t>(Get_PDB_File_Len(path)));
  std::vector<char> seq(ca.size() + 1);
  EXPECT_EQ(Load_CA_From_PDB(path, ca.data(), seq.data()), static_cast<int>(ca.size()));
  return ca;
}

double Largest_Gap(const std::vector<XYZ>& p, const std::vector<XYZ>& q) {
  double worst = 0.0;
  for (size_t i = 0; i < p.size(); i++) worst = std::fmax(worst, p[i].distance(q[i]));
  return worst;
}

void Expect_Point(const XYZ& p, double x, double y, double z, double tol) {
  EXPECT_NEAR(p.x, x, tol);
  EXPECT_NEAR(p.y, y, tol);
  EXPECT_NEAR(p.z, z, tol);
}

// R is a proper rotation: finite, R^T R = I and det R = +1.
void Expect_Rotation(double (*R)[3]) {
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) {
      ASSERT_TRUE(std::isfinite(R[i][j]));
      double s = 0.0;
      for (int k = 0; k < 3; k++) s += R[k][i] * R[k][j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
    }
  }
  EXPECT_NEAR(Matrix_Determinant(R), 1.0, 1e-12);
}

bool Is_Identity(double (*R)[3]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      if (R[i][j] != (i == j ? 1.0 : 0.0)) return false;
  return true;
}

// q -> a[0] + R2 R1 (q - b[0]), the mapping Get_Initial describes.
XYZ Map(const XYZ* a, const XYZ* b, double (*R1)[3], double (*R2)[3], const XYZ& q) {
  double v[3], w[3], u[3];
  (q - b[0]).xyz2double(v);
  Vector_Multiply(w, R1, v);
  Vector_Multiply(u, R2, w);
  XYZ t;
  t.double2xyz(u);
  return a[0] + t;
}

}  // namespace

TEST(ConfoCheckSpace, CountsPointsStrictlyInsideTheRadius) {
  XYZ ca[4] = {XYZ(0, 0, 0), XYZ(3, 0, 0), XYZ(0, 4, 0), XYZ(10, 10, 10)};
  Confo_Lett engine;
  struct Case {
    XYZ p;
    int n;
    double r;
    int expected;
  } cases[] = {
      {XYZ(0, 0, 0), 4, 3.0, 1},   // (3,0,0) lies exactly on the sphere: not counted
      {XYZ(0, 0, 0), 4, 3.5, 2},   // the centre itself counts
      {XYZ(0, 0, 0), 4, 4.5, 3},
      {XYZ(0, 0, 0), 4, 0.0, 0},   // r = 0 counts nothing, not even p itself
      {XYZ(0, 0, 0), 0, 100.0, 0}, // no points
      {XYZ(0, 0, 0), 2, 100.0, 2}, // only the first n are looked at
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine.Confo_Check_Space(ca, c.p, c.n, c.r), c.expected) << "r=" << c.r << " n=" << c.n;
}

TEST(CtcOri, ShortTracesStayInTheCanonicalFrame) {
  Confo_Lett engine;
  XYZ ref[3] = {XYZ(5, 5, 5), XYZ(5, 9, 5), XYZ(1, 1, 1)};
  double dist[2] = {-1.0, 2.5};
  XYZ ca[3] = {XYZ(7), XYZ(7), XYZ(7)};

  engine.ctc_ori(dist, nullptr, nullptr, 0, ca, ref);
  Expect_Point(ca[0], 7, 7, 7, 0.0);  // n = 0 writes nothing

  engine.ctc_ori(dist, nullptr, nullptr, 1, ca, ref);
  Expect_Point(ca[0], 0, 0, 0, 0.0);
  Expect_Point(ca[1], 7, 7, 7, 0.0);

  engine.ctc_ori(dist, nullptr, nullptr, 2, ca, ref);  // never superimposed below three points
  Expect_Point(ca[1], 2.5, 0, 0, 0.0);
  engine.ctc_ori(nullptr, nullptr, nullptr, 2, ca, nullptr);
  Expect_Point(ca[1], 3.8, 0, 0, 0.0);
  Expect_Point(ca[2], 7, 7, 7, 0.0);
}

TEST(CtcOri, PlacesRightAnglesAndTorsionSigns) {
  Confo_Lett engine;
  const double h = kPi / 2;
  struct Case {
    double tors3;
    double last_z;
  } cases[] = {{h, 3.8}, {-h, -3.8}};
  for (const Case& c : cases) {
    double bend[4] = {kMarker, kMarker, h, h};
    double tors[4] = {kMarker, kMarker, kMarker, c.tors3};
    XYZ ca[4];
    engine.ctc_ori(nullptr, bend, tors, 4, ca, nullptr);
    Expect_Point(ca[0], 0, 0, 0, 0.0);
    Expect_Point(ca[1], 3.8, 0, 0, 0.0);
    Expect_Point(ca[2], 3.8, 3.8, 0, 1e-14);
    Expect_Point(ca[3], 3.8, 3.8, c.last_z, 1e-14);
  }

  double dist[3] = {kMarker, 2, 3};
  double bend[3] = {kMarker, kMarker, h};
  XYZ ca[3];
  engine.ctc_ori(dist, bend, nullptr, 3, ca, nullptr);
  Expect_Point(ca[1], 2, 0, 0, 0.0);
  Expect_Point(ca[2], 2, 3, 0, 1e-15);
}

// The internal coordinates btb_ori measures on a real structure rebuild it:
// in the canonical frame with the same coordinates, and on the structure
// itself when it is given as reference.
TEST(CtcOri, RebuildsARealStructureFromItsOwnAngles) {
  const std::vector<XYZ> orig = Load_Example("1ubq.pdb");
  const int n = static_cast<int>(orig.size());
  ASSERT_GE(n, 4);
  std::vector<XYZ> input = orig;
  std::vector<double> dist(orig.size()), bend(orig.size()), tors(orig.size());
  Confo_Lett engine;
  engine.btb_ori(dist.data(), bend.data(), tors.data(), n, input.data(), nullptr, nullptr);

  std::vector<XYZ> placed(orig.size());
  engine.ctc_ori(dist.data(), bend.data(), tors.data(), n, placed.data(), input.data());
  EXPECT_LT(Largest_Gap(placed, orig), 1e-10);

  std::vector<XYZ> canonical(orig.size());
  engine.ctc_ori(dist.data(), bend.data(), tors.data(), n, canonical.data(), nullptr);
  EXPECT_EQ(canonical[1].y, 0.0);
  EXPECT_EQ(canonical[2].z, 0.0);
  EXPECT_GT(canonical[2].y, 0.0);
  std::vector<double> dist2(orig.size()), bend2(orig.size()), tors2(orig.size());
  engine.btb_ori(dist2.data(), bend2.data(), tors2.data(), n, canonical.data(), nullptr, nullptr);
  for (int i = 1; i < n; i++) EXPECT_NEAR(dist2[i], dist[i], 1e-12) << i;
  for (int i = 2; i < n; i++) EXPECT_NEAR(bend2[i], bend[i], 1e-9) << i;
  for (int i = 3; i < n; i++) EXPECT_NEAR(tors2[i], tors[i], 1e-9) << i;

  // The fixed settings survive every call.
  EXPECT_EQ(engine.get_dist_min(), 2.5);
  EXPECT_EQ(engine.get_dist_max(), 4.5);
  const double* z = engine.get_axis_z();
  const double* x = engine.get_axis_x();
  EXPECT_TRUE(z[0] == 0.0 && z[1] == 0.0 && z[2] == 1.0);
  EXPECT_TRUE(x[0] == 1.0 && x[1] == 0.0 && x[2] == 0.0);
}

TEST(CtcOri, ACanonicalTraceIsItsOwnFixedPoint) {
  double bend[6] = {kMarker, kMarker, 1.2, 1.5, 0.9, 1.1};
  double tors[6] = {kMarker, kMarker, kMarker, 0.8, -2.9, 3.0};
  double dist[6] = {-1, 3.8, 3.7, 3.9, 3.81, 3.79};
  Confo_Lett engine;
  XYZ canonical[6], again[6];
  engine.ctc_ori(dist, bend, tors, 6, canonical, nullptr);
  engine.ctc_ori(dist, bend, tors, 6, again, canonical);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(again[i].x, canonical[i].x) << i;
    EXPECT_EQ(again[i].y, canonical[i].y) << i;
    EXPECT_EQ(again[i].z, canonical[i].z) << i;
  }
}

TEST(GetInitial, CarriesThreePointsOntoTheTargetPlane) {
  struct Case {
    const char* name;
    XYZ a[3];
    XYZ b[3];
  } cases[] = {
      {"generic", {XYZ(1, 2, 3), XYZ(2, 5, 1), XYZ(-1, 0, 4)}, {XYZ(0, 0, 0), XYZ(3.8, 0, 0), XYZ(4, 3, 0)}},
      {"planes opposite", {XYZ(0, 0, 0), XYZ(1, 0, 0), XYZ(1, -1, 0)}, {XYZ(0, 0, 0), XYZ(2, 0, 0), XYZ(2, 1, 0)}},
      {"bonds opposite", {XYZ(0, 0, 0), XYZ(-3, 0, 0), XYZ(-3, 2, 1)}, {XYZ(5, 5, 5), XYZ(8, 5, 5), XYZ(8, 7, 3)}},
      {"bonds parallel", {XYZ(1, 1, 1), XYZ(1, 1, 4), XYZ(2, 1, 4)}, {XYZ(0, 0, 0), XYZ(0, 0, 2), XYZ(0, 3, 2)}},
  };
  Confo_Lett engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double R1[3][3], R2[3][3];
    engine.Get_Initial(const_cast<XYZ*>(c.a), const_cast<XYZ*>(c.b), R1, R2);
    Expect_Rotation(R1);
    Expect_Rotation(R2);
    const XYZ m0 = Map(c.a, c.b, R1, R2, c.b[0]);
    const XYZ m1 = Map(c.a, c.b, R1, R2, c.b[1]);
    const XYZ m2 = Map(c.a, c.b, R1, R2, c.b[2]);
    EXPECT_LT(m0.distance(c.a[0]), 1e-12);
    const XYZ a1 = c.a[1] - c.a[0], a2 = c.a[2] - c.a[0];
    EXPECT_NEAR((m1 - c.a[0]).calc_bend_angle(a1), 0.0, 1e-7);
    // m2 in the target plane, on a2's side of the first bond.
    XYZ na, nm;
    a1.cross_product(a2, na);
    a1.cross_product(m2 - c.a[0], nm);
    EXPECT_NEAR(nm.calc_bend_angle(na), 0.0, 1e-7);
  }
}

TEST(GetInitial, DegenerateGeometryGivesDefinedRotations) {
  Confo_Lett engine;
  double R1[3][3], R2[3][3];

  // Parallel first bonds: R1 is the identity.
  XYZ a[3] = {XYZ(0, 0, 0), XYZ(2, 0, 0), XYZ(2, 1, 0)};
  XYZ b[3] = {XYZ(1, 1, 1), XYZ(4.8, 1, 1), XYZ(5, 1, 3)};
  engine.Get_Initial(a, b, R1, R2);
  EXPECT_TRUE(Is_Identity(R1));
  Expect_Rotation(R2);

  // Opposite first bonds: R1 is a half-turn about an axis perpendicular to
  // b's first bond, so it reverses that bond.
  XYZ bo[3] = {XYZ(0, 0, 0), XYZ(0, -3, 0), XYZ(1, -3, 0)};
  XYZ ao[3] = {XYZ(0, 0, 0), XYZ(0, 2, 0), XYZ(0, 2, 1)};
  engine.Get_Initial(ao, bo, R1, R2);
  Expect_Rotation(R1);
  EXPECT_NEAR(R1[0][0] + R1[1][1] + R1[2][2], -1.0, 1e-12);  // trace of a half-turn
  double b1[3] = {0, -3, 0}, turned[3];
  Vector_Multiply(turned, R1, b1);
  EXPECT_NEAR(turned[0], 0.0, 1e-12);
  EXPECT_NEAR(turned[1], 3.0, 1e-12);
  EXPECT_NEAR(turned[2], 0.0, 1e-12);
  Expect_Rotation(R2);
  const XYZ m2 = Map(ao, bo, R1, R2, bo[2]);
  Expect_Point(m2, 0, 3, 1, 1e-12);

  // Collinear first three points, on either side: R2 is the identity.
  XYZ line[3] = {XYZ(0, 0, 0), XYZ(1, 1, 0), XYZ(2, 2, 0)};
  engine.Get_Initial(line, b, R1, R2);
  Expect_Rotation(R1);
  EXPECT_TRUE(Is_Identity(R2));
  engine.Get_Initial(a, line, R1, R2);
  Expect_Rotation(R1);
  EXPECT_TRUE(Is_Identity(R2));

  // Coinciding points: nothing to align, nothing NaN.
  XYZ same[3] = {XYZ(1, 2, 3), XYZ(1, 2, 3), XYZ(1, 2, 3)};
  engine.Get_Initial(same, same, R1, R2);
  EXPECT_TRUE(Is_Identity(R1));
  EXPECT_TRUE(Is_Identity(R2));
}
