#include "engine/Confo_Lett.h"

#include <cmath>
#include <cstring>

#include "engine/Computation_Utility.h"

// ---- the model ------------------------------------------------------------
// Weights, normalising factors (sqrt of det of the precision matrix, to two
// decimals), means and precision matrices of the 17 Gaussians, in model-row
// order I J H K F E C D A B G L M N O P Q. Used exactly as stored: the
// weights sum to 0.9999 and are never renormalised.

const int Ori_id[17] = {73, 74, 72, 75, 70, 69, 67, 68, 65, 66, 71, 76, 77, 78, 79, 80, 81};

const int Ant_id[17] = {8, 9, 6, 7, 5, 4, 10, 2, 0, 1, 3, 11, 12, 13, 14, 15, 16};

const double Ori_pi[17] = {0.0819, 0.0727, 0.1617, 0.0594, 0.0491, 0.1158,
                           0.0749, 0.0544, 0.0433, 0.0387, 0.0556, 0.0533,
                           0.0371, 0.0315, 0.0214, 0.0318, 0.0173};

const double Ori_sig[17] = {1881.06, 1796.72, 10424.63, 254.11, 104.55, 108.95,
                            99.85,   77.74,   202.76,   66.29,  132.85, 40.02,
                            144.28,  73.52,   247.16,   206.13, 24.82};

const double Ori_mid[17][3] = {
    {1.517, 0.833, 1.517},  {1.577, 1.045, 1.55},   {1.55, 0.878, 1.552},
    {1.479, 0.699, 1.426},  {1.094, -2.722, 0.909}, {1.021, -2.977, 0.954},
    {1.014, -1.878, 1.138}, {0.786, -2.303, 1.028}, {1.025, -2.003, 1.551},
    {1.057, -2.94, 1.344},  {1.491, 2.087, 1.046},  {1.396, 0.754, 0.84},
    {1.466, 1.643, 1.44},   {1.121, 0.142, 1.49},   {1.537, -1.891, 1.484},
    {1.235, -2.982, 1.493}, {0.863, -0.372, 1.008}};

const double Ori_var[17][3][3] = {
    {{275.43, -28.322, 106.938}, {-28.322, 84.345, -46.14}, {106.938, -46.14, 214.445}},
    {{314.298, -10.252, 37.793}, {-10.252, 46.021, -69.977}, {37.793, -69.977, 332.804}},
    {{706.634, -93.94, 128.933}, {-93.94, 245.505, -171.758}, {128.933, -171.758, 786.116}},
    {{73.82, -13.74, 15.478}, {-13.74, 21.548, -25.281}, {15.478, -25.281, 75.727}},
    {{24.13, 1.909, -11.179}, {1.909, 10.921, -8.787}, {-11.179, -8.787, 53.04}},
    {{34.34, 4.171, -9.288}, {4.171, 15.243, -22.456}, {-9.288, -22.456, 56.837}},
    {{28.008, 4.114, 2.318}, {4.114, 6.183, -5.128}, {2.318, -5.128, 69.368}},
    {{56.205, 3.764, -10.83}, {3.764, 4.168, -2.148}, {-10.83, -2.148, 30.057}},
    {{30.524, 9.083, 6.041}, {9.083, 8.692, 5.674}, {6.041, 5.674, 228.584}},
    {{26.872, 4.632, 9.545}, {4.632, 4.865, -4.959}, {9.545, -4.959, 54.317}},
    {{163.926, 0.615, 1.975}, {0.615, 3.777, -3.748}, {1.975, -3.748, 32.287}},
    {{43.653, 2.493, -6.966}, {2.493, 1.425, -2.864}, {-6.966, -2.864, 34.454}},
    {{72.892, 2.13, 1.87}, {2.13, 4.842, -7.864}, {1.87, -7.864, 72.914}},
    {{25.283, 3.21, 9.908}, {3.21, 3.113, 0.872}, {9.908, 0.872, 82.959}},
    {{170.76, -0.715, -4.138}, {-0.715, 3.726, 3.069}, {-4.138, 3.069, 98.705}},
    {{47.969, 8.244, -4.912}, {8.244, 7.34, -6.57}, {-4.912, -6.57, 155.581}},
    {{28.408, 1.513, 3.38}, {1.513, 1.214, 0.059}, {3.38, 0.059, 19.549}}};

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
const char kNullLetter = 'R';
const double kNullDistance = -1.0;
const double kNullAngle = -9.9;
const double kNullProfile = -1.0;

