// The optimised letter engine and reader against straightforward reference
// versions written here: the letter choice that skips rows which cannot win,
// the profile computed four or eight rows at a time, the pass over a trace,
// and the reader's line source, key set and coordinate conversion. Every
// result must be the same bit for bit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/Confo_Lett.h"
#include "engine/Quendle.h"
#include "engine/XYZ.h"

namespace {

// Each scoring and trace test runs at every vector width the processor has.
class Vector_Width_Test : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    widest_ = Confo_Lett_Use_Vector_Width(8);
    if (GetParam() > widest_) GTEST_SKIP() << "no " << GetParam() << "-wide vectors here";
    ASSERT_EQ(Confo_Lett_Use_Vector_Width(GetParam()), GetParam());
  }
  void TearDown() override { Confo_Lett_Use_Vector_Width(widest_); }

private:
  int widest_ = 2;
};

class DifferentialScoring : public Vector_Width_Test {};
class DifferentialTrace : public Vector_Width_Test {};

// ---- reference scoring: the loops exactly as the rules state them ----------

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

double Ref_Form(int l, const double* x) {
  double d[3];
  d[0] = x[0] - Ori_mid[l][0];
  d[1] = x[1] - Ori_mid[l][1];
  if (d[1] > kPi)
    d[1] -= kTwoPi;
  else if (d[1] < -kPi)
    d[1] += kTwoPi;
  d[2] = x[2] - Ori_mid[l][2];
  double q = 0.0;
  for (int j = 0; j < 3; j++)
    for (int k = 0; k <= j; k++) {
      const double c = j == k ? 0.5 : 1.0;
      q += ((c * d[j]) * Ori_var[l][j][k]) * d[k];
    }
  return q;
}

double Ref_Score(int l, const double* x) {
  return (std::exp(-Ref_Form(l, x)) * Ori_sig[l]) * Ori_pi[l];
}

int Ref_Choice(const double* x) {
  double best = -1.0;
  int chosen = 16;
  for (int l = 0; l < 17; l++) {
    const double s = Ref_Score(l, x);
    if (s > best) {
      best = s;
      chosen = l;
    }
  }
  return Ori_id[chosen];
}

void Ref_Profile(const double* x, double* prob) {
  double sum = 0.0;
  for (int l = 0; l < 17; l++) {
    const double s = Ref_Score(l, x);
    prob[Ori_id[l] - 65] = s;
    sum += s;
  }
  for (int k = 0; k < 17; k++) prob[k] /= sum;
}

// Same value, or both NaN.
bool Same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint64_t ua, ub;
  std::memcpy(&ua, &a, 8);
  std::memcpy(&ub, &b, 8);
  return ua == ub;
}

std::string Show(const double* x) {
  char text[160];
  std::snprintf(text, sizeof text, "(%a, %a, %a) = (%.17g, %.17g, %.17g)", x[0], x[1], x[2], x[0],
                x[1], x[2]);
  return text;
}

// Checks every scoring method at x; returns false (after one failure report)
// on the first difference, so a broken build does not print thousands.
bool Check_Triple(Confo_Lett& engine, const double* triple) {
  double x[3] = {triple[0], triple[1], triple[2]};
  const int expected = Ref_Choice(x);
  const int got = engine.btb_stc(x);
  if (got != expected) {
    ADD_FAILURE() << "btb_stc at " << Show(x) << ": " << static_cast<char>(got) << ", expected "
                  << static_cast<char>(expected);
    return false;
  }
  double want[17], have[17];
  Ref_Profile(x, want);
  engine.profile_stc(x, have);
  for (int k = 0; k < 17; k++) {
    if (!Same(want[k], have[k])) {
      ADD_FAILURE() << "profile_stc entry " << k << " at " << Show(x) << ": " << have[k]
                    << ", expected " << want[k];
      return false;
    }
  }
  for (int l = 0; l < 17; l++) {
    const double g = engine.gaussian(l, x);
    if (!Same(g, std::exp(-Ref_Form(l, x)) * Ori_sig[l])) {
      ADD_FAILURE() << "gaussian row " << l << " at " << Show(x);
      return false;
    }
  }
  return true;
}

double Next_Up(double v, int steps) {
  for (int i = 0; i < steps; i++) v = std::nextafter(v, HUGE_VAL);
  for (int i = 0; i > steps; i--) v = std::nextafter(v, -HUGE_VAL);
  return v;
}

