// quendle-ensemble --annotate through the built binary: the copy's B-factors
// are the table's values, and nothing else in it changes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch_runner.h"
#include "gzip_bytes.h"

namespace {

// Runs the built tool as a child process and compares the annotated copy it writes with the input
// it was given. In the tests of values, a fixture goes in, the tool's own table comes out, and
// Expected_B or B_Per_Row turns that table into the B-factor text the copy has to hold. The table
// is therefore the reference, and its numbers are not checked on their own here. Other tests look
// at refused runs, the documented example and runs ended by a signal, where the exit status and
// the files left behind are what count. Each test works in a temporary directory it makes itself,
// so no order between tests is needed.
const std::string kData = QUENDLE_TEST_DATA;

Program_Outcome Ensemble(const std::vector<std::string>& args) {
  Program_Run run;
  run.binary = QUENDLE_ENSEMBLE_BINARY;
  run.args = args;
  return Run_Program(run);
}

// A separator at the very end adds no empty part, so "a\nb\n" and "a\nb" both give two lines,
// while empty parts in the middle are kept. Empty text gives an empty vector, on which at(0)
// throws.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Column `name` of the tool's table, per residue label, as the B-factor
// text it must become ("nan" is -1.00). consensus_probability is worked out
// from the counts: the consensus letter's frames over the frames with a
// letter.
std::map<std::string, std::string> Expected_B(const std::string& table, const std::string& name) {
  const std::vector<std::string> lines = Split(table, '\n');
  const std::vector<std::string> header = Split(lines.at(0), '\t');
  std::map<std::string, std::size_t> column;
  // Columns are found by their header name, so the table's column order does not matter; a missing
  // name makes column.at throw and fails the test.
  for (std::size_t k = 0; k < header.size(); k++) column[header[k]] = k;
  std::map<std::string, std::string> expected;
  for (std::size_t i = 1; i < lines.size(); i++) {
    const std::vector<std::string> f = Split(lines[i], '\t');
    // Stays NaN when the table has no value for the residue, and is then written as -1.00 below.
    double v = std::nan("");
    if (name == "consensus_probability") {
      const std::string consensus = f.at(column.at("consensus"));
      // The R column counts the frames without a letter. With 10 frames, R at 2 and the consensus
      // letter at 6, the probability is 6 / (10 - 2) = 0.75, hence "0.75".
      const double frames = std::stod(f.at(column.at("frames"))) - std::stod(f.at(column.at("R")));
      if (consensus != "R") v = std::stod(f.at(column.at(consensus))) / frames;
    } else {
      const std::string text = f.at(column.at(name));
      if (text != "nan") v = std::stod(text);
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", std::isnan(v) ? -1.0 : v);
    // A label that occurs twice keeps only its last row, so this map suits tables whose residue
    // labels are unique; B_Per_Row serves the others.
    expected[f.at(column.at("residue"))] = buf;
  }
  return expected;
}

// Strips blanks only, not tabs or line ends. Text that is empty or all blanks has no first
// non-blank and gives an empty string, not an out-of-range substr.
std::string Trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(' ');
  const std::size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

TEST(AnnotateTool, PdbCopyCarriesNeqOfTheFirstChainInEveryModel) {
  const std::string dir = Make_Temp_Dir();
  const std::string pdb = kData + "/2jo4.pdb";
  const Program_Outcome r = Ensemble({"-q", "--annotate", dir + "/neq.pdb.gz", pdb});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::map<std::string, std::string> expected = Expected_B(r.out, "neq");
  const std::vector<std::string> before = Split(Read_File(pdb), '\n');
  // The output name ends in .gz, so the copy has to be unpacked before its lines can be compared.
  const std::vector<std::string> after = Split(quendle_test::Gunzip_File(dir + "/neq.pdb.gz"), '\n');
  ASSERT_EQ(before.size(), after.size());
  std::map<std::string, int> per_model;  // changed CA records per model
  // Stands for atoms that come before any MODEL record.
  std::string model = "1";
  for (std::size_t i = 0; i < before.size(); i++) {
    const std::string& b = before[i];
    const std::string& a = after[i];
    if (b.compare(0, 5, "MODEL") == 0) model = Trim(b.substr(5));
    const bool atom = b.compare(0, 4, "ATOM") == 0 || b.compare(0, 6, "HETATM") == 0;
    // Columns 23 to 27 hold the residue number and the insertion code; trimmed together they form
    // the label used in the table's residue column.
    const std::string label = atom ? Trim(b.substr(22, 5)) : std::string();
    // Three kinds of line must come through byte for byte: records that are not atoms, atoms of
    // another chain, and atoms of chain A whose residue has no row in the table, such as a
    // ligand's.
    if (!atom || b[21] != 'A' || !expected.count(label)) {
      EXPECT_EQ(a, b) << "line " << i + 1;
      continue;
    }
    // Only columns 61 to 66, the B-factor field, may differ. The text before and after is compared
    // apart from it, so a value that shifted the rest of the line would fail.
    EXPECT_EQ(a.substr(0, 60), b.substr(0, 60)) << "line " << i + 1;
    EXPECT_EQ(Trim(a.substr(60, 6)), expected.at(label)) << "line " << i + 1;
    EXPECT_EQ(a.substr(66), b.substr(66)) << "line " << i + 1;
    // The blank before CA marks an alpha carbon; a calcium atom is written "CA  " and is not
    // counted. That leaves one count per residue.
    if (b.substr(12, 4) == " CA ") per_model[model]++;
  }
  EXPECT_EQ(per_model.size(), 10u);
  // Equal counts in every model show that the values reach all models and not just the first, with
  // one alpha carbon for each row of the table.
  for (const auto& m : per_model) EXPECT_EQ(m.second, static_cast<int>(expected.size())) << "model " << m.first;
}

TEST(AnnotateTool, MmcifCopyCarriesTheChosenValueOfTheChosenChain) {
  const std::string dir = Make_Temp_Dir();
  const std::string cif = kData + "/2jo4.cif.gz";
  const std::string before_text = quendle_test::Gunzip_File(cif);
  for (const char* value : {"change_rate", "consensus_probability"}) {
    SCOPED_TRACE(value);
    // Both values write to the same path, so the second run also has to replace the copy left by
    // the first.
    const std::string out = dir + "/annotated.cif";
    const Program_Outcome r =
        Ensemble({"-q", "--chain", "B", "--annotate", out, "--annotate-value", value, cif});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> expected = Expected_B(r.out, value);
    const std::vector<std::string> before = Split(before_text, '\n');
    const std::vector<std::string> after = Split(Read_File(out), '\n');
    ASSERT_EQ(before.size(), after.size());
    // This file's rows: ... B_iso_or_equiv (14th value) ... auth_seq_id
    // auth_asym_id model (the last three).
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); i++) {
      // Unchanged lines are passed over, so the checks below see only rows the tool touched; the
      // count after the loop makes sure there were enough of them.
      if (before[i] == after[i]) continue;
      // Splitting at single blanks turns a run of blanks into empty parts, so equal sizes also
      // mean that the spacing has not changed.
      const std::vector<std::string> b = Split(before[i], ' ');
      const std::vector<std::string> a = Split(after[i], ' ');
      ASSERT_EQ(a.size(), b.size()) << after[i];
      // With at least 18 parts, the last three start at index 15 or later and cannot overlap index
      // 13, the B-factor.
      ASSERT_GE(b.size(), 18u);
      EXPECT_EQ(b[b.size() - 2], "B") << before[i];
      EXPECT_EQ(a[13], expected.at(b[b.size() - 3])) << after[i];
      for (std::size_t k = 0; k < b.size(); k++)
        if (k != 13) EXPECT_EQ(a[k], b[k]) << after[i];
      changed++;
    }
    EXPECT_GT(changed, 100);
  }
}

