#include "fuzz_checks.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>


#include "engine/Computation_Utility.h"
#include "engine/Confo_Lett.h"
#include "engine/Quendle.h"
#include "read/Residue_Rules.h"
#include "read/Structure_Reader.h"
#include "guarded_buffer.h"
#include "gzip_bytes.h"

namespace {

// ---- small helpers -------------------------------------------------------------

std::string Describe(const char* what, long long index) {
  return std::string(what) + " (index " + std::to_string(index) + ")";
}

bool Same_Bits(const void* a, const void* b, std::size_t bytes) {
  return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

bool Same_Point(const XYZ& a, const XYZ& b) {
  return Same_Bits(&a.x, &b.x, sizeof(double)) && Same_Bits(&a.y, &b.y, sizeof(double)) &&
         Same_Bits(&a.z, &b.z, sizeof(double));
}

// A scratch file of this process; several fuzzing processes may share a
// directory. Memory-backed when possible: a disk file truncated and rewritten
// on every input is flushed on every close.
std::string Scratch_Path(const char* tag) {
  const char* dir = std::getenv("QUENDLE_FUZZ_SCRATCH");
  if (!dir || !*dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  std::string path = (dir && *dir) ? dir : "/tmp";
  return path + "/quendle_fuzz_" + std::to_string(static_cast<long long>(getpid())) + "_" + tag;
}

class Scratch_File {
public:
  explicit Scratch_File(const char* tag) : path_(Scratch_Path(tag)) {}
  ~Scratch_File() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  bool Write(const std::string& bytes) const {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
  }

private:
  std::string path_;
};

// ---- a plain model of the reader's line rules ---------------------------------

struct Model_Result {
  Pdb_Read_Status status = Pdb_Read_Status::Ok;
  int count = 0;
  long long line_number = 0;
  std::size_t line_length = 0;
  std::size_t needed_length = 0;
  std::vector<XYZ> points;
  std::string codes;
};

double Model_Coordinate(const std::string& line, std::size_t start) {
  const std::string field = start < line.size() ? line.substr(start, 8) : std::string();
  return std::strtod(field.c_str(), nullptr);
}

// The rules as written, on whole lines held in memory: LF ends a line (a CR
// before it stays), a last line without LF counts, TER/END stop, exactly three
// characters skip, ATOM/HETA candidates, "CA" in columns 14-15, the first CA
// record of a residue key wins, and lines too short for what selection reads
// stop the pass. The Quendle run drops a key met again anywhere; the reading
// interface (`adjacent_repeats`) only one met again in the very next CA
// record, a key that comes back later being a new residue; it also names
// residues by its own table (columns 18-21), the Quendle run by the classic
// one (columns 18-20).
Model_Result Model_Read(const std::string& bytes, bool adjacent_repeats = false) {
  Model_Result result;
  std::set<std::string> keys;
  std::string last_key;
  std::size_t pos = 0;
  long long line_number = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    if (nl == std::string::npos) nl = bytes.size();
    const std::string line = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    line_number++;
    if (line.size() < 3) continue;
    if (line.compare(0, 3, "TER") == 0 || line.compare(0, 3, "END") == 0) break;
    if (line.size() == 3) continue;
    if (line.compare(0, 4, "ATOM") != 0 && line.compare(0, 4, "HETA") != 0) continue;
    std::size_t needed = 0;
    if (line.size() < 13) {
      needed = 13;
    } else if (line.size() < 15 || line.compare(13, 2, "CA") != 0) {
      continue;
    } else if (line.size() < 46) {
      needed = 46;
    }
    if (needed != 0) {
      result.status = Pdb_Read_Status::Line_Too_Short;
      result.line_number = line_number;
      result.line_length = line.size();
      result.needed_length = needed;
      return result;
    }
    const std::string key = line.substr(21, 6);
    const bool repeat = adjacent_repeats ? key == last_key : !keys.insert(key).second;
    last_key = key;
    if (repeat) continue;
    result.count++;
    if (adjacent_repeats) {
      result.codes.push_back(quendle::Residue_Code(line.substr(17, 4)));
    } else {
      const std::string name = line.substr(17, 3);
      result.codes.push_back(static_cast<char>(AminoAcid_Three_To_One(name.c_str())));
    }
    result.points.emplace_back(Model_Coordinate(line, 30), Model_Coordinate(line, 38),
                               Model_Coordinate(line, 46));
  }
  return result;
}

// Every line cut to its first 80 characters, line feeds kept.
std::string Cut_Lines(const std::string& bytes, std::size_t keep) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    const bool has_nl = nl != std::string::npos;
    if (!has_nl) nl = bytes.size();
    const std::size_t len = nl - pos;
    out.append(bytes, pos, len < keep ? len : keep);
    if (has_nl) out.push_back('\n');
    pos = nl + 1;
  }
  return out;
}