// Half of d^T V d over the lower triangle of row l's precision matrix, with the
// torsion difference wrapped once into [-pi, pi]. The operation order is part
// of the result: letters must not move with a rearranged sum.
inline double Quadratic_Form(int l, const double* x) {
  const double d0 = x[0] - Ori_mid[l][0];
  double d1 = x[1] - Ori_mid[l][1];
  if (d1 > kPi) {
    d1 -= kTwoPi;
  } else if (d1 < -kPi) {
    d1 += kTwoPi;
  }
  const double d2 = x[2] - Ori_mid[l][2];
  const double(*v)[3] = Ori_var[l];
  double q = 0.0;
  q += ((0.5 * d0) * v[0][0]) * d0;
  q += (d1 * v[1][0]) * d0;
  q += ((0.5 * d1) * v[1][1]) * d1;
  q += (d2 * v[2][0]) * d0;
  q += (d2 * v[2][1]) * d1;
  q += ((0.5 * d2) * v[2][2]) * d2;
  return q;
}

// Weighted score of row l: (exp(-Q) * sig) * pi.
inline double Letter_Score(int l, const double* x) {
  return (std::exp(-Quadratic_Form(l, x)) * Ori_sig[l]) * Ori_pi[l];
}

// ---- all 17 rows at once ----------------------------------------------------
// The tables again, one array per column and padded to 24 rows, so that the
// quadratic forms of a triple are computed several rows at a time (2, 4 or 8,
// as wide as the processor's vectors). Every lane does exactly the operations
// of Quadratic_Form in the same order, so each form is bit for bit the same
// at every width; the padding rows are never read back as rows.
const int kPaddedRows = 24;

struct Model_Columns {
  alignas(64) double mid0[kPaddedRows];
  alignas(64) double mid1[kPaddedRows];
  alignas(64) double mid2[kPaddedRows];
  alignas(64) double v00[kPaddedRows];
  alignas(64) double v10[kPaddedRows];
  alignas(64) double v11[kPaddedRows];
  alignas(64) double v20[kPaddedRows];
  alignas(64) double v21[kPaddedRows];
  alignas(64) double v22[kPaddedRows];
  // log(sig * pi): the score of row l is about exp(log_weight[l] - Q_l).
  alignas(64) double log_weight[kPaddedRows];
  int vector_width;  // 2, 4 or 8 doubles
};

int Widest_Vectors() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 8;
  if (__builtin_cpu_supports("avx2")) return 4;
#endif
  return 2;
}

Model_Columns& Mutable_Columns() {
  static Model_Columns columns = [] {
    Model_Columns c{};
    for (int l = 0; l < 17; l++) {
      c.mid0[l] = Ori_mid[l][0];
      c.mid1[l] = Ori_mid[l][1];
      c.mid2[l] = Ori_mid[l][2];
      c.v00[l] = Ori_var[l][0][0];
      c.v10[l] = Ori_var[l][1][0];
      c.v11[l] = Ori_var[l][1][1];
      c.v20[l] = Ori_var[l][2][0];
      c.v21[l] = Ori_var[l][2][1];
      c.v22[l] = Ori_var[l][2][2];
      c.log_weight[l] = std::log(Ori_sig[l]) + std::log(Ori_pi[l]);
    }
    // Padding rows: zero forms for finite triples, never a candidate.
    for (int l = 17; l < kPaddedRows; l++) c.log_weight[l] = -HUGE_VAL;
    c.vector_width = Widest_Vectors();
    return c;
  }();
  return columns;
}

