// The local-shape search: its RMSD against a plain Kabsch superposition
// written here, the plain scan against every window of the structure files
// read here, the letter prefilter against the plain scan, and quendle-index
// and quendle-search as users meet them (exit status, stderr, output
// bytes, the index left as it was after every failure).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "search/Catalogue.h"
#include "search/Index_Format.h"
#include "engine/Letter_Encoder.h"
#include "search/Local_Search.h"
#include "search/Search_Index.h"
#include "read/Structure_Reader.h"
#include "search/Superposition.h"
#include "batch_runner.h"

namespace {

using namespace quendle;

// The three macros come from the build. The tools are run as separate processes through these
// paths, while the library calls below are made in this process.
const std::string kData = QUENDLE_TEST_DATA;
const std::string kIndexTool = QUENDLE_INDEX_BINARY;
const std::string kSearchTool = QUENDLE_SEARCH_BINARY;
// Nine columns: split at tabs, rmsd is field 6, sequence 7 and letters 8, counted from 0. A search
// without hits prints exactly this line, so its line feed belongs to it.
const char kHeader[] = "source\tmodel\tchain\tfirst\tlast\tindex\trmsd\tsequence\tletters\n";

using Point = std::array<double, 3>;

// ---- an independent superposition: Kabsch by a Jacobi SVD ---------------------------

// The RMSD of q moved onto p by the rotation of a singular value
// decomposition of their covariance (sign-corrected: no reflection), the
// residuals summed directly.
double Kabsch_Rmsd(const std::vector<Point>& p, const std::vector<Point>& q) {
  // Both lists must have the same length, and not be empty, because n is a divisor and the index
  // for both.
  const std::size_t n = p.size();
  // With both centroids taken off, the best translation is settled and just a rotation remains to
  // be found.
  Point cp{0, 0, 0}, cq{0, 0, 0};
  for (std::size_t i = 0; i < n; i++)
    for (int a = 0; a < 3; a++) {
      cp[a] += p[i][a] / n;
      cq[a] += q[i][a] / n;
    }
  // V starts as the identity and collects each rotation applied to the columns of A, so the
  // product of the original A and V is the current A throughout.
  double A[3][3] = {}, V[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Rows of A follow the axes of q and columns those of p. The order matters below: with A = U S
  // V^T, the rotation that carries q onto p is V U^T, not its transpose.
  for (std::size_t i = 0; i < n; i++)
    for (int a = 0; a < 3; a++)
      for (int b = 0; b < 3; b++) A[a][b] += (q[i][a] - cq[a]) * (p[i][b] - cp[b]);
  // One-sided Jacobi: columns of A rotated until orthogonal, A V = U S.
  for (int sweep = 0; sweep < 60; sweep++) {
    // The largest cosine between two columns met in this sweep, which measures how far they still
    // are from orthogonal.
    double off = 0;
    for (int j = 0; j < 2; j++)
      for (int k = j + 1; k < 3; k++) {
        // alpha and beta are the squared lengths of the two columns and gamma is their dot
        // product.
        double alpha = 0, beta = 0, gamma = 0;
        for (int i = 0; i < 3; i++) {
          alpha += A[i][j] * A[i][j];
          beta += A[i][k] * A[i][k];
          gamma += A[i][j] * A[i][k];
        }
        // Orthogonal columns need no rotation. Leaving here also avoids a division by zero, both
        // in zeta and for a column of zeros, whose dot product is 0 as well.
        if (gamma == 0) continue;
        off = std::max(off, std::fabs(gamma) / std::sqrt(alpha * beta));
        const double zeta = (beta - alpha) / (2 * gamma);
        // The smaller root of t^2 + 2 zeta t - 1 = 0, so the turn is at most 45 degrees. Equal
        // column lengths give zeta = 0 and t = 1; the new columns are then (x - y) and (x + y)
        // over the square root of 2, which are orthogonal.
        const double t = (zeta >= 0 ? 1 : -1) / (std::fabs(zeta) + std::sqrt(1 + zeta * zeta));
        const double c = 1 / std::sqrt(1 + t * t), s = c * t;
        for (int i = 0; i < 3; i++) {
          const double x = A[i][j], y = A[i][k];
          A[i][j] = c * x - s * y;
          A[i][k] = s * x + c * y;
          // The same turn is applied to V, or the relation between A, V and the covariance would
          // be lost.
          const double v = V[i][j], w = V[i][k];
          V[i][j] = c * v - s * w;
          V[i][k] = s * v + c * w;
        }
      }
    // Ends the sweeps once the columns are orthogonal to about double precision; the limit of 60
    // merely bounds the loop.
    if (off < 1e-15) break;
  }
  double S[3], U[3][3];
  for (int j = 0; j < 3; j++) {
    // The lengths of the orthogonal columns are the singular values, and the columns divided by
    // them form U.
    S[j] = std::sqrt(A[0][j] * A[0][j] + A[1][j] * A[1][j] + A[2][j] * A[2][j]);
    for (int i = 0; i < 3; i++) U[i][j] = S[j] > 0 ? A[i][j] / S[j] : (i == j);
  }
  const auto det = [](double M[3][3]) {
    return M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
           M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
  };
  // If one direction has to be flipped to avoid a reflection, flipping the one with the smallest
  // singular value raises the RMSD least.
  int smallest = 0;
  for (int j = 1; j < 3; j++)
    if (S[j] < S[smallest]) smallest = j;
  // The determinants multiply to -1 when V U^T would mirror the points. Chains are chiral, so a
  // mirror image must not pass as a match.
  const double d = det(V) * det(U) < 0 ? -1 : 1;
  double R[3][3] = {};
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++)
      for (int j = 0; j < 3; j++) R[a][b] += V[a][j] * (j == smallest ? d : 1) * U[b][j];
  double sum = 0;
  for (std::size_t i = 0; i < n; i++)
    for (int a = 0; a < 3; a++) {
      // Starts at the centroid of p and adds the rotated offset from the centroid of q, which
      // applies rotation and translation in one go.
      double moved = cp[a];
      for (int b = 0; b < 3; b++) moved += R[a][b] * (q[i][b] - cq[b]);
      sum += (moved - p[i][a]) * (moved - p[i][a]);
    }
  return std::sqrt(sum / n);
}

// The window of a chain as the index keeps it: single precision. (Through
// a float array: GCC 12 at -O2 and above vectorises a double-to-float-to-
// double round trip of neighbouring members into a plain copy.)
std::vector<Point> Stored_Window(const Chain_Trace& chain, std::size_t first, std::size_t n) {
  // The caller keeps first + n within the chain. Rounding here as the index does makes a
  // comparison with its RMSD fair, since both then see the same coordinates.
  std::vector<float> f;
  for (std::size_t i = first; i < first + n; i++) {
    f.push_back(static_cast<float>(chain.ca[i].x));
    f.push_back(static_cast<float>(chain.ca[i].y));
    f.push_back(static_cast<float>(chain.ca[i].z));
  }
  std::vector<Point> w(n);
  // Unpacks x, y, z triples: f[7] is residue 2, axis 1, its y.
  for (std::size_t i = 0; i < 3 * n; i++) w[i / 3][i % 3] = f[i];
  return w;
}

// Keeps double precision, as a query is not rounded the way stored windows are.
std::vector<Point> Points(const std::vector<XYZ>& ca) {
  std::vector<Point> p;
  for (const XYZ& a : ca) p.push_back({a.x, a.y, a.z});
  return p;
}

// Lays a window out as x, y, z for one residue after another, the form Query_Window reads. Values
// from Stored_Window are floats already and lose nothing more.
std::vector<float> Floats(const std::vector<Point>& w) {
  std::vector<float> f;
  for (const Point& p : w)
    for (double v : p) f.push_back(static_cast<float>(v));
  return f;
}

std::vector<Chain_Trace> Read_All(const std::string& path) {
  Read_Options options;
  options.chains = Chain_Choice::All;
  options.models = Model_Choice::All;
  Read_Outcome outcome = Read_Structure(path, options);
  // Not fatal, since a function that returns a value cannot use ASSERT. A failed read is reported
  // here and the caller goes on with whatever chains came back.
  EXPECT_TRUE(outcome.ok) << outcome.failure.message();
  return outcome.chains;
}

// A window spans no chain break when every CA-CA distance in it lies in 2.5-4.5 Å.
bool Unbroken(const Chain_Trace& chain, std::size_t first, std::size_t n) {
  // Starts at the second residue, so a gap just before the window does not count. Distances of
  // exactly 2.5 and 4.5 pass.
  for (std::size_t i = first + 1; i < first + n; i++) {
    const double d = chain.ca[i].distance(chain.ca[i - 1]);
    if (d < 2.5 || d > 4.5) return false;
  }
  return true;
}

// A copy of a window stretched about its centroid has every residual
// radial, where the centroid bound meets the RMSD: the bound is a bound,
// and no weaker than it should be, by vectors and without, however far
// from the origin the copy lies.
TEST(Superposition, CentroidBoundMeetsTheRmsdOfAStretchedCopyFarOff) {
  const std::vector<Chain_Trace> chains = Read_All(kData + "/1d3z.pdb");
  // The shortest and longest lengths a query may have, and one between. The longest takes
  // positions 20 to 59, so the first chain needs at least 60 CA atoms.
  for (std::size_t n : {5, 12, 40}) {
    const std::vector<XYZ> query(chains[0].ca.begin() + 20, chains[0].ca.begin() + 20 + static_cast<long>(n));
    // Summing p / n gives the mean, about which the copy is stretched.
    XYZ centre{0, 0, 0};
    for (const XYZ& p : query) centre = {centre.x + p.x / n, centre.y + p.y / n, centre.z + p.z / n};
    // Scaling by 1.08 about the centroid leaves the identity as the best rotation. Each residual
    // is then 0.08 of the distance from the centroid: a residue 10 Å out is off by 0.8 Å.
    std::vector<Point> copy;
    for (const XYZ& p : query)
      copy.push_back({9000 + 1.08 * (p.x - centre.x), -9000 + 1.08 * (p.y - centre.y), 5000 + 1.08 * (p.z - centre.z)});
    const std::vector<float> stored = Floats(copy);
    const Query_Window qw(query);
    const double rmsd2 = qw.rmsd_squared(stored.data());
    // Near 9000 neighbouring floats lie about 0.001 apart, so the reference is computed from the
    // rounded values. Against the unrounded copy a tolerance of 1e-6 would be too tight.
    std::vector<Point> as_stored(n);
    for (std::size_t i = 0; i < 3 * n; i++) as_stored[i / 3][i % 3] = stored[i];
    EXPECT_NEAR(std::sqrt(rmsd2), Kabsch_Rmsd(Points(query), as_stored), 1e-6) << n;
    // The bound call takes an array of window pointers and a count, here a single one.
    const float* windows[1] = {stored.data()};
    for (bool vectors : {true, false}) {
      double bound2;
      qw.centroid_bounds_squared(windows, 1, &bound2, vectors);
      EXPECT_LE(bound2, rmsd2) << n << " " << vectors;
      // Residuals along the radius are where the bound comes closest to the RMSD. Asking for 98
      // percent of the squared value catches a bound that is correct but too loose to reject much.
      EXPECT_GT(bound2, 0.98 * rmsd2) << n << " " << vectors;
    }
  }
}

TEST(Superposition, AgreesWithAPlainKabschOnRealWindows) {
  const std::vector<Chain_Trace> chains = Read_All(kData + "/1d3z.pdb");  // ten models of one chain
  // A fixed seed, with remainders instead of a distribution, picks the same windows on each run,
  // so a failing trial can be repeated.
  std::mt19937 rng(5);
  // Small RMSDs are tracked apart because the square root magnifies errors near zero: 1e-12 off in
  // the square can be 1e-6 off in the RMSD.
  double worst = 0, worst_near_zero = 0, worst_rotation = 0;
  for (int trial = 0; trial < 400; trial++) {
    // Runs from 5 to 40 and round again, covering each query length the search accepts.
    const std::size_t n = 5 + trial % 36;
    const Chain_Trace& a = chains[rng() % chains.size()];
    const Chain_Trace& b = chains[rng() % chains.size()];
    // In every fourth trial both windows start at the same residue, mostly in different models,
    // which gives near matches. Otherwise the starts are unrelated. The chains must be longer than
    // n, as these are unsigned subtractions and divisors.
    const std::size_t i = rng() % (a.ca.size() - n), j = trial % 4 == 0 ? i : rng() % (b.ca.size() - n);
    const std::vector<XYZ> query(a.ca.begin() + i, a.ca.begin() + i + n);
    // Trials divisible by 8 are divisible by 4 too, so i and j are equal and the window is the
    // query itself, off by float rounding alone.
    const std::vector<Point> window = Stored_Window(trial % 8 == 0 ? a : b, j, n);  // itself, now and then
    const std::vector<float> stored = Floats(window);
    const Query_Window qw(query);
    const double rmsd = std::sqrt(qw.rmsd_squared(stored.data()));
    const double kabsch = Kabsch_Rmsd(Points(query), window);
    // The sums by vectors and one residue at a time alike.
    for (const double r : {rmsd, std::sqrt(qw.rmsd_squared(stored.data(), HUGE_VAL, false))}) {
      worst = std::max(worst, std::fabs(r - kabsch));
      if (kabsch < 0.01) worst_near_zero = std::max(worst_near_zero, std::fabs(r - kabsch));
    }
    // The centroid bound never exceeds the RMSD; a cut-off only ever hides values above it.
    const float* one[1] = {stored.data()};
    for (bool vectors : {true, false}) {
      double bound2;
      qw.centroid_bounds_squared(one, 1, &bound2, vectors);
      // The margin has a relative and an absolute part, because a purely relative one shrinks to
      // nothing when the RMSD is close to zero.
      EXPECT_LE(bound2, rmsd * rmsd * (1 + 1e-12) + 1e-12) << trial << " " << vectors;
    }
    // A cut-off equal to the value itself must not hide it, so the limit is inclusive, and the
    // result has to be the same number to the last bit.
    EXPECT_EQ(qw.rmsd_squared(stored.data(), rmsd * rmsd), qw.rmsd_squared(stored.data()));
    // Below the true value, the result need not be the RMSD, but it must lie above the cut-off,
    // which is enough for a caller to reject the window.
    EXPECT_GT(qw.rmsd_squared(stored.data(), 0.9 * rmsd * rmsd), 0.9 * rmsd * rmsd);
    // The superposition carries the window onto the query with that RMSD.
    double R[9], t[3];
    // R is stored row by row, so element (c, k) is R[3 * c + k]. It is applied to the stored
    // coordinates as they are, and t then moves them onto the query.
    qw.superposition(stored.data(), R, t);
    double sum = 0;
    for (std::size_t k = 0; k < n; k++) {
      const double p[3] = {query[k].x, query[k].y, query[k].z};
      for (int c = 0; c < 3; c++) {
        const double moved = R[3 * c] * stored[3 * k] + R[3 * c + 1] * stored[3 * k + 1] +
                             R[3 * c + 2] * stored[3 * k + 2] + t[c];
        sum += (moved - p[c]) * (moved - p[c]);
      }
    }
    // Compares the RMSD left after the returned move with the reference. This tests R and t
    // themselves, which the RMSD calls do not return.
    worst_rotation = std::max(worst_rotation, std::fabs(std::sqrt(sum / n) - kabsch));
  }
  EXPECT_LT(worst, 1e-6);
  EXPECT_LT(worst_near_zero, 1e-6);
  EXPECT_LT(worst_rotation, 1e-6);
}

// Windows judged eight at a time get, each, what they get alone: hits, near
// misses, far misses and the query itself, under a cut-off and without.
TEST(Superposition, WindowsSideBySideGetWhatTheyGetAlone) {
  const std::vector<Chain_Trace> chains = Read_All(kData + "/1d3z.pdb");
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; trial++) {
    // The same lengths as above, 5 to 40. A sum by vectors has a different remainder at different
    // lengths.
    const std::size_t n = 5 + trial % 36;
    const Chain_Trace& a = chains[rng() % chains.size()];
    const std::size_t i = rng() % (a.ca.size() - n);
    const Query_Window qw(std::vector<XYZ>(a.ca.begin() + i, a.ca.begin() + i + n));
    std::vector<std::vector<float>> stored;
    for (std::size_t w = 0; w < Query_Window::kSideBySide; w++) {
      const Chain_Trace& b = chains[rng() % chains.size()];
      // Window 0 starts where the query does, so it is a near match or the query itself. The
      // others start anywhere.
      stored.push_back(Floats(Stored_Window(b, w == 0 ? i : rng() % (b.ca.size() - n), n)));
    }
    const float* windows[Query_Window::kSideBySide];
    for (std::size_t w = 0; w < stored.size(); w++) windows[w] = stored[w].data();
    for (bool vectors : {true, false})
      for (double cutoff2 : {HUGE_VAL, 1.0, 4.0})
        for (std::size_t count = 1; count <= Query_Window::kSideBySide; count++) {
          double r2[Query_Window::kSideBySide];
          // Takes the last `count` windows, so with eight in all a count of 3 judges windows 5, 6
          // and 7. Window 0 takes part in the full batch alone.
          qw.rmsd_squared(windows + (Query_Window::kSideBySide - count), count, cutoff2, r2, vectors);
          // Equality is exact, also for values above the cut-off, so a result cannot depend on
          // which windows happen to share a batch.
          for (std::size_t w = 0; w < count; w++)
            EXPECT_EQ(r2[w], qw.rmsd_squared(windows[Query_Window::kSideBySide - count + w], cutoff2, vectors))
                << trial << " " << vectors << " " << cutoff2 << " " << count << " " << w;
        }
    // The centroid bounds of windows side by side: each below the RMSD.
    for (bool vectors : {true, false})
      for (std::size_t count = 1; count <= Query_Window::kSideBySide; count++) {
        // One result for each window of the batch, in the order of the pointers passed in.
        double bound2[Query_Window::kSideBySide];
        qw.centroid_bounds_squared(windows + (Query_Window::kSideBySide - count), count, bound2, vectors);
        for (std::size_t w = 0; w < count; w++)
          EXPECT_LE(bound2[w], qw.rmsd_squared(windows[Query_Window::kSideBySide - count + w]) * (1 + 1e-12) + 1e-12)
              << trial << " " << vectors << " " << count << " " << w;
      }
  }
}