#ifndef QUENDLE_FUZZ_BUILD
// Harmless lines (none longer than 80, none selected) that move the input so
// that a read-chunk boundary falls `offset` bytes into it.
std::string Filler(std::size_t bytes) {
  static const std::string kLine =
      "REMARK 999 FILLER THAT MOVES THE INPUT ACROSS A READ BOUNDARY  \n";  // 64 bytes
  std::string out;
  out.reserve(bytes);
  while (bytes - out.size() >= kLine.size()) out += kLine;
  const std::size_t rest = bytes - out.size();
  if (rest > 0) {
    out.append(kLine, 0, rest - 1);
    out.push_back('\n');
  }
  return out;
}

std::uint64_t Fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; i++) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}
#endif

// ---- the reader, run both ways ---------------------------------------------------

struct Loaded {
  Pdb_Read_Result counted;
  Pdb_Read_Result loaded;
  std::vector<XYZ> points;
  std::string codes;
};

std::string Check_Message(const std::string& path, const Pdb_Read_Result& result) {
  const std::string text = Describe_Pdb_Failure(path, result);
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1)
    return "failure message is not exactly one line: " + text;
  if (text.find(path) == std::string::npos) return "failure message does not name the file: " + text;
  if (result.status == Pdb_Read_Status::Line_Too_Short &&
      text.find(std::to_string(result.line_number)) == std::string::npos)
    return "too-short message does not name the line: " + text;
  return std::string();
}

// Both passes on one file, into exact-size guarded buffers.
std::string Run_Passes(const std::string& path, Loaded& out) {
  out.counted = Read_CA_Trace(path, nullptr, nullptr, INT_MAX);
  const Pdb_Read_Status status = out.counted.status;
  if (status != Pdb_Read_Status::Ok && status != Pdb_Read_Status::Line_Too_Short)
    return "counting pass failed on a readable file: " + Describe_Pdb_Failure(path, out.counted);
  if (status != Pdb_Read_Status::Ok) {
    std::string message = Check_Message(path, out.counted);
    if (!message.empty()) return message;
  }
  // After a too-short line, room for the residues before it: the loading
  // pass must meet the same line before it needs more.
  const int n = out.counted.count;
  if (n < 0) return "negative count";

  const std::size_t un = static_cast<std::size_t>(n);
  Guarded_Array<XYZ> points(un, XYZ(7777.0));
  Guarded_Array<char> codes(un + 1, '#');
  out.loaded = Read_CA_Trace(path, points.data(), codes.data(), n);
  if (!points.Intact()) return "loading pass wrote outside the point buffer";
  if (!codes.Intact()) return "loading pass wrote outside the sequence buffer";
  if (out.loaded.status != status) return "passes disagree on the outcome";
  if (status != Pdb_Read_Status::Ok) {
    if (out.loaded.line_number != out.counted.line_number)
      return "passes name different too-short lines";
    return std::string();
  }
  if (out.loaded.count != n)
    return "passes disagree on the count: " + std::to_string(n) + " counted, " +
           std::to_string(out.loaded.count) + " loaded";
  if (codes[un] != '\0') return "no NUL after the last code";
  for (std::size_t i = 0; i < un; i++) {
    if (codes[i] < 'A' || codes[i] > 'Z') return Describe("code is not an upper-case letter", i);
  }
  out.points.assign(points.data(), points.data() + un);
  out.codes.assign(codes.data(), un);

  // A file that has grown since the count: room for one residue fewer must
  // stop the loading pass before it writes past that room.
  if (n >= 1) {
    Guarded_Array<XYZ> small_points(un - 1, XYZ());
    Guarded_Array<char> small_codes(un, '#');
    const Pdb_Read_Result over = Read_CA_Trace(path, small_points.data(), small_codes.data(), n - 1);
    if (!small_points.Intact() || !small_codes.Intact())
      return "loading pass wrote past a buffer smaller than the file needs";
    if (over.status != Pdb_Read_Status::Over_Capacity)
      return "loading pass with too little room did not report it";
    std::string message = Check_Message(path, over);
    if (!message.empty()) return message;
  }
  return std::string();
}