// The tool's page shows this run; it must not drift.
TEST(AnnotateTool, ReadmeExampleIsWhatTheToolWrites) {
  const std::string dir = Make_Temp_Dir();
  Program_Run run;
  run.binary = QUENDLE_ENSEMBLE_BINARY;
  // The input is given relative to the source directory, which is the run's working directory, so
  // that it is named just as in the documented command. The outputs go to the temporary directory
  // instead.
  run.args = {"-q", "-o", dir + "/1d3z.tsv", "--annotate", dir + "/1d3z.neq.pdb", "tests/data/1d3z.pdb"};
  run.cwd = QUENDLE_SOURCE_DIR;
  const Program_Outcome r = Run_Program(run);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> ca;
  // Selects lines as the documented grep does, by " CA " anywhere in the line, so that the indexes
  // below agree with what sed counts.
  for (const std::string& line : Split(Read_File(dir + "/1d3z.neq.pdb"), '\n'))
    if (line.find(" CA ") != std::string::npos) ca.push_back(line);
  ASSERT_GE(ca.size(), 20u);
  const std::string shown =
      "$ quendle-ensemble -q -o examples/out/1d3z.tsv --annotate examples/out/1d3z.neq.pdb tests/data/1d3z.pdb\n"
      "$ grep ' CA ' examples/out/1d3z.neq.pdb | sed -n '1p;3p;20p'\n" +
      ca[0] + "\n" + ca[2] + "\n" + ca[19] + "\n```";
  EXPECT_NE(Read_File(std::string(QUENDLE_SOURCE_DIR) + "/docs/quendle-ensemble.md").find(shown), std::string::npos)
      << shown;
}

