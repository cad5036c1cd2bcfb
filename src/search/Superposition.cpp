#include "search/Superposition.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "search/Processor_Features.h"

namespace quendle {

namespace {

// Newton's steps at most; rounding stops them long before.
constexpr int kNewtonSteps = 60;

// The symmetric, traceless 4x4 key matrix of the inner products M.
void Key_Matrix(const double M[3][3], double K[4][4]) {
  const double xx = M[0][0], xy = M[0][1], xz = M[0][2];
  const double yx = M[1][0], yy = M[1][1], yz = M[1][2];
  const double zx = M[2][0], zy = M[2][1], zz = M[2][2];
  K[0][0] = xx + yy + zz;
  K[0][1] = K[1][0] = yz - zy;
  K[0][2] = K[2][0] = zx - xz;
  K[0][3] = K[3][0] = xy - yx;
  K[1][1] = xx - yy - zz;
  K[1][2] = K[2][1] = xy + yx;
  K[1][3] = K[3][1] = zx + xz;
  K[2][2] = -xx + yy - zz;
  K[2][3] = K[3][2] = yz + zy;
  K[3][3] = -xx - yy + zz;
}

double Determinant3(const double M[3][3]) {
  return M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
         M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
}

// By complementary 2x2 minors of rows 0-1 and rows 2-3.
double Determinant4(const double K[4][4]) {
  const auto top = [&](int i, int j) { return K[0][i] * K[1][j] - K[0][j] * K[1][i]; };
  const auto bottom = [&](int i, int j) { return K[2][i] * K[3][j] - K[2][j] * K[3][i]; };
  return top(0, 1) * bottom(2, 3) - top(0, 2) * bottom(1, 3) + top(0, 3) * bottom(1, 2) +
         top(1, 2) * bottom(0, 3) - top(1, 3) * bottom(0, 2) + top(2, 3) * bottom(0, 1);
}

// The characteristic polynomial of K: lambda^4 + c2 lambda^2 + c1 lambda + c0.
struct Characteristic {
  double c2 = 0, c1 = 0, c0 = 0;
};

inline Characteristic Characteristic_Of(const double M[3][3]) {
  double K[4][4];
  Key_Matrix(M, K);
  double squares = 0;
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++) squares += M[a][b] * M[a][b];
  return {-2.0 * squares, -8.0 * Determinant3(M), Determinant4(K)};
}

// The largest eigenvalue of K, the largest root of its characteristic
// polynomial, approached from `start` above it by Newton's steps. Every
// step's lambda is an upper bound, so once one falls below `floor` the
// root is known to lie below it too: that lambda is returned. Newton's
// steps shrink quadratically; rounding stops them within a few ulps of the
// root, where a step no longer moves lambda down.
double Largest_Root(const Characteristic& c, double start, double floor) {
  double lambda = start;
  for (int step = 0; step < kNewtonSteps; step++) {
    const double l2 = lambda * lambda;
    const double p = (l2 + c.c2) * l2 + c.c1 * lambda + c.c0;
    const double dp = 4.0 * l2 * lambda + 2.0 * c.c2 * lambda + c.c1;
    if (!(dp > 0)) break;
    const double next = lambda - p / dp;
    if (!(next < lambda)) break;
    const bool done = lambda - next <= 1e-15 * std::fabs(lambda);
    lambda = next;
    if (done || lambda < floor) break;
  }
  return lambda;
}

// Characteristic_Of for four windows side by side, lane w from M[w]: the
// same operations in the same order, so each lane holds what
// Characteristic_Of gives.
struct Characteristic_Lanes {
  __m256d c2, c1, c0;
};

__attribute__((target("avx2,fma"))) inline __m256d Add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
__attribute__((target("avx2,fma"))) inline __m256d Sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
__attribute__((target("avx2,fma"))) inline __m256d Mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }

__attribute__((target("avx2,fma"))) inline Characteristic_Lanes Characteristics_By_Vectors(const double M[][3][3]) {
  __m256d m[3][3];
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++) m[a][b] = _mm256_setr_pd(M[0][a][b], M[1][a][b], M[2][a][b], M[3][a][b]);
  const __m256d xx = m[0][0], xy = m[0][1], xz = m[0][2], yx = m[1][0], yy = m[1][1], yz = m[1][2], zx = m[2][0],
                zy = m[2][1], zz = m[2][2];
  const __m256d minus = _mm256_set1_pd(-0.0);
  __m256d K[4][4];
  K[0][0] = Add(Add(xx, yy), zz);
  K[0][1] = K[1][0] = Sub(yz, zy);
  K[0][2] = K[2][0] = Sub(zx, xz);
  K[0][3] = K[3][0] = Sub(xy, yx);
  K[1][1] = Sub(Sub(xx, yy), zz);
  K[1][2] = K[2][1] = Add(xy, yx);
  K[1][3] = K[3][1] = Add(zx, xz);
  K[2][2] = Sub(Add(_mm256_xor_pd(xx, minus), yy), zz);
  K[2][3] = K[3][2] = Add(yz, zy);
  K[3][3] = Add(Sub(_mm256_xor_pd(xx, minus), yy), zz);
  __m256d squares = _mm256_setzero_pd();
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++) squares = Add(squares, Mul(m[a][b], m[a][b]));
  const __m256d det3 =
      Add(Sub(Mul(m[0][0], Sub(Mul(m[1][1], m[2][2]), Mul(m[1][2], m[2][1]))),
              Mul(m[0][1], Sub(Mul(m[1][0], m[2][2]), Mul(m[1][2], m[2][0])))),
          Mul(m[0][2], Sub(Mul(m[1][0], m[2][1]), Mul(m[1][1], m[2][0]))));
  __m256d top[4][4], bottom[4][4];  // the 2x2 minors of rows 0-1 and of rows 2-3, columns i < j
  for (int i = 0; i < 4; i++)
    for (int j = i + 1; j < 4; j++) {
      top[i][j] = Sub(Mul(K[0][i], K[1][j]), Mul(K[0][j], K[1][i]));
      bottom[i][j] = Sub(Mul(K[2][i], K[3][j]), Mul(K[2][j], K[3][i]));
    }
  const __m256d det4 = Add(
      Sub(Add(Add(Sub(Mul(top[0][1], bottom[2][3]), Mul(top[0][2], bottom[1][3])), Mul(top[0][3], bottom[1][2])),
              Mul(top[1][2], bottom[0][3])),
          Mul(top[1][3], bottom[0][2])),
      Mul(top[2][3], bottom[0][1]));
  return {Mul(_mm256_set1_pd(-2.0), squares), Mul(_mm256_set1_pd(-8.0), det3), det4};
}

// Largest_Root for eight polynomials side by side: the same operations in
// the same order on each lane (no fused multiply-adds), so each root is
// the one Largest_Root finds, while the chains of divisions overlap. A lane
// stops where Largest_Root would stop, and keeps its lambda.
struct Newton_Lanes {
  __m256d c2, c1, c0, low, lambda, active;
};

__attribute__((target("avx2,fma"))) inline Newton_Lanes Start_Lanes(const Characteristic_Lanes& c, const double start[4],
                                                                   const double floor[4]) {
  return {c.c2, c.c1, c.c0, _mm256_loadu_pd(floor), _mm256_loadu_pd(start),
          _mm256_castsi256_pd(_mm256_set1_epi64x(-1))};
}