const Model_Columns& Columns() { return Mutable_Columns(); }

typedef double Rows2 __attribute__((vector_size(16)));
typedef long long Masks2 __attribute__((vector_size(16)));
typedef double Rows4 __attribute__((vector_size(32)));
typedef long long Masks4 __attribute__((vector_size(32)));
typedef double Rows8 __attribute__((vector_size(64)));
typedef long long Masks8 __attribute__((vector_size(64)));

#define QUENDLE_INLINE __attribute__((always_inline)) inline

// q[0 .. rows-1] for the first `rows` rows (17 rounded up to a whole vector).
template <typename Rows>
QUENDLE_INLINE void Forms_With(const Model_Columns& c, const double* x, double* q) {
  const int width = sizeof(Rows) / sizeof(double);
  const int rows = (17 + width - 1) / width * width;
  const double x0 = x[0], x1 = x[1], x2 = x[2];
  for (int b = 0; b < rows; b += width) {
    Rows mid0, mid1, mid2, v00, v10, v11, v20, v21, v22;
    std::memcpy(&mid0, c.mid0 + b, sizeof(Rows));
    std::memcpy(&mid1, c.mid1 + b, sizeof(Rows));
    std::memcpy(&mid2, c.mid2 + b, sizeof(Rows));
    std::memcpy(&v00, c.v00 + b, sizeof(Rows));
    std::memcpy(&v10, c.v10 + b, sizeof(Rows));
    std::memcpy(&v11, c.v11 + b, sizeof(Rows));
    std::memcpy(&v20, c.v20 + b, sizeof(Rows));
    std::memcpy(&v21, c.v21 + b, sizeof(Rows));
    std::memcpy(&v22, c.v22 + b, sizeof(Rows));
    const Rows d0 = x0 - mid0;
    const Rows raw = x1 - mid1;
    // The torsion difference wrapped once: both wrapped values and both tests
    // are formed for every lane and the lane keeps the one it needs.
    const Rows down = raw - kTwoPi;
    const Rows up = raw + kTwoPi;
    const Rows d1 = raw > kPi ? down : (raw < -kPi ? up : raw);
    const Rows d2 = x2 - mid2;
    // The sum starts from 0; the first term is +0, positive, +inf or NaN
    // (d0 times itself and a positive entry), which 0 + leaves unchanged.
    Rows s = ((0.5 * d0) * v00) * d0;
    s += (d1 * v10) * d0;
    s += ((0.5 * d1) * v11) * d1;
    s += (d2 * v20) * d0;
    s += (d2 * v21) * d1;
    s += ((0.5 * d2) * v22) * d2;
    std::memcpy(q + b, &s, sizeof(Rows));
  }
}

// Reductions over the lanes of a vector, halving it at each step. The lanes
// of `top` are never NaN, so the order of the comparisons does not matter.
QUENDLE_INLINE double Greatest_Lane(Rows2 v) { return v[0] > v[1] ? v[0] : v[1]; }
QUENDLE_INLINE long long Sum_Of_Lanes(Masks2 v) { return v[0] + v[1]; }

template <typename Half, typename Whole>
QUENDLE_INLINE void Halves(const Whole& v, Half& low, Half& high) {
  std::memcpy(&low, &v, sizeof(Half));
  std::memcpy(&high, reinterpret_cast<const char*>(&v) + sizeof(Half), sizeof(Half));
}