// ---- the tools -----------------------------------------------------------------------

class Search : public ::testing::Test {
protected:
  // Each test gets its own directory. The tools run in it, so the relative name "idx" on a command
  // line and Path("idx") in a test mean the same index.
  void SetUp() override { dir_ = Make_Temp_Dir(); }
  void TearDown() override { Shell("rm -rf '" + dir_ + "'"); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // ASSERT leaves this function alone, not the test that called it: after a failed command the
  // test is marked as failed but runs on.
  static void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  Program_Outcome Index(const std::vector<std::string>& args, const std::string& input = "") {
    return Run_Program({kIndexTool, args, input, dir_, true});
  }
  Program_Outcome Find(const std::vector<std::string>& args) { return Run_Program({kSearchTool, args, "", dir_, true}); }

  // Every file of a directory (hidden ones too) with its size and a hash of its bytes.
  static std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // Sorted by name, which makes two snapshots comparable whatever order readdir returns. A
    // directory that cannot be opened gives an empty map, and subdirectories are not entered.
    std::map<std::string, std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string bytes = Read_File(dir + "/" + name);
        // The hash is compared just with others made in the same process, so it does not matter
        // that its values may differ between library builds.
        files[name] = std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>()(bytes));
      }
      closedir(d);
    }
    return files;
  }
  // The names in the test directory, for leftovers.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
      }
      closedir(d);
    }
    return names;
  }

  // Takes the inputs in the order given, which decides the order of chains in the index. Tests
  // that compare with chains read here rely on both sides using the same list.
  void Build(const std::string& index, const std::vector<std::string>& inputs) {
    std::vector<std::string> args = {"build", "-q", "--chains", "all", index};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const Program_Outcome built = Index(args);
    ASSERT_EQ(built.status, 0) << built.err;
  }

  // Set before each test and removed with its contents after it.
  std::string dir_;
};