// ---- triples -------------------------------------------------------------------

TEST_P(DifferentialScoring, RandomTriplesOverTheWholeAngleRange) {
  Confo_Lett engine;
  std::mt19937_64 rng(20240501);
  std::uniform_real_distribution<double> bend(0.0, kPi), tors(-kPi, kPi);
  for (int i = 0; i < 150000; i++) {
    const double x[3] = {bend(rng), tors(rng), bend(rng)};
    if (!Check_Triple(engine, x)) return;
  }
}

TEST_P(DifferentialScoring, RandomTriplesNearEachMean) {
  Confo_Lett engine;
  std::mt19937_64 rng(7);
  for (int l = 0; l < 17; l++) {
    for (const double spread : {1e-12, 1e-6, 1e-3, 0.05, 0.3, 1.0}) {
      std::normal_distribution<double> noise(0.0, spread);
      for (int i = 0; i < 3000; i++) {
        const double x[3] = {Ori_mid[l][0] + noise(rng), Ori_mid[l][1] + noise(rng),
                             Ori_mid[l][2] + noise(rng)};
        if (!Check_Triple(engine, x)) return;
      }
    }
    // The mean itself and its neighbours one and two ulps away.
    for (int a = -2; a <= 2; a++)
      for (int b = -2; b <= 2; b++)
        for (int c = -2; c <= 2; c++) {
          const double x[3] = {Next_Up(Ori_mid[l][0], a), Next_Up(Ori_mid[l][1], b),
                               Next_Up(Ori_mid[l][2], c)};
          if (!Check_Triple(engine, x)) return;
        }
  }
}

// Points where two rows score (almost) the same: on the segment between the
// means of rows a and b, bisect on the sign of score_a - score_b, then look at
// every triple a few ulps around the crossing, where the two scores are equal
// or differ in their last bits.
TEST_P(DifferentialScoring, NearTiesBetweenEveryPairOfRows) {
  Confo_Lett engine;
  int exact_ties = 0;
  for (int a = 0; a < 17; a++) {
    for (int b = a + 1; b < 17; b++) {
      double lo = 0.0, hi = 1.0;
      auto at = [&](double t, double* x) {
        for (int k = 0; k < 3; k++) x[k] = Ori_mid[a][k] + t * (Ori_mid[b][k] - Ori_mid[a][k]);
      };
      double x[3];
      at(lo, x);
      const bool a_first = Ref_Score(a, x) > Ref_Score(b, x);
      at(hi, x);
      if ((Ref_Score(a, x) > Ref_Score(b, x)) == a_first) continue;  // no crossing
      for (int it = 0; it < 200 && lo < hi; it++) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        at(mid, x);
        if ((Ref_Score(a, x) > Ref_Score(b, x)) == a_first)
          lo = mid;
        else
          hi = mid;
      }
      at(lo, x);
      for (int i = -6; i <= 6; i++)
        for (int j = -6; j <= 6; j++)
          for (int k = -3; k <= 3; k++) {
            const double y[3] = {Next_Up(x[0], i), Next_Up(x[1], j), Next_Up(x[2], k)};
            if (Ref_Score(a, y) == Ref_Score(b, y)) exact_ties++;
            if (!Check_Triple(engine, y)) return;
          }
    }
  }
  // The walk must actually have met exact ties, where first-row-wins decides.
  EXPECT_GT(exact_ties, 0);
}

// Torsions whose difference from a mean sits at the wrap points +-pi.
TEST_P(DifferentialScoring, TorsionsAtTheWrapPoints) {
  Confo_Lett engine;
  for (int l = 0; l < 17; l++) {
    for (const double side : {kPi, -kPi}) {
      const double t = Ori_mid[l][1] + side;
      for (int u = -3; u <= 3; u++) {
        const double x[3] = {Ori_mid[l][0], Next_Up(t, u), Ori_mid[l][2]};
        if (!Check_Triple(engine, x)) return;
        const double y[3] = {1.0, Next_Up(t, u), 1.2};
        if (!Check_Triple(engine, y)) return;
      }
    }
  }
  for (const double t : {kPi, -kPi, Next_Up(kPi, 1), Next_Up(-kPi, -1), 3 * kPi, -3 * kPi}) {
    const double x[3] = {1.5, t, 1.5};
    if (!Check_Triple(engine, x)) return;
  }
}

