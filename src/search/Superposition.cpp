#include "search/Superposition.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace quendle {

namespace {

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

// The largest eigenvalue of K: the largest root of
// lambda^4 + c2 lambda^2 + c1 lambda + c0, approached from above. Every
// step's lambda is an upper bound, so once one falls below `floor` the
// root is known to lie below it too: that lambda is returned.
double Largest_Eigenvalue(const double M[3][3], double start, double floor) {
  double K[4][4];
  Key_Matrix(M, K);
  double squares = 0;
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++) squares += M[a][b] * M[a][b];
  const double c2 = -2.0 * squares;
  const double c1 = -8.0 * Determinant3(M);
  const double c0 = Determinant4(K);
  double lambda = start;
  // Newton's steps shrink quadratically; rounding stops them within a few
  // ulps of the root, where a step no longer moves lambda down.
  for (int step = 0; step < 60; step++) {
    const double l2 = lambda * lambda;
    const double p = (l2 + c2) * l2 + c1 * lambda + c0;
    const double dp = 4.0 * l2 * lambda + 2.0 * c2 * lambda + c1;
    if (!(dp > 0)) break;
    const double next = lambda - p / dp;
    if (!(next < lambda)) break;
    const bool done = lambda - next <= 1e-15 * std::fabs(lambda);
    lambda = next;
    if (done || lambda < floor) break;
  }
  return lambda;
}

}  // namespace

double Superposed_Rmsd_Squared(const double M[3][3], double g_p, double g_q, std::size_t n, double cutoff2) {
  const double g = g_p + g_q;
  // RMSD^2 above cutoff2 means lambda below this floor.
  const double floor = 0.5 * (g - cutoff2 * static_cast<double>(n));
  const double lambda = Largest_Eigenvalue(M, 0.5 * g, floor);
  const double r2 = (g - 2.0 * lambda) / static_cast<double>(n);
  return r2 > 0 ? r2 : 0.0;
}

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
  for (std::size_t k = n_ > 0 ? n_ - 1 : 0; k >= 1; k--) {
    for (std::size_t first = 0; first + k < n_; first += 8) {
      Pair_Group g{};
      g.first = static_cast<unsigned>(first);
      g.offset = static_cast<unsigned>(k);
      g.offset_scale = 1.0 / ((2 * k >= n_ ? 2.0 : 4.0) * static_cast<double>(n_));
      for (std::size_t lane = 0; lane < 8 && first + lane + k < n_; lane++) {
        const double* a = &centred_[3 * (first + lane)];
        const double* b = &centred_[3 * (first + lane + k)];
        const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        g.distance[lane] = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
        g.mask[lane] = 1;
      }
      g.last_of_offset = first + 8 + k >= n_;
      groups_.push_back(g);
    }
  }
}