// The order matters: tests pick chains by position in this list and expect letter hits in the same
// order. kData is defined above in this file, so it is initialised before this vector uses it.
const std::vector<std::string> kSmallSet = {kData + "/1a0q.pdb", kData + "/1ubq.cif", kData + "/more/5ugo.pdb.gz",
                                            kData + "/more/1aki.pdb.gz"};

// The plain scan finds exactly the unbroken windows within the cut-off,
// with the RMSD a Kabsch superposition gives, every chain read here anew.
TEST_F(Search, ExhaustiveHitsAreEveryWindowWithinTheCutoff) {
  Build("idx", kSmallSet);
  Search_Index index;
  ASSERT_TRUE(index.open(Path("idx"), 2)) << index.error();
  struct Chain_Ref {
    std::string source;
    Chain_Trace trace;
  };
  std::vector<Chain_Ref> chains;
  for (const std::string& file : kSmallSet) {
    // options.models keeps its default, matching Build, which passes no --models. Setting it on
    // one side alone would compare different sets of chains.
    Read_Options options;
    options.chains = Chain_Choice::All;
    Read_Outcome outcome = Read_Structure(file, options);
    ASSERT_TRUE(outcome.ok);
    for (Chain_Trace& c : outcome.chains) chains.push_back({file, std::move(c)});
  }
  // `chain` is a position in the list above and `first` counts from 0: {0, 20, 6} is the
  // seventh-length-minus-one window at positions 20 to 25 of the first chain read.
  struct Query_Case {
    std::size_t chain, first, n;
  };
  const Query_Case queries[] = {{0, 20, 6}, {2, 22, 12}, {3, 4, 8}, {1, 100, 16}, {4, 60, 12}};
  for (const Query_Case& qc : queries) {
    Search_Query query;
    std::string error;
    ASSERT_TRUE(Make_Search_Query(chains[qc.chain].trace, qc.first, qc.n, query, error)) << error;
    for (double cutoff : {0.5, 1.0, 2.0}) {
      // Maps source, chain and 1-based start to the RMSD. The index side below builds the same key
      // from its own data, so the two maps can be compared directly.
      std::map<std::string, double> expected;
      for (const Chain_Ref& c : chains)
        for (std::size_t i = 0; i + qc.n <= c.trace.ca.size(); i++) {
          // Windows across a chain break are left out here, because the search is expected not to
          // report them even if their shape would fit.
          if (!Unbroken(c.trace, i, qc.n)) continue;
          const double rmsd = Kabsch_Rmsd(Points(query.ca), Stored_Window(c.trace, i, qc.n));
          // A window this near the limit could fall on either side by rounding. It is dropped here
          // and, by the same margin, from the hits below.
          if (std::fabs(rmsd - cutoff) < 1e-9) continue;  // too close to call
          if (rmsd <= cutoff) expected[c.source + " " + c.trace.chain + " " + std::to_string(i + 1)] = rmsd;
        }
      Search_Options options;
      options.rmsd = cutoff;
      // Skips the letter prefilter, which may lose hits; just the plain scan promises each window
      // within the cut-off.
      options.exhaustive = true;
      options.threads = 2;
      std::vector<Search_Hit> hits = Search_Windows(index, query, options);
      std::map<std::string, double> found;
      for (const Search_Hit& h : hits) {
        const Index_Segment& seg = index.segments()[h.segment];
        // A hit carries a position within its whole segment. The chain is looked up from it, and
        // subtracting the chain's start gives the place in the chain: start 200 and position 220
        // make residue 21.
        const std::uint64_t c = seg.chain_at(h.position);
        Index_Chain chain;
        ASSERT_TRUE(index.chain(h.segment, c, chain)) << index.error();
        const std::string key =
            chain.source + " " + chain.chain + " " + std::to_string(h.position - seg.chain_starts[c] + 1);
        if (std::fabs(h.rmsd - cutoff) >= 1e-9) found[key] = h.rmsd;
      }
      // Equal sizes, with each expected key found below, mean that the two sets are the same and
      // nothing extra was reported.
      ASSERT_EQ(found.size(), expected.size()) << qc.chain << " " << qc.first << " " << cutoff;
      for (const auto& e : expected) {
        ASSERT_TRUE(found.count(e.first)) << e.first;
        EXPECT_NEAR(found[e.first], e.second, 1e-6) << e.first;
      }
    }
  }
}

// The fields are kept as text because they go onto the command line unchanged.
struct Query_Row {
  std::string file, chain, residues, rmsd;
  bool equal;  // the fast path finds every hit of the plain scan
};