// Far from every mean: scores far below the best, all scores underflowing to
// zero (row I wins the all-zero tie), infinities, NaN, signed zeros and
// subnormal numbers.
TEST_P(DifferentialScoring, ExtremeAndNonFiniteTriples) {
  Confo_Lett engine;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> values = {0.0,
                                      -0.0,
                                      DBL_TRUE_MIN,
                                      -DBL_TRUE_MIN,
                                      DBL_MIN,
                                      1e-300,
                                      1.0,
                                      -1.0,
                                      kPi,
                                      -kPi,
                                      4.0,
                                      -7.5,
                                      10.0,
                                      25.0,
                                      -40.0,
                                      100.0,
                                      1e3,
                                      -1e5,
                                      1e10,
                                      1e100,
                                      1e154,
                                      -1e154,
                                      1e200,
                                      1e300,
                                      DBL_MAX,
                                      -DBL_MAX,
                                      inf,
                                      -inf,
                                      nan};
  for (double a : values)
    for (double b : values)
      for (double c : values) {
        const double x[3] = {a, b, c};
        if (!Check_Triple(engine, x)) return;
      }
}

// Along rays from each mean the best score falls through the range where
// the fast path hands over to the full loop (best log-score near -600) and on
// into underflow, where ties among zeros decide.
TEST_P(DifferentialScoring, RaysIntoTheUnderflowRange) {
  Confo_Lett engine;
  std::mt19937_64 rng(99);
  std::normal_distribution<double> dir(0.0, 1.0);
  for (int ray = 0; ray < 200; ray++) {
    const int l = ray % 17;
    const double v[3] = {dir(rng), dir(rng), dir(rng)};
    for (double r = 0.5; r < 40.0; r *= 1.01) {
      const double x[3] = {Ori_mid[l][0] + r * v[0], Ori_mid[l][1] + r * v[1],
                           Ori_mid[l][2] + r * v[2]};
      if (!Check_Triple(engine, x)) return;
    }
  }
}

// ---- traces ----------------------------------------------------------------------

// The pass over a trace as the rules state it: every window measured with
// plain vector arithmetic, every residue scored by the reference loop, the
// null marks applied in the stated order.
struct Ref_Outputs {
  std::vector<double> dist, bend, tors, profile;
  std::string letters;
};

double Dot(const double* a, const double* b) {
  double s = 0.0;
  s += a[0] * b[0];
  s += a[1] * b[1];
  s += a[2] * b[2];
  return s;
}

void Cross(double* out, const double* a, const double* b) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

double Clamp(double v) {
  if (v >= 1.0) return 1.0;
  if (v <= -1.0) return -1.0;
  return v;
}

double Angle(const double* p, double lp, const double* q, double lq) {
  return std::acos(Clamp((Dot(p, q) / lp) / lq));
}