// One Newton step on the lanes still active.
__attribute__((target("avx2,fma"))) inline void Newton_Step(Newton_Lanes& s) {
  const __m256d zero = _mm256_setzero_pd(), sign = _mm256_set1_pd(-0.0);
  const __m256d four = _mm256_set1_pd(4.0), two = _mm256_set1_pd(2.0), tiny = _mm256_set1_pd(1e-15);
  const __m256d lambda = s.lambda;
  const __m256d l2 = _mm256_mul_pd(lambda, lambda);
  const __m256d p = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(l2, s.c2), l2), _mm256_mul_pd(s.c1, lambda)), s.c0);
  const __m256d dp = _mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(four, l2), lambda), _mm256_mul_pd(_mm256_mul_pd(two, s.c2), lambda)), s.c1);
  const __m256d next = _mm256_sub_pd(lambda, _mm256_div_pd(p, dp));
  const __m256d moves =
      _mm256_and_pd(s.active, _mm256_and_pd(_mm256_cmp_pd(dp, zero, _CMP_GT_OQ), _mm256_cmp_pd(next, lambda, _CMP_LT_OQ)));
  const __m256d done = _mm256_or_pd(
      _mm256_cmp_pd(_mm256_sub_pd(lambda, next), _mm256_mul_pd(tiny, _mm256_andnot_pd(sign, lambda)), _CMP_LE_OQ),
      _mm256_cmp_pd(next, s.low, _CMP_LT_OQ));
  s.lambda = _mm256_blendv_pd(lambda, next, moves);
  s.active = _mm256_andnot_pd(done, moves);
}

// Two sets of four lanes, stepped in turn: each step's chain of a division
// and the polynomial's products waits on itself only, so the two overlap.
__attribute__((target("avx2,fma"))) inline void Largest_Roots_By_Vectors(Newton_Lanes& a, Newton_Lanes& b,
                                                                         double root[8]) {
  for (int step = 0; step < kNewtonSteps && (_mm256_movemask_pd(a.active) | _mm256_movemask_pd(b.active)); step++) {
    Newton_Step(a);
    Newton_Step(b);
  }
  _mm256_storeu_pd(root, a.lambda);
  _mm256_storeu_pd(root + 4, b.lambda);
}

}  // namespace

Query_Window::Query_Window(const std::vector<XYZ>& ca) : n_(ca.size()), centred_(3 * ca.size()) {
  for (const XYZ& p : ca) {
    centre_[0] += p.x;
    centre_[1] += p.y;
    centre_[2] += p.z;
  }
  for (double& c : centre_) c /= static_cast<double>(n_);
  for (std::size_t i = 0; i < n_; i++) {
    centred_[3 * i] = ca[i].x - centre_[0];
    centred_[3 * i + 1] = ca[i].y - centre_[1];
    centred_[3 * i + 2] = ca[i].z - centre_[2];
  }
  for (double v : centred_) g_ += v * v;
  for (std::size_t i = 0; i < n_; i++) {
    const double* c = &centred_[3 * i];
    radii_.push_back(static_cast<float>(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2])));
  }
}