// Line feeds are dropped and a final one adds no empty entry, so a table with three hits gives
// four lines: the header and the hits.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The letters only ever drop hits: each hit of the fast path is a hit of
// the plain scan with the same line (so the same RMSD), in the same order;
// on these queries they find the same hits.
TEST_F(Search, FastHitsAreExhaustiveHitsWithTheSameRmsd) {
  // The last entry is a directory, whose files are indexed along with the named ones.
  std::vector<std::string> all = {kData + "/1a0q.pdb", kData + "/1d3z.pdb", kData + "/2jo4.pdb", kData + "/more"};
  std::vector<std::string> args = {"build", "-q", "--chains", "all", "--models", "all", "idx"};
  args.insert(args.end(), all.begin(), all.end());
  const Program_Outcome built = Index(args);
  // Status 1 means that some input failed, yet the index was written and is used below.
  ASSERT_EQ(built.status, 1);  // two entries of nucleic acids hold no CA
  EXPECT_NE(built.err.find("4gxy.pdb.gz: no chain with a CA atom"), std::string::npos) << built.err;
  const Query_Row rows[] = {
      {kData + "/1ubq.cif", "A", "23-34", "1.0", true},      // a helix: hits everywhere
      {kData + "/1ubq.cif", "A", "1-7", "0.5", true},        // a strand
      {kData + "/1ubq.cif", "A", "7-12", "1.5", true},       // a turn, short and loose
      {kData + "/1a0q.pdb", "H", "52-56", "1.0", true},      // insertion codes inside
      {kData + "/1a0q.pdb", "L", "140-163", "1.5", false},   // 24 residues; the letters miss two
                                                             // hits whose middle loop differs
      {kData + "/more/3wip.pdb.gz", "B", "40-55", "1.0", true},
      {kData + "/2jo4.pdb", "A", "5-14", "0.8", true},
      {kData + "/1d3z.pdb", "A", "60-71", "2.0", false},
  };
  for (const Query_Row& row : rows) {
    // Both runs share these arguments, so --exhaustive, added after the first, is the one
    // difference between them.
    std::vector<std::string> q = {"idx", "--query", row.file, "--chain", row.chain, "--residues", row.residues,
                                  "--rmsd", row.rmsd, "-q"};
    const Program_Outcome fast = Find(q);
    q.push_back("--exhaustive");
    const Program_Outcome plain = Find(q);
    ASSERT_EQ(plain.status, 0) << row.residues << plain.err;
    EXPECT_EQ(fast.err, "");
    const std::vector<std::string> f = Lines(fast.out), p = Lines(plain.out);
    // At least one hit besides the header, as an empty result would make the comparison below pass
    // without testing anything.
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0] + "\n", kHeader);
    // A subsequence: same lines, same order.
    std::size_t at = 0;
    // Walks both lists once. `at` never moves back, so a line that exists in the plain output but
    // out of order fails as surely as one that is missing.
    for (const std::string& line : f) {
      while (at < p.size() && p[at] != line) at++;
      ASSERT_LT(at, p.size()) << row.file << " " << row.residues << ": " << line;
    }
    // Where the letters are known to miss hits, the row says false and the subsequence check above
    // is the whole test.
    if (row.equal) {
      EXPECT_EQ(fast.out, plain.out) << row.file << " " << row.residues;
    }
  }
  // --max-hits keeps the first lines; jsonl carries the same fields.
  const Program_Outcome all_hits =
      Find({"idx", "--query", kData + "/1ubq.cif", "--chain", "A", "--residues", "23-34", "-q"});
  const Program_Outcome three =
      Find({"idx", "--query", kData + "/1ubq.cif", "--chain", "A", "--residues", "23-34", "-q", "--max-hits", "3"});
  const std::vector<std::string> a = Lines(all_hits.out), t = Lines(three.out);
  // The header and three hits.
  ASSERT_EQ(t.size(), 4u);
  for (std::size_t i = 0; i < 4; i++) EXPECT_EQ(t[i], a[i]);
  const Program_Outcome json = Find(
      {"idx", "--query", kData + "/1ubq.cif", "--chain", "A", "--residues", "23-34", "-q", "--max-hits", "1", "-f", "jsonl"});
  // The first hit of the table is split into its columns, from which the JSON line is then
  // rebuilt. JSON output has no header, so a[1] corresponds to its first line.
  std::vector<std::string> f;
  std::istringstream fields(a[1]);
  for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
  ASSERT_EQ(f.size(), 9u);
  // Model, index and rmsd stand without quotes, as numbers, and must carry the same digits as the
  // table.
  EXPECT_EQ(json.out, "{\"source\":\"" + f[0] + "\",\"model\":" + f[1] + ",\"chain\":\"" + f[2] + "\",\"first\":\"" +
                          f[3] + "\",\"last\":\"" + f[4] + "\",\"index\":" + f[5] + ",\"rmsd\":" + f[6] +
                          ",\"sequence\":\"" + f[7] + "\",\"letters\":\"" + f[8] + "\"}\n");
}

// The seeds, the vector scan and the plain loop over the letters find the
// same candidates, and so the same hits, on every query.
TEST_F(Search, CandidateSourcesAgree) {
  // The queries come from an entry that is not in this index, so hits are similar shapes and not
  // the query finding itself.
  Build("idx", {kData + "/1a0q.pdb", kData + "/1d3z.pdb", kData + "/more/3wip.pdb.gz", kData + "/more/5eil.pdb.gz"});
  Search_Index index;
  ASSERT_TRUE(index.open(Path("idx"), 2)) << index.error();
  std::vector<Chain_Trace> chains = Read_All(kData + "/more/1igy.pdb.gz");
  std::mt19937 rng(3);
  int seeded = 0;
  for (int trial = 0; trial < 60; trial++) {
    // Lengths from 5 to 34. Each chain read has to be longer than that, because the start is drawn
    // from an unsigned difference.
    const std::size_t n = 5 + rng() % 30;
    const Chain_Trace& chain = chains[rng() % chains.size()];
    const std::size_t first = rng() % (chain.ca.size() - n);
    Search_Query query;
    std::string error;
    // A window that cannot be a query is skipped, so fewer than 60 trials may count.
    if (!Make_Search_Query(chain, first, n, query, error)) continue;
    Search_Options options;
    // Steps from 0.25 to 2.0 Å and round again, in turn with one and two threads.
    options.rmsd = 0.25 * (1 + trial % 8);
    options.threads = 1 + trial % 2;
    std::vector<std::vector<Search_Hit>> found;
    std::vector<Search_Counts> counts;
    // The order fixes the subscripts used below: 0 is the plain loop, which serves as the
    // reference, and 2 is the seeds.
    for (Candidate_Source source : {Candidate_Source::Plain_Scan_Loop, Candidate_Source::Scan, Candidate_Source::Seeds,
                                    Candidate_Source::Automatic}) {
      options.candidates = source;
      Search_Counts c;
      std::vector<Search_Hit> hits = Search_Windows(index, query, options, &c);
      // Puts each list in the same order, so that hits can be compared one by one whatever order
      // the sources and threads found them in.
      Order_Hits(hits, 0);
      found.push_back(hits);
      counts.push_back(c);
    }
    // Counts the trials in which the seed run did its work without scanning.
    seeded += !counts[2].scanned;
    for (std::size_t k = 1; k < found.size(); k++) {
      // Stricter than comparing hits: a candidate that one source lost might have failed the RMSD
      // test anyway and would go unnoticed in the hit lists.
      EXPECT_EQ(counts[k].candidates, counts[0].candidates) << trial << " " << k;
      ASSERT_EQ(found[k].size(), found[0].size()) << trial << " " << k;
      for (std::size_t i = 0; i < found[0].size(); i++) {
        EXPECT_EQ(found[k][i].position, found[0][i].position);
        EXPECT_EQ(found[k][i].rmsd, found[0][i].rmsd);
      }
    }
  }
  EXPECT_GT(seeded, 20);  // the seeds were tried, not only the scans
}