Ref_Outputs Ref_Trace(const std::vector<XYZ>& ca) {
  const int n = static_cast<int>(ca.size());
  Ref_Outputs o;
  o.dist.assign(ca.size(), -1.0);
  o.bend.assign(ca.size(), -9.9);
  o.tors.assign(ca.size(), -9.9);
  o.profile.assign(ca.size() * 17, -1.0);
  o.letters.assign(ca.size(), 'R');
  if (n <= 2) {
    if (n == 2) {
      const double b[3] = {ca[1].x - ca[0].x, ca[1].y - ca[0].y, ca[1].z - ca[0].z};
      o.dist[1] = std::sqrt(Dot(b, b));
    }
    return o;
  }
  auto bond = [&](int i, double* b) {  // CA(i+1) - CA(i)
    b[0] = ca[i + 1].x - ca[i].x;
    b[1] = ca[i + 1].y - ca[i].y;
    b[2] = ca[i + 1].z - ca[i].z;
  };
  std::vector<double> len(ca.size(), 0.0);
  std::vector<int> broken(ca.size(), 0);
  for (int i = 0; i + 1 < n; i++) {
    double b[3];
    bond(i, b);
    len[i] = std::sqrt(Dot(b, b));
    broken[i] = len[i] < 2.5 || len[i] > 4.5;
    o.dist[i + 1] = len[i];
  }
  for (int i = 0; i < n; i++) o.letters[i] = ' ';
  // bend[i]: angle between bonds i-2 and i-1 (at CA(i-1)).
  for (int i = 2; i < n; i++) {
    double p[3], q[3];
    bond(i - 2, p);
    bond(i - 1, q);
    o.bend[i] = Angle(p, len[i - 2], q, len[i - 1]);
  }
  // tors[i]: dihedral of CA(i-3) .. CA(i).
  for (int i = 3; i < n; i++) {
    double b1[3], b2[3], b3[3], m[3], w[3];
    bond(i - 3, b1);
    bond(i - 2, b2);
    bond(i - 1, b3);
    Cross(m, b1, b2);
    Cross(w, b2, b3);
    double t = Angle(m, std::sqrt(Dot(m, m)), w, std::sqrt(Dot(w, w)));
    if (Dot(m, b3) < 0) t = -t;
    o.tors[i] = t;
  }
  // Letters: residue r (2 .. n-2) from the triple (bend[r], tors[r+1], bend[r+1]),
  // null when any of bonds r-2, r-1, r is broken.
  o.letters[0] = o.letters[1] = o.letters[n - 1] = 'R';
  for (int r = 2; r + 1 < n; r++) {
    const bool null_residue = broken[r - 2] || broken[r - 1] || broken[r];
    if (null_residue) {
      o.letters[r] = 'R';
      continue;
    }
    const double x[3] = {o.bend[r], o.tors[r + 1], o.bend[r + 1]};
    o.letters[r] = static_cast<char>(Ref_Choice(x));
    Ref_Profile(x, &o.profile[17 * r]);
  }
  // A break nulls its own two ends and the residue after (they can never be
  // scored with it inside the window).
  for (int i = 0; i + 1 < n; i++) {
    if (!broken[i]) continue;
    for (int r = i; r <= i + 2 && r < n; r++) {
      o.letters[r] = 'R';
      for (int k = 0; k < 17; k++) o.profile[17 * r + k] = -1.0;
    }
  }
  for (int k = 0; k < 17; k++) {
    o.profile[k] = -1.0;
    o.profile[17 + k] = -1.0;
    o.profile[17 * (n - 1) + k] = -1.0;
  }
  return o;
}

// Every combination of requested outputs gives the reference's values.
bool Check_Trace(const std::vector<XYZ>& trace, const std::string& what) {
  const Ref_Outputs want = Ref_Trace(trace);
  const int n = static_cast<int>(trace.size());
  Confo_Lett engine;
  for (int mask = 0; mask < 32; mask++) {
    std::vector<XYZ> ca = trace;
    std::vector<double> dist(trace.size() + 1, 7.0), bend(trace.size() + 1, 7.0),
        tors(trace.size() + 1, 7.0), store(17 * (trace.size() + 1), 7.0);
    std::vector<char> letters(trace.size() + 1, '#');
    std::vector<double*> rows(trace.size() + 1);
    for (std::size_t i = 0; i < rows.size(); i++) rows[i] = store.data() + 17 * i;
    engine.btb_ori(mask & 1 ? dist.data() : nullptr, mask & 2 ? bend.data() : nullptr,
                   mask & 4 ? tors.data() : nullptr, n, ca.data(), mask & 8 ? letters.data() : nullptr,
                   mask & 16 ? rows.data() : nullptr);
    for (int i = 0; i < n; i++) {
      const bool ok = (!(mask & 1) || Same(dist[i], want.dist[i])) &&
                      (!(mask & 2) || Same(bend[i], want.bend[i])) &&
                      (!(mask & 4) || Same(tors[i], want.tors[i])) &&
                      (!(mask & 8) || letters[i] == want.letters[i]);
      bool profile_ok = true;
      for (int k = 0; k < 17 && (mask & 16); k++)
        profile_ok = profile_ok && Same(rows[i][k], want.profile[17 * i + k]);
      if (!ok || !profile_ok) {
        ADD_FAILURE() << what << ": residue " << i << " of " << n << " differs (outputs mask "
                      << mask << "), letter " << (mask & 8 ? letters[i] : '-') << " expected "
                      << want.letters[i];
        return false;
      }
    }
    // Nothing is written past the n entries.
    if ((mask & 1 && dist[n] != 7.0) || (mask & 8 && letters[n] != '#') ||
        (mask & 16 && rows[n][0] != 7.0)) {
      ADD_FAILURE() << what << ": written past entry " << n;
      return false;
    }
  }
  return true;
}