namespace {

// The bound of one window, one residue at a time, in double precision.
double Centroid_Bound_One(const float* xyz, std::size_t n, const float* radii) {
  double centre[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; i++)
    for (int a = 0; a < 3; a++) centre[a] += static_cast<double>(xyz[3 * i + a]) - xyz[a];
  for (double& c : centre) c /= static_cast<double>(n);
  double total = 0;
  for (std::size_t i = 0; i < n; i++) {
    double r2 = 0;
    for (int a = 0; a < 3; a++) {
      const double d = static_cast<double>(xyz[3 * i + a]) - xyz[a] - centre[a];
      r2 += d * d;
    }
    const double delta = std::max(std::fabs(std::sqrt(r2) - radii[i]) - Query_Window::kBoundSlack, 0.0);
    total += delta * delta;
  }
  return total;
}

// Residue i of eight windows, turned: lane w of x (y, z) holds window w's
// x (y, z), lanes in the order 0-3 in the low half, 4-7 in the high one. A
// residue is read as four floats, the fourth its neighbour's x, which goes
// nowhere; the last residue of a window is read alone.
struct Residue_Lanes8 {
  __m256 x, y, z;
};

__attribute__((target("avx2,fma"))) inline Residue_Lanes8 Turn_Residue(const float* const w[8], std::size_t i,
                                                                       bool last) {
  const __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
  __m256 v[4];
  for (int l = 0; l < 4; l++) {
    const float* low = w[l] + 3 * i;
    const float* high = w[l + 4] + 3 * i;
    v[l] = last ? _mm256_set_m128(_mm_maskload_ps(high, three), _mm_maskload_ps(low, three))
                : _mm256_set_m128(_mm_loadu_ps(high), _mm_loadu_ps(low));
  }
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpacklo_ps(v[2], v[3]);
  const __m256 t2 = _mm256_unpackhi_ps(v[0], v[1]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  return {_mm256_shuffle_ps(t0, t1, 0x44), _mm256_shuffle_ps(t0, t1, 0xEE), _mm256_shuffle_ps(t2, t3, 0x44)};
}

// The bounds' sums of eight windows side by side, a window per lane.
__attribute__((target("avx2,fma"))) void Centroid_Bounds_By_Vectors(const float* const w[8], std::size_t n,
                                                                    const float* radii, float total[8]) {
  __m256 x[Query_Window::kMaxBoundResidues], y[Query_Window::kMaxBoundResidues], z[Query_Window::kMaxBoundResidues];
  const Residue_Lanes8 origin = Turn_Residue(w, 0, n == 1);
  __m256 sx = _mm256_setzero_ps(), sy = sx, sz = sx;
  for (std::size_t i = 0; i < n; i++) {
    const Residue_Lanes8 r = Turn_Residue(w, i, i + 1 == n);
    x[i] = _mm256_sub_ps(r.x, origin.x);
    y[i] = _mm256_sub_ps(r.y, origin.y);
    z[i] = _mm256_sub_ps(r.z, origin.z);
    sx = _mm256_add_ps(sx, x[i]);
    sy = _mm256_add_ps(sy, y[i]);
    sz = _mm256_add_ps(sz, z[i]);
  }
  const __m256 share = _mm256_set1_ps(1.0f / static_cast<float>(n));
  const __m256 cx = _mm256_mul_ps(sx, share), cy = _mm256_mul_ps(sy, share), cz = _mm256_mul_ps(sz, share);
  const __m256 slack = _mm256_set1_ps(Query_Window::kBoundSlack), sign = _mm256_set1_ps(-0.0f),
               zero = _mm256_setzero_ps();
  __m256 sum = zero;
  for (std::size_t i = 0; i < n; i++) {
    const __m256 dx = _mm256_sub_ps(x[i], cx), dy = _mm256_sub_ps(y[i], cy), dz = _mm256_sub_ps(z[i], cz);
    const __m256 r2 = _mm256_fmadd_ps(dz, dz, _mm256_fmadd_ps(dy, dy, _mm256_mul_ps(dx, dx)));
    __m256 delta = _mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_sqrt_ps(r2), _mm256_broadcast_ss(radii + i)));
    delta = _mm256_max_ps(_mm256_sub_ps(delta, slack), zero);
    sum = _mm256_fmadd_ps(delta, delta, sum);
  }
  _mm256_storeu_ps(total, sum);
}

}  // namespace

void Query_Window::centroid_bounds_squared(const float* const windows[], std::size_t count, double bound2[],
                                           bool vectors) const {
  count = std::min(count, kSideBySide);
  if (n_ == 0 || n_ > kMaxBoundResidues) {
    std::fill(bound2, bound2 + count, 0.0);
    return;
  }
  // Rounding moves a sum by far less than 1e-5 of it.
  const double scale = (1 - 1e-5) / static_cast<double>(n_);
  if (vectors && Has_Avx2_And_Fma()) {
    const float* w[kSideBySide];
    for (std::size_t l = 0; l < kSideBySide; l++) w[l] = windows[l < count ? l : 0];
    float total[kSideBySide];
    Centroid_Bounds_By_Vectors(w, n_, radii_.data(), total);
    for (std::size_t l = 0; l < count; l++) bound2[l] = static_cast<double>(total[l]) * scale;
  } else {
    for (std::size_t l = 0; l < count; l++) bound2[l] = Centroid_Bound_One(windows[l], n_, radii_.data()) * scale;
  }
}