// A letter pattern finds exactly the windows, each inside one chain, whose
// letters match it: the chains read here anew, their letters matched by a
// regular expression; in index order, with an empty rmsd, on any number of
// threads.
TEST_F(Search, LetterPatternsFindEveryWindowWhoseLettersMatch) {
  Build("idx", kSmallSet);
  struct Chain_Ref {
    std::string source;
    Chain_Trace trace;
    std::string letters;
  };
  std::vector<Chain_Ref> chains;
  for (const std::string& file : kSmallSet) {
    Read_Options options;
    options.chains = Chain_Choice::All;
    Read_Outcome outcome = Read_Structure(file, options);
    ASSERT_TRUE(outcome.ok);
    for (Chain_Trace& c : outcome.chains) {
      // Computed before the chain is moved into the list on the next line; afterwards c.ca would
      // no longer hold its atoms.
      const std::string letters = Letter_Encoder().letters(c.ca);
      chains.push_back({file, std::move(c), letters});
    }
  }
  // `n` is the number of positions the pattern covers, not its length as text: "[GH].E" covers 3
  // and "C......[KL].." covers 10.
  struct Pattern_Case {
    std::string pattern;
    std::size_t n;
  };
  const Pattern_Case cases[] = {
      {"EEEEE", 5},        {"RR", 2},  // chain starts and breaks
      {"[GH].E", 3},       {"A", 1},       {"Q[PQ].", 3}, {"R.R", 3}, {"C......[KL]..", 10},
      {std::string(27, 'K'), 27},  // none: status 1, the header alone
      {std::string(40, '.'), 40},  // every window of 40 residues
  };
  for (const Pattern_Case& pc : cases) {
    // Letters, dots and bracketed sets mean the same in a regular expression, so the pattern can
    // be used unchanged by an independent matcher.
    const std::regex re(pc.pattern);
    // Lines are appended file by file, chain by chain and start by start, which is the order the
    // tool must print them in.
    std::string expected = kHeader;
    for (const Chain_Ref& c : chains)
      for (std::size_t i = 0; i + pc.n <= c.letters.size(); i++) {
        if (!std::regex_match(c.letters.substr(i, pc.n), re)) continue;
        // The first and last labels are the residue names from the file, while the index counts
        // from 1 within the chain. Two tabs in a row leave the rmsd column empty.
        expected += c.source + "\t" + std::to_string(c.trace.model) + "\t" + c.trace.chain + "\t" +
                    std::string(c.trace.residues[i]) + "\t" + std::string(c.trace.residues[i + pc.n - 1]) + "\t" +
                    std::to_string(i + 1) + "\t\t" + c.trace.sequence.substr(i, pc.n) + "\t" +
                    c.letters.substr(i, pc.n) + "\n";
      }
    // Output has to be byte for byte the same with one thread and with two, so work split between
    // threads must be put back in order.
    for (const char* threads : {"1", "2"}) {
      const Program_Outcome found = Find({"idx", "--letters", pc.pattern, "-q", "-j", threads});
      EXPECT_EQ(found.status, expected == kHeader ? 1 : 0) << pc.pattern << found.err;
      EXPECT_EQ(found.out, expected) << pc.pattern;
    }
  }
  // --max-hits keeps the first hits in index order; JSON lines say the rmsd is null.
  const std::vector<std::string> all = Lines(Find({"idx", "--letters", "EEEEE", "-q"}).out);
  // More than three hits are needed, or --max-hits 3 would cut nothing off.
  ASSERT_GT(all.size(), 4u);
  const Program_Outcome three = Find({"idx", "--letters", "EEEEE", "--max-hits", "3"});
  // The summary on standard error still counts all hits; the table holds the header and the first
  // three.
  EXPECT_EQ(Lines(three.out), std::vector<std::string>(all.begin(), all.begin() + 4));
  EXPECT_NE(three.err.find("quendle-search: " + std::to_string(all.size() - 1) + " hits (3 written), the letters of "),
            std::string::npos)
      << three.err;
  const std::vector<std::string> json = Lines(Find({"idx", "--letters", "EEEEE", "--max-hits", "1", "-f", "jsonl"}).out);
  ASSERT_EQ(json.size(), 1u);
  // Splitting at tabs keeps the empty rmsd as a field of its own, so the sequence is still number
  // 7.
  const std::vector<std::string> first = [&] {
    std::vector<std::string> fields;
    std::istringstream in(all[1]);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    return fields;
  }();
  EXPECT_EQ(json[0], "{\"source\":\"" + first[0] + "\",\"model\":1,\"chain\":\"" + first[2] + "\",\"first\":\"" +
                         first[3] + "\",\"last\":\"" + first[4] + "\",\"index\":" + first[5] +
                         ",\"rmsd\":null,\"sequence\":\"" + first[7] + "\",\"letters\":\"EEEEE\"}");
}

// An index built in steps answers as one built at once, and holds the same catalogue.
TEST_F(Search, AddGivesWhatOneBuildGives) {
  // Three groups of inputs, joined in the order a, b, c. The same order is used for the adds and
  // the shards, as it sets the chain ids and the order of hits.
  const std::vector<std::string> a = {kData + "/1a0q.pdb", kData + "/more/5ugo.pdb.gz"}, b = {kData + "/2jo4.pdb"},
                                 c = {kData + "/more/1aki.pdb.gz", kData + "/1ubq.cif"};
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  Build("whole", all);
  Build("steps", a);
  Build("shard-a", a);
  Build("shard-b", b);
  Build("shard-c", c);
  // Two adds after the first build, which explains the three segments expected below, although the
  // answers must equal those of a single build.
  for (const auto& more : {b, c}) {
    std::vector<std::string> args = {"add", "-q", "--chains", "all", "steps"};
    args.insert(args.end(), more.begin(), more.end());
    const Program_Outcome added = Index(args);
    ASSERT_EQ(added.status, 0) << added.err;
  }
  // Turns the chain list into text, sorted by id, so that two catalogues can be compared without
  // depending on how their rows are stored.
  const auto rows = [this](const std::string& index) {
    Sqlite_Database db;
    EXPECT_TRUE(db.open(Path(index) + "/catalogue.sqlite", false, false));
    Sqlite_Statement s;
    EXPECT_TRUE(db.prepare("SELECT * FROM chain_list ORDER BY id", s));
    std::string text;
    while (s.step() == SQLITE_ROW)
      for (int i = 0; i < 8; i++) text += s.text(i) + (i < 7 ? "\t" : "\n");
    return text;
  };
  EXPECT_EQ(rows("steps"), rows("whole"));
  // Two empty lists would be equal as well, so this makes sure that rows were read.
  EXPECT_NE(rows("whole"), "");
  const Program_Outcome info = Index({"info", "steps"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("segments\t3\n"), std::string::npos) << info.out;
  for (const Query_Row& q : {Query_Row{kData + "/1ubq.cif", "A", "23-34", "1.0", true},
                             Query_Row{kData + "/2jo4.pdb", "A", "3-10", "1.0", true},
                             Query_Row{kData + "/1a0q.pdb", "L", "10-20", "1.5", true}})
    for (const char* mode : {"--rmsd", "--exhaustive"}) {
      std::vector<std::string> args = {"--query", q.file, "--chain", q.chain, "--residues", q.residues, "-q"};
      // The first mode tests the fast path with the row's cut-off; the second runs the plain scan
      // with the default one.
      if (std::string(mode) == "--rmsd") {
        args.insert(args.end(), {"--rmsd", q.rmsd});
      } else {
        args.push_back(mode);
      }
      // The index goes in front so that args[0] can be exchanged while the rest of the command
      // stays the same.
      args.insert(args.begin(), "whole");
      const Program_Outcome one = Find(args);
      args[0] = "steps";
      const Program_Outcome steps = Find(args);
      EXPECT_EQ(one.status, 0);
      EXPECT_EQ(steps.out, one.out) << q.residues << " " << mode;
      // Shards searched together answer as one index too, --max-hits and letters included.
      args[0] = "shard-c";
      // Placed before shard-c, which gives the order a, b, c, the one in which "whole" was built.
      args.insert(args.begin(), {"shard-a", "shard-b"});
      EXPECT_EQ(Find(args).out, one.out) << q.residues << " " << mode;
      args.insert(args.end(), {"--max-hits", "7"});
      const Program_Outcome seven = Find(args);
      // Removes the three shard names and puts "whole" in their place, keeping --max-hits 7. The
      // earlier run had no limit and cannot serve as the comparison.
      args.erase(args.begin(), args.begin() + 3);
      args.insert(args.begin(), "whole");
      EXPECT_EQ(seven.out, Find(args).out) << q.residues << " " << mode;
    }
  // Letter hits are listed in index order, so this holds just when shards are read in the order
  // they are named.
  for (const char* pattern : {"EEEEE", "RR.[AB]"})
    EXPECT_EQ(Find({"shard-a", "shard-b", "shard-c", "--letters", pattern}).out,
              Find({"whole", "--letters", pattern}).out);
}

// A damaged index, one of another version, or no index at all: one line, status 2.
TEST_F(Search, DamagedOrForeignIndexIsRefused) {
  Build("good", {kData + "/1ubq.cif", kData + "/more/1aki.pdb.gz"});
  const std::vector<std::string> query = {"--query", kData + "/1ubq.cif", "--chain", "A", "--residues", "1-10"};
  // Runs the search and `info` on the same index, as both open it: each must print nothing on
  // standard output and a single line on standard error.
  const auto refused = [&](const std::string& index, const std::string& says) {
    std::vector<std::string> args = query;
    args.insert(args.begin(), index);
    for (const Program_Outcome& run : {Find(args), Index({"info", index})}) {
      EXPECT_EQ(run.status, 2) << index;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    }
  };
  std::vector<std::string> args = query;
  args.insert(args.begin(), "good");
  // The undamaged index answers first, so the refusals below come from the damage and not from the
  // query.
  ASSERT_EQ(Find(args).status, 0);
  struct Damage {
    const char* file;
    const char* says;
  };
  for (const Damage& d : {Damage{"segment-1.coords", "segment-1.coords does not match its checksum"},
                          Damage{"segment-1.letters", "segment-1.letters does not match its checksum"},
                          Damage{"segment-1.seeds", "segment-1.seeds does not match its checksum"}}) {
    // A new copy for each file, so that one kind of damage cannot hide another.
    Shell("rm -rf '" + Path("bad") + "' && cp -r '" + Path("good") + "' '" + Path("bad") + "'");
    std::string bytes = Read_File(Path("bad/") + d.file);
    // The size stays the same, so nothing but the checksum can reveal the change.
    bytes[bytes.size() / 2] ^= 0x10;  // one flipped bit
    Write_File(Path("bad/") + d.file, bytes);
    refused("bad", d.says);
    Write_File(Path("bad/") + d.file, bytes.substr(0, bytes.size() - 1));  // cut short
    // One byte short, the file is refused for its size, which the catalogue records, before its
    // checksum comes into it.
    refused("bad", "bytes, the catalogue says");
  }
  Shell("rm -rf '" + Path("bad") + "' && cp -r '" + Path("good") + "' '" + Path("bad") + "'");
  {
    // The enclosing block ends the life of this database object before the tools open the same
    // catalogue.
    Sqlite_Database db;
    ASSERT_TRUE(db.open(Path("bad/catalogue.sqlite"), true, false));
    ASSERT_TRUE(db.exec("UPDATE meta SET value = '2' WHERE key = 'version'"));
  }
  refused("bad", "index format version 2; this program reads version 1");
  // Replaces the whole catalogue with text. The index stays in this state for the add and build
  // checks at the end of the test.
  Write_File(Path("bad/catalogue.sqlite"), "not a database at all, just some text\n");
  refused("bad", "catalogue.sqlite: damaged or unreadable");
  Shell("mkdir '" + Path("empty") + "'");
  refused("empty", "empty: not an index (no catalogue.sqlite)");
  refused("nowhere", "nowhere: no such index");
  Write_File(Path("plain"), "x");
  refused("plain", "plain: not an index (not a directory)");
  // An add refuses the same indexes, and leaves them as they were.
  const auto before = Snapshot(Path("bad"));
  const Program_Outcome add = Index({"add", "bad", kData + "/2jo4.pdb"});
  EXPECT_EQ(add.status, 2);
  EXPECT_NE(add.err.find("catalogue.sqlite"), std::string::npos) << add.err;
  EXPECT_EQ(Snapshot(Path("bad")), before);
  // A build replaces an index, never anything else.
  const Program_Outcome over = Index({"build", "-q", "bad", kData + "/2jo4.pdb"});
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.err, "quendle-index: bad: exists and is not an index of this version; not replaced\n");
  EXPECT_EQ(Snapshot(Path("bad")), before);
}