std::string Compare_With_Model(const Loaded& got, const Model_Result& want) {
  if (got.counted.status != want.status) return "reader and model disagree on the outcome";
  if (want.status != Pdb_Read_Status::Ok) {
    if (got.counted.line_number != want.line_number)
      return "reader names line " + std::to_string(got.counted.line_number) + ", model line " +
             std::to_string(want.line_number);
    if (got.counted.line_length != want.line_length || got.counted.needed_length != want.needed_length)
      return "reader and model disagree on the too-short line's lengths";
    return std::string();
  }
  if (got.counted.count != want.count)
    return "reader counts " + std::to_string(got.counted.count) + ", model " + std::to_string(want.count);
  if (got.codes != want.codes) return "reader and model disagree on the codes";
  for (std::size_t i = 0; i < want.points.size(); i++) {
    if (!Same_Point(got.points[i], want.points[i]))
      return Describe("reader and model disagree on a coordinate", i);
  }
  return std::string();
}

std::string Compare_Runs(const Loaded& a, const Loaded& b) {
  if (a.counted.status != b.counted.status || a.counted.count != b.counted.count ||
      a.counted.line_number != b.counted.line_number || a.codes != b.codes ||
      a.points.size() != b.points.size())
    return "cutting lines to 80 characters changed the result";
  for (std::size_t i = 0; i < a.points.size(); i++) {
    if (!Same_Point(a.points[i], b.points[i]))
      return Describe("cutting lines to 80 characters changed a coordinate", i);
  }
  return std::string();
}

// ---- the letter assignment ---------------------------------------------------------

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kPi = 3.141592653589793;

bool Is_Break(double d) { return d < 2.5 || d > 4.5; }

// The awkward values a coordinate, or a step between points, can take.
const double kAwkward[] = {0.0,      -0.0,     1.0,     -1.0,      3.8,     -3.8,
                           2.5,      4.5,      -2.5,    -4.5,      2.4999999999999996,
                           4.500000000000001,  1e-300,  -1e-300,   5e-324,  1e300,
                           -1e300,   DBL_MAX,  -DBL_MAX, kNaN,     kInf,    -kInf,
                           2.2,      1.9,      0.5,     1e8,       -1e8,    1e-8};
const std::size_t kAwkwardCount = sizeof kAwkward / sizeof kAwkward[0];

double Awkward_Or_Plain(std::uint8_t b) {
  if (b < kAwkwardCount) return kAwkward[b];
  return (static_cast<int>(b) - 128) / 16.0;
}

// A plain model of the letter assignment, straight from its rules: each
// bond, length, bend, torsion and score formed in the documented order, and
// every window measured afresh. The engine must match it bit for bit.
struct Model_Letters {
  std::vector<double> dist, bend, tors;
  std::string letters;
  std::vector<double> profile;  // n rows of 17
};

double Model_Dot(const double* a, const double* b) {
  double s = 0.0;
  s += a[0] * b[0];
  s += a[1] * b[1];
  s += a[2] * b[2];
  return s;
}

void Model_Cross(double* out, const double* a, const double* b) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

double Model_Angle(const double* p, const double* q) {
  const double lp = std::sqrt(Model_Dot(p, p));
  const double lq = std::sqrt(Model_Dot(q, q));
  double c = (Model_Dot(p, q) / lp) / lq;
  if (c >= 1.0) {
    c = 1.0;
  } else if (c <= -1.0) {
    c = -1.0;
  }
  return std::acos(c);
}

double Model_Score(int l, const double* x) {
  const double d0 = x[0] - Ori_mid[l][0];
  double d1 = x[1] - Ori_mid[l][1];
  if (d1 > 3.141592653589793) {
    d1 -= 6.283185307179586;
  } else if (d1 < -3.141592653589793) {
    d1 += 6.283185307179586;
  }
  const double d2 = x[2] - Ori_mid[l][2];
  const double d[3] = {d0, d1, d2};
  double q = 0.0;
  for (int j = 0; j < 3; j++) {
    for (int k = 0; k <= j; k++) q += (((j == k ? 0.5 : 1.0) * d[j]) * Ori_var[l][j][k]) * d[k];
  }
  return (std::exp(-q) * Ori_sig[l]) * Ori_pi[l];
}