QUENDLE_INLINE double Greatest_Lane(Rows4 v) {
  Rows2 low, high;
  Halves(v, low, high);
  return Greatest_Lane(low > high ? low : high);
}
QUENDLE_INLINE double Greatest_Lane(Rows8 v) {
  Rows4 low, high;
  Halves(v, low, high);
  return Greatest_Lane(low > high ? low : high);
}
QUENDLE_INLINE long long Sum_Of_Lanes(Masks4 v) {
  Masks2 low, high;
  Halves(v, low, high);
  return Sum_Of_Lanes(low + high);
}
QUENDLE_INLINE long long Sum_Of_Lanes(Masks8 v) {
  Masks4 low, high;
  Halves(v, low, high);
  return Sum_Of_Lanes(low + high);
}

// The strict first-wins choice over the rows whose `skip` flag is clear, on the
// exact scores: what btb_stc's loop gives when the skipped rows cannot win.
__attribute__((noinline)) int Choose_Exact(const double* q, const bool* skip) {
  double best = -1.0;
  int chosen = 16;
  for (int l = 0; l < 17; l++) {
    if (skip[l]) continue;
    const double s = (std::exp(-q[l]) * Ori_sig[l]) * Ori_pi[l];
    if (s > best) {
      best = s;
      chosen = l;
    }
  }
  return chosen;
}

// Model row of the letter that btb_stc chooses at x, usually without a single
// exponential. Row l's score (exp(-Q_l) * sig_l) * pi_l is exp(log_weight_l -
// Q_l) up to a few roundings, each a relative error below 2^-52, so in log
// terms the computed score is within 1e-13 of log_weight_l - Q_l as long as
// nothing underflows. A row whose estimate lies more than kMargin (1e-6, far
// beyond those errors) below the best estimate therefore scores strictly less
// than the best row and can neither win nor tie; only the rows within the
// margin are scored exactly, in row order, by the loop's own rule.
// Rows whose form is NaN or +infinity never win the loop (a NaN score is
// never greater, and a zero score loses to the positive best), and their
// estimates are never candidates. When the best estimate is so small that
// the scores approach the subnormal range, or every estimate is NaN, the full
// loop decides.
template <typename Rows, typename Masks>
QUENDLE_INLINE int Best_Row_With(const Model_Columns& c, const double* x) {
  const int width = sizeof(Rows) / sizeof(double);
  const int rows = (17 + width - 1) / width * width;
  const double kMargin = 1e-6;
  const double kLowest = -600.0;  // exp(-600) is far above every underflow
  alignas(64) double q[kPaddedRows];
  alignas(64) double estimate[kPaddedRows];
  Forms_With<Rows>(c, x, q);

  Rows top, qb, lw;
  for (int k = 0; k < width; k++) top[k] = -HUGE_VAL;
  for (int b = 0; b < rows; b += width) {
    std::memcpy(&qb, q + b, sizeof(Rows));
    std::memcpy(&lw, c.log_weight + b, sizeof(Rows));
    const Rows e = lw - qb;
    std::memcpy(estimate + b, &e, sizeof(Rows));
    top = e > top ? e : top;
  }
  const double best = Greatest_Lane(top);
  bool skip[17];
  if (!(best >= kLowest)) {
    for (int l = 0; l < 17; l++) skip[l] = false;
    return Choose_Exact(q, skip);
  }

  // Rows within the margin: how many, and (when one) which.
  const double floor = best - kMargin;
  Masks count = {}, which = {}, row = {};
  Rows eb;
  for (int b = 0; b < rows; b += width) {
    std::memcpy(&eb, estimate + b, sizeof(Rows));
    for (int k = 0; k < width; k++) row[k] = b + k;
    const Masks in = eb >= floor;
    count -= in;
    which += in & row;
  }
  const long long candidates = Sum_Of_Lanes(count);
  const long long only = Sum_Of_Lanes(which);
  // A single candidate wins outright: its score is positive, above the
  // loop's starting value of -1.
  if (candidates == 1) return static_cast<int>(only);
  for (int l = 0; l < 17; l++) skip[l] = !(estimate[l] >= floor);
  return Choose_Exact(q, skip);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUENDLE_WIDE_VECTORS 1
__attribute__((target("avx512f"))) int Best_Row_8(const Model_Columns& c, const double* x) {
  return Best_Row_With<Rows8, Masks8>(c, x);
}
__attribute__((target("avx2"))) int Best_Row_4(const Model_Columns& c, const double* x) {
  return Best_Row_With<Rows4, Masks4>(c, x);
}
__attribute__((target("avx512f"))) void Forms_8(const Model_Columns& c, const double* x, double* q) {
  Forms_With<Rows8>(c, x, q);
}
__attribute__((target("avx2"))) void Forms_4(const Model_Columns& c, const double* x, double* q) {
  Forms_With<Rows4>(c, x, q);
}
#endif

int Best_Row(const double* x) {
  const Model_Columns& c = Columns();
#ifdef QUENDLE_WIDE_VECTORS
  if (c.vector_width == 8) return Best_Row_8(c, x);
  if (c.vector_width == 4) return Best_Row_4(c, x);
#endif
  return Best_Row_With<Rows2, Masks2>(c, x);
}

// q[0..16]: the quadratic forms of all rows (q holds kPaddedRows entries).
void All_Quadratic_Forms(const double* x, double* q) {
  const Model_Columns& c = Columns();
#ifdef QUENDLE_WIDE_VECTORS
  if (c.vector_width == 8) return Forms_8(c, x, q);
  if (c.vector_width == 4) return Forms_4(c, x, q);
#endif
  Forms_With<Rows2>(c, x, q);
}

// to - from, as XYZ's operator- forms it.
inline void Difference(double* out, const XYZ& to, const XYZ& from) {
  out[0] = to.x - from.x;
  out[1] = to.y - from.y;
  out[2] = to.z - from.z;
}

inline double Length_Of(double* v) { return std::sqrt(dot(v, v)); }

// Angle between consecutive vectors p and q of known lengths; the two
// divisions are done in this order.
inline double Angle_Between(double* p, double lp, double* q, double lq) {
  return std::acos(limit((dot(p, q) / lp) / lq, -1.0, 1.0));
}

inline void Null_Profile_Row(double* row) {
  for (int k = 0; k < 17; k++) row[k] = kNullProfile;
}

}  // namespace