double Query_Window::rmsd_squared(const float* xyz, double cutoff2) const {
  // The window is moved by its first residue, so that far-off coordinates
  // lose no precision to the centring; M needs no centring of the window,
  // since the query is centred.
  const double ox = xyz[0], oy = xyz[1], oz = xyz[2];
  double M[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  double sx = 0, sy = 0, sz = 0, ss = 0;
  const double* p = centred_.data();
  for (std::size_t i = 0; i < n_; i++, p += 3, xyz += 3) {
    const double x = xyz[0] - ox, y = xyz[1] - oy, z = xyz[2] - oz;
    sx += x;
    sy += y;
    sz += z;
    ss += x * x + y * y + z * z;
    M[0][0] += p[0] * x;
    M[0][1] += p[0] * y;
    M[0][2] += p[0] * z;
    M[1][0] += p[1] * x;
    M[1][1] += p[1] * y;
    M[1][2] += p[1] * z;
    M[2][0] += p[2] * x;
    M[2][1] += p[2] * y;
    M[2][2] += p[2] * z;
  }
  const double n = static_cast<double>(n_);
  const double g_window = ss - (sx * sx + sy * sy + sz * sz) / n;
  const double r2 = Superposed_Rmsd_Squared(M, g_, g_window, n_, cutoff2);
  // The difference of sums above loses about 1e-13 of the windows' sums of
  // squares: near zero, where that matters, the residuals are summed instead.
  return r2 < kResidualsBelow ? residual_squared(xyz - 3 * n_) : r2;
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

namespace {

// The longest window the bound takes; longer ones get the bound 0, as do
// windows of fewer than two residues.
constexpr std::size_t kMaxWindow = 40;

// Rounding moves a single-precision distance of a window (at most 175 Å
// across: 39 steps of at most 4.5 Å) by well under 1e-4 Å.
constexpr float kDistanceSlack = 1e-3f;
// The float sums' own rounding, as a share of the sum.
constexpr double kSumSlack = 1e-5;

// The window's coordinates by axis, relative to its first residue, with 8
// zeros after the last so that a group of 8 may read past it.
struct Window_Axes {
  alignas(32) float axis[3][kMaxWindow + 8];
  Window_Axes(const float* xyz, std::size_t n) {
    const float ox = xyz[0], oy = xyz[1], oz = xyz[2];
    for (std::size_t i = 0; i < n; i++, xyz += 3) {
      axis[0][i] = xyz[0] - ox;
      axis[1][i] = xyz[1] - oy;
      axis[2][i] = xyz[2] - oz;
    }
    for (int a = 0; a < 3; a++) std::fill(axis[a] + n, axis[a] + n + 8, 0.0f);
  }
};

// The bound's bookkeeping, whichever way the sums are formed: it takes each
// offset's complete sum, and says when the bound has passed the cut-off.
struct Bound_Tally {
  double all_scale, cutoff2;
  double all = 0, bound = 0;
  bool passes(float offset_sum, double offset_scale) {
    const double sum = static_cast<double>(offset_sum) * (1 - kSumSlack);
    all += sum;
    bound = std::max({bound, all * all_scale, sum * offset_scale});
    return bound > cutoff2;
  }
};

using Pair_Group = Query_Window::Pair_Group;

double Bound_One_Pair_At_A_Time(const Window_Axes& w, const std::vector<Pair_Group>& groups, Bound_Tally tally) {
  float sum = 0;
  for (const Pair_Group& g : groups) {
    for (unsigned lane = 0; lane < 8; lane++) {
      if (g.mask[lane] == 0) continue;
      const unsigned i = g.first + lane, j = i + g.offset;
      const float dx = w.axis[0][i] - w.axis[0][j], dy = w.axis[1][i] - w.axis[1][j], dz = w.axis[2][i] - w.axis[2][j];
      const float delta = std::fabs(std::sqrt(dx * dx + dy * dy + dz * dz) - g.distance[lane]) - kDistanceSlack;
      if (delta > 0) sum += delta * delta;
    }
    if (!g.last_of_offset) continue;
    if (tally.passes(sum, g.offset_scale)) break;
    sum = 0;
  }
  return tally.bound;
}

__attribute__((target("avx2,fma"))) double Bound_By_Vectors(const Window_Axes& w, const std::vector<Pair_Group>& groups,
                                                            Bound_Tally tally) {
  const __m256 sign = _mm256_set1_ps(-0.0f), slack = _mm256_set1_ps(kDistanceSlack), zero = _mm256_setzero_ps();
  __m256 sum = zero;
  for (const Pair_Group& g : groups) {
    __m256 d2 = zero;
    for (int a = 0; a < 3; a++) {
      const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(w.axis[a] + g.first), _mm256_loadu_ps(w.axis[a] + g.first + g.offset));
      d2 = _mm256_fmadd_ps(diff, diff, d2);
    }
    __m256 delta = _mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_sqrt_ps(d2), _mm256_loadu_ps(g.distance)));
    delta = _mm256_mul_ps(_mm256_max_ps(_mm256_sub_ps(delta, slack), zero), _mm256_loadu_ps(g.mask));
    sum = _mm256_fmadd_ps(delta, delta, sum);
    if (!g.last_of_offset) continue;
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    if (tally.passes(_mm_cvtss_f32(s), g.offset_scale)) break;
    sum = zero;
  }
  return tally.bound;
}

bool Has_Vectors() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

}  // namespace

double Query_Window::lower_bound_squared(const float* xyz, double cutoff2, bool vectors) const {
  if (n_ < 2 || n_ > kMaxWindow) return 0;  // no pair, or longer than the bound takes
  const Window_Axes w(xyz, n_);
  const double n = static_cast<double>(n_);
  const Bound_Tally tally{1.0 / (n * n), cutoff2};
  return vectors && Has_Vectors() ? Bound_By_Vectors(w, groups_, tally) : Bound_One_Pair_At_A_Time(w, groups_, tally);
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
  const double lambda = Largest_Eigenvalue(M, 0.5 * (g_ + g_window), -HUGE_VAL);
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