// Queries that do not fit, options that do not parse: one line, status 2, no output.
TEST_F(Search, BadQueriesGiveOneLineAndStatusTwo) {
  Build("idx", {kData + "/1ubq.cif"});
  Write_File(Path("broken.pdb"), "ATOM      1  CA  ALA A   1      1.000   2.000\n");
  // `says` is a part of the message, enough to tell which check refused the arguments.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::string ubq = kData + "/1ubq.cif", fab = kData + "/1a0q.pdb";
  const Case cases[] = {
      {{"--query", ubq, "--chain", "Z", "--residues", "1-10"}, "1ubq.cif: no chain 'Z' (chains: A)"},
      {{"--query", ubq, "--chain", "A", "--residues", "1-99"}, "chain A has no residue 99"},
      {{"--query", ubq, "--chain", "A", "--residues", "0-10"}, "chain A has no residue 0"},
      {{"--query", ubq, "--chain", "A", "--residues", "20-10"}, "chain A has residue 10 only before 20"},
      {{"--query", ubq, "--chain", "A", "--residues", "1-4"}, "the query must hold 5 to 40 residues, not 4"},
      {{"--query", ubq, "--chain", "A", "--residues", "1-41"}, "the query must hold 5 to 40 residues, not 41"},
      {{"--query", fab, "--chain", "H", "--residues", "93-103"},
       "residues 93-103 of chain H: residues 97 and 100B of chain H are"},
      {{"--query", ubq, "--chain", "A", "--residues", "1-10", "--rmsd", "abc"},
       "option --rmsd: expected a distance in Å, 0 or more, not 'abc'"},
      {{"--query", ubq, "--chain", "A", "--residues", "1-10", "--rmsd", "-1"}, "not '-1'"},
      {{"--query", ubq, "--chain", "A", "--residues", "1-10", "--rmsd", "nan"}, "not 'nan'"},
      {{"--query", ubq, "--chain", "A", "--residues", "1-10", "--max-hits", "0"}, "--max-hits: expected a number"},
      {{"--query", ubq, "--chain", "A", "--residues", "10"}, "expected FIRST-LAST"},
      {{"--query", Path("missing.pdb"), "--chain", "A", "--residues", "1-10"}, "missing.pdb: cannot open"},
      {{"--query", Path("broken.pdb"), "--chain", "A", "--residues", "1-10"}, "broken.pdb:1:"},
      {{"--chain", "A", "--residues", "1-10"}, "no --query given"},
      {{"--query", ubq, "--chain", "A", "--residues", "1-10", "-o", ubq}, "is the query file; not replaced"},
      {{"--query", ubq, "--chain", "A", "--residues", "1-10", "-o", "idx/hits.tsv"}, "lies in the index; not written"},
      {{"--query", ubq, "--chain", "A", "--residues", "1-10", "-f", "xml"}, "expected tsv, jsonl or html, not 'xml'"},
      // A full disk: the output cannot be written.
      {{"--query", ubq, "--chain", "A", "--residues", "1-10", "-o", "/dev/full"},
       "cannot write /dev/full: No space left on device"},
      {{"--letters", "....", "-f", "html", "-o", "/dev/full"}, "cannot write /dev/full: No space left on device"},
      // Letter patterns.
      {{"--letters", "EXE"}, "letter pattern 'EXE': 'X' is not a letter A to R, '.' or a set [..] at character 2"},
      {{"--letters", "e"}, "'e' is not a letter A to R"},
      {{"--letters", "[AB"}, "letter pattern '[AB': a set '[' not closed by ']' at character 1"},
      {{"--letters", "A[]"}, "an empty set '[]' at character 2"},
      {{"--letters", "[A.]"}, "'.' in a set is not a letter A to R at character 3"},
      {{"--letters", ""}, "letter pattern '': a pattern holds 1 to 40 positions, not 0"},
      {{"--letters", std::string(41, '.')}, "a pattern holds 1 to 40 positions, not 41"},
      {{"--letters", "AAAA", "--query", ubq}, "--letters and --query exclude each other"},
      {{"--letters", "AAAA", "--chain", "A"}, "--letters takes no --chain or --residues"},
      {{"--letters", "AAAA", "--rmsd", "1"}, "--letters takes no --rmsd, --exhaustive or --superpose"},
      {{"--letters", "AAAA", "--superpose", "dir"}, "--letters takes no --rmsd, --exhaustive or --superpose"},
  };
  // One snapshot serves all cases, since no refused command may change the index, even one that
  // names an output file inside it.
  const auto before = Snapshot(Path("idx"));
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "idx");
    // Gives each case an output file, which must not appear after a refusal. A case with its own
    // -o has these two arguments taken off again.
    args.insert(args.end(), {"-o", "out.tsv"});
    if (std::find(c.args.begin(), c.args.end(), "-o") != c.args.end()) args.resize(args.size() - 2);
    const Program_Outcome run = Find(args);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_EQ(run.out, "");
    // A refusal is one line, except where the usage text comes with it, which makes six.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), run.err.find("Usage:") == std::string::npos ? 1 : 6)
        << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(File_Exists(Path("out.tsv"))) << c.says;
    // If a case does leave the file behind, the next one starts without it and is not blamed for
    // it.
    unlink(Path("out.tsv").c_str());
  }
  EXPECT_EQ(Snapshot(Path("idx")), before);
  // One case names the query file as its output. It still begins as an mmCIF file does, so it was
  // not overwritten.
  EXPECT_EQ(Read_File(ubq).substr(0, 5), "data_");
  // The refused --superpose case must not have created its directory.
  EXPECT_FALSE(File_Exists(Path("dir")));
  // A search that finds nothing says so with status 1 and a header alone.
  const Program_Outcome none =
      Find({"idx", "--query", fab, "--chain", "L", "--residues", "10-20", "--rmsd", "0.1", "-q"});
  // Nothing found is status 1, which a script can tell from status 2 for a refused command.
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_EQ(none.out, kHeader);
}

