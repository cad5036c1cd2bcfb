// Matrices and vectors of run-time order, and the Gaussian fit built on them.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "engine/Computation_Utility.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A row-pointer matrix over separately allocated rows.
class Mat {
public:
  // Each inner list becomes one row. Point() comes last because it records the address of every
  // finished row.
  Mat(std::initializer_list<std::initializer_list<double>> rows) {
    for (const auto& r : rows) cells_.emplace_back(r);
    Point();
  }
  Mat(int m, int n, double fill) : cells_(static_cast<size_t>(m), std::vector<double>(static_cast<size_t>(n), fill)) {
    Point();
  }
  // A copy must point into its own cells. The default copy would take over o's row pointers, and a
  // routine working on the copy would then write into the original.
  Mat(const Mat& o) : cells_(o.cells_) { Point(); }
  double** p() { return rows_.data(); }
  const std::vector<std::vector<double>>& cells() const { return cells_; }

private:
  // Rebuilds rows_ from scratch, one pointer per row of cells_. The pointers stay good as long as
  // no row is resized, which no method here does after construction.
  void Point() {
    rows_.clear();
    for (auto& r : cells_) rows_.push_back(r.data());
  }
  std::vector<std::vector<double>> cells_;
  std::vector<double*> rows_;
};

// With tol 0 the cells are compared with ==, so -0.0 matches 0.0 and NaN matches nothing. The
// column count comes from want, whose rows must not be longer than those of m. A wrong row count
// ends this helper, but the calling test goes on.
void Expect_Cells(const Mat& m, const std::vector<std::vector<double>>& want, double tol = 0.0) {
  ASSERT_EQ(m.cells().size(), want.size());
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j < want[i].size(); j++) {
      if (tol == 0.0)
        EXPECT_EQ(m.cells()[i][j], want[i][j]) << "(" << i << "," << j << ")";
      else
        EXPECT_NEAR(m.cells()[i][j], want[i][j], tol) << "(" << i << "," << j << ")";
    }
}

}  // namespace

TEST(DenseAlgebra, ElementWiseAndProducts) {
  Mat b{{1, 2}, {3, 4}}, c{{5, 6}, {7, 8}}, a(2, 2, 0.0);
  // The destination comes first. The top left cell is 1*5 + 2*7 = 19 and the bottom right one 3*6
  // + 4*8 = 50.
  Matrix_Multiply(a.p(), b.p(), c.p(), 2);
  Expect_Cells(a, {{19, 22}, {43, 50}});
  Matrix_Trans(a.p(), b.p(), 2);
  Expect_Cells(a, {{1, 3}, {2, 4}});
  Matrix_Addition(b.p(), b.p(), c.p(), 2);  // in place
  Expect_Cells(b, {{6, 8}, {10, 12}});
  // Takes c off again, which brings b back to {{1, 2}, {3, 4}}; the matrix-vector products further
  // down count on that.
  Matrix_Subtract(b.p(), b.p(), c.p(), 2);
  Expect_Cells(b, {{1, 2}, {3, 4}});
  Matrix_Equal(a.p(), c.p(), 1, 2);  // an assignment of the first row only
  // The second row is still {2, 4} from the transpose above, which shows that one row of two
  // columns was copied.
  Expect_Cells(a, {{5, 6}, {2, 4}});

  Mat u(2, 3, 9.0);
  // The fill of 9 makes sure that the zeros off the diagonal are written by the call and were not
  // there before.
  Matrix_Unit(u.p(), 2, 3, 5.0);
  Expect_Cells(u, {{5, 0, 0}, {0, 5, 0}});

  double v[2] = {1, -1}, out[2], sum[2];
  // Row by vector: 1*1 + 2*(-1) = -1 and 3 - 4 = -1. The transposed product below goes down the
  // columns instead: 1 - 3 = -2 and 2 - 4 = -2.
  Vector_Multiply(out, b.p(), v, 2);
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(out[1], -1.0);
  Vector_Multiply_Trans(out, b.p(), v, 2);
  EXPECT_EQ(out[0], -2.0);
  EXPECT_EQ(out[1], -2.0);
  Vector_Addition(sum, v, out, 2);
  // sum is both input and output here. It holds v + out = {-1, -3}, and taking v off leaves out
  // again, {-2, -2}.
  Vector_Subtract(sum, sum, v, 2);
  EXPECT_EQ(sum[0], -2.0);
  Vector_Dot(v, 2.0, v, 2);  // scales in place
  EXPECT_EQ(v[0], 2.0);
  EXPECT_EQ(v[1], -2.0);
  Vector_Unit(v, 2, 0.5);
  EXPECT_EQ(v[1], 0.5);
}