// A protein-like random walk: bonds near 3.8 Å, with breaks of every kind
// (too short, too long, exactly 2.5 and 4.5, coincident points) and straight
// runs, at random places.
std::vector<XYZ> Random_Trace(std::mt19937_64& rng, int n) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<XYZ> ca;
  XYZ p(10 * g(rng), 10 * g(rng), 10 * g(rng));
  XYZ dir(1.0, 0.0, 0.0);
  for (int i = 0; i < n; i++) {
    ca.push_back(p);
    const double pick = u(rng);
    double length = 3.8 + 0.05 * g(rng);
    if (pick < 0.02) length = 2.0;
    else if (pick < 0.04) length = 6.0;
    else if (pick < 0.05) length = 2.5;
    else if (pick < 0.06) length = 4.5;
    else if (pick < 0.07) length = 0.0;
    if (u(rng) > 0.1) {  // turn; otherwise keep going straight
      XYZ turn(g(rng), g(rng), g(rng));
      dir = dir + turn * 0.8;
      dir = dir / dir.norm();
    }
    if (length == 2.5 || length == 4.5)
      p = p + XYZ(length, 0.0, 0.0);  // exactly representable steps
    else
      p = p + dir * length;
  }
  return ca;
}

TEST_P(DifferentialTrace, ShortTracesOfEveryLength) {
  std::mt19937_64 rng(3);
  for (int n = 0; n <= 12; n++)
    for (int rep = 0; rep < 40; rep++)
      if (!Check_Trace(Random_Trace(rng, n), "random trace of " + std::to_string(n))) return;
}

TEST_P(DifferentialTrace, LongRandomTracesWithBreaks) {
  std::mt19937_64 rng(11);
  for (int rep = 0; rep < 20; rep++)
    if (!Check_Trace(Random_Trace(rng, 2000), "random trace " + std::to_string(rep))) return;
}

TEST_P(DifferentialTrace, DegenerateGeometry) {
  // A straight line, coincident points, a regular helix.
  std::vector<XYZ> line, same, helix;
  for (int i = 0; i < 8; i++) line.push_back(XYZ(3.8 * i, 0.0, 0.0));
  for (int i = 0; i < 6; i++) same.push_back(XYZ(1.0, 2.0, 3.0));
  for (int i = 0; i < 30; i++)
    helix.push_back(XYZ(2.3 * std::cos(1.745 * i), 2.3 * std::sin(1.745 * i), 1.5 * i));
  EXPECT_TRUE(Check_Trace(line, "straight line"));
  EXPECT_TRUE(Check_Trace(same, "coincident points"));
  EXPECT_TRUE(Check_Trace(helix, "helix"));
}

INSTANTIATE_TEST_SUITE_P(Widths, DifferentialScoring, ::testing::Values(2, 4, 8));
INSTANTIATE_TEST_SUITE_P(Widths, DifferentialTrace, ::testing::Values(2, 4, 8));

// ---- the reader ----------------------------------------------------------------

// The real structures: 1ubq is the bundled example, the others test data.
std::string Data(const char* name) {
  const std::string dir = std::string(name) == "1ubq.pdb" ? QUENDLE_EXAMPLES : QUENDLE_TEST_DATA;
  return dir + "/" + name;
}

// The reader as the rules state it: std::getline, an ordered map of key
// strings, strtod on each cut field.
struct Ref_Read {
  std::vector<XYZ> ca;
  std::string sequence;
};

Ref_Read Ref_Reader(const std::string& path) {
  Ref_Read r;
  std::ifstream in(path, std::ios::binary);
  std::map<std::string, int> keys;
  std::string line;
  auto field = [&](std::size_t start, std::size_t width) {
    return line.size() > start ? line.substr(start, width) : std::string();
  };
  while (std::getline(in, line)) {
    if (line.size() < 3) continue;
    if (line.compare(0, 3, "TER") == 0 || line.compare(0, 3, "END") == 0) break;
    if (line.size() == 3) continue;
    if (line.compare(0, 4, "ATOM") != 0 && line.compare(0, 4, "HETA") != 0) continue;
    if (field(13, 2) != "CA") continue;
    const std::string key = field(21, 6);
    if (keys.count(key)) continue;
    keys[key] = static_cast<int>(keys.size()) + 1;
    r.sequence.push_back(static_cast<char>(AminoAcid_Three_To_One(field(17, 3).c_str())));
    r.ca.push_back(XYZ(std::strtod(field(30, 8).c_str(), nullptr),
                       std::strtod(field(38, 8).c_str(), nullptr),
                       std::strtod(field(46, 8).c_str(), nullptr)));
  }
  return r;
}

