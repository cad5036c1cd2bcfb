// Log-space sums, MAX, mixed-radix index maps, the cube root, and the
// nested-vector helpers with their always-active shape assertions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/Computation_Utility.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using Nested = std::vector<std::vector<double>>;

// A POSIX regex matching `text` literally.
std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The standard assertion line for a failed shape check in `signature`.
std::string Assertion_Line(const std::string& signature, const std::string& condition) {
  return Literal("Computation_Utility.cpp:") + "[0-9]+: " + Literal(signature + ": Assertion `" +
                                                                  condition + "' failed.");
}

}  // namespace

TEST(LogAdd, SumsInLogSpace) {
  struct Case {
    double got, want;
  } cases[] = {
      {log_add(0, 0), std::log(2.0)},
      {log_add(1, 1, 1), std::log(3.0) + 1.0},
      {log_add(0, 0, 0, 0, 0), std::log(5.0)},
      {log_add(-2.5, -kInf), -2.5},  // a zero probability adds exactly nothing
      {log_add(-kInf, 7.25), 7.25},
      {log_add(-kInf, -kInf, 4.0), 4.0},
      {log_add(-kInf, -kInf, -kInf, 3.0, -kInf), 3.0},
      {log_add(1000, 1000, 1000), std::log(3.0) + 1000.0},  // no overflow
      {log_add(kNaN, 0, 0), 0.0},  // no reference term
      {log_add(0, 0, 0, 0, kNaN), 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.want;
  EXPECT_TRUE(std::isnan(log_add(kNaN, 0)));
  EXPECT_TRUE(std::isnan(log_add(-kInf, -kInf)));
  EXPECT_TRUE(std::isnan(log_add(-kInf, -kInf, -kInf)));
}

TEST(Max, LargestAndItsFirstPosition) {
  int k = -7;
  EXPECT_EQ(MAX(1, 1, k), 1.0);
  EXPECT_EQ(k, 0);
  EXPECT_EQ(MAX(1, 2, 2, k), 2.0);
  EXPECT_EQ(k, 1);
  EXPECT_EQ(MAX(3, 1, 4, 1, 5, k), 5.0);
  EXPECT_EQ(k, 4);
  EXPECT_EQ(MAX(-1, -3, k), -1.0);
  EXPECT_EQ(k, 0);

  k = 9;
  EXPECT_EQ(MAX(kNaN, 1, k), 0.0);
  EXPECT_EQ(MAX(1, 2, kNaN, k), 0.0);
  EXPECT_EQ(MAX(1, 2, 3, kNaN, 4, k), 0.0);
  EXPECT_EQ(k, 9);  // untouched without a result
}

TEST(MixedRadix, PlaceValuesAndBothMaps) {
  int r[3] = {-99, 3, 4};  // r[0] is never read by the maps
  EXPECT_EQ(MI_Digi_Return(r, 0, 3), 12);
  EXPECT_EQ(MI_Digi_Return(r, 1, 3), 4);
  EXPECT_EQ(MI_Digi_Return(r, 2, 3), 1);
  int all[3] = {5, 3, 4};
  EXPECT_EQ(MI_Digi_Return(all, -1, 3), 60);

  int d[3] = {1, 2, 3};
  int idx = -1;
  MI_Uni_For_Map(idx, d, r, 3);
  EXPECT_EQ(idx, 23);
  MI_Uni_For_Map(idx, d, r, 0);
  EXPECT_EQ(idx, 0);

  struct Case {
    int idx;
    int digits[3];
  } cases[] = {{23, {1, 2, 3}}, {30, {2, 1, 2}}, {60, {5, 0, 0}}, {0, {0, 0, 0}}};
  for (const Case& c : cases) {
    int out[3] = {-1, -1, -1};
    MI_Uni_Bak_Map(c.idx, out, r, 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(out[i], c.digits[i]) << c.idx << " digit " << i;
  }
  int untouched[1] = {-1};
  MI_Uni_Bak_Map(5, untouched, r, 0);
  EXPECT_EQ(untouched[0], -1);
}

TEST(Cbrt, ReplacesTheMathLibrarysCubeRoot) {
  EXPECT_DOUBLE_EQ(cbrt(8.0), 2.0);
  EXPECT_DOUBLE_EQ(cbrt(-8.0), -2.0);
  EXPECT_DOUBLE_EQ(cbrt(27.0), 3.0);
  EXPECT_NEAR(cbrt(1e-9), 1e-3, 1e-15);
  // Below the zero threshold the result is 0, where a true cube root of
  // 5e-10 is about 7.9e-4: every caller here gets the program's own.
  EXPECT_EQ(cbrt(5e-10), 0.0);
  EXPECT_EQ(cbrt(-5e-10), 0.0);
  EXPECT_EQ(std::cbrt(5e-10), 0.0);
  double (*through_pointer)(double) = &cbrt;
  volatile double tiny = 9e-10;
  EXPECT_EQ(through_pointer(tiny), 0.0);
  EXPECT_EQ(cbrt(kNaN), 0.0);
  EXPECT_EQ(cbrt(kInf), kInf);
  EXPECT_EQ(cbrt(-kInf), -kInf);
}

TEST(NestedMatrix, ElementWiseUpdates) {
  Nested x{{1}, {2, 3}, {}};
  const Nested y{{1}, {1, 1}, {}};
  EXPECT_EQ(Matrix_Add(x, y), 0);
  EXPECT_EQ(x, (Nested{{2}, {3, 4}, {}}));

  Nested a{{4, 1}}, b{{8, 3}};
  EXPECT_EQ(Matrix_Average(a, b, 0.25), 0);
  EXPECT_EQ(a, (Nested{{5, 1.5}}));
  EXPECT_EQ(Matrix_Average(a, b, 0.0), 0);
  EXPECT_EQ(a, (Nested{{5, 1.5}}));
  EXPECT_EQ(Matrix_Average(a, b, 1.0), 0);
  EXPECT_EQ(a, b);

  Nested m{{2, 3}}, n{{4, 5}};
  EXPECT_EQ(Matrix_Multiply(m, n), 0);
  EXPECT_EQ(m, (Nested{{8, 15}}));
  EXPECT_EQ(Matrix_Multiply(m, m), 0);  // y being x squares every entry
  EXPECT_EQ(m, (Nested{{64, 225}}));

  Nested empty;
  EXPECT_EQ(Matrix_Add(empty, Nested{}), 0);
  EXPECT_TRUE(empty.empty());
}

// The shape checks hold in every build type, Release included, and print the
// standard assertion line naming this unit, the routine and the condition.
TEST(NestedMatrixDeathTest, ShapeMismatchAborts) {
  const std::string add = "int Matrix_Add(std::vector<std::vector<double> >&, "
                          "const std::vector<std::vector<double> >&)";
  const std::string avg = "int Matrix_Average(std::vector<std::vector<double> >&, "
                          "const std::vector<std::vector<double> >&, double)";
  const std::string mul = "int Matrix_Multiply(std::vector<std::vector<double> >&, "
                          "const std::vector<std::vector<double> >&)";
  const std::string rows = "x.size() == y.size()";
  const std::string row = "x.at(i).size()==y.at(i).size()";
  Nested two{{1}, {1}}, three{{1}, {1}, {1}}, short_row{{1}, {}};

  EXPECT_DEATH(Matrix_Add(two, three), Assertion_Line(add, rows));
  EXPECT_DEATH(Matrix_Average(two, three, 0.5), Assertion_Line(avg, rows));
  EXPECT_DEATH(Matrix_Multiply(two, three), Assertion_Line(mul, rows));
  EXPECT_DEATH(Matrix_Add(two, short_row), Assertion_Line(add, row));
  EXPECT_DEATH(Matrix_Average(two, short_row, 0.5), Assertion_Line(avg, row));
  EXPECT_DEATH(Matrix_Multiply(two, short_row), Assertion_Line(mul, row));
}