TEST(DenseAlgebra, AlgebraicMinorAndCofactorSign) {
  Mat b{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  struct Case {
    int r, c, sign;
    std::vector<std::vector<double>> minor;
  } cases[] = {
      {0, 1, -1, {{4, 6}, {7, 9}}},
      {1, 1, 1, {{1, 3}, {7, 9}}},
      {2, 0, 1, {{2, 3}, {5, 6}}},
  };
  for (const Case& k : cases) {
    Mat a(2, 2, 0.0);
    // The return value is the cofactor sign, -1 when r + c is odd, and a receives b without row r
    // and column c. For (0, 1) that leaves {4, 6} and {7, 9} with sign -1.
    EXPECT_EQ(Matrix_Algebraic(a.p(), b.p(), 3, k.r, k.c), k.sign);
    Expect_Cells(a, k.minor);
  }
}

TEST(VectorNormalize, UnitLengthOrAllZeros) {
  double v[2] = {3, 4};
  // The result is the length before scaling, sqrt(9 + 16) = 5, and the vector is divided by it in
  // place.
  EXPECT_EQ(Vector_Normalize(v, 2), 5.0);
  EXPECT_EQ(v[0], 0.6);
  EXPECT_EQ(v[1], 0.8);
  // All three lengths lie below 1e-9; the largest, from -8e-10 and -4e-10, is about 8.9e-10. Such
  // a vector is set to zeros and 0 is returned, so no direction is made out of rounding noise.
  for (double tiny : {0.0, 1e-10, -8e-10}) {
    double w[3] = {tiny, 0.0, tiny / 2};
    EXPECT_EQ(Vector_Normalize(w, 3), 0.0) << tiny;
    EXPECT_EQ(w[0], 0.0);
    EXPECT_EQ(w[2], 0.0);
  }
  double at_threshold[2] = {0.0, -1e-9};
  // A length of exactly 1e-9 is still normalized, so the limit itself belongs to the accepted
  // side.
  EXPECT_EQ(Vector_Normalize(at_threshold, 2), 1e-9);
  EXPECT_EQ(at_threshold[1], -1.0);
  double untouched[1] = {7};
  EXPECT_EQ(Vector_Normalize(untouched, 0), 0.0);
  EXPECT_EQ(untouched[0], 7.0);
}

TEST(MatrixInverse, FullPivotingResults) {
  // The exchange matrix: the last entry of magnitude 1 in scan order, (1, 0),
  // is the first pivot.
  Mat a{{0, 1}, {1, 0}}, b{{1, 0}, {0, 1}};
  EXPECT_EQ(Matrix_Inverse(a.p(), b.p(), 2), 1);
  Expect_Cells(a, {{0, 1}, {1, 0}});
  Expect_Cells(b, {{0, 1}, {1, 0}});

  // b becomes a^-1 * b; only a's columns are put back in order.
  Mat a2{{0, 0, 2}, {0, 4, 0}, {8, 0, 0}}, b2{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  // Row 0 of the result is row 2 of b2 divided by 8: 7/8, 8/8, 9/8. The divisors are powers of
  // two, so exact comparison is possible.
  EXPECT_EQ(Matrix_Inverse(a2.p(), b2.p(), 3), 1);
  Expect_Cells(a2, {{0, 0, 0.125}, {0, 0.25, 0}, {0.5, 0, 0}});
  Expect_Cells(b2, {{0.875, 1, 1.125}, {1, 1.25, 1.5}, {0.5, 1, 1.5}});

  const Mat orig{{4, -2, 1}, {3, 6, -4}, {2, 1, 8}};
  Mat a3 = orig, b3{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  EXPECT_EQ(Matrix_Inverse(a3.p(), b3.p(), 3), 1);
  // a3 has been overwritten by its inverse, and p() cannot be called on the const orig, hence
  // another copy for the check. The product is rounded, so it gets a tolerance.
  Mat o = orig, prod(3, 3, 0.0);
  Matrix_Multiply(prod.p(), o.p(), a3.p(), 3);
  Expect_Cells(prod, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1e-15);
  // b3 started as the identity, so a^-1 * b must be the inverse itself, equal to a3 cell by cell.
  Expect_Cells(b3, a3.cells(), 0.0);
}

TEST(MatrixInverse, Failures) {
  // The first pivot is the 4; the second step meets an exact zero.
  Mat a{{1, 2}, {2, 4}}, b{{1, 0}, {0, 1}};
  // After the pivot 4 the remaining cell is 1 - 2*2/4 = 0, so the matrix is singular and the
  // result is -1.
  EXPECT_EQ(Matrix_Inverse(a.p(), b.p(), 2), -1);

  EXPECT_EQ(Matrix_Inverse(nullptr, nullptr, 0), 1);  // n = 0 touches nothing

  // NaN is never a pivot: refused before anything changes.
  Mat an{{kNaN, 1}, {1, 2}}, bn{{1, 0}, {0, 1}};
  EXPECT_EQ(Matrix_Inverse(an.p(), bn.p(), 2), -1);
  EXPECT_TRUE(std::isnan(an.cells()[0][0]));
  Expect_Cells(bn, {{1, 0}, {0, 1}});

  // Infinities leave only NaN candidates for the second step.
  Mat ai{{kInf, kInf}, {1, 1}}, bi{{1, 0}, {0, 1}};
  EXPECT_EQ(Matrix_Inverse(ai.p(), bi.p(), 2), -1);
}

TEST(MatrixDeterminant, EliminationResults) {
  struct Case {
    const char* name;
    Mat m;
    double det;
  } cases[] = {
      {"pivots 2 and 1", Mat{{2, 1}, {4, 3}}, 2.0},
      {"one by one", Mat{{-3.5}}, -3.5},
      {"diagonal", Mat{{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}, 24.0},
      {"last pivot zero", Mat{{1, 2}, {2, 4}}, 0.0},
      // An exact zero pivot: the rest exchanges rows, each flipping the sign.
      {"exchange matrix", Mat{{0, 1}, {1, 0}}, -1.0},
      {"zero pivot midway", Mat{{1, 1, 1}, {1, 1, 2}, {0, 1, 1}}, -1.0},
      {"permutation", Mat{{0, 2, 0}, {3, 0, 0}, {0, 0, 4}}, -24.0},
      {"zero column", Mat{{0, 0, 1}, {0, 0, 2}, {1, 2, 3}}, 0.0},
      {"zero matrix", Mat{{0, 0}, {0, 0}}, 0.0},
  };
  for (Case& c : cases) {
    const Mat before = c.m;
    const double det = Matrix_Determinant(c.m.p(), static_cast<int>(c.m.cells().size()));
    EXPECT_EQ(det, c.det) << c.name;
    // EXPECT_EQ takes -0.0 for 0.0, so a zero determinant needs this extra check that its sign is
    // positive.
    EXPECT_FALSE(std::signbit(det) && det == 0.0) << c.name;
    EXPECT_EQ(c.m.cells(), before.cells()) << c.name;  // works on a copy
  }
  // The determinant of an empty matrix is the empty product, 1, and the null pointer is not
  // followed.
  EXPECT_EQ(Matrix_Determinant(nullptr, 0), 1.0);
}

TEST(MatrixCholesky, FactorsFromTheUpperTriangle) {
  const double r2 = std::sqrt(2.0);
  struct Case {
    const char* name;
    Mat b;
    int result;
    std::vector<std::vector<double>> factor;  // checked when result is 1
  } cases[] = {
      {"positive definite", Mat{{4, 2}, {2, 3}}, 1, {{2, 0}, {1, r2}}},
      {"lower triangle ignored", Mat{{4, 2}, {99, 3}}, 1, {{2, 0}, {1, r2}}},
      {"indefinite", Mat{{1, 2}, {2, 1}}, -1, {}},
      {"zero first pivot", Mat{{0, 0}, {0, 1}}, -1, {}},
  };
  for (Case& c : cases) {
    const Mat before = c.b;
    // The fill of 7 shows that the cell above the diagonal is set to zero by the call.
    Mat a(2, 2, 7.0);
    EXPECT_EQ(Matrix_Cholesky(a.p(), c.b.p(), 2), c.result) << c.name;
    EXPECT_EQ(c.b.cells(), before.cells()) << c.name;
    if (c.result == 1) Expect_Cells(a, c.factor);

    Mat in_place = before;  // a being b gives the same factor
    EXPECT_EQ(Matrix_Cholesky(in_place.p(), in_place.p(), 2), c.result) << c.name;
    if (c.result == 1) Expect_Cells(in_place, c.factor);
  }
  EXPECT_EQ(Matrix_Cholesky(nullptr, nullptr, 0), 1);
}

TEST(GaussianTrain, MeanAndCovariance) {
  Mat x{{0, 0}, {2, 4}};
  double mean[2];
  Mat cov(2, 2, -1.0);

  // Null weights count every point once. The deviations are (-1, -2) and (1, 2), so the
  // covariances are 2/2 = 1, 4/2 = 2 and 8/2 = 4.
  ND_Gaussian_Train(x.p(), 2, 2, mean, cov.p(), nullptr);
  EXPECT_EQ(mean[0], 1.0);
  EXPECT_EQ(mean[1], 2.0);
  Expect_Cells(cov, {{1, 2}, {2, 4}});  // divisor N, not N - 1

  double w[2] = {3, 1};
  // The weights sum to 4: the mean is (3*0 + 1*2)/4 = 0.5 and the first variance (3*0.25 +
  // 1*2.25)/4 = 0.75.
  ND_Gaussian_Train(x.p(), 2, 2, mean, cov.p(), w);
  EXPECT_EQ(mean[0], 0.5);
  EXPECT_EQ(mean[1], 1.0);
  Expect_Cells(cov, {{0.75, 1.5}, {1.5, 3}});

  ND_Gaussian_Train(x.p(), 1, 2, mean, cov.p(), nullptr);
  EXPECT_EQ(mean[1], 0.0);
  Expect_Cells(cov, {{0, 0}, {0, 0}});

  ND_Gaussian_Train(x.p(), 0, 2, mean, cov.p(), nullptr);  // no weight: 0/0
  EXPECT_TRUE(std::isnan(mean[0]) && std::isnan(mean[1]));
  for (const auto& row : cov.cells())
    for (double v : row) EXPECT_TRUE(std::isnan(v));

  double kept[1] = {42};
  Mat kept_cov(1, 1, 42.0);
  // With dimension 0 there is nothing to write, so both outputs keep their 42.
  ND_Gaussian_Train(x.p(), 2, 0, kept, kept_cov.p(), nullptr);
  EXPECT_EQ(kept[0], 42.0);
  EXPECT_EQ(kept_cov.cells()[0][0], 42.0);
}