Model_Letters Model_Assign(const XYZ* ca, int n) {
  Model_Letters m;
  const std::size_t un = static_cast<std::size_t>(n);
  m.dist.assign(un, -1.0);
  m.bend.assign(un, -9.9);
  m.tors.assign(un, -9.9);
  m.letters.assign(un, 'R');
  m.profile.assign(un * 17, -1.0);
  std::vector<std::array<double, 3>> bond(un > 0 ? un - 1 : 0);
  for (std::size_t k = 0; k + 1 < un; k++) {
    bond[k] = {ca[k + 1].x - ca[k].x, ca[k + 1].y - ca[k].y, ca[k + 1].z - ca[k].z};
    m.dist[k + 1] = std::sqrt(Model_Dot(bond[k].data(), bond[k].data()));
  }
  if (n <= 2) return m;
  for (std::size_t i = 2; i < un; i++) m.bend[i] = Model_Angle(bond[i - 2].data(), bond[i - 1].data());
  for (std::size_t i = 3; i < un; i++) {
    double normal_before[3], normal[3];
    Model_Cross(normal_before, bond[i - 3].data(), bond[i - 2].data());
    Model_Cross(normal, bond[i - 2].data(), bond[i - 1].data());
    double t = Model_Angle(normal_before, normal);
    if (Model_Dot(normal_before, bond[i - 1].data()) < 0) t = -t;
    m.tors[i] = t;
  }
  for (std::size_t r = 2; r + 1 < un; r++) {
    bool null_residue = false;
    for (std::size_t k = r - 2; k <= r; k++) null_residue = null_residue || Is_Break(m.dist[k + 1]);
    if (null_residue) continue;
    const double x[3] = {m.bend[r], m.tors[r + 1], m.bend[r + 1]};
    double best = -1.0, sum = 0.0, scores[17];
    int chosen = 16;
    for (int l = 0; l < 17; l++) {
      scores[l] = Model_Score(l, x);
      if (scores[l] > best) {
        best = scores[l];
        chosen = l;
      }
      sum += scores[l];
    }
    m.letters[r] = static_cast<char>(Ori_id[chosen]);
    for (int l = 0; l < 17; l++) m.profile[r * 17 + static_cast<std::size_t>(Ori_id[l] - 65)] = scores[l];
    for (int a = 0; a < 17; a++) m.profile[r * 17 + static_cast<std::size_t>(a)] /= sum;
  }
  return m;
}

// Equal bits, or both NaN.
bool Same_Value(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || Same_Bits(&a, &b, sizeof a);
}

}  // namespace