// For the tests, which hold every vector width against the plain loops: use
// `width` (2, 4 or 8) doubles per vector when the processor has them, and
// return the width in use.
int Confo_Lett_Use_Vector_Width(int width) {
  Model_Columns& c = Mutable_Columns();
  if ((width == 2 || width == 4 || width == 8) && width <= Widest_Vectors()) c.vector_width = width;
  return c.vector_width;
}

Confo_Lett::Confo_Lett() {
  axis_z[0] = 0.0;
  axis_z[1] = 0.0;
  axis_z[2] = 1.0;
  axis_x[0] = 1.0;
  axis_x[1] = 0.0;
  axis_x[2] = 0.0;
  dist_min = 2.5;
  dist_max = 4.5;
}

Confo_Lett::~Confo_Lett() {}

// ---- scoring of one triple -------------------------------------------------

double Confo_Lett::gaussian(int row, double* x) {
  return std::exp(-Quadratic_Form(row, x)) * Ori_sig[row];
}

void Confo_Lett::profile_stc(double* x, double* prob) {
  alignas(64) double q[kPaddedRows];
  All_Quadratic_Forms(x, q);
  double sum = 0.0;
  for (int l = 0; l < 17; l++) {
    const double s = (std::exp(-q[l]) * Ori_sig[l]) * Ori_pi[l];
    prob[Ori_id[l] - 65] = s;
    sum += s;
  }
  for (int k = 0; k < 17; k++) prob[k] /= sum;
}

int Confo_Lett::btb_stc(double* x) { return Ori_id[Best_Row(x)]; }