// Returns void because ASSERT_EQ needs that. A failed command marks the test as failed but returns
// only from here, and the caller carries on. The directory is put in single quotes, so its path
// must not contain one.
void Shell(const std::string& dir, const std::string& command) {
  ASSERT_EQ(std::system(("cd '" + dir + "' && " + command).c_str()), 0) << command;
}

// The B-factor text of `name` per row of the table, in order.
std::vector<std::string> B_Per_Row(const std::string& table, const std::string& name) {
  const std::vector<std::string> lines = Split(table, '\n');
  const std::vector<std::string> header = Split(lines.at(0), '\t');
  // An unknown name gives an index one past the header, and at() then throws for a row as wide as
  // the header.
  const std::size_t column = std::find(header.begin(), header.end(), name) - header.begin();
  std::vector<std::string> b;
  for (std::size_t i = 1; i < lines.size(); i++) {
    const std::string text = Split(lines[i], '\t').at(column);
    char buf[16];
    // Padded to the six columns of the PDB field, so that it can be compared untrimmed: 0.5
    // becomes "  0.50" and nan becomes " -1.00".
    std::snprintf(buf, sizeof buf, "%6.2f", text == "nan" ? -1.0 : std::stod(text));
    b.push_back(buf);
  }
  return b;
}

// The models of a PDB file, each its ATOM records.
std::vector<std::vector<std::string>> Pdb_Models(const std::string& text) {
  std::vector<std::vector<std::string>> models;
  for (const std::string& line : Split(text, '\n')) {
    if (line.compare(0, 5, "MODEL") == 0) models.emplace_back();
    // Atoms before the first MODEL record are dropped, since there is no model to put them in.
    // HETATM and TER records are left out as well.
    if (line.compare(0, 4, "ATOM") == 0 && !models.empty()) models.back().push_back(line);
  }
  return models;
}

// An archive member is read again from its archive for the copy: a plain
// member, and a hard link read as the member it links to (gzip archive).
TEST(AnnotateTool, ArchiveMemberIsCopiedFromItsArchive) {
  const std::string dir = Make_Temp_Dir();
  const std::string pdb = kData + "/2jo4.pdb";
  // In sorted.tar the plain model01.pdb comes before the gzipped model02. In links.tgz, t/c.data
  // and t/d.pdb are two names of one file, so tar stores the second as a link without bytes of its
  // own. Sorting by name fixes which member comes first.
  Shell(dir, "mkdir split t && cp '" + pdb + "' split/model01.pdb && gzip -c '" + pdb +
                 "' > split/model02.pdb.gz && tar --sort=name -cf sorted.tar split && cp '" + pdb +
                 "' t/c.data && ln t/c.data t/d.pdb && tar --sort=name -czf links.tgz t");
  for (const char* archive : {"sorted.tar", "links.tgz"}) {
    SCOPED_TRACE(archive);
    const std::string out = dir + "/copy.pdb";
    const Program_Outcome r = Ensemble({"-q", "-o", dir + "/table.tsv", "--annotate", out, dir + "/" + archive});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> expected = Expected_B(Read_File(dir + "/table.tsv"), "neq");
    const std::vector<std::string> before = Split(Read_File(pdb), '\n');
    const std::vector<std::string> after = Split(Read_File(out), '\n');
    ASSERT_EQ(before.size(), after.size());
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); i++) {
      const std::string& b = before[i];
      const bool atom = b.compare(0, 4, "ATOM") == 0 || b.compare(0, 6, "HETATM") == 0;
      const std::string label = atom ? Trim(b.substr(22, 5)) : std::string();
      if (!atom || b[21] != 'A' || !expected.count(label)) {
        EXPECT_EQ(after[i], b) << "line " << i + 1;
        continue;
      }
      // Joins what lies on either side of the B-factor field, so one comparison covers the rest of
      // the line.
      EXPECT_EQ(after[i].substr(0, 60) + after[i].substr(66), b.substr(0, 60) + b.substr(66));
      EXPECT_EQ(Trim(after[i].substr(60, 6)), expected.at(label)) << "line " << i + 1;
      changed++;
    }
    EXPECT_GT(changed, 1000);
    // Removed so that the next archive cannot pass on the copy made from this one.
    unlink(out.c_str());
  }
}