std::string Check_Letters_On_Trace(const XYZ* trace, int n) {
  if (n < 0) return "negative trace length";
  const std::size_t un = static_cast<std::size_t>(n);
  Guarded_Array<XYZ> ca(un, XYZ());
  for (std::size_t i = 0; i < un; i++) ca[i] = trace[i];

  Guarded_Array<double> dist(un, 1234.5), bend(un, 1234.5), tors(un, 1234.5);
  Guarded_Array<char> letters(un, '#');
  Guarded_Rows profile(un, 17, 1234.5);

  Confo_Lett engine;
  engine.btb_ori(dist.data(), bend.data(), tors.data(), n, ca.data(), letters.data(), profile.data());

  const bool intact = ca.Intact() && dist.Intact() && bend.Intact() && tors.Intact() &&
                      letters.Intact() && profile.Intact();
  if (!intact) return "btb_ori wrote outside an output";
  for (std::size_t i = 0; i < un; i++) {
    if (!Same_Point(ca[i], trace[i])) return Describe("btb_ori changed the trace", i);
  }
  if (n == 0) return std::string();

  // Markers where no geometry exists, and the ranges of what does.
  for (std::size_t i = 0; i < un; i++) {
    const bool has_dist = n >= 2 && i >= 1;
    const bool has_bend = n >= 3 && i >= 2;
    const bool has_tors = n >= 4 && i >= 3;
    if (!has_dist && dist[i] != -1.0) return Describe("missing distance is not -1", i);
    if (has_dist && !(dist[i] >= 0.0) && !std::isnan(dist[i])) return Describe("negative distance", i);
    if (!has_bend && bend[i] != -9.9) return Describe("missing bend is not -9.9", i);
    if (has_bend && !(bend[i] >= 0.0 && bend[i] <= kPi) && !std::isnan(bend[i]))
      return Describe("bend outside [0, pi]", i);
    if (!has_tors && tors[i] != -9.9) return Describe("missing torsion is not -9.9", i);
    if (has_tors && !(tors[i] >= -kPi && tors[i] <= kPi) && !std::isnan(tors[i]))
      return Describe("torsion outside [-pi, pi]", i);
  }

  // 'R' exactly at the null residues; elsewhere a letter A..Q whose profile
  // row is a probability vector peaking at that letter.
  for (std::size_t r = 0; r < un; r++) {
    const char c = letters[r];
    if (c < 'A' || c > 'R') return Describe("letter outside A..R", r);
    bool null_residue = n <= 2 || r <= 1 || r + 1 == un;
    for (long long k = static_cast<long long>(r) - 2; k <= static_cast<long long>(r); k++) {
      if (k >= 0 && k + 1 < n && Is_Break(dist[k + 1])) null_residue = true;
    }
    const double* row = profile[r];
    if (null_residue) {
      if (c != 'R') return Describe("null residue has a letter", r);
      for (int k = 0; k < 17; k++) {
        if (row[k] != -1.0) return Describe("null residue's profile row is not -1", r);
      }
      continue;
    }
    if (c == 'R') return Describe("residue with a full window is 'R'", r);
    const bool nan_triple = std::isnan(bend[r]) || std::isnan(tors[r + 1]) || std::isnan(bend[r + 1]);
    if (nan_triple) {
      if (c != 'Q') return Describe("NaN triple does not give 'Q'", r);
      for (int k = 0; k < 17; k++) {
        if (!std::isnan(row[k])) return Describe("NaN triple gives a number in its profile row", r);
      }
      continue;
    }
    bool any_nan = false;
    double sum = 0.0;
    for (int k = 0; k < 17; k++) {
      if (std::isnan(row[k])) {
        any_nan = true;
        continue;
      }
      if (row[k] < 0.0 || row[k] > 1.0) return Describe("profile entry outside [0, 1]", r);
      sum += row[k];
    }
    if (any_nan) continue;  // every score underflowed to 0: 0/0
    if (std::fabs(sum - 1.0) > 1e-12) return Describe("profile row does not sum to 1", r);
    for (int k = 0; k < 17; k++) {
      if (row[k] > row[c - 'A']) return Describe("chosen letter is not the profile's peak", r);
    }
  }

  // The same, bit for bit, as the plain model.
  const Model_Letters model = Model_Assign(trace, n);
  for (std::size_t i = 0; i < un; i++) {
    if (!Same_Value(dist[i], model.dist[i])) return Describe("distance differs from the model", i);
    if (!Same_Value(bend[i], model.bend[i])) return Describe("bend differs from the model", i);
    if (!Same_Value(tors[i], model.tors[i])) return Describe("torsion differs from the model", i);
    if (letters[i] != model.letters[i])
      return Describe((std::string("letter ") + letters[i] + " where the model has " + model.letters[i]).c_str(), i);
    for (std::size_t a = 0; a < 17; a++) {
      if (!Same_Value(profile[i][a], model.profile[i * 17 + a])) return Describe("profile differs from the model", i);
    }
  }

  // The optional outputs are independent: leaving some out changes nothing
  // in the others.
  Guarded_Array<char> letters_only(un, '#');
  Confo_Lett second;
  second.btb_ori(nullptr, nullptr, nullptr, n, ca.data(), letters_only.data(), nullptr);
  if (!letters_only.Intact()) return "btb_ori wrote outside the letters (letters only)";
  if (!Same_Bits(letters_only.data(), letters.data(), un)) return "letters change with the other outputs";

  Guarded_Array<double> dist2(un, 0.0), bend2(un, 0.0), tors2(un, 0.0);
  Guarded_Rows profile2(un, 17, 0.0);
  second.btb_ori(dist2.data(), bend2.data(), tors2.data(), n, ca.data(), nullptr, profile2.data());
  if (!dist2.Intact() || !bend2.Intact() || !tors2.Intact() || !profile2.Intact())
    return "btb_ori wrote outside an output (letters null)";
  const std::size_t bytes = un * sizeof(double);
  if (!Same_Bits(dist2.data(), dist.data(), bytes) || !Same_Bits(bend2.data(), bend.data(), bytes) ||
      !Same_Bits(tors2.data(), tors.data(), bytes))
    return "angle outputs change without letters";
  for (std::size_t i = 0; i < un; i++) {
    if (!Same_Bits(profile2[i], profile[i], 17 * sizeof(double)))
      return Describe("profile row changes without letters", i);
  }
  second.btb_ori(nullptr, nullptr, nullptr, n, ca.data(), nullptr, nullptr);
  if (!ca.Intact()) return "btb_ori with every output null wrote outside the trace";
  return std::string();
}

std::string Check_Letters_Input(const std::uint8_t* data, std::size_t size) {
  const std::size_t kMaxPoints = 4096;
  std::vector<XYZ> trace;
  if (size > 0) {
    const std::uint8_t mode = data[0] % 3;
    const std::uint8_t* p = data + 1;
    const std::size_t rest = size - 1;
    if (mode == 0) {
      // Raw doubles: every bit pattern, NaN payloads and subnormals included.
      for (std::size_t i = 0; i + 24 <= rest && trace.size() < kMaxPoints; i += 24) {
        double v[3];
        std::memcpy(v, p + i, sizeof v);
        trace.emplace_back(v[0], v[1], v[2]);
      }
    } else if (mode == 1) {
      // Each coordinate an awkward value or a plain small one.
      for (std::size_t i = 0; i + 3 <= rest && trace.size() < kMaxPoints; i += 3)
        trace.emplace_back(Awkward_Or_Plain(p[i]), Awkward_Or_Plain(p[i + 1]),
                           Awkward_Or_Plain(p[i + 2]));
    } else {
      // Steps from the previous point: a zero step makes coincident points,
      // a repeated one collinear points.
      XYZ at(0.0, 0.0, 0.0);
      for (std::size_t i = 0; i + 3 <= rest && trace.size() < kMaxPoints; i += 3) {
        at = at + XYZ(Awkward_Or_Plain(p[i]), Awkward_Or_Plain(p[i + 1]), Awkward_Or_Plain(p[i + 2]));
        trace.push_back(at);
      }
    }
  }
  return Check_Letters_On_Trace(trace.data(), static_cast<int>(trace.size()));
}