// Runs quendle-index in the background (its standard error to `err`, if
// given); the caller waits for it.
pid_t Start_Index(const std::string& cwd, const std::vector<std::string>& args, rlim_t file_size_limit = RLIM_INFINITY,
                  const std::string& err = "/dev/null") {
  // The child arranges its descriptors, directory and limit and then becomes the tool, while the
  // parent returns at once with the process id.
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Input and normal output go to /dev/null; standard error goes to the chosen file, which is
    // emptied first.
    dup2(null, 0);
    dup2(null, 1);
    dup2(err_fd, 2);
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be written a second time.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (file_size_limit != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
      // The ignored signal and this limit both survive execv, so they apply to the tool. With the
      // hard limit equal to the soft one, it cannot raise it again.
      const rlimit limit{file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // execv wants pointers to plain char and a null at the end. The strings belong to kIndexTool
    // and args, which outlive the call.
    std::vector<char*> argv = {const_cast<char*>(kIndexTool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kIndexTool.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// A build or add that is stopped, or that cannot write, or that stops at a
// failure, leaves the index as it was and nothing of its own behind.
TEST_F(Search, InterruptedWritesLeaveTheIndexAsItWas) {
  Build("idx", {kData + "/1ubq.cif", kData + "/2jo4.pdb"});
  const auto before = Snapshot(Path("idx"));
  // Recorded before the FIFO is made, hence its name is taken out of each later list.
  const std::set<std::string> names = Names();
  // Stopped: the run waits on a FIFO after its first file; SIGTERM then.
  ASSERT_EQ(mkfifo(Path("waits.pdb").c_str(), 0600), 0);
  // The first input is a real file and the second a FIFO without a writer. Opening it blocks,
  // which holds the run at a known point with its work unfinished.
  for (const char* action : {"add", "build"}) {
    const pid_t pid = Start_Index(dir_, {action, "-q", "idx", kData + "/1a0q.pdb", "waits.pdb"});
    // Wait until it has written something of its own.
    bool writing = false;
    // Polls for at most 400 * 25 ms, or 10 seconds, before the check below fails.
    for (int i = 0; i < 400 && !writing; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      // An add writes under ".add-" names inside the index and a build under ".build-" names
      // beside it, so both places are watched.
      for (const auto& f : Snapshot(Path("idx"))) writing = writing || f.first.find(".add-") != std::string::npos;
      for (const std::string& n : Names()) writing = writing || n.find(".build-") != std::string::npos;
    }
    EXPECT_TRUE(writing) << action;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // The run must end by the signal itself, after clearing its files away, and not turn it into
    // an ordinary exit status.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << action << " " << status;
    EXPECT_EQ(Snapshot(Path("idx")), before) << action;
    std::set<std::string> now = Names();
    now.erase("waits.pdb");
    EXPECT_EQ(now, names) << action;
  }
  // Cannot write: files may grow to 64 KiB only (a disk that fills up).
  const std::string err_path = Make_Temp_Dir() + "/stderr";
  // The error file lies in a directory of its own, so it does not show up among the names checked
  // below.
  for (const char* action : {"add", "build"}) {
    // 64 << 10 is 65536 bytes. The inputs have to need a larger index file than that, or the limit
    // would never be met.
    const pid_t pid = Start_Index(dir_, {action, "-q", "idx", kData + "/more"}, 64 << 10, err_path);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << action << " " << status;
    const std::string err = Read_File(err_path);
    // The system's reason comes first, followed by the assurance about the index as the next line.
    EXPECT_NE(err.find("File too large\nquendle-index: idx left as it was\n"), std::string::npos) << err;
    EXPECT_EQ(Snapshot(Path("idx")), before) << action;
    std::set<std::string> now = Names();
    now.erase("waits.pdb");
    EXPECT_EQ(now, names) << action;
  }
  // Cuts the path at its last slash to remove the directory made for the error file.
  Shell("rm -rf '" + err_path.substr(0, err_path.rfind('/')) + "'");
  // Stopped at the first failure.
  Write_File(Path("bad.pdb"), "HEADER    nothing here\n");
  // The good file comes first, so there is finished work to discard when the second one fails.
  const Program_Outcome fail_fast = Index({"add", "--fail-fast", "idx", kData + "/1a0q.pdb", "bad.pdb"});
  EXPECT_EQ(fail_fast.status, 1);
  EXPECT_NE(fail_fast.err.find("stopped at the first failure; idx left as it was"), std::string::npos)
      << fail_fast.err;
  EXPECT_EQ(Snapshot(Path("idx")), before);
}

// A build killed outright leaves its directory beside INDEX: the next build
// and add name it and leave it (on a shared file system it may be a build
// running on another machine). Other names are not builds of INDEX.
TEST_F(Search, UnfinishedBuildsBesideTheIndexAreNamed) {
  Build("idx", {kData + "/2jo4.pdb"});
  ASSERT_EQ(mkfifo(Path("waits.pdb").c_str(), 0600), 0);
  const pid_t pid = Start_Index(dir_, {"build", "-q", "idx", kData + "/1a0q.pdb", "waits.pdb"});
  std::string left;
  // Waits up to 10 seconds for the hidden directory to appear. Its name is needed below, since the
  // part after ".idx.build-" is not known beforehand.
  for (int i = 0; i < 400 && left.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    for (const std::string& n : Names())
      if (n.rfind(".idx.build-", 0) == 0) left = n;
  }
  ASSERT_FALSE(left.empty());
  // SIGKILL cannot be caught, so the tool has no chance to clean up, unlike with the SIGTERM used
  // above.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Near misses: one has a letter after its number and the other belongs to a different index. The
  // exact comparison of standard error below fails if either is named.
  Shell("mkdir '" + Path(".idx.build-12x") + "' '" + Path(".other.build-7") + "'");
  const std::string note = "quendle-index: " + left + ": left by a build of idx that did not finish, or one still"
                           " running; remove it when none is\n";
  for (const char* action : {"add", "build"}) {
    const Program_Outcome run = Index({action, "-q", "idx", kData + "/1d3z.pdb"});
    EXPECT_EQ(run.status, 0) << action;
    // The note appears although -q is given, and it is the whole of standard error.
    EXPECT_EQ(run.err, note) << action;
    EXPECT_EQ(Names().count(left), 1u) << action;
  }
}

// Failures of single files are named, the run goes on; nothing indexed
// leaves INDEX as it was; the command line is checked.
TEST_F(Search, IndexToolStatusesAndMessages) {
  Write_File(Path("bad.pdb"), "HEADER    nothing here\n");
  const Program_Outcome some = Index({"build", "idx", kData + "/1ubq.cif", "bad.pdb"});
  // One failed file makes the status 1 even though the other was indexed; `info` below reads the
  // index that resulted.
  EXPECT_EQ(some.status, 1);
  EXPECT_EQ(some.err,
            "quendle-index: bad.pdb: no CA atom in the first chain\n"
            "quendle-index: 1 file read, 1 chain (76 residues) indexed, 1 file failed\n");
  const Program_Outcome none = Index({"build", "other", "bad.pdb"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no chain to index; other left as it was"), std::string::npos) << none.err;
  // A first build with nothing to index must not leave an empty index behind.
  EXPECT_FALSE(File_Exists(Path("other")));
  const Program_Outcome info = Index({"info", "idx"});
  ASSERT_EQ(info.status, 0) << info.err;
  // The sizes follow from the 76 residues: three floats of 4 bytes each make 76 * 12 = 912 bytes
  // of coordinates, and one letter each makes 76.
  for (const char* line : {"index\tidx\n", "format version\t1\n", "sources\t1\n", "chains\t1\n", "residues\t76\n",
                           "segments\t1\n", "file\tsegment-1.coords\t912\t", "file\tsegment-1.letters\t76\t"})
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  struct Usage {
    std::vector<std::string> args;
    const char* says;
  };
  // Each of these is a mistake in the command itself, so status 2 comes with the usage text after
  // the message.
  for (const Usage& u : {Usage{{}, "no command given"}, Usage{{"make", "idx"}, "unknown command 'make'"},
                         Usage{{"build", "idx"}, "no input given"}, Usage{{"info"}, "no INDEX given"},
                         Usage{{"info", "idx", "more"}, "info takes INDEX alone"},
                         Usage{{"build", "-j", "x", "idx", "a.pdb"}, "expected a number of threads"}}) {
    const Program_Outcome run = Index(u.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(u.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage: quendle-index"), std::string::npos);
  }
  for (const std::string& tool : {kIndexTool, kSearchTool}) {
    const Program_Outcome version = Run_Program({tool, {"--version"}, "", dir_, true});
    EXPECT_EQ(version.status, 0);
    // The output has to begin with the tool's name, not merely contain it.
    EXPECT_EQ(version.out.find("quendle-"), 0u);
    const Program_Outcome help = Run_Program({tool, {"--help"}, "", dir_, true});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
  }
}

// --superpose writes the query and each hit moved onto it: their CA RMSD,
// as the PDB files hold them, is the reported one.
TEST_F(Search, SuperposedHitsLieOnTheQuery) {
  Build("idx", {kData + "/1d3z.pdb", kData + "/more/5ugo.pdb.gz"});
  const std::vector<std::string> args = {"idx", "--query", kData + "/1ubq.cif", "--chain", "A", "--residues",
                                         "23-34", "--rmsd", "1.0", "--max-hits", "6", "-q", "--superpose", "moved"};
  const Program_Outcome run = Find(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  // The header and the six hits allowed by --max-hits.
  ASSERT_EQ(lines.size(), 7u);
  // Cuts x, y and z by column, 8 characters each, as neighbouring numbers in a PDB file may touch.
  const auto atoms = [](const std::string& path) {
    std::vector<Point> xyz;
    for (const std::string& line : Lines(Read_File(path)))
      if (line.compare(0, 4, "ATOM") == 0)
        xyz.push_back({std::stod(line.substr(30, 8)), std::stod(line.substr(38, 8)), std::stod(line.substr(46, 8))});
    return xyz;
  };
  const std::vector<Point> query = atoms(Path("moved/query.pdb"));
  ASSERT_EQ(query.size(), 12u);
  // Starts at 1 to pass over the header, which also matches the file names: the hit on lines[1] is
  // in hit-000001.pdb.
  for (std::size_t h = 1; h < lines.size(); h++) {
    char name[48];
    std::snprintf(name, sizeof name, "moved/hit-%06zu.pdb", h);
    const std::vector<Point> hit = atoms(Path(name));
    ASSERT_EQ(hit.size(), 12u);
    double sum = 0;
    // No fitting is done here. The files must already lie on each other, so a wrong rotation or
    // shift shows up as a larger sum.
    for (std::size_t i = 0; i < 12; i++)
      for (int a = 0; a < 3; a++) sum += (hit[i][a] - query[i][a]) * (hit[i][a] - query[i][a]);
    // Letters, the last column, are cut off first. The last tab then stands before the sequence
    // and the one before it precedes the rmsd; stod stops at the tab that follows the number.
    const std::string reported = lines[h].substr(0, lines[h].rfind('\t'));
    const double rmsd = std::stod(reported.substr(reported.rfind('\t', reported.rfind('\t') - 1) + 1));
    // PDB coordinates carry three decimals and the reported value is rounded too, so an exact
    // match cannot be asked for.
    EXPECT_NEAR(std::sqrt(sum / 12), rmsd, 0.0015) << lines[h];
  }
  EXPECT_FALSE(File_Exists(Path("moved/hit-000007.pdb")));
  // A directory that is there already is not written into.
  const auto before = Snapshot(Path("moved"));
  // The same command again, now with "moved" in place: it is refused as a whole and the files from
  // the first run stay as they were.
  const Program_Outcome again = Find(args);
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.err, "quendle-search: moved: exists; --superpose writes a new directory\n");
  EXPECT_EQ(Snapshot(Path("moved")), before);
}

// The README and the search page show these runs with their output; they
// must not drift.
TEST_F(Search, ReadmeExampleIsWhatTheToolsWrite) {
  const std::string source = QUENDLE_SOURCE_DIR;
  // Links let the relative paths printed on the pages work from the test directory, while the
  // index goes to examples/out there and not into the source tree.
  Shell("ln -s '" + source + "/tests' '" + Path("tests") + "' && mkdir -p '" + Path("examples/out") + "' && ln -s '" +
        source + "/examples/1ubq.pdb' '" + Path("examples/1ubq.pdb") + "'");
  const std::vector<std::string> build = {"build", "--models", "all", "examples/out/shapes.idx", "tests/data/1d3z.pdb",
                                          "tests/data/2jo4.pdb"};
  const Program_Outcome built = Index(build);
  ASSERT_EQ(built.status, 0) << built.err;
  const std::vector<std::string> search = {"examples/out/shapes.idx", "--query", "examples/1ubq.pdb", "--chain", "A", "--residues",
                                           "1-12", "--rmsd", "0.6", "--max-hits", "5"};
  const Program_Outcome found = Find(search);
  ASSERT_EQ(found.status, 0) << found.err;
  // Joins the arguments with blanks and adds no quotes, so it suits commands whose arguments need
  // none in a shell.
  const auto shown = [](const std::string& tool, const std::vector<std::string>& args) {
    std::string line = "$ " + tool;
    for (const std::string& a : args) line += " " + a;
    return line + "\n";
  };
  // Output follows the order of a terminal session: the build's messages, then the hits, then the
  // search summary. Neither command has -q, since the messages are part of what is shown.
  const std::string expected = "```\n" + shown("quendle-index", build) + built.err + shown("quendle-search", search) +
                               found.out + found.err + "```\n";
  // The block has to appear in both pages byte for byte, so a change in a message, a column or a
  // digit means updating both.
  for (const char* page : {"/README.md", "/docs/search.md"})
    EXPECT_NE(Read_File(source + page).find(expected), std::string::npos) << page << "\n" << expected;
}

// The search page shows a letter search with its output; it must not drift.
TEST_F(Search, SearchPageExampleIsWhatTheToolsWrite) {
  const std::string source = QUENDLE_SOURCE_DIR;
  Shell("ln -s '" + source + "/tests' '" + Path("tests") + "'");
  const Program_Outcome built =
      Index({"build", "--models", "all", "shapes.idx", "tests/data/1d3z.pdb", "tests/data/2jo4.pdb"});
  ASSERT_EQ(built.status, 0) << built.err;
  const Program_Outcome found = Find({"shapes.idx", "--letters", "EE[EF]..E", "--max-hits", "4"});
  ASSERT_EQ(found.status, 0) << found.err;
  // Commands are written out here because the pattern needs quotes in a shell, while the tool
  // itself receives it without them.
  const std::string expected =
      "```\n$ quendle-index build --models all shapes.idx tests/data/1d3z.pdb tests/data/2jo4.pdb\n" + built.err +
      "$ quendle-search shapes.idx --letters 'EE[EF]..E' --max-hits 4\n" + found.out + found.err + "```\n";
  EXPECT_NE(Read_File(source + "/docs/search.md").find(expected), std::string::npos) << expected;
}

TEST(Index_Format, ResidueLabelsTravelAsCompactText) {
  struct Case {
    std::vector<std::string> labels;
    std::string text;
  };
  // Consecutive plain integers shrink to a range and anything else stands alone: in "52 52A
  // 53..54" the insertion code breaks the run. Blank, dot and backslash have a meaning in the
  // text, so they are escaped, and an empty label becomes \e.
  const Case cases[] = {
      {{"1", "2", "3", "4"}, "1..4"},
      {{"-3", "-2", "-1", "0", "1"}, "-3..1"},
      {{"52", "52A", "53", "54"}, "52 52A 53..54"},
      {{"7"}, "7"},
      {{"01", "02"}, "01 02"},  // not plain integers: kept as written
      {{"1", "3", "4"}, "1 3..4"},
      {{"a b", "x.y", "", "\\"}, "a\\sb x\\.y \\e \\\\"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Residue_Labels labels;
    for (const std::string& l : c.labels) labels.push_back(l);
    // Checks the exact text, as it is stored in the index. The decoding below shows that nothing
    // is lost on the way back.
    EXPECT_EQ(Encode_Labels(labels), c.text);
    Residue_Labels back;
    ASSERT_TRUE(Decode_Labels(c.text, back)) << c.text;
    EXPECT_TRUE(back == labels) << c.text;
    // Every window of the labels, as a hit asks for it.
    for (std::size_t first = 0; first <= c.labels.size(); first++)
      for (std::size_t count = 0; first + count <= c.labels.size(); count++) {
        // Windows may begin or end inside a range: from "1..4", first 2 and count 2 must give "3"
        // and "4". Empty windows, even at the very end, are valid too.
        Residue_Labels window, expected;
        for (std::size_t i = first; i < first + count; i++) expected.push_back(c.labels[i]);
        std::size_t total = 0;
        ASSERT_TRUE(Decode_Labels(c.text, first, count, window, total)) << c.text;
        // The total counts all labels in the text, not just those of the window.
        EXPECT_EQ(total, c.labels.size()) << c.text;
        EXPECT_TRUE(window == expected) << c.text << " from " << first << ", " << count;
      }
  }
  // Refused are ranges that do not rise or have no numbers, a doubled or trailing blank, an
  // unknown escape, a bare dot and a backslash with nothing after it.
  for (const char* bad : {"1..1", "3..2", "a..b", "1  2", "1 ", "x\\q", "x.y", "\\"}) {
    Residue_Labels labels;
    EXPECT_FALSE(Decode_Labels(bad, labels)) << bad;
  }
}

}  // namespace