// Chains A and B numbered alike with no TER between them, written short (no
// occupancy, no B-factor): the reader's first chain holds both, so the table
// holds each residue number twice; each atom of the copy gets the value of
// its own residue's row, and the occupancy 1.00 its short record stands for.
TEST(AnnotateTool, ChainsWithoutTerAndShortRecordsGetTheirOwnRowsValue) {
  const std::string dir = Make_Temp_Dir();
  const std::vector<std::vector<std::string>> models = Pdb_Models(Read_File(kData + "/1d3z.pdb"));
  ASSERT_EQ(models.size(), 10u);
  std::string text;
  for (int m = 0; m < 4; m++) {
    text += "MODEL     " + std::to_string(m + 1) + "\n";
    for (const std::string& line : models[m]) text += line.substr(0, 54) + "\n";
    // Model m + 5 serves as chain B, with the letter put in column 22. Its coordinates come from
    // another model than chain A's, which lets the two chains get different values for the same
    // residue number.
    for (const std::string& line : models[m + 5]) text += line.substr(0, 21) + "B" + line.substr(22, 54 - 22) + "\n";
    text += "ENDMDL\n";
  }
  const std::string in = dir + "/no_ter.pdb";
  Write_File(in, text + "END\n");
  const Program_Outcome r = Ensemble({"-q", "--annotate", dir + "/copy.pdb", in});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = B_Per_Row(r.out, "neq");
  // Two chains of 76 residues each, with chain A's rows first.
  ASSERT_EQ(rows.size(), 152u);
  const std::vector<std::vector<std::string>> copy = Pdb_Models(Read_File(dir + "/copy.pdb"));
  const std::vector<std::vector<std::string>> original = Pdb_Models(text);
  ASSERT_EQ(copy.size(), 4u);
  int differ = 0;
  for (std::size_t m = 0; m < copy.size(); m++) {
    ASSERT_EQ(copy[m].size(), original[m].size());
    int row = -1;
    std::string residue;
    for (std::size_t i = 0; i < copy[m].size(); i++) {
      const std::string& line = copy[m][i];
      // The key takes in the chain letter as well as the number and insertion code, so the step
      // from chain A to chain B starts a new row. The empty key at the start makes the first atom
      // move row from -1 to 0.
      if (line.substr(21, 6) != residue) {
        residue = line.substr(21, 6);
        row++;
      }
      // The input's 54 columns plus six for the occupancy and six for the B-factor.
      ASSERT_EQ(line.size(), 66u);
      EXPECT_EQ(line.substr(0, 54), original[m][i]);
      EXPECT_EQ(line.substr(54, 6), "  1.00");
      EXPECT_EQ(line.substr(60), rows.at(static_cast<std::size_t>(row))) << line;
    }
    EXPECT_EQ(row, 151);
    // Row k and row k + 76 are the same residue number in chains A and B. The sum runs once for
    // each of the four models, so passing 20 takes at least six differing residues (6 * 4 = 24).
    for (std::size_t k = 0; k < 76; k++) differ += rows[k] != rows[k + 76];
  }
  EXPECT_GT(differ, 20);  // chains A and B do get values of their own
}