namespace {

// The bytes as one gzip member.
std::string Gzip_Member(const std::string& bytes) { return quendle_test::Gzip_Member(bytes, 1); }

std::string Same_Trace(const quendle::Read_Outcome& r, const std::vector<XYZ>& points,
                       const std::string& codes) {
  if (r.chains.size() != 1) return "reading interface gives " + std::to_string(r.chains.size()) + " chains";
  const quendle::Chain_Trace& c = r.chains[0];
  if (c.sequence != codes) return "reading interface sequence " + c.sequence + " differs from " + codes;
  if (c.ca.size() != points.size()) return "reading interface trace length differs";
  for (std::size_t i = 0; i < points.size(); i++) {
    const double a[3] = {c.ca[i].x, c.ca[i].y, c.ca[i].z};
    const double b[3] = {points[i].x, points[i].y, points[i].z};
    if (std::memcmp(a, b, sizeof a) != 0) return "reading interface coordinates differ at residue " + std::to_string(i);
  }
  return std::string();
}

// The reading interface, with the first chain of the first model, reads a
// PDB input as the two passes do, plain or gzip-compressed, but for a residue
// key that comes back after other residues: a new residue there.
std::string Check_Reading_Interface(const std::string& bytes, const Loaded& got) {
  // Bytes that open as gzip are taken as a (here mostly corrupt) gzip
  // stream; compressed once more they are text, the gzip read only once.
  const bool opens_as_gzip = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
                             static_cast<unsigned char>(bytes[1]) == 0x8b;
  if (opens_as_gzip) return std::string();
  quendle::Memory_Source plain_source(bytes.data(), bytes.size());
  const quendle::Read_Outcome plain = quendle::Read_Structure(plain_source, "in.pdb");
  const std::string gz = Gzip_Member(bytes);
  quendle::Memory_Source gz_source(gz.data(), gz.size());
  const quendle::Read_Outcome packed = quendle::Read_Structure(gz_source, "in.pdb");
  if (plain.ok != packed.ok) return "gzip changes whether the input reads";
  if (!plain.ok && plain.failure.message() != packed.failure.message())
    return "gzip changes the failure: " + plain.failure.message() + " / " + packed.failure.message();
  // Inputs that are themselves gzip, mmCIF or a tar archive go another way.
  if (plain.compressed || plain.format != quendle::Structure_Format::Pdb) return std::string();
  if (quendle::Looks_Like_Tar(bytes.data(), bytes.size())) return std::string();
  if (plain.ok) {
    const std::string m = Same_Trace(packed, plain.chains[0].ca, plain.chains[0].sequence);
    if (!m.empty()) return "(gzip) " + m;
  }
  if (got.counted.status == Pdb_Read_Status::Ok && got.counted.count > 0) {
    if (!plain.ok) return "reading interface fails where the passes read: " + plain.failure.message();
    const Model_Result expected = Model_Read(bytes, true);
    return Same_Trace(plain, expected.points, expected.codes);
  }
  if (plain.ok) return "reading interface reads where the passes find nothing";
  if (got.counted.status == Pdb_Read_Status::Line_Too_Short &&
      plain.failure.line != got.counted.line_number)
    return "reading interface reports line " + std::to_string(plain.failure.line) + ", the passes " +
           std::to_string(got.counted.line_number);
  return std::string();
}

}  // namespace