void Expect_Reader_Matches(const std::string& path) {
  const Ref_Read want = Ref_Reader(path);
  const Pdb_Read_Result counted = Read_CA_Trace(path, nullptr, nullptr, INT_MAX);
  ASSERT_EQ(counted.status, Pdb_Read_Status::Ok) << path;
  ASSERT_EQ(counted.count, static_cast<int>(want.ca.size())) << path;
  std::vector<XYZ> points(want.ca.size());
  std::vector<char> sequence(want.ca.size() + 1, '#');
  const Pdb_Read_Result loaded = Read_CA_Trace(path, points.data(), sequence.data(), counted.count);
  ASSERT_EQ(loaded.status, Pdb_Read_Status::Ok) << path;
  ASSERT_EQ(loaded.count, counted.count) << path;
  EXPECT_EQ(std::string(sequence.data()), want.sequence) << path;
  for (std::size_t i = 0; i < want.ca.size(); i++) {
    const bool same = Same(points[i].x, want.ca[i].x) && Same(points[i].y, want.ca[i].y) &&
                      Same(points[i].z, want.ca[i].z);
    if (!same) {
      ADD_FAILURE() << path << ": residue " << i << " read as (" << points[i].x << ", "
                    << points[i].y << ", " << points[i].z << "), expected (" << want.ca[i].x
                    << ", " << want.ca[i].y << ", " << want.ca[i].z << ")";
      return;
    }
  }
}

TEST(DifferentialReal, ReaderAndLettersOnTheRealStructures) {
  for (const char* name : {"1ubq.pdb", "1a0q.pdb", "1d3z.pdb", "2jo4.pdb"}) {
    const std::string path = Data(name);
    Expect_Reader_Matches(path);
    const Ref_Read trace = Ref_Reader(path);
    EXPECT_TRUE(Check_Trace(trace.ca, name));
  }
}

// All the real structures' CA traces end to end: one long realistic trace
// with a break at every join.
TEST(DifferentialReal, RealStructuresConcatenated) {
  std::vector<XYZ> all;
  for (const char* name : {"1ubq.pdb", "1a0q.pdb", "1d3z.pdb", "2jo4.pdb"}) {
    const Ref_Read trace = Ref_Reader(Data(name));
    all.insert(all.end(), trace.ca.begin(), trace.ca.end());
  }
  EXPECT_TRUE(Check_Trace(all, "real structures end to end"));
}

