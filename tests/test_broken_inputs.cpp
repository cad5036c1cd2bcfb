// Broken inputs and unusable paths, run through the built binary as a user
// runs it: each case states the exit status, the exact line on stderr and what
// becomes of the output file. Plus the two passes driven directly over a file
// that changes between them, and the rule that nothing past column 80 of a
// line matters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/Quendle.h"
#include "guarded_buffer.h"
#include "tool_runner.h"

namespace {

const std::string kData = QUENDLE_TEST_DATA;
const std::string kExamples = QUENDLE_EXAMPLES;

// ---- the base input: residues 1-10 of the bundled structure, every atom ----

std::vector<std::string> Split_Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// The ATOM lines of residues 1..last of 1ubq, without line ends.
std::vector<std::string> Ubq_Atoms(int last) {
  std::vector<std::string> atoms;
  for (const std::string& line : Split_Lines(Read_File(kExamples + "/1ubq.pdb"))) {
    if (line.compare(0, 4, "ATOM") == 0 && std::stoi(line.substr(22, 4)) <= last) atoms.push_back(line);
  }
  return atoms;
}

std::string Join(const std::vector<std::string>& lines, const std::string& end) {
  std::string out;
  for (const std::string& l : lines) out += l + end;
  return out;
}

// Output for the first n residues of 1ubq: the full run's letters up to n-1
// (a window reaches one residue ahead), then the chain end's 'R'.
std::string Ubq_Prefix_Output(std::size_t n) {
  const std::vector<std::string> rows = Split_Lines(Read_File(kData + "/1ubq.cle"));
  return rows.at(0).substr(0, n) + "\n" + rows.at(1).substr(0, n - 1) + "R\n";
}

// ---- running the tool ------------------------------------------------------

const uid_t kNobody = 65534;

// When the tests run as root, the tool runs as an unprivileged user, for whom
// file permissions hold.
Tool_Outcome Run_Tool_Unprivileged(const std::vector<std::string>& args) {
  if (geteuid() != 0) return Run_Tool(args);
  return Run_Tool_Prepared(args, [] {
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
  });
}

class Broken_Input : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = Make_Temp_Dir();
    // Reachable by the unprivileged user of the permission cases.
    chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// One input file, one run, both with no output file beforehand and with an
// existing one: a failure leaves it exactly as it was (absent stays absent),
// a success replaces it with exactly the expected bytes.
struct Content_Case {
  const char* what;
  std::string bytes;
  int status;
  std::string err;     // exact; "%s" stands for the input path
  std::string output;  // the output file's bytes after a success
};

std::string With_Path(std::string text, const std::string& path) {
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

void Expect_Run(const std::string& input, const std::string& output, const Content_Case& c) {
  for (bool existing : {false, true}) {
    std::remove(output.c_str());
    if (existing) Write_File(output, "keep me\n");
    const Tool_Outcome r = Run_Tool({input, output});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, With_Path(c.err, input)) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    if (c.status == 0) {
      EXPECT_EQ(Read_File(output), c.output) << c.what;
    } else if (existing) {
      EXPECT_EQ(Read_File(output), "keep me\n") << c.what;
    } else {
      EXPECT_FALSE(File_Exists(output)) << c.what;
    }
  }
}

TEST_F(Broken_Input, ContentOfTheFile) {
  const std::vector<std::string> atoms = Ubq_Atoms(10);
  const std::string lf = Join(atoms, "\n");
  const std::string ten = Ubq_Prefix_Output(10);

  // Residue 3's CA record with its residue name cut by a NUL, and NULs past
  // the z field and at the start of a non-CA line.
  std::vector<std::string> nul_atoms = atoms;
  int ca_seen = 0;
  for (std::string& line : nul_atoms) {
    if (line.compare(13, 2, "CA") == 0 && ++ca_seen == 3) line[18] = '\0';
    if (line.compare(13, 2, "CA") == 0) line[60] = '\0';
    if (line.compare(13, 2, "CB") == 0) line[0] = '\0';
  }
  std::string nul_output = ten;
  nul_output[2] = 'X';

  // Deterministic junk: bytes 0x80-0xFF (no ASCII record name, no line
  // feed), and the same with a line feed every 61 bytes.
  std::mt19937 rng(4);
  std::string junk(1 << 16, '\0');
  for (char& b : junk) b = static_cast<char>(0x80 | (rng() & 0x7F));
  std::string junk_lines = junk;
  for (std::size_t i = 60; i < junk_lines.size(); i += 61) junk_lines[i] = '\n';

  // The file cut inside residue 10's CA record, before its z field, and
  // inside the atom name of a record.
  const std::string until_last_ca = lf.substr(0, lf.find("ATOM     76  CA  GLY"));
  const long long last_ca_line = static_cast<long long>(Split_Lines(until_last_ca).size()) + 1;

  const std::string zero = "pdbfile %s length is zero \n";
  const Content_Case cases[] = {
      {"the base file", lf, 0, "", ten},
      {"empty file", "", 255, zero, ""},
      {"binary junk, one line", junk, 255, zero, ""},
      {"binary junk in lines", junk_lines, 255, zero, ""},
      {"only TER", "TER\n", 255, zero, ""},
      {"TER before the atoms", "TER\n" + lf, 255, zero, ""},
      {"only line feeds", std::string(100000, '\n'), 255, zero, ""},
      {"no final newline", lf.substr(0, lf.size() - 1), 0, "", ten},
      {"CR LF line ends", Join(atoms, "\r\n"), 0, "", ten},
      {"CR LF with TER\\r before more atoms",
       Join(Ubq_Atoms(5), "\r\n") + "TER\r\n" + Join(atoms, "\r\n"), 0, "", Ubq_Prefix_Output(5)},
      // A lone CR ends no line: the whole file is one line, the N atom's.
      {"lone CR line ends", Join(atoms, "\r"), 255, zero, ""},
      {"NUL bytes inside records", Join(nul_atoms, "\n"), 0, "", nul_output},
      {"byte order mark before the first line", "\xEF\xBB\xBF" + lf, 0, "", ten},
      {"cut inside the last CA record, before z", until_last_ca + "ATOM     76  CA  GLY A  10      28.978  43", 255,
       "pdbfile %s line " + std::to_string(last_ca_line) +
           " is too short: 42 characters where an ATOM/HETATM CA record needs at least 46 \n",
       ""},
      {"a record name cut short", until_last_ca + "ATOM     76 ", 255,
       "pdbfile %s line " + std::to_string(last_ca_line) +
           " is too short: 12 characters where an ATOM/HETATM record needs at least 13 \n",
       ""},
  };
  for (const Content_Case& c : cases) {
    Write_File(Path("in.pdb"), c.bytes);
    Expect_Run(Path("in.pdb"), Path("out.cle"), c);
  }
}

// A 50 MB line, made here rather than kept in the repository: once in the
// middle of the file (a CA record dragging 50 MB of junk, a CR among it, behind
// its columns), once as a whole file with no line feed at all.
TEST_F(Broken_Input, FiftyMegabyteSingleLine) {
  const std::size_t kLong = 50u << 20;
  std::vector<std::string> atoms = Ubq_Atoms(10);
  for (std::string& line : atoms) {
    if (line.compare(13, 2, "CA") == 0 && line.compare(22, 4, "   5") == 0) {
      line.resize(kLong, 'x');
      line[1000] = '\r';
    }
  }
  Write_File(Path("long_inside.pdb"), Join(atoms, "\n"));
  Expect_Run(Path("long_inside.pdb"), Path("out.cle"),
             {"50 MB CA record", "", 0, "", Ubq_Prefix_Output(10)});
  atoms.clear();

  std::string alone = Ubq_Atoms(1).at(1);  // residue 1's CA record
  ASSERT_EQ(alone.compare(13, 2, "CA"), 0);
  alone.resize(kLong, ' ');
  Write_File(Path("long_alone.pdb"), alone);
  Expect_Run(Path("long_alone.pdb"), Path("out.cle"), {"50 MB file of one line", "", 0, "", "M\nR\n"});
}

// Inputs that are no file to read, and outputs that cannot be written.
TEST_F(Broken_Input, PathsThatCannotBeUsed) {
  const std::string pdb = Path("in.pdb");
  Write_File(pdb, Join(Ubq_Atoms(10), "\n"));
  const std::string ten = Ubq_Prefix_Output(10);
  const std::string out = Path("out.cle");
  Write_File(Path("plain_file"), "x");

  struct Path_Case {
    const char* what;
    std::string input, output;
    std::string err;           // exact
    bool output_may_exist;     // a plain path of ours: also run with an existing output
  };
  const std::string long_name = Path(std::string(300, 'n'));
  const Path_Case cases[] = {
      {"directory as input", dir_, out, "pdbfile " + dir_ + " cannot be read: Is a directory \n", true},
      {"missing input", Path("missing.pdb"), out, "pdbfile " + Path("missing.pdb") + " not found!!\n", true},
      {"empty input path", "", out, "pdbfile  not found!!\n", true},
      {"/dev/null as input", "/dev/null", out, "pdbfile /dev/null length is zero \n", true},
      {"output is a directory", pdb, dir_,
       "out_file " + dir_ + " cannot be opened: Is a directory \n", false},
      {"output in a missing directory", pdb, Path("no/such/dir/out.cle"),
       "out_file " + Path("no/such/dir/out.cle") + " cannot be opened: No such file or directory \n",
       false},
      {"output below a plain file", pdb, Path("plain_file/out.cle"),
       "out_file " + Path("plain_file/out.cle") + " cannot be opened: Not a directory \n", false},
      {"output name too long", pdb, long_name,
       "out_file " + long_name + " cannot be opened: File name too long \n", false},
      {"output on a full device", pdb, "/dev/full",
       "out_file /dev/full cannot be written: No space left on device \n", false},
  };
  for (const Path_Case& c : cases) {
    for (bool existing : {false, true}) {
      if (existing && !c.output_may_exist) continue;
      // Only outputs of our own directory are removed or made beforehand
      // (never a directory, never /dev/full).
      if (c.output_may_exist) {
        std::remove(c.output.c_str());
        if (existing) Write_File(c.output, "keep me\n");
      }
      const Tool_Outcome r = Run_Tool({c.input, c.output});
      EXPECT_EQ(r.status, 255) << c.what;
      EXPECT_EQ(r.err, c.err) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      if (c.output_may_exist) {
        if (existing) {
          EXPECT_EQ(Read_File(c.output), "keep me\n") << c.what;
        } else {
          EXPECT_FALSE(File_Exists(c.output)) << c.what;
        }
      }
    }
  }
  struct stat st;
  EXPECT_EQ(stat(Path("plain_file").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
  EXPECT_EQ(Read_File(pdb), Join(Ubq_Atoms(10), "\n"));

  // The same path for input and output: both passes have read the file
  // before the output is opened, so the run completes and the file then
  // holds the result (as any other existing output would).
  const Tool_Outcome same = Run_Tool({pdb, pdb});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.err, "");
  EXPECT_EQ(Read_File(pdb), ten);
}

// Permissions: an input that cannot be read, an output in a directory that
// cannot be written, an output file that cannot be written. Root ignores
// permissions, so as root the tool runs as an unprivileged user here.
TEST_F(Broken_Input, PermissionsDenied) {
  const std::string pdb = Path("in.pdb");
  Write_File(pdb, Join(Ubq_Atoms(10), "\n"));
  chmod(pdb.c_str(), 0644);
  const std::string unreadable = Path("unreadable.pdb");
  Write_File(unreadable, Join(Ubq_Atoms(10), "\n"));
  chmod(unreadable.c_str(), 0000);
  const std::string locked_dir = Path("locked");
  mkdir(locked_dir.c_str(), 0555);
  chmod(locked_dir.c_str(), 0555);
  const std::string locked_file = Path("locked.cle");
  Write_File(locked_file, "keep me\n");
  chmod(locked_file.c_str(), 0444);

  // Can the tool run at all as the unprivileged user?
  const Tool_Outcome probe = Run_Tool_Unprivileged({pdb, Path("probe.cle")});
  if (probe.status == 127) GTEST_SKIP() << "the tool cannot be started as an unprivileged user here";
  // As that user a fresh output in dir_ (owned by root, 0755) is refused too:
  // the usable case is the one a user meets.
  struct Perm_Case {
    const char* what;
    std::string input, output, err;
    bool existing_output;
  };
  const Perm_Case cases[] = {
      {"unreadable input", unreadable, Path("out.cle"), "pdbfile " + unreadable + " not found!!\n", false},
      {"output in a read-only directory", pdb, locked_dir + "/out.cle",
       "out_file " + locked_dir + "/out.cle cannot be opened: Permission denied \n", false},
      {"read-only output file", pdb, locked_file,
       "out_file " + locked_file + " cannot be opened: Permission denied \n", true},
  };
  for (const Perm_Case& c : cases) {
    const Tool_Outcome r = Run_Tool_Unprivileged({c.input, c.output});
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    if (c.existing_output) {
      chmod(c.output.c_str(), 0644);
      EXPECT_EQ(Read_File(c.output), "keep me\n") << c.what;
    } else {
      EXPECT_FALSE(File_Exists(c.output)) << c.what;
    }
  }
}

// A write that fails part-way (here: a file size limit of 128 bytes, below the
// 154 bytes of the output and above the message's) is a failure like any
// other, and leaves no partial output behind: what did reach the file would
// pass for a result.
TEST_F(Broken_Input, WriteThatFailsPartWay) {
  const std::string pdb = kExamples + "/1ubq.pdb";
  const std::string out = Path("out.cle");
  for (bool existing : {false, true}) {
    std::remove(out.c_str());
    if (existing) Write_File(out, "an older result\n");
    const Tool_Outcome r = Run_Tool_Prepared({pdb, out}, [] {
      struct rlimit limit = {128, 128};
      return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "out_file " + out + " cannot be written: File too large \n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(File_Exists(out)) << "left behind: '" << Read_File(out) << "'";
  }
}

// ---- the two passes over a file that changes between them -------------------

std::string Ca_Record(int number, double x) {
  char line[96];
  std::snprintf(line, sizeof line,
                "ATOM    %3d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00 10.00           C\n", number,
                number, x, 0.0, 0.0);
  return line;
}

std::string Ca_Records(int n) {
  std::string text;
  for (int i = 1; i <= n; i++) text += Ca_Record(i, 4.0 * i);
  return text;
}

TEST_F(Broken_Input, FileChangesBetweenThePasses) {
  const std::string pdb = Path("changing.pdb");
  struct Change {
    const char* what;
    std::string second;  // the file as the loading pass finds it; empty: removed
    Pdb_Read_Status status;
    int count;
  };
  const Change changes[] = {
      {"grows", Ca_Records(5), Pdb_Read_Status::Over_Capacity, 3},
      {"grows by a duplicate key only", Ca_Records(3) + Ca_Record(2, 99.0), Pdb_Read_Status::Ok, 3},
      {"shrinks", Ca_Records(2), Pdb_Read_Status::Ok, 2},
      {"becomes empty", "\n", Pdb_Read_Status::Ok, 0},
      {"gains a short CA record", Ca_Records(2) + "ATOM      3  CA  ALA A   3      12.0\n",
       Pdb_Read_Status::Line_Too_Short, 2},
      {"is removed", "", Pdb_Read_Status::Cannot_Open, 0},
  };
  for (const Change& c : changes) {
    Write_File(pdb, Ca_Records(3));
    const Pdb_Read_Result counted = Read_CA_Trace(pdb, nullptr, nullptr, INT_MAX);
    ASSERT_EQ(counted.status, Pdb_Read_Status::Ok);
    ASSERT_EQ(counted.count, 3);
    if (c.second.empty()) {
      std::remove(pdb.c_str());
    } else {
      Write_File(pdb, c.second);
    }
    // Buffers sized by the count, exactly, between guard zones.
    Guarded_Array<XYZ> points(3, XYZ(-5.0));
    Guarded_Array<char> sequence(4, '#');
    const Pdb_Read_Result loaded = Read_CA_Trace(pdb, points.data(), sequence.data(), counted.count);
    EXPECT_TRUE(points.Intact()) << c.what;
    EXPECT_TRUE(sequence.Intact()) << c.what;
    EXPECT_EQ(loaded.status, c.status) << c.what;
    EXPECT_EQ(loaded.count, c.count) << c.what;
    if (c.status == Pdb_Read_Status::Ok) {
      EXPECT_EQ(std::string(sequence.data()), std::string(static_cast<std::size_t>(c.count), 'A')) << c.what;
      for (int i = 0; i < c.count; i++) EXPECT_EQ(points[i].x, 4.0 * (i + 1)) << c.what;
    }
    if (c.status == Pdb_Read_Status::Cannot_Open) {
      // Nothing written, not even the NUL.
      EXPECT_EQ(std::string(sequence.data(), 4), "####") << c.what;
      EXPECT_EQ(points[0].x, -5.0) << c.what;
    }
    if (c.status != Pdb_Read_Status::Ok) {
      const std::string message = Describe_Pdb_Failure(pdb, loaded);
      EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
      EXPECT_NE(message.find(pdb), std::string::npos) << message;
    }
  }
}

// ---- only the first 80 characters of a line can matter -------------------------

std::string Cut_Lines_To(const std::string& bytes, std::size_t keep) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    const bool has_nl = nl != std::string::npos;
    if (!has_nl) nl = bytes.size();
    out.append(bytes, pos, std::min(nl - pos, keep));
    if (has_nl) out.push_back('\n');
    pos = nl + 1;
  }
  return out;
}

// Random tails (any byte but the line feed) behind the lines of a file; with
// `only_full`, only behind lines of 80 characters or more, so that what the
// first 80 columns hold stays as it was.
std::string With_Tails(const std::string& bytes, std::mt19937& rng, bool only_full = false) {
  std::string out;
  for (const std::string& line : Split_Lines(bytes)) {
    out += line;
    if (rng() % 3 == 0 && (!only_full || line.size() >= 80)) {
      const std::size_t extra = rng() % 400;
      for (std::size_t i = 0; i < extra; i++) {
        char b = static_cast<char>(rng() & 0xFF);
        out.push_back(b == '\n' ? '\r' : b);
      }
    }
    out.push_back('\n');
  }
  return out;
}

struct Pass_Outcome {
  Pdb_Read_Result counted, loaded;
  std::vector<XYZ> points;
  std::string sequence;
};

Pass_Outcome Both_Passes(const std::string& path) {
  Pass_Outcome o;
  o.counted = Read_CA_Trace(path, nullptr, nullptr, INT_MAX);
  const std::size_t n = static_cast<std::size_t>(o.counted.count);
  o.points.assign(n, XYZ());
  std::vector<char> sequence(n + 1, '#');
  o.loaded = Read_CA_Trace(path, o.points.data(), sequence.data(), o.counted.count);
  o.sequence.assign(sequence.data(), n + 1);
  return o;
}

void Expect_Same(const Pass_Outcome& a, const Pass_Outcome& b, const std::string& what) {
  EXPECT_EQ(a.counted.status, b.counted.status) << what;
  EXPECT_EQ(a.counted.count, b.counted.count) << what;
  EXPECT_EQ(a.counted.line_number, b.counted.line_number) << what;
  EXPECT_EQ(a.loaded.status, b.loaded.status) << what;
  EXPECT_EQ(a.loaded.count, b.loaded.count) << what;
  EXPECT_EQ(a.sequence, b.sequence) << what;
  ASSERT_EQ(a.points.size(), b.points.size()) << what;
  for (std::size_t i = 0; i < a.points.size(); i++) {
    EXPECT_EQ(std::memcmp(&a.points[i], &b.points[i], sizeof(XYZ)), 0) << what << " point " << i;
  }
}

TEST_F(Broken_Input, LinesCutToEightyCharactersReadTheSame) {
  std::mt19937 rng(80);
  std::vector<std::string> sources = {Read_File(kExamples + "/1ubq.pdb")};
  for (const char* name : {"1a0q.pdb", "2jo4.pdb", "altloc_duplicate.pdb", "calcium_and_modified.pdb",
                           "insertion_code_and_repeat.pdb", "models_endmdl.pdb", "two_chains.pdb"})
    sources.push_back(Read_File(kData + "/" + name));
  // Short and malformed lines too, so that failures must also agree.
  sources.push_back(Ca_Records(4) + "ATOM   \nHETATM   9  CA  ALA A   9       1.0\n");
  sources.push_back("ATOM      1  N   ALA A   1\nAT\nTER\n");

  int files = 0;
  for (const std::string& source : sources) {
    for (int round = 0; round < 4; round++) {
      const std::string bytes = round == 0 ? source : With_Tails(source, rng);
      const std::string cut = Cut_Lines_To(bytes, 80);
      Write_File(Path("full.pdb"), bytes);
      Write_File(Path("cut.pdb"), cut);
      const std::string what = "source " + std::to_string(files / 4) + " round " + std::to_string(round);
      Expect_Same(Both_Passes(Path("full.pdb")), Both_Passes(Path("cut.pdb")), what);
      files++;
    }
  }
  // And through the binary: the real structures with long tails still give
  // their reference output.
  for (const char* entry : {"1a0q", "2jo4"}) {
    Write_File(Path("tails.pdb"), With_Tails(Read_File(kData + "/" + entry + ".pdb"), rng, true));
    const Tool_Outcome r = Run_Tool({Path("tails.pdb"), Path("out.cle")});
    EXPECT_EQ(r.status, 0) << entry << ": " << r.err;
    EXPECT_EQ(Read_File(Path("out.cle")), Read_File(kData + "/" + entry + ".cle")) << entry;
  }
}

}  // namespace