std::string Check_Reader_Input(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // For one input in 64, put a boundary of the normal build's read chunks
  // (64 KiB at first, 1 MiB once 512 KiB are read) somewhere inside the
  // input, far beyond what the fuzzer's inputs reach on their own. Fuzz
  // builds read in chunks of 1 KiB, which the inputs cross anyway; this is
  // for the normal build, which replays the saved inputs; the fuzz build
  // leaves it out, as a filler of 1.5 MiB costs more than the other checks.
#ifndef QUENDLE_FUZZ_BUILD
  const std::uint64_t h = Fnv1a(data, size);
  if (size > 0 && (h & 63) == 0) {
    const std::size_t first_chunk = std::size_t{1} << 16;
    const std::size_t first_big_chunk_end = (std::size_t{1} << 19) + (std::size_t{1} << 20);
    const std::size_t boundary = (h & 64) ? first_chunk : first_big_chunk_end;
    const std::size_t offset = static_cast<std::size_t>((h >> 8) % (size + 1));
    bytes = Filler(boundary - offset) + bytes;
  }
#endif

  static const Scratch_File file("reader.pdb");
  static const Scratch_File cut_file("reader_cut.pdb");
  if (!file.Write(bytes)) return "cannot write the scratch file " + file.path();

  Loaded got;
  std::string message = Run_Passes(file.path(), got);
  if (!message.empty()) return message;
  message = Compare_With_Model(got, Model_Read(bytes));
  if (!message.empty()) return message;
  message = Check_Reading_Interface(bytes, got);
  if (!message.empty()) return message;

  const std::string cut = Cut_Lines(bytes, 80);
  if (cut != bytes) {
    if (!cut_file.Write(cut)) return "cannot write the scratch file " + cut_file.path();
    Loaded got_cut;
    message = Run_Passes(cut_file.path(), got_cut);
    if (!message.empty()) return "(lines cut to 80) " + message;
    message = Compare_Runs(got, got_cut);
    if (!message.empty()) return message;
  }

  if (got.counted.status == Pdb_Read_Status::Ok)
    return Check_Letters_On_Trace(got.points.data(), static_cast<int>(got.points.size()));
  return std::string();
}

// ---- the text routines ---------------------------------------------------------------

namespace {

bool All_Digits(const std::string& s, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; k++) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  return true;
}

// The text between its leading and trailing blanks (spaces only), then
// without one leading '-'.
std::string Number_Body(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(' ');
  std::string body = text.substr(first, last - first + 1);
  if (!body.empty() && body[0] == '-') body.erase(0, 1);
  return body;
}

// Integer texts: blanks, an optional '-', digits, blanks.
bool Integer_Text(const std::string& text) {
  const std::string body = Number_Body(text);
  return All_Digits(body, 0, body.size());
}

// Number texts: as an integer, or digits, a '.', and then as many digits as
// are tested (the first `decimals` characters), anything after them.
bool Number_Text(const std::string& text, int decimals) {
  const std::string body = Number_Body(text);
  const std::size_t point = body.find('.');
  if (point == std::string::npos) return All_Digits(body, 0, body.size());
  if (!All_Digits(body, 0, point)) return false;
  const std::size_t tested = decimals <= 0 ? 0 : static_cast<std::size_t>(decimals);
  const std::size_t end = std::min(body.size(), point + 1 + tested);
  return All_Digits(body, point + 1, end);
}

std::vector<std::string> Tokens(const std::string& line, char sep) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = line.find_first_not_of(sep, pos);
    if (start == std::string::npos) break;
    std::size_t end = line.find(sep, start);
    if (end == std::string::npos) end = line.size();
    tokens.push_back(line.substr(start, end - start));
    pos = end;
  }
  return tokens;
}