class Temp_File {
public:
  explicit Temp_File(const std::string& bytes) {
    char name[] = "/tmp/quendle_differential_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = name;
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ~Temp_File() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// A distinct six-character residue key for residue i.
std::string Key(int i) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string key(6, ' ');
  for (int k = 5; k >= 0; k--) {
    key[static_cast<std::size_t>(k)] = digits[i % 36];
    i /= 36;
  }
  return key;
}

std::string Ca_Line(int i, const std::string& x, const std::string& y, const std::string& z) {
  std::string line = "ATOM  " + std::string(7, ' ') + "CA  ALA" + " " + Key(i) + "   ";
  line.resize(30, ' ');
  return line + x + y + z + "  1.00 20.00           C";
}

// Random and hand-made coordinate fields, each compared with strtod of the
// same eight characters: plain fixed decimals of every width and sign, blanks
// before, after and inside, many digits, leading zeros, exponents, hex, inf
// and nan, tabs and other white space, stray characters.
std::vector<std::string> Coordinate_Fields() {
  std::vector<std::string> fields = {
      "  27.340", " -27.340", "   0.000", "  -0.000", "+123.456", "-999.999", "9999.999",
      "12345678", "-1234567", "0.000001", "-.000001", ".5      ", "-.5     ", "5.      ",
      "-5.     ", "    1e3 ", "  1.5E-3", "1.5e+300", "  1e400 ", " -1e-400", "0x1A    ",
      " 0X1p3  ", "  inf   ", " -INF   ", "  nan   ", "NAN(123)", " infinity", "        ",
      "       -", "       +", "       .", "      -.", "   +-1.0", "  --1.0 ", " 1.2.3  ",
      " 12 34  ", "\t12.5   ", "\v-3.25  ", "\f0.5    ", "\r7      ", "  1,5   ",
      "  12.5ab", "  12.5e ", "  12.5e+", "  12.5x ", "00000001", "-0000.01", "  .     ",
      "  -0    ", "  +0.0  ", "1.7976931", "  4.9e-324", " 2.2250738", "0.1     ", "0.2     ",
      "0.3     ", " 1234.5678"};
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> digit(0, 9), pick(0, 99);
  const std::string alphabet = "0123456789.-+eE xX\tinfa";
  for (int i = 0; i < 60000; i++) {
    std::string f;
    const int kind = pick(rng);
    if (kind < 70) {
      // The usual shape: blanks, optional sign, digits, point, 0-7 decimals.
      std::string number;
      if (pick(rng) < 45) number += '-';
      if (pick(rng) < 3) number += '+';
      const int before = pick(rng) % 5, after = pick(rng) % 8;
      for (int k = 0; k < before; k++) number += static_cast<char>('0' + digit(rng));
      if (pick(rng) < 95) number += '.';
      for (int k = 0; k < after; k++) number += static_cast<char>('0' + digit(rng));
      if (number.size() > 8) number.resize(8);
      f = std::string(8 - number.size(), ' ') + number;
      if (pick(rng) < 5) std::rotate(f.begin(), f.begin() + pick(rng) % 8, f.end());
    } else {
      for (int k = 0; k < 8; k++) f += alphabet[static_cast<std::size_t>(pick(rng)) % alphabet.size()];
    }
    fields.push_back(f);
  }
  for (auto& f : fields) f.resize(8, ' ');
  return fields;
}

TEST(DifferentialReader, CoordinateFieldsConvertLikeStrtod) {
  const std::vector<std::string> fields = Coordinate_Fields();
  std::string text;
  int residues = 0;
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
    text += Ca_Line(residues++, fields[i], fields[i + 1], fields[i + 2]) + "\n";
  // The same fields cut short by the end of the line (z of 1..7 characters).
  for (int cut = 1; cut < 8; cut++)
    for (std::size_t i = 0; i < 200; i++) {
      std::string line = Ca_Line(residues++, fields[i], fields[i + 1], fields[i + 2]);
      line.resize(46 + static_cast<std::size_t>(cut));
      text += line + "\n";
    }
  Temp_File file(text);
  Expect_Reader_Matches(file.path());
}

// Lines of every kind around the chunk boundaries of the line source: long
// lines, CR LF ends, duplicates and alternate locations, a last line without a
// line feed.
TEST(DifferentialReader, LinesAcrossChunkBoundaries) {
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> pick(0, 99);
  for (int file_index = 0; file_index < 6; file_index++) {
    std::string text;
    int residue = 0;
    while (text.size() < (1u << 20) + 77777u * static_cast<unsigned>(file_index)) {
      const int kind = pick(rng);
      std::string line;
      if (kind < 60) {
        line = Ca_Line(residue, "  11.104", "  -6.134", "  -6.504");
        if (pick(rng) < 85) residue++;  // otherwise a duplicate key follows
      } else if (kind < 75) {
        line = "ATOM      1  N   ALA A   1      11.104   6.134  -6.504  1.00 20.00           N";
      } else if (kind < 80) {
        line = "REMARK " + std::string(static_cast<std::size_t>(pick(rng) * 40), 'x');
      } else if (kind < 85) {
        line = std::string(static_cast<std::size_t>(pick(rng) % 3), 'A');
      } else if (kind < 90) {
        line = Ca_Line(residue++, "  1.5   ", "-2.25   ", "   3.125") +
               std::string(static_cast<std::size_t>(pick(rng) * 100), ' ');
      } else {
        line = "HETATM    1 CA    CA A 999      11.104   6.134  -6.504  1.00 20.00          CA";
      }
      if (pick(rng) < 20) line += '\r';
      text += line + "\n";
    }
    if (file_index % 2) text += Ca_Line(residue, "   1.000", "   2.000", "   3.000");  // no LF
    if (file_index == 4) text += "\nTER\r\n" + Ca_Line(residue + 1, "1", "2", "3") + "\n";
    Temp_File file(text);
    Expect_Reader_Matches(file.path());
  }
}

// Residue names of any bytes (NUL, lower case, bytes above 127 that count as
// negative codes) and every one of the twenty standard names.
TEST(DifferentialReader, ResidueNamesOfAnyBytes) {
  std::mt19937_64 rng(29);
  std::uniform_int_distribution<int> byte(0, 255);
  const char* standard[] = {"ALA", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE", "LYS", "LEU",
                            "MET", "ASN", "PRO", "GLN", "ARG", "SER", "THR", "VAL", "TRP", "TYR"};
  // Names holding a NUL whose three bytes would still add up to a listed
  // value: the NUL ends the name, so they give 'X'.
  const int listed[] = {286,   12794, 10608, 13812, 2901,  16516, 12383, 2998,  12803, 13635,
                        12960, 9256,  9921,  9080,  4498,  11614, 11693, 7457,  10601, 12135};
  std::vector<std::string> nul_names;
  for (int nul = 0; nul < 3; nul++)
    for (int a = -128; a < 128; a++)
      for (int b = -128; b < 128; b++) {
        int c[3];
        c[nul] = 0;
        c[(nul + 1) % 3] = a;
        c[(nul + 2) % 3] = b;
        const int v = (c[0] - 65) + 26 * (c[1] - 65) + 676 * (c[2] - 65);
        if (a == '\n' || b == '\n') continue;
        for (int x : listed)
          if (v == x) nul_names.push_back({static_cast<char>(c[0]), static_cast<char>(c[1]),
                                           static_cast<char>(c[2])});
      }
  ASSERT_FALSE(nul_names.empty());
  std::string text;
  int residue = 0;
  for (const std::string& name : nul_names) {
    std::string line = Ca_Line(residue++, "   1.000", "   2.000", "   3.000");
    line.replace(17, 3, name);
    text += line + "\n";
  }
  for (int i = 0; i < 20000; i++) {
    std::string line = Ca_Line(residue++, "   1.000", "   2.000", "   3.000");
    if (i < 20) {
      line.replace(17, 3, standard[i]);
    } else {
      for (std::size_t k = 17; k < 20; k++) {
        char c = static_cast<char>(byte(rng));
        if (c == '\n') c = 'A';
        line[k] = i % 4 == 0 ? c : static_cast<char>('A' + byte(rng) % 26);
      }
    }
    text += line + "\n";
  }
  Temp_File file(text);
  Expect_Reader_Matches(file.path());
}

// Residue keys in every order: ascending with gaps, descending, shuffled, and
// keys met again long after they were first seen; the first CA record of each
// key must win, whatever path the key set takes for it.
TEST(DifferentialReader, ResidueKeysInAnyOrder) {
  std::mt19937_64 rng(23);
  for (int order = 0; order < 4; order++) {
    std::vector<int> ids;
    for (int i = 0; i < 5000; i++) ids.push_back(order == 1 ? 5000 - i : 3 * i);
    if (order == 2) std::shuffle(ids.begin(), ids.end(), rng);
    if (order == 3)  // runs upwards, each starting below the last
      for (std::size_t i = 0; i < ids.size(); i++) ids[i] = static_cast<int>((i % 700) * 7 + i / 700);
    std::uniform_int_distribution<std::size_t> earlier(0, ids.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < ids.size(); i++) {
      char x[16];
      std::snprintf(x, sizeof x, "%8.3f", static_cast<double>(i % 1000) + 0.5);
      text += Ca_Line(ids[i], x, "   1.000", "   2.000") + "\n";
      if (i > 0 && i % 3 == 0) {  // a key seen before, with other coordinates
        const std::size_t j = earlier(rng) % i;
        text += Ca_Line(ids[j], "  99.000", "  99.000", "  99.000") + "\n";
      }
      if (i > 0 && i % 5 == 0) {  // a key between earlier ones (seen or not)
        const std::size_t j = earlier(rng) % i;
        text += Ca_Line(ids[j] + 1 + static_cast<int>(j % 3), "  77.000", "  77.000", "  77.000") + "\n";
      }
    }
    Temp_File file(text);
    Expect_Reader_Matches(file.path());
  }
}

}  // namespace