namespace {

// What the RMSD needs of a stored window, moved by its first residue so
// that far-off coordinates lose no precision: the inner products with the
// centred query M[a][b] = sum p_a x_b (no centring of the window needed,
// since the query is centred), the window's sums and its sum of squares.
struct Window_Sums {
  double M[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  double sum[3] = {0, 0, 0};
  double squares = 0;
};

void Sums_One_At_A_Time(const double* p, const float* xyz, std::size_t n, Window_Sums& w) {
  const double ox = xyz[0], oy = xyz[1], oz = xyz[2];
  for (std::size_t i = 0; i < n; i++, p += 3, xyz += 3) {
    const double v[3] = {xyz[0] - ox, xyz[1] - oy, xyz[2] - oz};
    for (int b = 0; b < 3; b++) {
      w.sum[b] += v[b];
      w.squares += v[b] * v[b];
      for (int a = 0; a < 3; a++) w.M[a][b] += p[a] * v[b];
    }
  }
}

// Residues taken alternately into two sets of accumulators (row a of M
// gains p_a v for the residue's v), so that each chain of additions waits
// half as often. A residue's x, y, z are the low three lanes of a load of
// four floats, the fourth its neighbour's x, which no sum uses; the last
// residue's load stops at its z.
__attribute__((target("avx2,fma"))) inline void Sums_By_Vectors(const double* p, const float* xyz, std::size_t n,
                                                         Window_Sums& w) {
  const __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
  const __m256d origin = _mm256_cvtps_pd(_mm_maskload_ps(xyz, three));
  __m256d m0 = _mm256_setzero_pd(), m1 = m0, m2 = m0, sum = m0, squares = m0;
  __m256d m0b = m0, m1b = m0, m2b = m0, sumb = m0, squaresb = m0;
  std::size_t i = 0;
  for (; i + 2 < n; i += 2, p += 6, xyz += 6) {
    const __m256d v = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(xyz)), origin);
    const __m256d u = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(xyz + 3)), origin);
    m0 = _mm256_fmadd_pd(_mm256_broadcast_sd(p), v, m0);
    m1 = _mm256_fmadd_pd(_mm256_broadcast_sd(p + 1), v, m1);
    m2 = _mm256_fmadd_pd(_mm256_broadcast_sd(p + 2), v, m2);
    sum = _mm256_add_pd(sum, v);
    squares = _mm256_fmadd_pd(v, v, squares);
    m0b = _mm256_fmadd_pd(_mm256_broadcast_sd(p + 3), u, m0b);
    m1b = _mm256_fmadd_pd(_mm256_broadcast_sd(p + 4), u, m1b);
    m2b = _mm256_fmadd_pd(_mm256_broadcast_sd(p + 5), u, m2b);
    sumb = _mm256_add_pd(sumb, u);
    squaresb = _mm256_fmadd_pd(u, u, squaresb);
  }
  for (; i < n; i++, p += 3, xyz += 3) {  // one or two residues left, the last among them
    const __m128 f = i + 1 < n ? _mm_loadu_ps(xyz) : _mm_maskload_ps(xyz, three);
    const __m256d v = _mm256_sub_pd(_mm256_cvtps_pd(f), origin);
    m0 = _mm256_fmadd_pd(_mm256_broadcast_sd(p), v, m0);
    m1 = _mm256_fmadd_pd(_mm256_broadcast_sd(p + 1), v, m1);
    m2 = _mm256_fmadd_pd(_mm256_broadcast_sd(p + 2), v, m2);
    sum = _mm256_add_pd(sum, v);
    squares = _mm256_fmadd_pd(v, v, squares);
  }
  alignas(32) double lanes[5][4];
  _mm256_store_pd(lanes[0], _mm256_add_pd(m0, m0b));
  _mm256_store_pd(lanes[1], _mm256_add_pd(m1, m1b));
  _mm256_store_pd(lanes[2], _mm256_add_pd(m2, m2b));
  _mm256_store_pd(lanes[3], _mm256_add_pd(sum, sumb));
  _mm256_store_pd(lanes[4], _mm256_add_pd(squares, squaresb));
  for (int a = 0; a < 3; a++) {
    for (int b = 0; b < 3; b++) w.M[a][b] = lanes[a][b];
    w.sum[a] = lanes[3][a];
  }
  w.squares = lanes[4][0] + lanes[4][1] + lanes[4][2];
}

