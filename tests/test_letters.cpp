// The letter model, the scoring of one triple, and letters along a CA trace.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/Computation_Utility.h"
#include "engine/Confo_Lett.h"
#include "engine/Letter_Encoder.h"
#include "engine/XYZ.h"

namespace {

// Checks the 17-letter model from its tables up to whole traces. A triple of bend, torsion, bend
// is scored against each table row, the best row names the letter, and btb_ori repeats this along
// a CA trace, writing R where no usable window of four atoms exists. Tables are indexed by row but
// profiles by letter, with Ori_id and Ant_id translating between them. Build_Trace makes traces
// with known geometry, Run_All collects every output with guard slots, and the last test holds
// Letter_Encoder to the same results.
const double kPi = 3.141592653589793;
const double kNan = std::nan("");

// ---- the model tables ---------------------------------------------------------

TEST(LetterModel, IndexTablesAreInverse) {
  std::vector<int> seen(17, 0);
  for (int a = 0; a < 17; a++) {
    // Ori_id takes a row to a character code and Ant_id takes a letter's place in the alphabet to
    // its row. For A, Ant_id[0] is 8 and Ori_id[8] is 65. Counting the rows in seen proves that no
    // two letters share one.
    EXPECT_EQ(Ori_id[Ant_id[a]], 65 + a);
    seen[Ant_id[a]]++;
  }
  for (int l = 0; l < 17; l++) {
    EXPECT_EQ(seen[l], 1);
    EXPECT_EQ(Ant_id[Ori_id[l] - 65], l);
  }
  EXPECT_EQ(std::string(Ori_id, Ori_id + 17), "IJHKFECDABGLMNOPQ");
}

TEST(LetterModel, WeightsAndNormalisingFactors) {
  double sum = 0;
  for (double w : Ori_pi) sum += w;
  // The weights do not quite add up to 1, so a profile sums to 1 only because it is divided by its
  // own total.
  EXPECT_NEAR(sum, 0.9999, 1e-12);
  for (int l = 0; l < 17; l++) {
    double m[3][3];
    for (int j = 0; j < 3; j++)
      for (int k = 0; k < 3; k++) {
        m[j][k] = Ori_var[l][j][k];
        EXPECT_EQ(Ori_var[l][j][k], Ori_var[l][k][j]);
      }
    // Ori_var enters the exponent of the score directly, as an inverse covariance would, so the
    // matching height of the density is the square root of its determinant, apart from a constant
    // common to all rows.
    EXPECT_NEAR(Ori_sig[l], std::sqrt(Matrix_Determinant(m)), 0.02) << "row " << l;
  }
}

TEST(LetterModel, SettingsHoldThroughCalls) {
  Confo_Lett engine;
  // Run before and after the scoring calls on one engine, to show that neither call changes the
  // limits or the axes.
  auto check = [&engine] {
    EXPECT_EQ(engine.get_dist_min(), 2.5);
    EXPECT_EQ(engine.get_dist_max(), 4.5);
    EXPECT_EQ(engine.get_axis_z()[2], 1.0);
    EXPECT_EQ(engine.get_axis_z()[0] + engine.get_axis_z()[1], 0.0);
    EXPECT_EQ(engine.get_axis_x()[0], 1.0);
    EXPECT_EQ(engine.get_axis_x()[1] + engine.get_axis_x()[2], 0.0);
  };
  check();
  std::vector<XYZ> line = {XYZ(0, 0, 0), XYZ(3.8, 0, 0), XYZ(7.6, 0, 0), XYZ(11.4, 0, 0)};
  char letters[4];
  engine.btb_ori(nullptr, nullptr, nullptr, 4, line.data(), letters, nullptr);
  double x[3] = {1.5, 0.8, 1.5}, prob[17];
  engine.profile_stc(x, prob);
  check();
}

// ---- scoring of one triple -------------------------------------------------------

TEST(LetterScoring, AtEachRowMean) {
  Confo_Lett engine;
  for (int l = 0; l < 17; l++) {
    double x[3] = {Ori_mid[l][0], Ori_mid[l][1], Ori_mid[l][2]};
    // At the mean all differences are 0 and the exponential is 1, which leaves the row's factor
    // alone.
    EXPECT_EQ(engine.gaussian(l, x), Ori_sig[l]);
    const char letter = static_cast<char>(Ori_id[l]);
    const int a = letter - 'A';
    // Two rows are outscored at their own mean by a neighbour: I by H, K by I.
    const char want = letter == 'I' ? 'H' : letter == 'K' ? 'I' : letter;
    EXPECT_EQ(engine.btb_stc(x), want) << "mean of " << letter;
    // Confo_Check_Lett takes the letter index, not the row. It gives 0 when the letter holds its
    // place and 1 when another letter outscores it.
    EXPECT_EQ(engine.Confo_Check_Lett(a, x), want == letter ? 0 : 1) << "mean of " << letter;
  }
}

TEST(LetterScoring, ProfileAtHelixMean) {
  Confo_Lett engine;
  // Row 2 belongs to H, but its probability sits at prob[7], since profiles run in alphabetical
  // order.
  double x[3] = {Ori_mid[2][0], Ori_mid[2][1], Ori_mid[2][2]}, prob[17];
  engine.profile_stc(x, prob);
  double sum = 0;
  int best = 0;
  for (int a = 0; a < 17; a++) {
    sum += prob[a];
    if (prob[a] > prob[best]) best = a;
  }
  EXPECT_EQ(best, 'H' - 'A');
  EXPECT_NEAR(prob[7], 0.905, 0.001);
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(LetterScoring, TorsionDifferenceTakesTheShorterArc) {
  Confo_Lett engine;
  const int g = Ant_id['G' - 'A'];
  double x[3] = {Ori_mid[g][0], -3.0, Ori_mid[g][2]};
  // The raw difference from G's torsion mean is -5.087, beyond -pi, so a full turn is added and
  // 1.196 remains. Without that step two nearby torsions on either side of pi would score as far
  // apart.
  const double d1 = -3.0 - 2.087 + 6.283185307179586;
  EXPECT_NEAR(d1, 1.196, 0.001);
  // Both bends equal their means, so only the middle diagonal term is left. The comparison is
  // exact, which makes the grouping of these products matter: another order could change the last
  // bit.
  const double want = std::exp(-(((0.5 * d1) * Ori_var[g][1][1]) * d1)) * Ori_sig[g];
  EXPECT_EQ(engine.gaussian(g, x), want);
}

TEST(LetterScoring, NanTripleGivesQ) {
  Confo_Lett engine;
  for (int k = 0; k < 3; k++) {
    double x[3] = {1.5, 0.8, 1.5};
    // One NaN in any of the three places spoils every score. Q is then the answer, though it is
    // also an ordinary letter of the model, so a Q alone does not tell the two cases apart.
    x[k] = kNan;
    double prob[17];
    EXPECT_EQ(engine.btb_stc(x), 'Q');
    EXPECT_EQ(engine.Confo_Check_Lett(4, x), 0);
    EXPECT_TRUE(std::isnan(engine.gaussian(3, x)));
    engine.profile_stc(x, prob);
    for (double p : prob) EXPECT_TRUE(std::isnan(p));
  }
}

TEST(LetterScoring, FarFromEveryMeanStillChoosesAndNormalises) {
  // Far away every score underflows to 0: no score beats the start of -1 by
  // much, but 0 > -1, so the first row wins; the profile is then 0/0.
  Confo_Lett engine;
  double x[3] = {1e6, 0.0, -1e6}, prob[17];
  EXPECT_EQ(engine.btb_stc(x), 'I');
  EXPECT_EQ(engine.Confo_Check_Lett('I' - 'A', x), 0);
  engine.profile_stc(x, prob);
  EXPECT_TRUE(std::isnan(prob[0]));
}

// ---- letters along a trace --------------------------------------------------------

// Places CA atoms from bond lengths, bends and torsions with plain frames,
// independent of the engine's own trace builder.
std::vector<XYZ> Build_Trace(const std::vector<double>& d, const std::vector<double>& bend,
                             const std::vector<double>& tors) {
  // There is one atom more than there are bonds: d[i] joins atoms i and i+1. The first three atoms
  // fix the plane, so bend[0], tors[0] and tors[1] are not read, and at least two bonds are
  // required. The engine stores the same values one place later: bend[1] here comes back as
  // bend[2] there.
  std::vector<XYZ> p;
  p.push_back(XYZ(0, 0, 0));
  p.push_back(XYZ(d[0], 0, 0));
  p.push_back(p[1] + XYZ(std::cos(bend[1]), std::sin(bend[1]), 0) * d[1]);
  for (std::size_t i = 2; i < d.size(); i++) {
    const std::size_t k = p.size();
    const XYZ b1 = p[k - 2] - p[k - 3];
    const XYZ b2 = p[k - 1] - p[k - 2];
    // bc runs along the last bond, n is normal to the plane of the last two bonds and m completes
    // the frame within that plane. Two bonds in line give n a length of 0, and the division then
    // yields NaN positions, so earlier bends must not be 0 or pi.
    const XYZ bc = b2 / b2.norm();
    XYZ n;
    b1.cross_product(b2, n);
    n = n / n.norm();
    XYZ m;
    n.cross_product(bc, m);
    // At torsion 0 the new bond leans towards m, the cis side, and a positive torsion turns it
    // towards n. The direction has unit length, so the bond comes out as d[i] long.
    const XYZ dir = bc * std::cos(bend[i]) +
                    (m * std::cos(tors[i]) + n * std::sin(tors[i])) * std::sin(bend[i]);
    p.push_back(p[k - 1] + dir * d[i]);
  }
  return p;
}

// The same with one bend and one torsion throughout.
std::vector<XYZ> Build_Trace(const std::vector<double>& d, double bend, double tors) {
  return Build_Trace(d, std::vector<double>(d.size(), bend), std::vector<double>(d.size(), tors));
}

// The bond length lies within the break limits, and this bend and torsion make every full window
// an H.
std::vector<XYZ> Helix(int n) { return Build_Trace(std::vector<double>(n - 1, 3.8), 1.55, 0.878); }

// Null pointers leave out the other outputs. The string starts as '#', so a position the engine
// failed to write would show up in the comparison.
std::string Letters_Of(std::vector<XYZ> ca) {
  Confo_Lett engine;
  std::string letters(ca.size(), '#');
  engine.btb_ori(nullptr, nullptr, nullptr, static_cast<int>(ca.size()), ca.data(), &letters[0], nullptr);
  return letters;
}

// One entry per residue in each member once Run_All has returned, so whole vectors can be compared
// with expected lists.
struct All_Outputs {
  std::vector<double> dist, bend, tors;
  std::string letters;
  std::vector<std::vector<double>> profile;
};

// Runs btb_ori with every output, each one slot longer than n to catch writes past the end.
All_Outputs Run_All(std::vector<XYZ> ca) {
  const int n = static_cast<int>(ca.size());
  All_Outputs o;
  o.dist.assign(n + 1, 99.0);
  o.bend.assign(n + 1, 99.0);
  o.tors.assign(n + 1, 99.0);
  o.letters.assign(n + 1, '#');
  o.profile.assign(n + 1, std::vector<double>(17, 99.0));
  std::vector<double*> rows;
  // The row pointers stay valid during the call because o.profile is not resized until afterwards.
  for (auto& r : o.profile) rows.push_back(r.data());
  Confo_Lett engine;
  engine.btb_ori(o.dist.data(), o.bend.data(), o.tors.data(), n, ca.data(), &o.letters[0], rows.data());
  // The fill values differ from everything the engine uses as a marker (-1, -9.9 and R), so a
  // changed guard slot can only be a stray write. The guards are dropped below.
  EXPECT_EQ(o.dist[n], 99.0);
  EXPECT_EQ(o.bend[n], 99.0);
  EXPECT_EQ(o.tors[n], 99.0);
  EXPECT_EQ(o.letters[n], '#');
  EXPECT_EQ(o.profile[n][0], 99.0);
  o.dist.pop_back();
  o.bend.pop_back();
  o.tors.pop_back();
  o.letters.pop_back();
  o.profile.pop_back();
  return o;
}

// A NaN entry also makes this false, which keeps a null row distinct from the NaN profile of a
// straight stretch.
bool Is_Null_Row(const std::vector<double>& row) {
  for (double v : row)
    if (v != -1.0) return false;
  return true;
}

TEST(LetterAssignment, ShortTraces) {
  Confo_Lett engine;
  engine.btb_ori(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);  // writes nothing

  All_Outputs one = Run_All({XYZ(1, 2, 3)});
  EXPECT_EQ(one.letters, "R");
  // The markers for values that need earlier atoms: a distance needs one, a bend two and a torsion
  // three, so entry 0 has none of them.
  EXPECT_EQ(one.dist[0], -1.0);
  EXPECT_EQ(one.bend[0], -9.9);
  EXPECT_EQ(one.tors[0], -9.9);
  EXPECT_TRUE(Is_Null_Row(one.profile[0]));

  All_Outputs two = Run_All({XYZ(0, 0, 0), XYZ(3, 4, 0)});
  EXPECT_EQ(two.letters, "RR");
  // A distance is stored even when it is beyond the break limit, as 5.0 is here.
  EXPECT_EQ(two.dist, (std::vector<double>{-1.0, 5.0}));
  EXPECT_EQ(two.bend, (std::vector<double>{-9.9, -9.9}));
  EXPECT_EQ(two.tors, (std::vector<double>{-9.9, -9.9}));

  All_Outputs three = Run_All({XYZ(0, 0, 0), XYZ(3.8, 0, 0), XYZ(3.8, 3.8, 0)});
  EXPECT_EQ(three.letters, "RRR");
  EXPECT_EQ(three.dist, (std::vector<double>{-1.0, 3.8, 3.8}));
  EXPECT_EQ(three.bend[0], -9.9);
  EXPECT_EQ(three.bend[1], -9.9);
  EXPECT_DOUBLE_EQ(three.bend[2], kPi / 2);
  EXPECT_EQ(three.tors, (std::vector<double>{-9.9, -9.9, -9.9}));
  for (const auto& row : three.profile) EXPECT_TRUE(Is_Null_Row(row));

  All_Outputs four = Run_All(Helix(4));
  // Position r is scored from atoms r-2 to r+1. Four atoms therefore give a single letter, at
  // index 2, and the first two positions and the last are R in any trace.
  EXPECT_EQ(four.letters, "RRHR");
}

TEST(LetterAssignment, RegularHelix) {
  All_Outputs o = Run_All(Helix(8));
  EXPECT_EQ(o.letters, "RRHHHHHR");
  for (int i = 1; i < 8; i++) EXPECT_NEAR(o.dist[i], 3.8, 1e-12);
  for (int i = 2; i < 8; i++) EXPECT_NEAR(o.bend[i], 1.55, 1e-12);
  for (int i = 3; i < 8; i++) EXPECT_NEAR(o.tors[i], 0.878, 1e-12);
  // The stored angles are exactly the triples the letters were scored from.
  Confo_Lett engine;
  for (int r = 2; r <= 6; r++) {
    // For r = 2 this is bend[2], tors[3] and bend[3], which together cover atoms 0 to 3.
    double x[3] = {o.bend[r], o.tors[r + 1], o.bend[r + 1]};
    double prob[17];
    engine.profile_stc(x, prob);
    EXPECT_EQ(prob[7], o.profile[r][7]);
    EXPECT_EQ(engine.btb_stc(x), o.letters[r]);
  }
}

TEST(LetterAssignment, BreaksNullTheirWindows) {
  std::vector<XYZ> shifted = Helix(10);
  // The break is the bond between atoms 4 and 5. A broken bond from atom i to i+1 lies in the
  // windows of i, i+1 and i+2, here 4, 5 and 6.
  for (int i = 5; i < 10; i++) shifted[i] += XYZ(20, 0, 0);
  All_Outputs o = Run_All(shifted);
  EXPECT_EQ(o.letters, "RRHHRRRHHR");
  EXPECT_GT(o.dist[5], 4.5);
  for (int r : {4, 5, 6}) EXPECT_TRUE(Is_Null_Row(o.profile[r]));

  std::vector<double> d(9, 3.8);
  // Bond 0 spoils positions 0 to 2, and bond 1 below spoils 1 to 3. The first two are R anyway, so
  // one and two further letters are lost.
  d[0] = 2.0;
  EXPECT_EQ(Letters_Of(Build_Trace(d, 1.55, 0.878)), "RRRHHHHHHR");
  d[0] = 3.8;
  d[1] = 5.0;
  EXPECT_EQ(Letters_Of(Build_Trace(d, 1.55, 0.878)), "RRRRHHHHHR");
  d[1] = 3.8;
  d[8] = 1.0;  // the last bond, n-2
  EXPECT_EQ(Run_All(Build_Trace(d, 1.55, 0.878)).letters, "RRHHHHHHRR");
}

TEST(LetterAssignment, BreakLimitsAreInclusive) {
  // Axis-aligned zig-zags: every bond length is exact.
  auto zigzag = [](double d) {
    std::vector<XYZ> p = {XYZ(0, 0, 0)};
    const XYZ steps[3] = {XYZ(d, 0, 0), XYZ(0, d, 0), XYZ(0, 0, d)};
    for (int i = 0; i < 7; i++) p.push_back(p.back() + steps[i % 3]);
    return p;
  };
  for (double d : {2.5, 4.5}) {
    const std::string letters = Letters_Of(zigzag(d));
    // No R may appear between index 2 and the last of the eight atoms, so bonds of exactly 2.5 and
    // 4.5 still count as intact.
    EXPECT_EQ(letters.find('R', 2), 7u) << d << ": " << letters;
  }
  for (double d : {2.4999999999, 4.5000000001}) EXPECT_EQ(Letters_Of(zigzag(d)), "RRRRRRRR") << d;
}

TEST(LetterAssignment, StraightLineGivesNanTorsionsAndQ) {
  std::vector<XYZ> line;
  for (int i = 0; i < 6; i++) line.push_back(XYZ(0, 3.8 * i, 0));
  All_Outputs o = Run_All(line);
  // The bonds are intact, so these positions are scored rather than nulled. The torsion is
  // undefined, which makes the triple NaN and the letter Q.
  EXPECT_EQ(o.letters, "RRQQQR");
  for (int i = 2; i < 6; i++) EXPECT_EQ(o.bend[i], 0.0);
  for (int i = 3; i < 6; i++) EXPECT_TRUE(std::isnan(o.tors[i]));
  for (int r = 2; r < 5; r++)
    for (double p : o.profile[r]) EXPECT_TRUE(std::isnan(p));
}

TEST(LetterAssignment, CoincidentAtomsAreBreaks) {
  std::vector<XYZ> p = Helix(8);
  p[4] = p[3];
  All_Outputs o = Run_All(p);
  // Two breaks arise. Bond 3-4 has length 0, and bond 4-5 now spans what was the distance from
  // atom 3 to 5, about 5.4 and over the limit. Together they null positions 3 to 6, and 7 is R as
  // the last atom.
  EXPECT_EQ(o.letters, "RRHRRRRR");
  EXPECT_EQ(o.dist[4], 0.0);
  EXPECT_TRUE(std::isnan(o.bend[4]));
}

TEST(LetterAssignment, ProfilesAgreeWithLettersAndOutputsAreIndependent) {
  // Varied geometry: angles stepping through every row's mean, one break.
  std::vector<double> d(60, 3.8), bend(60), tors(60);
  for (int i = 0; i < 60; i++) {
    bend[i] = Ori_mid[i % 17][0] + 0.01 * (i % 5);
    // 7 and 17 have no common factor, so the torsions also visit every row, but in another order
    // than the bends.
    tors[i] = Ori_mid[(i * 7) % 17][1] - 0.02 * (i % 3);
  }
  d[20] = 4.8;
  std::vector<XYZ> ca = Build_Trace(d, bend, tors);
  const int n = static_cast<int>(ca.size());
  All_Outputs o = Run_All(ca);
  for (int r = 0; r < n; r++) {
    if (o.letters[r] == 'R') {
      EXPECT_TRUE(Is_Null_Row(o.profile[r])) << r;
      continue;
    }
    double sum = 0;
    int best = 0;
    for (int a = 0; a < 17; a++) {
      sum += o.profile[r][a];
      if (o.profile[r][a] > o.profile[r][best]) best = a;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12) << r;
    // The letter comes from the unnormalised scores, and dividing by the total must not change
    // which one is largest.
    EXPECT_EQ(best, o.letters[r] - 'A') << r;
  }
  // Profiles alone, letters alone and angles alone match the full run.
  Confo_Lett engine;
  std::vector<std::vector<double>> rows(n, std::vector<double>(17));
  std::vector<double*> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  // Each output may be requested alone, so no step may rely on a caller's buffer for its
  // intermediate values.
  engine.btb_ori(nullptr, nullptr, nullptr, n, ca.data(), nullptr, ptrs.data());
  for (int r = 0; r < n; r++)
    for (int a = 0; a < 17; a++)
      EXPECT_TRUE(rows[r][a] == o.profile[r][a] || (std::isnan(rows[r][a]) && std::isnan(o.profile[r][a])));
  EXPECT_EQ(Letters_Of(ca), o.letters);
  std::vector<double> only_tors(n);
  engine.btb_ori(nullptr, nullptr, only_tors.data(), n, ca.data(), nullptr, nullptr);
  // Vector equality fails on NaN, so this also shows that the trace has no undefined torsion.
  EXPECT_EQ(only_tors, o.tors);
  engine.btb_ori(nullptr, nullptr, nullptr, n, ca.data(), nullptr, nullptr);
}

}  // namespace

// The front door gives what the classic call gives: letters and profile rows,
// on a trace with a break, and nothing at all for an empty trace.
TEST(LetterEncoder, GivesWhatTheClassicCallGives) {
  std::vector<XYZ> ca = Helix(12);
  for (std::size_t i = 6; i < ca.size(); i++) ca[i] = ca[i] + XYZ(5.0, 0.0, 0.0);  // a break after residue 6
  const All_Outputs classic = Run_All(ca);
  quendle::Letter_Encoder encoder;
  EXPECT_EQ(encoder.letters(ca), classic.letters);
  std::string letters(ca.size(), '#');
  // The encoder writes one flat array in which residue i starts at i * kLetters. The extra slot at
  // the end guards against overrun.
  std::vector<double> profile(ca.size() * quendle::kLetters + 1, 99.0);
  encoder.encode(ca.data(), ca.size(), &letters[0], profile.data());
  EXPECT_EQ(letters, classic.letters);
  for (std::size_t i = 0; i < ca.size(); i++)
    for (int k = 0; k < quendle::kLetters; k++)
      EXPECT_EQ(profile[i * quendle::kLetters + k], classic.profile[i][k]) << "residue " << i << " letter " << k;
  EXPECT_EQ(profile.back(), 99.0);
  // The empty list becomes an empty trace, for which the encoder must return an empty string.
  EXPECT_EQ(encoder.letters({}), "");
}