// Residue numbers that wrap past 9999 and come back within the chain: the
// reader reads each CA as a residue of its own, and so does the copy, each
// atom getting the value of its own residue's row.
TEST(AnnotateTool, WrappedResidueNumbersGetTheirOwnRowsValue) {
  const std::string dir = Make_Temp_Dir();
  const std::vector<std::vector<std::string>> models = Pdb_Models(Read_File(kData + "/1d3z.pdb"));
  std::string text;
  for (int m = 0; m < 3; m++) {
    text += "MODEL     " + std::to_string(m + 1) + "\n";
    int residue = -1;
    std::string last;
    for (const std::string& line : models[m]) {
      // Counts residues in file order from 0, whatever their original numbers are, so the new
      // numbers depend on position alone.
      if (line.substr(22, 5) != last) {
        last = line.substr(22, 5);
        residue++;
      }
      char number[8];
      // Residue 0 becomes 9990, residue 9 becomes 9999, residue 10 becomes 10000 % 10000 = 0 and
      // residue 39 becomes 29. Residue 40 starts again at 9990, so numbers repeat 40 residues
      // apart but never between neighbours.
      std::snprintf(number, sizeof number, "%4d", (9990 + residue % 40) % 10000);  // 9990..9999, 0..29, 9990..
      text += line.substr(0, 22) + number + line.substr(26) + "\n";
    }
    text += "ENDMDL\n";
  }
  const std::string in = dir + "/wrapped.pdb";
  Write_File(in, text + "END\n");
  const Program_Outcome r = Ensemble({"-q", "--annotate", dir + "/copy.pdb", in});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = B_Per_Row(r.out, "neq");
  ASSERT_EQ(rows.size(), 76u);
  const std::vector<std::vector<std::string>> copy = Pdb_Models(Read_File(dir + "/copy.pdb"));
  const std::vector<std::vector<std::string>> original = Pdb_Models(text);
  ASSERT_EQ(copy.size(), 3u);
  for (std::size_t m = 0; m < copy.size(); m++) {
    ASSERT_EQ(copy[m].size(), original[m].size());
    int row = -1;
    std::string residue;
    for (std::size_t i = 0; i < copy[m].size(); i++) {
      const std::string& line = copy[m][i];
      // Neighbouring residues always differ in number, so a change in these columns is enough to
      // move to the next row, even when the number was seen before.
      if (line.substr(21, 6) != residue) {
        residue = line.substr(21, 6);
        row++;
      }
      EXPECT_EQ(line.substr(0, 60) + line.substr(66), original[m][i].substr(0, 60) + original[m][i].substr(66));
      EXPECT_EQ(line.substr(60, 6), rows.at(static_cast<std::size_t>(row))) << line;
    }
    EXPECT_EQ(row, 75);
  }
  int differ = 0;
  // Residues 40 to 75 reuse the numbers of residues 0 to 35, which gives 36 pairs. Had values been
  // looked up by number, both rows' atoms would carry the same one.
  for (std::size_t k = 0; k < 36; k++) differ += rows[k] != rows[k + 40];
  EXPECT_GT(differ, 5);  // the residues of one number do get values of their own
}