int Nearest_Int(const std::string& token) {
  const long v = std::strtol(token.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string Check_Text_Input(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::string();
  const char sep = static_cast<char>(data[0]);
  const int decimals = static_cast<int>(data[1] % 16) - 3;  // -3 .. 12
  const std::string line(reinterpret_cast<const char*>(data + 2), size - 2);
  // The NUL-terminated routines see the text up to its first NUL, in a buffer
  // of exactly that size, so that reading past the NUL faults.
  const std::string text = line.substr(0, line.find('\0'));
  Guarded_Array<char> c_text(text.size() + 1, '\0');
  std::memcpy(c_text.data(), text.c_str(), text.size() + 1);

  // Number checks.
  {
    int value = -424242;
    const int accepted = str2int(c_text.data(), value);
    if (!c_text.Intact()) return "str2int read or wrote past the text";
    const bool integer = Integer_Text(text);
    errno = 0;
    const long wide = std::strtol(text.c_str(), nullptr, 10);
    const bool in_range = errno != ERANGE && wide >= INT_MIN && wide <= INT_MAX;
    if (accepted != (integer && in_range ? 1 : 0)) return "str2int accepts wrongly: '" + text + "'";
    if (accepted && value != static_cast<int>(wide)) return "str2int value differs: '" + text + "'";
    if (!accepted && value != -424242) return "str2int changed the value on rejection";
  }
  {
    double value = -424242.5;
    const int accepted = str2dou(c_text.data(), value, decimals);
    if (!c_text.Intact()) return "str2dou read or wrote past the text";
    if (accepted != (Number_Text(text, decimals) ? 1 : 0))
      return "str2dou accepts wrongly: '" + text + "' decimals " + std::to_string(decimals);
    const double want = std::strtod(text.c_str(), nullptr);
    if (accepted && !Same_Bits(&value, &want, sizeof value)) return "str2dou value differs: '" + text + "'";
    if (!accepted && value != -424242.5) return "str2dou changed the value on rejection";
  }

  // Splitters, into outputs with room for exactly the tokens of the line.
  const std::vector<std::string> tokens = Tokens(line, sep);
  const std::size_t nt = tokens.size();
  {
    Guarded_Array<int> ints(nt, -7);
    if (String_Process_Line_Int(line, sep, ints.data()) != static_cast<int>(nt))
      return "integer splitter counts wrongly";
    if (!ints.Intact()) return "integer splitter wrote past its output";
    for (std::size_t k = 0; k < nt; k++) {
      if (ints[k] != Nearest_Int(tokens[k])) return Describe("integer splitter value differs", k);
    }
  }
  {
    Guarded_Array<double> dous(nt, -7.0);
    if (String_Process_Line_Dou(line, sep, dous.data()) != static_cast<int>(nt))
      return "number splitter counts wrongly";
    if (!dous.Intact()) return "number splitter wrote past its output";
    for (std::size_t k = 0; k < nt; k++) {
      const double want = std::strtod(tokens[k].c_str(), nullptr);
      if (!Same_Bits(&dous[k], &want, sizeof want)) return Describe("number splitter value differs", k);
    }
  }
  {
    std::vector<Guarded_Array<char>*> words;
    struct Owner {
      std::vector<Guarded_Array<char>*>& words;
      ~Owner() {
        for (Guarded_Array<char>* w : words) delete w;
      }
    } owner{words};
    Guarded_Array<char*> pointers(nt, nullptr);
    for (std::size_t k = 0; k < nt; k++) {
      words.push_back(new Guarded_Array<char>(tokens[k].size() + 1, '#'));
      pointers[k] = words.back()->data();
    }
    if (String_Process_Line_Str(line, sep, pointers.data()) != static_cast<int>(nt))
      return "word splitter counts wrongly";
    if (!pointers.Intact()) return "word splitter wrote past its output";
    for (std::size_t k = 0; k < nt; k++) {
      if (!words[k]->Intact()) return Describe("word splitter wrote past a word buffer", k);
      if (std::string(words[k]->data(), tokens[k].size() + 1) != tokens[k] + std::string(1, '\0'))
        return Describe("word splitter copied a word wrongly", k);
    }
  }

  // Line end, case, decimal rendering.
  {
    std::string trimmed = line;
    getline_end(trimmed, sep);
    const bool drop = !line.empty() && line.back() == sep;
    if (trimmed != line.substr(0, line.size() - (drop ? 1 : 0))) return "getline_end trims wrongly";
  }
  {
    std::string lower = line, upper = line;
    toLowerCase(lower);
    toUpperCase(upper);
    if (lower.size() != line.size() || upper.size() != line.size()) return "case conversion changed the length";
    for (std::size_t k = 0; k < line.size(); k++) {
      if (lower[k] != Lower(line[k]) || upper[k] != Upper(line[k])) return Describe("case conversion", k);
    }
    Guarded_Array<char> c_lower(text.size() + 1, '\0'), c_upper(text.size() + 1, '\0');
    std::memcpy(c_lower.data(), text.c_str(), text.size() + 1);
    std::memcpy(c_upper.data(), text.c_str(), text.size() + 1);
    toLowerCase(c_lower.data());
    toUpperCase(c_upper.data());
    if (!c_lower.Intact() || !c_upper.Intact()) return "case conversion went past the NUL";
    if (std::string(c_lower.data()) != lower.substr(0, text.size()) ||
        std::string(c_upper.data()) != upper.substr(0, text.size()))
      return "the two case conversion overloads disagree";
  }
  {
    int v = 0;
    std::memcpy(&v, data + (size >= 6 ? size - 4 : 0), std::min<std::size_t>(size, 4));
    const std::string rendered = int2str(v);
    const bool negative = !rendered.empty() && rendered[0] == '-';
    const std::string digits = rendered.substr(negative ? 1 : 0);
    if (digits.empty() || !All_Digits(digits, 0, digits.size()) || (digits.size() > 1 && digits[0] == '0') ||
        negative != (v < 0) || std::strtol(rendered.c_str(), nullptr, 10) != v)
      return "int2str renders " + std::to_string(v) + " as '" + rendered + "'";
  }
  return std::string();
}