// Up to eight windows' sums and roots, side by side; lanes past the last
// window repeat the first.
struct Root_Lanes {
  Root_Lanes(double g_query, double n, double cutoff2) : g_query(g_query), n(n), cutoff2(cutoff2) {}
  void set(std::size_t w, const Window_Sums& s) {
    std::copy(&s.M[0][0], &s.M[0][0] + 9, &M[w][0][0]);
    const double g_window = s.squares - (s.sum[0] * s.sum[0] + s.sum[1] * s.sum[1] + s.sum[2] * s.sum[2]) / n;
    g[w] = g_query + g_window;
    start[w] = 0.5 * g[w];
    // RMSD^2 above cutoff2 means lambda below this floor.
    floor[w] = 0.5 * (g[w] - cutoff2 * n);
  }
  void pad(std::size_t count) {
    for (std::size_t w = count; w < Query_Window::kSideBySide; w++) {
      std::copy(&M[0][0][0], &M[0][0][0] + 9, &M[w][0][0]);
      g[w] = g[0];
      start[w] = start[0];
      floor[w] = floor[0];
    }
  }
  double g_query, n, cutoff2;
  double M[Query_Window::kSideBySide][3][3];
  double g[Query_Window::kSideBySide], start[Query_Window::kSideBySide], floor[Query_Window::kSideBySide],
      lambda[Query_Window::kSideBySide];
};

void Roots_One_At_A_Time(const double* p, const float* const windows[], std::size_t count, std::size_t n,
                         Root_Lanes& lanes) {
  for (std::size_t w = 0; w < count; w++) {
    Window_Sums s;
    Sums_One_At_A_Time(p, windows[w], n, s);
    lanes.set(w, s);
    lanes.lambda[w] = Largest_Root(Characteristic_Of(lanes.M[w]), lanes.start[w], lanes.floor[w]);
  }
}

// All in one function, so that the processor overlaps the windows' work.
static_assert(Query_Window::kSideBySide == 8, "the windows fill two registers of four lanes");
__attribute__((target("avx2,fma"))) void Roots_By_Vectors(const double* p, const float* const windows[],
                                                          std::size_t count, std::size_t n, Root_Lanes& lanes) {
  // All sums first, then what each lane needs of them: the windows' chains
  // of additions, and then their divisions, overlap.
  Window_Sums sums[Query_Window::kSideBySide];
  for (std::size_t w = 0; w < count; w++) Sums_By_Vectors(p, windows[w], n, sums[w]);
  for (std::size_t w = 0; w < count; w++) lanes.set(w, sums[w]);
  lanes.pad(count);
  Newton_Lanes low = Start_Lanes(Characteristics_By_Vectors(lanes.M), lanes.start, lanes.floor);
  Newton_Lanes high = Start_Lanes(Characteristics_By_Vectors(lanes.M + 4), lanes.start + 4, lanes.floor + 4);
  Largest_Roots_By_Vectors(low, high, lanes.lambda);
}

}  // namespace

double Query_Window::rmsd_squared(const float* xyz, double cutoff2, bool vectors) const {
  double r2;
  rmsd_squared(&xyz, 1, cutoff2, &r2, vectors);
  return r2;
}

void Query_Window::rmsd_squared(const float* const windows[], std::size_t count, double cutoff2, double r2[],
                                bool vectors) const {
  count = std::min(count, kSideBySide);
  if (count == 0) return;
  if (n_ == 0) {
    std::fill(r2, r2 + count, 0.0);
    return;
  }
  Root_Lanes lanes(g_, static_cast<double>(n_), cutoff2);
  if (vectors && Has_Avx2_And_Fma())
    Roots_By_Vectors(centred_.data(), windows, count, n_, lanes);
  else
    Roots_One_At_A_Time(centred_.data(), windows, count, n_, lanes);
  const double n = static_cast<double>(n_);
  const double* g = lanes.g;
  const double* lambda = lanes.lambda;
  for (std::size_t w = 0; w < count; w++) {
    const double r = std::max(0.0, (g[w] - 2.0 * lambda[w]) / n);
    // The difference of sums above loses about 1e-13 of the windows' sums of
    // squares: near zero, where that matters, the residuals are summed instead.
    r2[w] = r < kResidualsBelow ? residual_squared(windows[w]) : r;
  }
}

