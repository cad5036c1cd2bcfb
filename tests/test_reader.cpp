// The PDB CA reader: line rules, residue keys, names and coordinates.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/Quendle.h"
#include "engine/XYZ.h"
#include "tool_runner.h"

namespace {

// QUENDLE_TEST_DATA has to come from the build as a string. File names are joined to it with a
// slash, and the last test passes it unchanged, as a directory.
const std::string kData = QUENDLE_TEST_DATA;

// Keeps the results of both passes side by side, so a test can check that counting and loading
// agree on status and count for the same bytes.
struct Loaded {
  Pdb_Read_Result counted;
  Pdb_Read_Result loaded;
  std::string sequence;
  std::vector<XYZ> points;
};

// Both passes, the loading one into buffers sized by the counting one.
Loaded Read_Both(const std::string& path) {
  Loaded r;
  // Null buffers make this a counting pass, and INT_MAX as capacity keeps the count from being
  // limited.
  r.counted = Read_CA_Trace(path, nullptr, nullptr, INT_MAX);
  const int n = r.counted.count;
  // Filling with -7 makes a point that the reader skipped stand out, since no expected coordinate
  // in these tests is -7.
  r.points.assign(n, XYZ(-7.0));
  std::vector<char> seq(n + 1, '#');
  r.loaded = Read_CA_Trace(path, r.points.data(), seq.data(), n);
  // The text is taken up to its first NUL, so the loading pass has to close the sequence itself.
  // The buffer has n + 1 places for that reason.
  r.sequence.assign(seq.data());
  return r;
}

// Owns one directory with one file in it for as long as the object lives. The reader takes a path,
// so each byte pattern under test has to exist on disk.
class Temp_Pdb {
public:
  explicit Temp_Pdb(const std::string& bytes) : dir_(Make_Temp_Dir()), path_(dir_ + "/in.pdb") {
    Write_File(path_, bytes);
  }
  ~Temp_Pdb() {
    // The file goes first, because std::remove deletes a directory only when it is empty.
    std::remove(path_.c_str());
    std::remove(dir_.c_str());
  }
  const std::string& path() const { return path_; }

private:
  // Must stay declared above path_: members are initialised in declaration order, and path_ is
  // built from this one.
  std::string dir_;
  std::string path_;
};

// A CA record in the usual columns.
std::string Ca(const char* name, const char* key, double x, double y, double z) {
  // The line comes to 78 characters when the name has 3, the key 6 and each number fits its width
  // of 8. Counting from 0, the key starts at 21 and x, y and z at 30, 38 and 46. The key "A   1 "
  // is the chain, a number four wide and a blank insertion code.
  char line[96];
  std::snprintf(line, sizeof line, "ATOM      1  CA  %3s %6s   %8.3f%8.3f%8.3f  1.00 10.00           C",
                name, key, x, y, z);
  return line;
}

TEST(ResidueNames, TableAndOddNames) {
  // Paired by position with the letters below, which run in alphabetical order. A name moved here
  // needs its letter moved too.
  const std::string names[] = {"ALA", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE", "LYS", "LEU",
                               "MET", "ASN", "PRO", "GLN", "ARG", "SER", "THR", "VAL", "TRP", "TYR"};
  const std::string letters = "ACDEFGHIKLMNPQRSTVWY";
  for (int i = 0; i < 20; i++) EXPECT_EQ(AminoAcid_Three_To_One(names[i].c_str()), letters[i]) << names[i];
  struct Case { const char* name; char want; };
  // The last case works out as 26 + 10 * 26 = 286 for "[K" and 0 + 11 * 26 = 286 for "AL", the
  // first character counting ones and the second 26s. Both names end in 'A', which adds 0.
  for (const Case& c : {Case{"MSE", 'X'}, Case{"ala", 'X'}, Case{"AL", 'X'}, Case{"ALAA", 'X'},
                        Case{"", 'X'}, Case{"UNK", 'X'}, Case{" CA", 'X'},
                        // Only the value counts: '[' is 'A' + 26, so "[KA" has ALA's value.
                        Case{"[KA", 'A'}})
    EXPECT_EQ(AminoAcid_Three_To_One(c.name), c.want) << c.name;
  // A byte above 127 counts as a negative code; this name's value is in no table row.
  const char high[4] = {static_cast<char>(0xC1), 'L', 'A', 0};
  // Without its top bit 0xC1 is 0x41, the letter 'A', so a lookup that masked bytes to seven bits
  // would answer 'A' here.
  EXPECT_EQ(AminoAcid_Three_To_One(high), 'X');
}

TEST(PdbReader, Fixtures) {
  struct Case {
    const char* file;
    const char* sequence;
    // One x for each residue kept, in file order. The comparison below is exact: a decimal read to
    // the nearest double equals the same literal in the source.
    std::vector<double> xs;
  };
  const Case cases[] = {
      {"altloc_duplicate.pdb", "ASG", {0, 3.8, 3.8}},
      {"two_chains.pdb", "AC", {0, 3.8}},
      {"models_endmdl.pdb", "FG", {0, 3.8}},
      {"insertion_code_and_repeat.pdb", "KLMN", {0, 1, 2, 3}},
      {"calcium_and_modified.pdb", "QXRX", {0, 3.8, 3.8, 7.6}},
  };
  for (const Case& c : cases) {
    const Loaded r = Read_Both(kData + "/" + c.file);
    ASSERT_EQ(r.counted.status, Pdb_Read_Status::Ok) << c.file;
    ASSERT_EQ(r.loaded.status, Pdb_Read_Status::Ok) << c.file;
    EXPECT_EQ(r.counted.count, r.loaded.count);
    EXPECT_EQ(r.sequence, c.sequence) << c.file;
    // Has to be fatal, because the loop below indexes the points by the length of the expected
    // list.
    ASSERT_EQ(r.points.size(), c.xs.size()) << c.file;
    for (std::size_t i = 0; i < c.xs.size(); i++) EXPECT_EQ(r.points[i].x, c.xs[i]) << c.file << " " << i;
  }
  const Loaded alt = Read_Both(kData + "/altloc_duplicate.pdb");
  EXPECT_EQ(alt.points[1].y, 0.0);  // the A location, not the B one at (9, 9, 9)
}

TEST(PdbReader, LineRules) {
  const std::string a = Ca("ALA", "A   1 ", 1, 2, 3);
  const std::string g = Ca("GLY", "A   2 ", 4, 5, 6);
  // The sequence alone tells which records were kept, as ALA gives A and GLY gives G. An empty one
  // still goes with status Ok, so a file without CA records is no failure.
  struct Case {
    const char* what;
    std::string bytes;
    const char* sequence;
  };
  // Replacing the first 4 or 6 characters of a record leaves its other columns where they were, so
  // those cases differ in the record name alone. In the lone CR case the second record sits behind
  // the first on one line and is not seen.
  const Case cases[] = {
      {"no TER or END: read to the end", a + "\n" + g + "\n", "AG"},
      {"no final line feed", a + "\n" + g, "AG"},
      {"CR LF line ends", a + "\r\n" + g + "\r\n", "AG"},
      {"TER with CR stops", a + "\r\nTER\r\n" + g + "\r\n", "A"},
      {"END stops", a + "\nEND\n" + g + "\n", "A"},
      {"ENDMDL stops", a + "\nENDMDL\n" + g + "\n", "A"},
      {"TER as a prefix stops", "TERMINAL\n" + a + "\n", ""},
      {"short lines are skipped", "\nA\nAB\nABC\nXYZ\n" + a + "\n", "A"},
      {"three-character ATO line is skipped", "ATO\n" + a + "\n", "A"},
      {"other records are skipped", "REMARK  CA\nANISOU    1  CA  ALA A   1\n" + a + "\n", "A"},
      {"lower-case record is no candidate", "atom" + a.substr(4) + "\n" + g + "\n", "G"},
      {"HETATM counts", "HETATM" + a.substr(6) + "\n", "A"},
      {"only TER", "TER\n", ""},
      {"empty file", "", ""},
      {"a lone CR makes one line", a + "\r" + g + "\r", "A"},
      {"keys differ by chain", a + "\n" + Ca("GLY", "B   1 ", 0, 0, 0) + "\n", "AG"},
  };
  for (const Case& c : cases) {
    Temp_Pdb pdb(c.bytes);
    const Loaded r = Read_Both(pdb.path());
    EXPECT_EQ(r.counted.status, Pdb_Read_Status::Ok) << c.what;
    EXPECT_EQ(r.loaded.status, Pdb_Read_Status::Ok) << c.what;
    EXPECT_EQ(r.sequence, c.sequence) << c.what;
  }
}

TEST(PdbReader, CoordinateFields) {
  struct Case {
    const char* what;
    std::string line;
    double x, y, z;
  };
  const std::string head = "ATOM      1  CA  ALA A   1    ";  // 30 characters
  // Each field is cut by column, 8 characters wide, and then read as a number, so touching numbers
  // stay apart. In " 1e+-3  " the exponent has no digits after its sign, which leaves 1.
  const Case cases[] = {
      {"usual columns", head + "  12.345 -67.890   0.001", 12.345, -67.89, 0.001},
      {"numbers that touch", head + "-100.123-200.456-300.789", -100.123, -200.456, -300.789},
      {"46 characters: empty z", head + "   1.000   2.000", 1, 2, 0},
      {"50 characters: four of z", head + "   1.000   2.000  3.5", 1, 2, 3.5},
      {"no number gives 0", head + "     abc     ---    .e1 ", 0, 0, 0},
      {"longest prefix, rest ignored", head + "  1.5xyz  2.5e1Q 1e+-3  ", 1.5, 25, 1},
      {"leading tab, plus sign, hex", head + "\t  +7.25    -0.0    0x10", 7.25, -0.0, 16},
      {"CR inside the z field", head + "   1.000   2.000   3.0\r", 1, 2, 3},
  };
  for (const Case& c : cases) {
    Temp_Pdb pdb(c.line + "\n");
    const Loaded r = Read_Both(pdb.path());
    ASSERT_EQ(r.loaded.status, Pdb_Read_Status::Ok) << c.what;
    // Fatal, since points[0] is read next.
    ASSERT_EQ(r.points.size(), 1u) << c.what;
    EXPECT_EQ(r.points[0].x, c.x) << c.what;
    EXPECT_EQ(r.points[0].y, c.y) << c.what;
    EXPECT_EQ(r.points[0].z, c.z) << c.what;
  }
}

TEST(PdbReader, LinesTooShortForTheirFields) {
  const std::string a = Ca("ALA", "A   1 ", 1, 2, 3);
  struct Case {
    const char* what;
    std::string bytes;
    long long line;
    std::size_t length;
  };
  // The lengths count a CR but not the line feed: "ATOM  CA" with CR is 9. A candidate needs 13
  // characters to reach the atom name, and a CA record needs 46 to hold x and y. The repeated key
  // shows that length is checked before a duplicate is dropped.
  const Case cases[] = {
      {"candidate of 12", a + "\nATOM      1 \n", 2, 12},
      {"CA record of 20", "ATOM      1  CA  ALA\n", 1, 20},
      {"CA record of 45", a.substr(0, 45) + "\n", 1, 45},
      {"short CA record with a key seen before", a + "\n" + a.substr(0, 40) + "\n", 2, 40},
      {"short record with CR LF", "HEADER\r\nATOM  CA\r\n", 2, 9},
  };
  for (const Case& c : cases) {
    Temp_Pdb pdb(c.bytes);
    // Both passes must report the same line and length, so a caller learns of a bad file before it
    // allocates anything.
    const Pdb_Read_Result counted = Read_CA_Trace(pdb.path(), nullptr, nullptr, INT_MAX);
    XYZ points[4];
    char seq[5];
    const Pdb_Read_Result loaded = Read_CA_Trace(pdb.path(), points, seq, 4);
    for (const Pdb_Read_Result& r : {counted, loaded}) {
      EXPECT_EQ(r.status, Pdb_Read_Status::Line_Too_Short) << c.what;
      EXPECT_EQ(r.line_number, c.line) << c.what;
      EXPECT_EQ(r.line_length, c.length) << c.what;
    }
    const std::string message = Describe_Pdb_Failure(pdb.path(), counted);
    EXPECT_NE(message.find(pdb.path()), std::string::npos);
    EXPECT_NE(message.find("line " + std::to_string(c.line)), std::string::npos) << message;
  }
  // Lines of 13 and 14 characters reach the atom name but hold no "CA": skipped.
  Temp_Pdb fine("ATOM      1  \nATOM      1  C\n" + a + "\n");
  EXPECT_EQ(Read_Both(fine.path()).sequence, "A");
  // After the stop mark nothing is read, short or not.
  Temp_Pdb after_stop(a + "\nTER\nATOM  CA\n");
  EXPECT_EQ(Read_Both(after_stop.path()).sequence, "A");
}

TEST(PdbReader, LoadingStaysWithinItsBuffers) {
  Temp_Pdb pdb(Ca("ALA", "A   1 ", 1, 2, 3) + "\n" + Ca("GLY", "A   2 ", 4, 5, 6) + "\n" +
               Ca("SER", "A   3 ", 7, 8, 9) + "\n");
  // One point more than the capacity passed below, filled with a marker that shows a write past
  // the limit.
  XYZ points[3] = {XYZ(-1.0), XYZ(-1.0), XYZ(-1.0)};
  char seq[4] = {'#', '#', '#', '#'};
  // Capacity counts residues, not the closing NUL. Three residues meet room for two, and seq[2]
  // must keep its '#', so no terminator is written there on overflow either.
  const Pdb_Read_Result r = Read_CA_Trace(pdb.path(), points, seq, 2);
  EXPECT_EQ(r.status, Pdb_Read_Status::Over_Capacity);
  EXPECT_EQ(points[2].x, -1.0);
  EXPECT_EQ(seq[2], '#');
  EXPECT_EQ(seq[3], '#');
}

TEST(PdbReader, ClassicEntryPoints) {
  const std::string path = kData + "/altloc_duplicate.pdb";
  // Unlike the loading call, which returns 0 for a missing file, this one ends the process on
  // failure, as the exit checks below expect.
  const int n = Get_PDB_File_Len(path);
  ASSERT_EQ(n, 3);
  std::vector<XYZ> points(n);
  std::vector<char> seq(n + 1, '#');
  EXPECT_EQ(Load_CA_From_PDB(path, points.data(), seq.data()), 3);
  EXPECT_EQ(std::string(seq.data()), "ASG");

  // Loading a file that is not there returns 0 and leaves the buffers alone.
  char untouched[2] = {'#', '#'};
  XYZ p(5.0);
  EXPECT_EQ(Load_CA_From_PDB(kData + "/no_such_file.pdb", &p, untouched), 0);
  EXPECT_EQ(untouched[0], '#');
  EXPECT_EQ(p.x, 5.0);

  const std::string missing = kData + "/no_such_file.pdb";
  // The call runs in a child process, so its exit does not end the test run. The pattern is
  // matched against the child's standard error.
  EXPECT_EXIT(Get_PDB_File_Len(missing), ::testing::ExitedWithCode(255),
              "^pdbfile .*/no_such_file.pdb not found!!\n$");
  Temp_Pdb short_line("ATOM  CA\n");
  EXPECT_EXIT(Get_PDB_File_Len(short_line.path()), ::testing::ExitedWithCode(255), "line 1 is too short");
}

TEST(PdbReader, DirectoryIsAReadFailure) {
  // On Linux a directory can be opened for reading and the read then fails, so the status is a
  // read failure with the system's text for it.
  const Pdb_Read_Result r = Read_CA_Trace(kData, nullptr, nullptr, INT_MAX);
  EXPECT_EQ(r.status, Pdb_Read_Status::Read_Failed);
  EXPECT_NE(Describe_Pdb_Failure(kData, r).find("Is a directory"), std::string::npos);
}

}  // namespace