// mmCIF files without B_iso_or_equiv get the column: the copy gives the
// same table, and copied again it stays as it is.
TEST(AnnotateTool, MmcifWithoutBIsoGetsTheColumn) {
  const std::string dir = Make_Temp_Dir();
  for (const char* fixture : {"mmcif_two_models.cif", "mmcif_insertion_codes.cif", "mmcif_rows_across_lines.cif",
                              "mmcif_text_field_values.cif", "mmcif_crlf.cif", "mmcif_single_row.cif"}) {
    SCOPED_TRACE(fixture);
    const std::string in = kData + "/" + fixture;
    // Guards the premise: a fixture that already had the column would not exercise its insertion.
    ASSERT_EQ(Read_File(in).find("B_iso_or_equiv"), std::string::npos);
    const Program_Outcome r = Ensemble({"-q", "--annotate", dir + "/copy.cif", in});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string copy = Read_File(dir + "/copy.cif");
    EXPECT_NE(copy.find("_atom_site.B_iso_or_equiv"), std::string::npos);
    // The second run takes the first copy as its input. It now finds the column present and has to
    // fill in the same values, leaving the text identical.
    const Program_Outcome again = Ensemble({"-q", "--annotate", dir + "/again.cif", dir + "/copy.cif"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(Read_File(dir + "/again.cif"), copy);
  }
}

// A blank chain ID given as blanks is the blank chain, as "" is.
TEST(AnnotateTool, BlankChainGivenAsBlanks) {
  const std::string dir = Make_Temp_Dir();
  std::string text;
  for (const std::string& line : Split(Read_File(kData + "/1d3z.pdb"), '\n'))
    text += (line.compare(0, 4, "ATOM") == 0 ? line.substr(0, 21) + " " + line.substr(22) : line) + "\n";
  const std::string in = dir + "/blank.pdb";
  Write_File(in, text);
  std::string table;
  std::string copy;
  for (const char* chain : {"", " ", "  "}) {
    SCOPED_TRACE(std::string("'") + chain + "'");
    const Program_Outcome r = Ensemble({"-q", "--chain", chain, "--annotate", dir + "/copy.pdb", in});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first pass, with "", sets the reference for the other two. Checking that the copy
    // differs from the input rules out three runs that agree only because nothing was annotated.
    if (table.empty()) {
      table = r.out;
      copy = Read_File(dir + "/copy.pdb");
      EXPECT_NE(copy, text);
    }
    EXPECT_EQ(r.out, table);
    EXPECT_EQ(Read_File(dir + "/copy.pdb"), copy);
  }
}

// What the copy needs is checked when the first file gives frames: a copy
// that cannot be made stops the run with one line, and nothing is written.
TEST(AnnotateTool, ACopyThatCannotBeMadeStopsTheRunAtOnce) {
  const std::string dir = Make_Temp_Dir();
  const std::string text_field = dir + "/b_text_field.cif";
  {
    std::string cif = Read_File(kData + "/mmcif_two_models.cif");
    // Inserted just before the first row, so the new item is the last of the loop and its value
    // belongs at the end of each row.
    cif.replace(cif.find("ATOM 1"), 0, "_atom_site.B_iso_or_equiv\n");
    std::string rows;
    // The row that starts with "ATOM 2" gets its value as a text field, opened and closed by a
    // semicolon at the start of a line; other lines get a plain 1.0. The value is the same number,
    // so only its form can be the reason for the refusal.
    for (const std::string& line : Split(cif.substr(cif.find("ATOM 1")), '\n'))
      rows += line + (line.compare(0, 6, "ATOM 2") == 0 ? "\n;1.0\n;\n" : " 1.0\n");
    cif = cif.substr(0, cif.find("ATOM 1")) + rows;
    Write_File(text_field, cif);
  }
  const std::string fifo = dir + "/fifo.pdb";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {text_field, "quendle-ensemble: --annotate: " + text_field + ":18: the B_iso_or_equiv value is a text field\n"},
      {fifo, "quendle-ensemble: --annotate: " + fifo +
                 ": not a regular file, which an annotated copy needs: it reads its input more than once\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    pid_t writer = -1;
    if (c.input == fifo) {
      // Opening a FIFO for writing blocks until something opens it for reading, so the writer has
      // to be a process of its own beside the tool.
      writer = fork();
      if (writer == 0) {
        const std::string bytes = Read_File(kData + "/2jo4.pdb");
        const int fd = open(fifo.c_str(), O_WRONLY);
        // _exit ends the child without running the test program's exit handlers or flushing its
        // copied buffers.
        if (fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) _exit(0);
        _exit(1);
      }
    }
    // A good file follows the bad one, so finding no output shows that the run stopped and did not
    // go on to the next input.
    const Program_Outcome r =
        Ensemble({"-o", dir + "/table.tsv", "--annotate", dir + "/copy.pdb", c.input, kData + "/2jo4.pdb"});
    // Only reaps the child. Its status is ignored, because the tool may stop reading before all
    // bytes are written.
    if (writer > 0) waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Split(r.err, '\n').at(0) + "\n", c.message) << r.err;
    EXPECT_FALSE(File_Exists(dir + "/table.tsv"));
    EXPECT_FALSE(File_Exists(dir + "/copy.pdb"));
  }
}

TEST(AnnotateTool, BadOptionsAndAnOutputThatCannotBeWrittenLeaveNothing) {
  const std::string dir = Make_Temp_Dir();
  const std::string pdb = kData + "/2jo4.pdb";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The one successful case has to stay last: it leaves a.pdb and table.tsv in the shared
  // directory, and the failing cases check that neither exists.
  const std::vector<Case> cases = {
      {{"--annotate", dir + "/a.pdb", "--annotate-value", "entropy", pdb}, 2,
       "option --annotate-value: expected neq, change_rate or consensus_probability, not 'entropy'"},
      {{"--annotate-value", "neq", pdb}, 2, "--annotate-value needs --annotate OUT"},
      {{"--annotate", "", pdb}, 2, "the annotated copy's path is empty"},
      {{"-q", "-o", dir + "/table.tsv", "--annotate", dir + "/no/such/a.pdb", pdb}, 2,
       "quendle-ensemble: cannot open " + dir + "/no/such/a.pdb: No such file or directory"},
      {{"-q", "-o", dir + "/table.tsv", "--chain", "B", "--annotate", dir + "/a.pdb",
        kData + "/annotate_models_ter_ligand.pdb"},
       0, ""},
  };
  for (const Case& c : cases) {
    const Program_Outcome r = Ensemble(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(File_Exists(dir + "/table.tsv"));
      EXPECT_FALSE(File_Exists(dir + "/a.pdb"));
    } else {
      EXPECT_TRUE(File_Exists(dir + "/a.pdb"));
    }
  }
}

}  // namespace