int Confo_Lett::Confo_Check_Lett(int letter, double* x) {
  const double t = Letter_Score(Ant_id[letter], x);
  int count = 0;
  for (int k = 0; k < 17; k++) {
    if (k == letter) continue;
    if (Letter_Score(Ant_id[k], x) > t) count++;
  }
  return count;
}

// ---- letters along a CA trace ----------------------------------------------

void Confo_Lett::btb_ori(double* dist, double* bend, double* tors, int n, XYZ* ca, char* letters,
                         double** profile) {
  if (n <= 0) return;
  if (n <= 2) {
    for (int i = 0; i < n; i++) {
      if (dist) dist[i] = kNullDistance;
      if (bend) bend[i] = kNullAngle;
      if (tors) tors[i] = kNullAngle;
      if (letters) letters[i] = kNullLetter;
      if (profile) Null_Profile_Row(profile[i]);
    }
    if (n == 2) {
      Difference(bond_prev, ca[1], ca[0]);
      if (dist) dist[1] = Length_Of(bond_prev);
    }
    return;
  }

  auto is_break = [this](double d) { return d < dist_min || d > dist_max; };

  if (letters) {
    for (int i = 0; i < n; i++) letters[i] = ' ';
  }
  Difference(bond_prev, ca[1], ca[0]);
  const double d0 = Length_Of(bond_prev);
  Difference(bond_cur, ca[2], ca[1]);
  const double d1 = Length_Of(bond_cur);
  cross(norm_prev, bond_prev, bond_cur);
  double len_norm_prev = Length_Of(norm_prev);
  ang[0] = Angle_Between(bond_prev, d0, bond_cur, d1);

  if (dist) {
    dist[0] = kNullDistance;
    dist[1] = d0;
    dist[2] = d1;
  }
  if (bend) {
    bend[0] = kNullAngle;
    bend[1] = kNullAngle;
    bend[2] = ang[0];
  }
  if (tors) {
    tors[0] = kNullAngle;
    tors[1] = kNullAngle;
    tors[2] = kNullAngle;
  }

  // Residue r is null once a break has been seen in bond r-2 or r-1; the break
  // in bond r itself is met when r's window is complete. last_break is the
  // highest broken bond met so far (-3: none, so that residues 0 and 1 are
  // covered only by the chain-end rule below).
  int last_break = -3;
  if (is_break(d0)) last_break = 0;
  if (is_break(d1)) last_break = 1;
  if (letters) {
    letters[0] = kNullLetter;
    letters[1] = kNullLetter;
    letters[n - 1] = kNullLetter;
    if (last_break >= 0) letters[2] = kNullLetter;
    if (last_break == 1 && n > 3) letters[3] = kNullLetter;
  }
  if (profile) {
    Null_Profile_Row(profile[0]);
    Null_Profile_Row(profile[1]);
    Null_Profile_Row(profile[n - 1]);
    if (last_break >= 0) Null_Profile_Row(profile[2]);
    if (last_break == 1 && n > 3) Null_Profile_Row(profile[3]);
  }
  for (int k = 0; k < 3; k++) bond_prev[k] = bond_cur[k];
  double len_bond_prev = d1;

  for (int i = 3; i < n; i++) {
    const int r = i - 1;
    Difference(bond_cur, ca[i], ca[i - 1]);
    const double d = Length_Of(bond_cur);
    cross(norm_cur, bond_prev, bond_cur);
    const double len_norm_cur = Length_Of(norm_cur);
    double t = Angle_Between(norm_prev, len_norm_prev, norm_cur, len_norm_cur);
    if (dot(norm_prev, bond_cur) < 0) t = -t;
    ang[1] = t;
    ang[2] = Angle_Between(bond_prev, len_bond_prev, bond_cur, d);

    if (dist) dist[i] = d;
    if (bend) bend[i] = ang[2];
    if (tors) tors[i] = ang[1];

    // A residue whose own last bond breaks is nulled right after scoring,
    // so its score is only worth computing when that bond holds.
    const bool breaks_here = is_break(d);
    const bool scored = last_break < r - 2 && !breaks_here;
    if (letters) {
      if (scored) letters[r] = static_cast<char>(btb_stc(ang));
      if (breaks_here) {
        letters[i - 1] = kNullLetter;
        letters[i] = kNullLetter;
        if (i + 1 < n) letters[i + 1] = kNullLetter;
      }
    }
    if (profile) {
      if (scored) profile_stc(ang, profile[r]);
      if (breaks_here) {
        Null_Profile_Row(profile[i - 1]);
        Null_Profile_Row(profile[i]);
        if (i + 1 < n) Null_Profile_Row(profile[i + 1]);
      }
    }
    if (breaks_here) last_break = i - 1;

    for (int k = 0; k < 3; k++) {
      bond_prev[k] = bond_cur[k];
      norm_prev[k] = norm_cur[k];
    }
    len_bond_prev = d;
    len_norm_prev = len_norm_cur;
    ang[0] = ang[2];
  }
}