double Query_Window::residual_squared(const float* xyz) const {
  double R[9], t[3];
  superposition(xyz, R, t);
  double sum = 0;
  for (std::size_t i = 0; i < n_; i++, xyz += 3) {
    for (int a = 0; a < 3; a++) {
      const double moved = R[3 * a] * xyz[0] + R[3 * a + 1] * xyz[1] + R[3 * a + 2] * xyz[2] + t[a];
      const double e = moved - (centred_[3 * i + a] + centre_[a]);
      sum += e * e;
    }
  }
  return sum / static_cast<double>(n_);
}

void Query_Window::superposition(const float* xyz, double rotation[9], double translation[3]) const {
  double centre[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n_; i++)
    for (int a = 0; a < 3; a++) centre[a] += xyz[3 * i + a];
  for (double& c : centre) c /= static_cast<double>(n_);
  double M[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  double g_window = 0;
  for (std::size_t i = 0; i < n_; i++) {
    double q[3];
    for (int b = 0; b < 3; b++) {
      q[b] = xyz[3 * i + b] - centre[b];
      g_window += q[b] * q[b];
    }
    for (int a = 0; a < 3; a++)
      for (int b = 0; b < 3; b++) M[a][b] += centred_[3 * i + a] * q[b];
  }
  const double lambda = Largest_Root(Characteristic_Of(M), 0.5 * (g_ + g_window), -HUGE_VAL);
  // The eigenvector: a row of the adjugate of K - lambda I, the longest of
  // the four for accuracy.
  double K[4][4];
  Key_Matrix(M, K);
  for (int i = 0; i < 4; i++) K[i][i] -= lambda;
  double best[4] = {1, 0, 0, 0};
  double best_norm = 0;
  for (int skip = 0; skip < 4; skip++) {
    int rows[3], r = 0;
    for (int i = 0; i < 4; i++)
      if (i != skip) rows[r++] = i;
    double v[4];
    for (int j = 0; j < 4; j++) {
      int cols[3], c = 0;
      for (int k = 0; k < 4; k++)
        if (k != j) cols[c++] = k;
      double m[3][3];
      for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) m[a][b] = K[rows[a]][cols[b]];
      v[j] = ((skip + j) % 2 ? -1.0 : 1.0) * Determinant3(m);
    }
    const double norm = v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3];
    if (norm > best_norm) {
      best_norm = norm;
      for (int j = 0; j < 4; j++) best[j] = v[j];
    }
  }
  double q0 = best[0], q1 = best[1], q2 = best[2], q3 = best[3];
  const double len = std::sqrt(best_norm);
  if (len > 0) {
    q0 /= len;
    q1 /= len;
    q2 /= len;
    q3 /= len;
  } else {
    q0 = 1;
    q1 = q2 = q3 = 0;
  }
  // The quaternion's rotation carries the query onto the window; its
  // transpose, written here, carries the window onto the query.
  double* R = rotation;
  R[0] = q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3;
  R[3] = 2 * (q1 * q2 - q0 * q3);
  R[6] = 2 * (q1 * q3 + q0 * q2);
  R[1] = 2 * (q1 * q2 + q0 * q3);
  R[4] = q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3;
  R[7] = 2 * (q2 * q3 - q0 * q1);
  R[2] = 2 * (q1 * q3 - q0 * q2);
  R[5] = 2 * (q2 * q3 + q0 * q1);
  R[8] = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
  for (int a = 0; a < 3; a++)
    translation[a] = centre_[a] - (R[3 * a] * centre[0] + R[3 * a + 1] * centre[1] + R[3 * a + 2] * centre[2]);
}

}  // namespace quendle