namespace {

// The names in `dir`, sorted, each followed by a space.
std::string Names_In(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& n : names) all += n + " ";
  return all;
}

// Returns at once with the child's process ID, or -1 if fork fails; the caller must wait for it.
// The tool replaces the child through execl with no shell between, so a signal sent to this ID
// reaches the tool itself.
pid_t Start_Annotating_Run(const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // The outputs are named relative to this directory, so any file made beside them shows up in
    // Names_In. The input path is used after the change, so kData has to be absolute.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const std::string input = kData + "/1d3z.pdb";
    execl(QUENDLE_ENSEMBLE_BINARY, QUENDLE_ENSEMBLE_BINARY, "-q", "-o", "out.tsv", "--annotate", "copy.pdb.gz",
          input.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed, since on success it does not return.
    _exit(127);
  }
  return pid;
}

}  // namespace

// A run stopped at any moment, the annotated copy's making included, leaves
// no temporary file: either every output or none.
TEST(AnnotateTool, RunStoppedAtAnyMomentLeavesNoTemporaryFile) {
  using Clock = std::chrono::steady_clock;
  const std::string dir = Make_Temp_Dir();
  const Clock::time_point start = Clock::now();
  pid_t pid = Start_Annotating_Run(dir);
  ASSERT_GT(pid, 0);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // The length of one undisturbed run, which sets the scale for the delays below.
  const long long whole_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  ASSERT_EQ(Names_In(dir), "copy.pdb.gz out.tsv ");

  const int runs = 60;
  for (int i = 0; i < runs; i++) {
    // Clears what an earlier run finished, so the names found afterwards belong to this run alone.
    for (const char* name : {"out.tsv", "copy.pdb.gz"}) unlink((dir + "/" + name).c_str());
    const int sig = i % 2 ? SIGTERM : SIGINT;
    // Spreads the signals from the start to just past the measured end. If a whole run takes 60000
    // us, run 0 is hit at once, run 30 after 33000 us and run 59 after 64900 us. Multiplying
    // before dividing keeps the integer steps fine.
    const long long delay_us = whole_us * 11 / 10 * i / runs;
    pid = Start_Annotating_Run(dir);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    // A child that has already ended still holds its process ID until waitpid, so the signal
    // cannot reach an unrelated process.
    kill(pid, sig);
    waitpid(pid, &wstatus, 0);
    const std::string left = Names_In(dir);
    if (WIFEXITED(wstatus)) {
      EXPECT_EQ(left, "copy.pdb.gz out.tsv ") << "run " << i << " ended by itself";
    } else {
      // The tool has to die of the very signal it was sent, not turn it into an exit code, so that
      // its parent can see why it ended.
      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << "run " << i << ": status " << wstatus;
      EXPECT_EQ(left.find(".tmp-"), std::string::npos) << "killed after " << delay_us << " us of " << whole_us
                                                       << ", left: " << left;
    }
  }
  // rmdir removes only an empty directory, so the outputs have to go first.
  for (const char* name : {"out.tsv", "copy.pdb.gz"}) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}