// ---- trace building from internal coordinates ------------------------------

namespace {

const double kHalfTurn = 3.141592653589793;
const double kDefaultBond = 3.8;  // CA-CA distance when none is given

// Universal_Rotation divides by the axis length: it needs a sum of squares
// that is neither zero, subnormal nor infinite.
bool Usable_Axis(const double* v) {
  return std::isnormal(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// A vector perpendicular to the non-zero v, of length between 1 and sqrt(2):
// v crossed with the coordinate axis it leans on least, scaled so that no
// square can overflow or vanish.
void Perpendicular_To(const double* v, double* out) {
  const double ax = std::fabs(v[0]);
  const double ay = std::fabs(v[1]);
  const double az = std::fabs(v[2]);
  if (ax <= ay && ax <= az) {  // v x (1, 0, 0)
    out[0] = 0.0;
    out[1] = v[2];
    out[2] = -v[1];
  } else if (ay <= az) {  // v x (0, 1, 0)
    out[0] = -v[2];
    out[1] = 0.0;
    out[2] = v[0];
  } else {  // v x (0, 0, 1)
    out[0] = v[1];
    out[1] = -v[0];
    out[2] = 0.0;
  }
  const double big = std::fmax(std::fabs(out[0]), std::fmax(std::fabs(out[1]), std::fabs(out[2])));
  for (int k = 0; k < 3; k++) out[k] /= big;
}

// Cosine of the angle between u and v as (u.v) / sqrt(|u|^2 |v|^2).
double Cosine_Of(double* u, double* v) { return dot(u, v) / std::sqrt(dot(u, u) * dot(v, v)); }

}  // namespace

int Confo_Lett::Confo_Check_Space(XYZ* ca, XYZ p, int n, double r) {
  int count = 0;
  for (int i = 0; i < n; i++)
    if (r * r > ca[i].distance_square(p)) count++;
  return count;
}

void Confo_Lett::Get_Initial(XYZ* a, XYZ* b, double (*R1)[3], double (*R2)[3]) {
  // R1: turn the first bond of b onto the direction of the first bond of a.
  (a[1] - a[0]).xyz2double(ini_a1);
  (b[1] - b[0]).xyz2double(ini_b1);
  const double c1 = Cosine_Of(ini_a1, ini_b1);
  const double alpha = std::acos(limit(c1, -1.0, 1.0));
  cross(ini_axis, ini_b1, ini_a1);
  if (std::isnan(alpha)) {
    Matrix_Unit(R1, 1.0);  // a first bond of length 0: no direction to follow
  } else if (Usable_Axis(ini_axis)) {
    Universal_Rotation(ini_axis, alpha, R1);
  } else if (c1 < 0.0) {
    // Opposite bonds: any axis perpendicular to b's bond turns it by pi.
    Perpendicular_To(ini_b1, ini_axis);
    Universal_Rotation(ini_axis, kHalfTurn, R1);
  } else {
    Matrix_Unit(R1, 1.0);  // parallel bonds
  }

  // R2: turn about a's first bond until b's plane lies on a's plane.
  (a[2] - a[0]).xyz2double(ini_a2);
  (b[2] - b[0]).xyz2double(ini_b2);
  // Collinearity of b is judged before the turn, whose rounding would lend
  // three points on a line a plane of noise.
  double b_normal[3];
  cross(b_normal, ini_b1, ini_b2);
  Vector_Multiply(ini_tmp, R1, ini_b2);
  for (int k = 0; k < 3; k++) ini_b2[k] = ini_tmp[k];
  cross(ini_nb, ini_a1, ini_b2);
  cross(ini_na, ini_a1, ini_a2);
  cross(ini_tmp, ini_nb, ini_na);
  const double c2 = Cosine_Of(ini_nb, ini_na);
  double beta = std::acos(limit(c2, -1.0, 1.0));
  if (dot(ini_tmp, ini_a1) < 0.0) beta = -beta;
  if (std::isnan(beta) || !Usable_Axis(ini_a1) || !Usable_Axis(ini_na) || !Usable_Axis(b_normal)) {
    // Three collinear points on either side: there is no plane to match.
    Matrix_Unit(R2, 1.0);
    return;
  }
  // Normals exactly (anti)parallel: the turn is exactly 0 or pi, not the
  // arc cosine of a cosine one rounding away from +-1.
  if (ini_tmp[0] == 0.0 && ini_tmp[1] == 0.0 && ini_tmp[2] == 0.0)
    beta = (c2 < 0.0) ? kHalfTurn : 0.0;
  Universal_Rotation(ini_a1, beta, R2);
}

void Confo_Lett::ctc_ori(double* dist, double* bend, double* tors, int n, XYZ* ca, XYZ* ref) {
  Matrix_Unit(rot_acc, 1.0);
  for (int i = 0; i < n; i++) {
    const double len = dist ? dist[i] : kDefaultBond;
    if (i == 0) {
      ca[0] = XYZ(0.0, 0.0, 0.0);
      continue;
    }
    if (i == 1) {
      ca[1] = XYZ(len, 0.0, 0.0);
      continue;
    }
    // Bond i is the local (L, 0, 0) of its frame: bond i-1's frame turned
    // about its own x axis by the torsion, then about its new z by the bend.
    Universal_Rotation(axis_z, bend[i], rot_bend);
    Vector_Dot(vec_loc, len, axis_x, 3);
    if (i == 2) {
      Matrix_Multiply(rot_new, rot_acc, rot_bend);
    } else {
      Universal_Rotation(axis_x, tors[i], rot_tors);
      Matrix_Multiply(rot_step, rot_tors, rot_bend);
      Matrix_Multiply(rot_new, rot_acc, rot_step);
    }
    Vector_Multiply(vec_glob, rot_new, vec_loc);
    Matrix_Equal(rot_acc, rot_new);
    XYZ step;
    step.double2xyz(vec_glob);
    ca[i] = ca[i - 1] + step;
  }
  if (ref == nullptr || n <= 2) return;

  // Superimpose on ref's first three points; ca[0] is the origin, so the
  // rotation alone carries the trace before the shift to ref[0].
  XYZ target[3] = {ref[0], ref[1], ref[2]};
  XYZ moved[3] = {ca[0], ca[1], ca[2]};
  Get_Initial(target, moved, rot_ini1, rot_ini2);
  Matrix_Multiply(rot_new, rot_ini2, rot_ini1);
  for (int i = 0; i < n; i++) {
    ca[i].xyz2double(vec_loc);
    Vector_Multiply(vec_glob, rot_new, vec_loc);
    XYZ turned;
    turned.double2xyz(vec_glob);
    ca[i] = target[0] + turned;
  }
}
