// Annotated copies of structure files: only the chain's B-factors change.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "annotate/Structure_Annotation.h"
#include "gzip_bytes.h"
#include "read/Structure_Reader.h"

namespace {

using quendle::Annotate_Structure;
using quendle::Annotation_Outcome;
using quendle::Chain_Pick;
using quendle::Residue_Values;

// Fixture files are named as kData + "/" + name. The folder comes in as a macro that must expand
// to a string, as does QUENDLE_FUZZ_DIR for the fuzz inputs further down.
const std::string kData = QUENDLE_TEST_DATA;

// Binary mode keeps CR LF and compressed bytes as they are on disk. A file that cannot be opened
// reads as an empty string and raises no failure here, so a caller that must know whether a file
// is there asks File_Exists.
std::string Read_Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream closes, and so flushes, when it goes out of scope, which is why the file is complete
// by the time a caller hands the path to the annotation.
void Write_Bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void Gzip(const std::string& path, const std::string& bytes) { Write_Bytes(path, quendle_test::Gzip_Member(bytes)); }

// mkdtemp writes the name it picked over the X's, so the template has to be a writable array and
// not a pointer to a literal. A fresh folder per call lets the tests reuse plain names such as
// "out" without meeting each other's files, and lets the fuzz test expect an empty folder.
std::string Temp_Dir() {
  char tmpl[] = "/tmp/quendle_annotate_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? std::string(dir) : std::string("/tmp");
}

// Names come in the order readdir gives them, which is unspecified, so the comparisons below are
// with lists of no name or one. A folder that cannot be opened gives an empty list.
std::vector<std::string> Dir_Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // With d null the condition is null at once, so readdir is not called on a folder that failed to
  // open.
  while (dirent* e = d ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d) closedir(d);
  return names;
}

// access follows symbolic links, so a link that leads nowhere counts as absent.
bool File_Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Splits at LF and leaves a CR at the end of its line, so comparing lines also compares that part
// of the line end. An empty line in the middle is kept, but "a\n" and "a" both give one line:
// whether the last LF is there needs a comparison of the whole bytes.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without LF ends at the end of the text; start then becomes size + 1, which ends
    // the loop.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The text expected in an mmCIF copy: two decimals and no padding, so 2.5 gives "2.50". The PDB
// tests pad to six columns themselves.
std::string B_Text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Values by residue label, where "2A" is number 2 with insertion code A. The NaN stands for a
// residue without a number to show and is written as -1.00, as BFactorTextAndItsLimits checks.
// These four labels are the 4 residues the tests expect the outcome to report.
const Residue_Values kFirstChainValues = {{"1", 1.0}, {"2", 2.5}, {"2A", std::nan("")}, {"3", 17.0}};

// Compares what the reader keeps of two files: model, chain ID, sequence, residue labels and CA
// coordinates. B-factors are not looked at, so an annotated copy has to pass against its input.
// The sizes are compared first, so the memcmp below stays within both arrays.
bool Same_Chains(const std::vector<quendle::Chain_Trace>& a, const std::vector<quendle::Chain_Trace>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (a[i].model != b[i].model || a[i].chain != b[i].chain || a[i].sequence != b[i].sequence ||
        a[i].residues != b[i].residues || a[i].ca.size() != b[i].ca.size())
      return false;
    // Bit for bit: a coordinate may be a NaN.
    if (!a[i].ca.empty() && std::memcmp(a[i].ca.data(), b[i].ca.data(), a[i].ca.size() * sizeof(a[i].ca[0])) != 0)
      return false;
  }
  return true;
}

// Looks for the tag in any mix of upper and lower case, since mmCIF data names ignore case. The
// cast to unsigned char is needed because tolower is undefined for negative values, and fuzz
// inputs may hold bytes above 127.
bool Has_B_Column(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("_atom_site.b_iso_or_equiv") != std::string::npos;
}

// ---- small files, every rule visible in the expected copy --------------------------

struct Small_Case {
  // File names under kData: the input, and the copy wanted when kFirstChainValues go to its first
  // chain.
  const char* fixture;
  const char* expected;
};

// Whole files are compared byte for byte, so blanks, line ends and the records outside the chain
// are checked along with the values. The second run writes over the first one's output at the same
// path.
TEST(Annotate, SmallFilesMatchTheirExpectedCopiesByChainAndById) {
  const std::string dir = Temp_Dir();
  for (const Small_Case& c : {Small_Case{"annotate_models_ter_ligand.pdb", "annotate_models_ter_ligand.first.expected"},
                              Small_Case{"annotate_models_water_split_row.cif",
                                         "annotate_models_water_split_row.first.expected"}}) {
    SCOPED_TRACE(c.fixture);
    const std::string expected = Read_Bytes(kData + "/" + c.expected);
    const std::string out = dir + "/out";
    Annotation_Outcome o = Annotate_Structure(kData + "/" + c.fixture, out, kFirstChainValues);
    ASSERT_TRUE(o.ok()) << o.error;
    EXPECT_EQ(Read_Bytes(out), expected);
    // Residues are counted once by label and not once per model: the two models here still give 4.
    EXPECT_EQ(o.residues, 4u);
    EXPECT_EQ(o.models, 2);
    // Chain A by its ID is the same chain: the ligand or water of chain A
    // after it holds no CA, so it is no chain of its own.
    o = Annotate_Structure(kData + "/" + c.fixture, out, kFirstChainValues, Chain_Pick::Named("A"));
    ASSERT_TRUE(o.ok()) << o.error;
    EXPECT_EQ(Read_Bytes(out), expected);
  }
}

// Lines are compared pairwise with the input: a differing line has to be one of chain B with the
// new value, and the count at the end rules out a copy in which nothing changed.
TEST(Annotate, ChainByIdChangesOnlyThatChain) {
  const std::string dir = Temp_Dir();
  for (const char* fixture : {"annotate_models_ter_ligand.pdb", "annotate_models_water_split_row.cif"}) {
    SCOPED_TRACE(fixture);
    const std::string in = Read_Bytes(kData + "/" + fixture);
    const std::string out = dir + "/out";
    const Annotation_Outcome o = Annotate_Structure(kData + "/" + fixture, out, {{"1", 3.0}}, Chain_Pick::Named("B"));
    ASSERT_TRUE(o.ok()) << o.error;
    EXPECT_EQ(o.atoms, 2u);  // one atom of chain B in each model
    const std::vector<std::string> before = Lines(in);
    const std::vector<std::string> after = Lines(Read_Bytes(out));
    ASSERT_EQ(before.size(), after.size());
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); i++) {
      if (before[i] == after[i]) continue;
      changed++;
      // The fixture's name tells the format. In PDB offset 21 is column 22, the chain ID, and
      // offset 60 starts columns 61-66, the B-factor; what lies before and after has to be
      // untouched.
      if (std::string(fixture).find(".pdb") != std::string::npos) {
        EXPECT_EQ(after[i].substr(21, 1), "B");
        EXPECT_EQ(after[i].substr(60, 6), "  3.00");
        EXPECT_EQ(after[i].substr(0, 60), before[i].substr(0, 60));
        EXPECT_EQ(after[i].substr(66), before[i].substr(66));
      } else {
        // Two blanks follow 3.00 because the new text is padded to the room the old one took. That
        // keeps the row's length, and with it the places of the values after it.
        EXPECT_NE(after[i].find(" 3.00  B "), std::string::npos) << after[i];
        EXPECT_EQ(after[i].size(), before[i].size());
      }
    }
    EXPECT_EQ(changed, 2);
  }
}

// PDB records: "ATOM" serial, name, residue name, chain, number, then the
// coordinates (to column 54) and what follows them.
std::string Pdb_Atom(int serial, const char* name, const char* residue, char chain, int number, double x,
                     const char* tail = "  1.00 10.00           C") {
  // The fixed part is 54 characters long: 30 up to the coordinates, then three fields of 8. So
  // `tail` starts at column 55, and the default one puts 1.00 in columns 55-60 and 10.00 in
  // columns 61-66. The y and z coordinates are 0 throughout.
  char line[128];
  std::snprintf(line, sizeof line, "ATOM  %5d %-4s %3s %c%4d    %8.3f%8.3f%8.3f%s", serial, name, residue, chain,
                number, x, 0.0, 0.0, tail);
  return line;
}

// Chains A and B numbered alike with no TER between them: the reader's first
// chain holds both, so residue 1 is there twice.
std::string No_Ter_Two_Chains() {
  // Each model holds 12 atoms, an N and a CA for each of A1 to A3 and B1 to B3. The serial number
  // runs on from chain A to B and starts again in the next model.
  std::string text;
  for (int model = 1; model <= 2; model++) {
    text += "MODEL        " + std::to_string(model) + "\n";
    int serial = 1;
    for (char chain : {'A', 'B'})
      for (int number = 1; number <= 3; number++) {
        // Computed once per residue, while serial is odd: 1, 3, 5 up to 11, halved by integer
        // division to 0, 1, 2 up to 5. Residues thus lie 3.8 Å apart, the usual distance of
        // neighbouring CAs, with no gap from A3 to B1. In model 1 the first N is at 0.1 and its CA
        // at 1.1.
        const double x = 3.8 * (serial / 2) + 0.1 * model;
        text += Pdb_Atom(serial++, " N", "ALA", chain, number, x) + "\n";
        text += Pdb_Atom(serial++, " CA", "ALA", chain, number, x + 1) + "\n";
      }
    text += "ENDMDL\n";
  }
  return text + "END\n";
}

// Column 61-66 of each ATOM record, in order.
std::vector<std::string> B_Columns(const std::string& text) {
  // A record too short to hold columns 61-66 gives the word "short", which equals no expected
  // value, so it shows up as a mismatch in its own place.
  std::vector<std::string> b;
  for (const std::string& line : Lines(text))
    if (line.compare(0, 4, "ATOM") == 0) b.push_back(line.size() >= 66 ? line.substr(60, 6) : "short");
  return b;
}

// A chain without TER is selected as the reader selects it, and each atom
// goes to its own residue: in chain order A1 and B1 get their own values;
// by label one label names both; by ID only chain B's atoms, its first N
// included.
TEST(Annotate, ChainsWithoutTerAreTheReadersChainAndAtomsFollowTheirOwnResidue) {
  const std::string dir = Temp_Dir();
  const std::string in = dir + "/no_ter.pdb";
  Write_Bytes(in, No_Ter_Two_Chains());
  // One entry per ATOM record and two per residue, its N and its CA. Here the six values run on
  // through chain B.
  const std::vector<std::string> a_b = {"  1.00", "  1.00", "  2.00", "  2.00", "  3.00", "  3.00",
                                        "  4.00", "  4.00", "  5.00", "  5.00", "  6.00", "  6.00"};
  // By label, 1 names both A1 and B1, so chain B repeats the values of chain A.
  const std::vector<std::string> same = {"  1.00", "  1.00", "  2.00", "  2.00", "  3.00", "  3.00",
                                         "  1.00", "  1.00", "  2.00", "  2.00", "  3.00", "  3.00"};
  // Chain A keeps the 10.00 that Pdb_Atom wrote.
  const std::vector<std::string> b_only = {" 10.00", " 10.00", " 10.00", " 10.00", " 10.00", " 10.00",
                                           "  1.00", "  1.00", "  2.00", "  2.00", "  3.00", "  3.00"};
  struct Case {
    const char* name;
    Residue_Values values;
    Chain_Pick chain;
    // Chain_Order pairs the values with the residues by position, and repeated labels are then
    // allowed; By_Label looks each residue up by its label.
    quendle::Value_Order order;
    std::vector<std::string> model_b;  // per ATOM record of one model
  };
  using O = quendle::Value_Order;
  // In chain order the fourth value goes to the fourth residue, B1, though its label is 1 again.
  // An empty label leaves the pairing to position alone. The pick " B " shows that blanks around a
  // chain ID do not count.
  const Case cases[] = {
      {"chain order", {{"1", 1}, {"2", 2}, {"3", 3}, {"1", 4}, {"2", 5}, {"3", 6}}, Chain_Pick::First(),
       O::Chain_Order, a_b},
      {"chain order without labels", {{"", 1}, {"", 2}, {"", 3}, {"", 4}, {"", 5}, {"", 6}}, Chain_Pick::First(),
       O::Chain_Order, a_b},
      {"by label", {{"1", 1}, {"2", 2}, {"3", 3}}, Chain_Pick::First(), O::By_Label, same},
      {"chain B by label", {{"1", 1}, {"2", 2}, {"3", 3}}, Chain_Pick::Named("B"), O::By_Label, b_only},
      {"chain B in chain order", {{"1", 1}, {"2", 2}, {"3", 3}}, Chain_Pick::Named(" B "), O::Chain_Order, b_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir + "/out.pdb";
    const Annotation_Outcome o =
        Annotate_Structure(quendle::Annotation_Input::File(in), out, c.values, c.chain, c.order);
    ASSERT_TRUE(o.ok()) << o.error;
    // The file has two models with the same residues, so the 12 columns of one model are expected
    // twice, 24 in all.
    std::vector<std::string> expected = c.model_b;
    expected.insert(expected.end(), c.model_b.begin(), c.model_b.end());
    EXPECT_EQ(B_Columns(Read_Bytes(out)), expected);
    EXPECT_EQ(o.models, 2);
  }
  // In chain order the values are the chain's residues, one each.
  const Annotation_Outcome short_list = Annotate_Structure(
      quendle::Annotation_Input::File(in), dir + "/out.pdb", {{"1", 1}, {"2", 2}, {"3", 3}}, Chain_Pick::First(),
      O::Chain_Order);
  // Chains A and B together make 6 residues and 3 values are given. A list of the wrong length is
  // refused as a whole and not applied to the first residues.
  EXPECT_EQ(short_list.error, in + ": model 1: the first chain has 6 residues where the values are for 3");
  const Annotation_Outcome wrong_label = Annotate_Structure(
      quendle::Annotation_Input::File(in), dir + "/out.pdb",
      {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"2", 5}, {"3", 6}}, Chain_Pick::First(), O::Chain_Order);
  // In chain order a label that is given has to match the residue at its position. The fourth
  // residue, counted from 1, is B1 with label 1, while the fourth value is labelled 4.
  EXPECT_EQ(wrong_label.error, in + ": model 1: residue 4 of the first chain is 1 where the values have 4");
}

// A record that ends before column 61 is padded to column 60; one that
// wrote no occupancy gets the 1.00 a missing occupancy stands for.
TEST(Annotate, ShortRecordsGetTheOccupancyTheyImply) {
  const std::string dir = Temp_Dir();
  struct Case {
    const char* tail;      // after the coordinates (column 55 on)
    const char* expected;  // columns 55-66 of the copy
  };
  // The coordinates end at column 54. A tail of "  0.5" ends at column 59, so one blank is added
  // before the six characters of "  7.00". Four blanks end at column 58, short of the occupancy
  // field, and count as no occupancy: 1.00 is written. Six blanks fill the field, so they stay.
  const Case cases[] = {
      {"", "  1.00  7.00"},
      {"    ", "  1.00  7.00"},
      {"  0.5", "  0.5   7.00"},
      {"  0.50", "  0.50  7.00"},
      {"      ", "        7.00"},  // a blank occupancy the record wrote stays
  };
  for (const Case& c : cases) {
    // The quotes make tails of nothing but blanks tell apart in a failure message.
    SCOPED_TRACE(std::string("'") + c.tail + "'");
    const std::string in = dir + "/short.pdb";
    Write_Bytes(in, Pdb_Atom(1, " CA", "GLY", 'A', 1, 1.0, c.tail) + "\n");
    const Annotation_Outcome o = Annotate_Structure(in, dir + "/out.pdb", {{"1", 7.0}});
    ASSERT_TRUE(o.ok()) << o.error;
    EXPECT_EQ(Read_Bytes(dir + "/out.pdb"), Pdb_Atom(1, " CA", "GLY", 'A', 1, 1.0, c.expected) + "\n");
  }
}

// Line ends are copied as they were: CR LF, a last line without one, and
// lines longer than the reads, so that a line runs across them.
TEST(Annotate, LineEndsAreCopiedAsTheyWere) {
  // The expected records have the same length as the input ones: "  7.00" takes the six columns
  // that held " 10.00". A difference in length can therefore come only from the line ends or the
  // long remark.
  const std::string dir = Temp_Dir();
  const std::string one = Pdb_Atom(1, " CA", "GLY", 'A', 1, 1.0);
  const std::string two = Pdb_Atom(2, " CA", "GLY", 'A', 2, 4.8);
  const std::string one_b = Pdb_Atom(1, " CA", "GLY", 'A', 1, 1.0, "  1.00  7.00           C");
  const std::string two_b = Pdb_Atom(2, " CA", "GLY", 'A', 2, 4.8, "  1.00  8.00           C");
  const std::string remark = "REMARK " + std::string(300000, 'x');
  const struct {
    const char* name;
    std::string input, expected;
  } cases[] = {
      {"CR LF, the last line without a line end", one + "\r\n" + two, one_b + "\r\n" + two_b},
      {"a long line before the atoms", remark + "\r\n" + one + "\n" + two + "\n",
       remark + "\r\n" + one_b + "\n" + two_b + "\n"},
      {"a long last line without a line end", one + "\n" + two + "\n" + remark,
       one_b + "\n" + two_b + "\n" + remark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain and compressed input come through different ways of reading, and the long line has to
    // survive being split in both.
    for (bool gzip : {false, true}) {
      const std::string in = dir + (gzip ? "/in.pdb.gz" : "/in.pdb");
      if (gzip)
        Gzip(in, c.input);
      else
        Write_Bytes(in, c.input);
      // The output name has no .gz, so the copy is plain text for compressed input too, and one
      // expected string serves both rounds.
      const Annotation_Outcome o = Annotate_Structure(in, dir + "/out.pdb", {{"1", 7.0}, {"2", 8.0}});
      ASSERT_TRUE(o.ok()) << o.error;
      EXPECT_EQ(Read_Bytes(dir + "/out.pdb"), c.expected) << gzip;
    }
  }
}

// An _atom_site category without B_iso_or_equiv gets the column: its tag
// after the last one (on a line of its own, ended as that line is, or after
// it on its line), a value after each row's last ("?" outside the chain),
// or for single items, the item after the first one. The copy reads back
// as the same chains.
TEST(Annotate, MmcifWithoutBIsoGetsTheColumn) {
  const std::string dir = Temp_Dir();
  // The header stops before the z coordinate, so each case that uses it can write its last tag
  // line in its own way, which is what decides where the new tag goes.
  const std::string header =
      "data_x\nloop_\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
      "_atom_site.label_asym_id\n_atom_site.auth_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n";
  struct Case {
    const char* name;
    std::string input;
    Chain_Pick chain;
    Residue_Values values;
    std::string expected;
  };
  const std::string two_models = Read_Bytes(kData + "/mmcif_two_models.cif");
  std::string two_models_b = two_models;
  // A replacement of length 0 inserts: the new tag gets its own line right before the first row.
  two_models_b.replace(two_models_b.find("ATOM 1"), 0, "_atom_site.B_iso_or_equiv\n");
  // The ends of chain A's rows, each found by its own combination of residue, chain and model.
  // Those rows lie outside the picked chain and get "?".
  for (const char* row : {"0.000 1 A 1", "0.000 2 A 1", "0.000 1 A 2", "0.000 2 A 2"})
    two_models_b.replace(two_models_b.find(row), std::strlen(row), std::string(row) + " ?");
  // The 11 is the length of the searched text, so the row's end is replaced by itself with the
  // value added. Chain B's rows get the value of their residue in both models.
  two_models_b.replace(two_models_b.find("0.000 1 B 1"), 11, "0.000 1 B 1 1.00");
  two_models_b.replace(two_models_b.find("0.000 1 B 2"), 11, "0.000 1 B 2 1.00");
  two_models_b.replace(two_models_b.find("0.000 2 B 2"), 11, "0.000 2 B 2 2.00");
  std::string single = Read_Bytes(kData + "/mmcif_single_row.cif");
  std::string single_b = single;
  // Four characters are replaced, so the LF found with them stays. The new item lands on the line
  // of the first item, after its value.
  single_b.replace(single_b.find("ATOM\n"), 4, "ATOM _atom_site.B_iso_or_equiv 7.00");
  // In the third case the last tag is followed by a comment, so the new tag goes between them on
  // that line. Its third row runs over two lines and gets its "?" at the end of the second:
  // residue 7 is in the chain but no value names it. In the fourth the row ends with a text field,
  // so the value follows the closing semicolon on the same line.
  const Case cases[] = {
      {"two models, chain B", two_models, Chain_Pick::Named("B"), {{"1", 1.0}, {"2", 2.0}}, two_models_b},
      {"tag line ended with CR LF",
       "data_x\r\nloop_\r\n_atom_site.label_atom_id\r\n_atom_site.label_comp_id\r\n_atom_site.label_asym_id\r\n"
       "_atom_site.auth_seq_id\r\n_atom_site.Cartn_x _atom_site.Cartn_y _atom_site.Cartn_z\r\nCA GLY A 1 0 0 0\r\n",
       Chain_Pick::First(), {{"1", 1.0}},
       "data_x\r\nloop_\r\n_atom_site.label_atom_id\r\n_atom_site.label_comp_id\r\n_atom_site.label_asym_id\r\n"
       "_atom_site.auth_seq_id\r\n_atom_site.Cartn_x _atom_site.Cartn_y _atom_site.Cartn_z\r\n"
       "_atom_site.B_iso_or_equiv\r\nCA GLY A 1 0 0 0 1.00\r\n"},
      {"a comment after the last tag, rows across lines",
       header + "_atom_site.Cartn_z # last\nCA GLY A 1 0 0 0\nCA GLY A 2 3.8 0 0 CA GLY A 7\n7.6 0 0\n# end\n",
       Chain_Pick::First(), {{"1", 1.0}, {"2", 2.0}},
       header + "_atom_site.Cartn_z _atom_site.B_iso_or_equiv # last\nCA GLY A 1 0 0 0 1.00\n"
                "CA GLY A 2 3.8 0 0 2.00 CA GLY A 7\n7.6 0 0 ?\n# end\n"},
      {"a row ending in a text field",
       header + "_atom_site.Cartn_z\n_atom_site.type_symbol\nCA GLY A 1 0 0 0\n;C\n;\n",
       Chain_Pick::First(), {{"1", 1.0}},
       header + "_atom_site.Cartn_z\n_atom_site.type_symbol\n_atom_site.B_iso_or_equiv\n"
                "CA GLY A 1 0 0 0\n;C\n; 1.00\n"},
      {"single items", single, Chain_Pick::First(), {{"7", 7.0}}, single_b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir + "/in.cif";
    const std::string out = dir + "/out.cif";
    Write_Bytes(in, c.input);
    const Annotation_Outcome o = Annotate_Structure(in, out, c.values, c.chain);
    ASSERT_TRUE(o.ok()) << o.error;
    EXPECT_EQ(Read_Bytes(out), c.expected);
    quendle::Read_Options options;
    // The reader has no pick by ID in these options, so for a named chain the chains are all read
    // and compared.
    options.chains = c.chain.first ? quendle::Chain_Choice::First : quendle::Chain_Choice::All;
    options.models = quendle::Model_Choice::All;
    const quendle::Read_Outcome before = quendle::Read_Structure(in, options);
    const quendle::Read_Outcome after = quendle::Read_Structure(out, options);
    ASSERT_TRUE(before.ok && after.ok);
    EXPECT_TRUE(Same_Chains(before.chains, after.chains));
  }
}

// The compressed input is called in.gz, with neither pdb nor cif in its name, so the annotation
// has to tell the format from the content.
TEST(Annotate, GzipInAndOutGiveTheSameBytesAsPlain) {
  const std::string dir = Temp_Dir();
  for (const Small_Case& c : {Small_Case{"annotate_models_ter_ligand.pdb", "annotate_models_ter_ligand.first.expected"},
                              Small_Case{"annotate_models_water_split_row.cif",
                                         "annotate_models_water_split_row.first.expected"}}) {
    SCOPED_TRACE(c.fixture);
    const std::string gz_in = dir + "/in.gz";
    Gzip(gz_in, Read_Bytes(kData + "/" + c.fixture));
    const std::string out = dir + "/out.gz";
    const Annotation_Outcome o = Annotate_Structure(gz_in, out, kFirstChainValues);
    ASSERT_TRUE(o.ok()) << o.error;
    // Compression follows the output's name: out.gz is compressed, while out.txt below is plain
    // though it comes from the same compressed input.
    EXPECT_TRUE(o.compressed_output);
    const std::string raw = Read_Bytes(out);
    // An assertion that ends the test, because the next lines read the first two bytes, which have
    // to be the gzip signature 1f 8b. They are cast because a char may be signed and 0x8b would
    // then compare as negative.
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
    // The unpacked bytes are compared, since the compressed ones may differ between zlib builds
    // and settings for the same content.
    EXPECT_EQ(quendle_test::Gunzip_File(out), Read_Bytes(kData + "/" + c.expected));
    // Plain output from gzip input.
    const Annotation_Outcome plain = Annotate_Structure(gz_in, dir + "/out.txt", kFirstChainValues);
    ASSERT_TRUE(plain.ok()) << plain.error;
    EXPECT_EQ(Read_Bytes(dir + "/out.txt"), Read_Bytes(kData + "/" + c.expected));
  }
}

TEST(Annotate, AnOutputBehindALinkIsReplacedWhereTheLinkLeads) {
  const std::string dir = Temp_Dir();
  Write_Bytes(dir + "/target.pdb", "old");
  // The link holds a relative name, which counts from the folder the link is in and not from the
  // working directory. An output path resolved the wrong way would miss target.pdb.
  ASSERT_EQ(symlink("target.pdb", (dir + "/link.pdb").c_str()), 0);
  const Annotation_Outcome o =
      Annotate_Structure(kData + "/annotate_models_ter_ligand.pdb", dir + "/link.pdb", kFirstChainValues);
  ASSERT_TRUE(o.ok()) << o.error;
  struct stat st;
  // lstat looks at the link itself. stat would follow it and could not tell whether the link had
  // been replaced by a plain file.
  ASSERT_EQ(lstat((dir + "/link.pdb").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read_Bytes(dir + "/target.pdb"), Read_Bytes(kData + "/annotate_models_ter_ligand.first.expected"));
}

// ---- NMR ensembles: every model's chain, nothing else ---------------------------------

// PDB: the labels of the first chain (records up to the first TER).
std::vector<std::string> Pdb_First_Chain_Labels(const std::string& text) {
  std::vector<std::string> labels;
  std::set<std::string> seen;
  for (const std::string& line : Lines(text)) {
    // Stops at the first TER, so the labels are those of the first chain in the first model, in
    // file order.
    if (line.compare(0, 3, "TER") == 0) break;
    if (line.compare(0, 4, "ATOM") != 0 && line.compare(0, 6, "HETATM") != 0) continue;
    // Columns 23-26 hold the number, right-aligned, so its leading blanks go. Column 27 holds the
    // insertion code, which is appended unless blank: " 52" with A gives "52A".
    std::string number = line.substr(22, 4);
    number.erase(0, number.find_first_not_of(' '));
    const std::string label = number + (line[26] == ' ' ? "" : line.substr(26, 1));
    // A residue has many atoms, so its label is listed just when first seen.
    if (seen.insert(label).second) labels.push_back(label);
  }
  return labels;
}

TEST(Annotate, PdbEnsembleChangesColumns61To66OfTheFirstChainInEveryModel) {
  const std::string path = kData + "/2jo4.pdb";
  const std::string in = Read_Bytes(path);
  const std::vector<std::string> labels = Pdb_First_Chain_Labels(in);
  ASSERT_GT(labels.size(), 10u);
  Residue_Values values;
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < labels.size(); i++) {
    // Gives 1.00 to 17.25 with neighbours that differ, so a value written one residue off is
    // noticed. Residue index 2, for example, gets 1 + 2 + 0.25 = 3.25.
    const double v = 1.0 + static_cast<double>(i % 17) + 0.125 * static_cast<double>(i % 3);
    values.emplace_back(labels[i], v);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%6.2f", v);
    expected[labels[i]] = buf;
  }
  const std::string dir = Temp_Dir();
  const std::string out = dir + "/2jo4.annotated.pdb.gz";
  const Annotation_Outcome o = Annotate_Structure(path, out, values);
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(o.models, 10);

  const std::vector<std::string> before = Lines(in);
  const std::vector<std::string> after = Lines(quendle_test::Gunzip_File(out));
  ASSERT_EQ(before.size(), after.size());
  // Follows the first chain through the file: a MODEL record switches it on and the next TER
  // switches it off. Without the reset at MODEL, the later models would be expected to stay
  // unchanged.
  bool in_first_chain = true;
  std::size_t annotated = 0;
  std::set<int> models_seen;
  int model = 0;
  for (std::size_t i = 0; i < before.size(); i++) {
    const std::string& b = before[i];
    const std::string& a = after[i];
    if (b.compare(0, 5, "MODEL") == 0) {
      model++;
      in_first_chain = true;
    }
    if (b.compare(0, 3, "TER") == 0) in_first_chain = false;
    const bool atom = b.compare(0, 4, "ATOM") == 0 || b.compare(0, 6, "HETATM") == 0;
    // Anything but an atom of the first chain has to be copied exactly, the TER record included,
    // because the flag is already off when that line gets here.
    if (!atom || !in_first_chain) {
      EXPECT_EQ(a, b) << "line " << i + 1;
      continue;
    }
    std::string number = b.substr(22, 4);
    number.erase(0, number.find_first_not_of(' '));
    const std::string label = number + (b[26] == ' ' ? "" : b.substr(26, 1));
    // Ends the test on a length mismatch, as the substr calls below need a line that reaches as
    // far as the input's.
    ASSERT_EQ(a.size(), b.size()) << "line " << i + 1;
    EXPECT_EQ(a.substr(0, 60), b.substr(0, 60)) << "line " << i + 1;
    // The labels were gathered from the first model, so a later model with another residue in this
    // chain would make at() throw and fail the test.
    EXPECT_EQ(a.substr(60, 6), expected.at(label)) << "line " << i + 1;
    EXPECT_EQ(a.substr(66), b.substr(66)) << "line " << i + 1;
    annotated++;
    models_seen.insert(model);
  }
  // Ties the lines checked here to the atoms the outcome reports, so a wrong count fails even when
  // the text is right.
  EXPECT_EQ(annotated, o.atoms);
  EXPECT_EQ(models_seen.size(), 10u);
}

// mmCIF values of a line with where each starts (no quotes in these files).
struct Cif_Tokens {
  std::vector<std::string> values;
  std::vector<std::size_t> starts;
};

// Only blanks separate values, and runs of them count as one, so blanks at either end of a line
// give no empty value. starts[k] is the offset, from 0, of values[k].
Cif_Tokens Split(const std::string& line) {
  Cif_Tokens t;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') i++;
    t.values.push_back(line.substr(start, i - start));
    t.starts.push_back(start);
  }
  return t;
}

TEST(Annotate, MmcifEnsembleChangesOnlyTheChainsBIsoValuesInEveryModel) {
  const std::string path = kData + "/1d3z.cif.gz";
  const std::string in = quendle_test::Gunzip_File(path);
  // Columns of this file's atom loop.
  const std::vector<std::string> before = Lines(in);
  std::vector<std::string> columns;
  std::size_t first_row = 0;
  for (std::size_t i = 0; i < before.size(); i++) {
    // The 11 characters include the dot, so the tags of categories whose names merely begin with
    // _atom_site are not taken. The first other line after these tags is the first row.
    if (before[i].compare(0, 11, "_atom_site.") == 0) columns.push_back(before[i].substr(11));
    else if (!columns.empty()) {
      first_row = i;
      break;
    }
  }
  // Turns a column name into its index. A missing column is reported as a failure and gives 0,
  // which keeps the later lookups within the row.
  const auto column = [&](const char* name) {
    for (std::size_t k = 0; k < columns.size(); k++)
      if (columns[k] == name) return k;
    ADD_FAILURE() << "no column " << name;
    return std::size_t{0};
  };
  const std::size_t b_col = column("B_iso_or_equiv");
  const std::size_t asym_col = column("label_asym_id");
  const std::size_t seq_col = column("auth_seq_id");
  const std::size_t ins_col = column("pdbx_PDB_ins_code");
  const std::size_t model_col = column("pdbx_PDB_model_num");
  // The first row's label_asym_id names the first chain for the rest of the test.
  const std::string first_asym = Split(before[first_row]).values[asym_col];

  Residue_Values values;
  std::map<std::string, std::string> expected;
  for (std::size_t i = first_row; i < before.size(); i++) {
    const Cif_Tokens t = Split(before[i]);
    // The first line with another number of values ends the atom loop.
    if (t.values.size() != columns.size()) break;
    if (t.values[asym_col] != first_asym) continue;
    // A "?" in the insertion code column means none, so the label is then the number alone.
    const std::string label = t.values[seq_col] + (t.values[ins_col] == "?" ? "" : t.values[ins_col]);
    // Further atoms of the residue and its copies in later models bring the same label and add
    // nothing.
    if (expected.count(label)) continue;
    // Gives 1.005, 3.005 up to 17.005, then starts again. The third decimal puts each close to a
    // rounding edge, so the copy has to round as printf does. The text is four characters up to 9
    // and five from 11 on, which tries both widths in the column.
    const double v = 1.0 + 16.0 * static_cast<double>(expected.size() % 9) / 8.0 + 0.005;
    values.emplace_back(label, v);
    expected[label] = B_Text(v);
  }
  ASSERT_GT(expected.size(), 50u);

  const std::string dir = Temp_Dir();
  const std::string out = dir + "/1d3z.annotated.cif.gz";
  const Annotation_Outcome o = Annotate_Structure(path, out, values);
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(o.format, quendle::Structure_Format::Mmcif);
  const std::vector<std::string> after = Lines(quendle_test::Gunzip_File(out));
  ASSERT_EQ(before.size(), after.size());
  std::size_t annotated = 0;
  std::set<std::string> models;
  for (std::size_t i = 0; i < before.size(); i++) {
    const Cif_Tokens b = Split(before[i]);
    // The number of values is tested before the first character is read, so an empty line, which
    // has no values, is not indexed.
    const bool row = i >= first_row && b.values.size() == columns.size() && before[i][0] != '_';
    if (!row || b.values[asym_col] != first_asym) {
      EXPECT_EQ(after[i], before[i]) << "line " << i + 1;
      continue;
    }
    const Cif_Tokens a = Split(after[i]);
    ASSERT_EQ(a.values.size(), b.values.size()) << "line " << i + 1;
    for (std::size_t k = 0; k < columns.size(); k++) {
      // The B column may differ in text and width; it is compared with the expected value after
      // this loop.
      if (k == b_col) continue;
      EXPECT_EQ(a.values[k], b.values[k]) << "line " << i + 1;
      // Every other value stays in its column while the blanks allow it.
      if (k < b_col || b.starts[b_col + 1] - b.starts[b_col] > a.values[b_col].size()) {
        // The room is counted from the start of the old B value to the start of the next one. With
        // room for 5 characters, 1.00 leaves a blank and nothing moves; 11.00 would fill it and
        // touch its neighbour, so the values after it may shift and are not checked for place.
        EXPECT_EQ(a.starts[k], b.starts[k]) << "line " << i + 1 << " column " << k;
      }
    }
    const std::string label = b.values[seq_col] + (b.values[ins_col] == "?" ? "" : b.values[ins_col]);
    EXPECT_EQ(a.values[b_col], expected.at(label)) << "line " << i + 1;
    annotated++;
    models.insert(b.values[model_col]);
  }
  EXPECT_EQ(annotated, o.atoms);
  EXPECT_EQ(models.size(), 10u);
}

// The labels the annotation finds in the first chain are the reader's.
TEST(Annotate, FirstChainAgreesWithTheReaderOnInsertionCodes) {
  const std::string dir = Temp_Dir();
  const std::string out = dir + "/out.pdb";
  // 52A is its own residue; the repeated 51 after it belongs to the chain too.
  const Annotation_Outcome o = Annotate_Structure(kData + "/insertion_code_and_repeat.pdb", out,
                                                  {{"51", 4.0}, {"52", 5.0}, {"52A", 6.0}, {"53", 7.0}});
  ASSERT_TRUE(o.ok()) << o.error;
  const std::vector<std::string> after = Lines(Read_Bytes(out));
  const std::vector<std::string> before = Lines(Read_Bytes(kData + "/insertion_code_and_repeat.pdb"));
  ASSERT_EQ(after.size(), before.size());
  // This test expects the ATOM records in the order 51, 52, 52A, 53 and 51 again. The last one
  // gets 4.00 as well, because values are matched by label when no order is given.
  std::vector<std::string> b_factors;
  for (const std::string& line : after)
    if (line.compare(0, 4, "ATOM") == 0) b_factors.push_back(line.substr(60, 6));
  ASSERT_GE(b_factors.size(), 5u);
  EXPECT_EQ(b_factors[0], "  4.00");
  EXPECT_EQ(b_factors[1], "  5.00");
  EXPECT_EQ(b_factors[2], "  6.00");
  EXPECT_EQ(b_factors[3], "  7.00");
  EXPECT_EQ(b_factors[4], "  4.00");
}

// The chain the reader gives (per model, as quendle-ensemble takes it) is
// the chain annotated: each of its labels is found there, in every model.
TEST(Annotate, EveryResidueTheReaderGivesIsFoundInTheSameChainOfEveryModel) {
  struct Case {
    std::string file;
    Chain_Pick pick;
  };
  // Single structures and ensembles in both formats, plain and compressed, with chains picked by
  // place and by ID.
  const std::vector<Case> cases = {
      {"2jo4.pdb", Chain_Pick::First()},
      {"2jo4.pdb", Chain_Pick::Named("D")},
      {"2jo4.cif.gz", Chain_Pick::Named("C")},
      {"1d3z.cif.gz", Chain_Pick::First()},
      {"1a0q.cif", Chain_Pick::Named("H")},
      {"1a0q.pdb", Chain_Pick::Named("L")},
      {"1ubq.cif", Chain_Pick::First()},
      {"insertion_code_and_repeat.pdb", Chain_Pick::First()},
      {"annotate_models_water_split_row.cif", Chain_Pick::Named("B")},
  };
  const std::string dir = Temp_Dir();
  for (const Case& c : cases) {
    const std::string path = kData + "/" + c.file;
    SCOPED_TRACE(path + " " + (c.pick.first ? "first" : c.pick.id));
    quendle::Read_Options options;
    // For a pick by ID the reader hands over the chains of each model, and the loop below chooses
    // among them.
    options.chains = c.pick.first ? quendle::Chain_Choice::First : quendle::Chain_Choice::All;
    options.models = quendle::Model_Choice::All;
    const quendle::Read_Outcome read = quendle::Read_Structure(path, options);
    ASSERT_TRUE(read.ok) << read.failure.message();
    std::set<int> models;
    Residue_Values values;
    std::set<std::string> labels;
    for (const quendle::Chain_Trace& chain : read.chains) {
      // Takes one chain per model, the first that fits the pick; a later one with the same ID in
      // the same model is passed over.
      if (models.count(chain.model) || (!c.pick.first && chain.chain != c.pick.id)) continue;
      models.insert(chain.model);
      for (std::size_t i = 0; i < chain.residues.size(); i++) {
        const std::string label(chain.residues[i]);
        // Labels are gathered over the models, and a label already there keeps its first value,
        // since a label given twice is refused when matching by label.
        if (labels.insert(label).second) values.emplace_back(label, 1.0 + static_cast<double>(i % 17));
      }
    }
    ASSERT_FALSE(values.empty());
    const Annotation_Outcome o = Annotate_Structure(path, dir + "/out.gz", values, c.pick);
    ASSERT_TRUE(o.ok()) << o.error;
    EXPECT_EQ(o.models, static_cast<int>(models.size()));
    // The outcome has to count distinct labels over the models, so a residue found in ten models
    // counts once.
    EXPECT_EQ(o.residues, labels.size());
  }
}

// ---- failures: one message, no output ---------------------------------------------------

TEST(Annotate, FailuresLeaveNoFileAndTheTargetAsItWas) {
  const std::string dir = Temp_Dir();
  const std::string truncated = dir + "/truncated.cif.gz";
  {
    // Half of a gzip file still begins with a good header, so the failure comes in the middle of
    // reading, when output may already have been started.
    const std::string whole = Read_Bytes(kData + "/2jo4.cif.gz");
    Write_Bytes(truncated, whole.substr(0, whole.size() / 2));
  }
  const std::string short_row = kData + "/mmcif_broken_short_row.cif";
  struct Case {
    std::string input;
    Residue_Values values;
    Chain_Pick chain;
    std::string message;  // the whole message, or empty: the reader's own
    quendle::Annotation_Problem problem;
  };
  const std::string small_pdb = kData + "/annotate_models_ter_ligand.pdb";
  // The reader keeps the start of a long PDB line; the copy cannot.
  const std::string long_line = dir + "/long_line.pdb";
  // 5 << 20 is 5242880, so the second line is well over the limit of 4194304 bytes named in the
  // expected message, which also gives the line's number, 2.
  Write_Bytes(long_line, Pdb_Atom(1, " CA", "GLY", 'A', 1, 1.0) + "\nREMARK " + std::string(5 << 20, 'x') + "\n");
  using P = quendle::Annotation_Problem;
  // Problems found in the file or the chain pick are Input, those in the values are Values.
  // Messages about the file begin with its path; those about a value alone do not.
  const std::vector<Case> cases = {
      {short_row, {{"1", 1.0}}, Chain_Pick::First(), "", P::Input},
      {truncated, {{"1", 1.0}}, Chain_Pick::First(), "", P::Input},
      {dir + "/missing.pdb", {{"1", 1.0}}, Chain_Pick::First(), "", P::Input},
      {small_pdb, {{"1", 1.0}}, Chain_Pick::Named("Z"), small_pdb + ": no chain Z", P::Input},
      {small_pdb, {{"99", 1.0}}, Chain_Pick::First(), small_pdb + ": residue 99 is not in the first chain",
       P::Values},
      {small_pdb, {{"2", 1.0}}, Chain_Pick::Named("B"), small_pdb + ": residue 2 is not in chain B", P::Values},
      {small_pdb, {{"1", 1e6}}, Chain_Pick::First(),
       "value 1e+06 of residue 1 does not fit in a B-factor column (-99.99 to 999.99)", P::Values},
      {small_pdb, {{"1", 1.0}, {"1", 2.0}}, Chain_Pick::First(), "residue 1 is given two values", P::Values},
      {long_line, {{"1", 1.0}}, Chain_Pick::First(), long_line + ":2: line is longer than 4194304 bytes",
       P::Input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string out = dir + "/out/annotated.cif";
    // From the second case on the folder is already there and mkdir fails, which does no harm. The
    // old output is written anew for each case.
    mkdir((dir + "/out").c_str(), 0755);
    Write_Bytes(out, "old");
    const Annotation_Outcome o = Annotate_Structure(c.input, out, c.values, c.chain);
    EXPECT_EQ(o.problem, c.problem);
    if (c.message.empty()) {
      // The reader is run on the same input over its models, as the annotation has to be, so that
      // both meet the same fault and can be compared word for word.
      quendle::Read_Options options;
      options.models = quendle::Model_Choice::All;
      const quendle::Read_Outcome read = quendle::Read_Structure(c.input, options);
      ASSERT_FALSE(read.ok);
      EXPECT_EQ(o.error, read.failure.message());
    } else {
      EXPECT_EQ(o.error, c.message);
    }
    EXPECT_EQ(o.error.find('\n'), std::string::npos);
    EXPECT_EQ(Read_Bytes(out), "old");
    // The target has to be the sole entry: a temporary file left beside it would show here.
    EXPECT_EQ(Dir_Entries(dir + "/out"), std::vector<std::string>{"annotated.cif"});
  }
  // An output that cannot be made.
  const Annotation_Outcome o = Annotate_Structure(small_pdb, dir + "/no/such/dir/out.pdb", {{"1", 1.0}});
  EXPECT_FALSE(o.ok());
  // The message names the path the caller gave, followed by the system's own reason.
  EXPECT_EQ(o.error, "cannot open " + dir + "/no/such/dir/out.pdb: No such file or directory");
}

// Every saved fuzz input of the readers: a file the reader refuses is
// refused in its words; one it takes is copied byte for byte when no value
// is given, or, an mmCIF file without B_iso_or_equiv, with that column
// added: a copy that reads back as the same chains and is copied byte for
// byte in its turn. Refused besides: a B_iso_or_equiv value in a text field.
TEST(Annotate, FuzzInputsAreRefusedAsTheReaderRefusesThemOrCopiedExactly) {
  const std::string dir = Temp_Dir();
  const std::string out = dir + "/out";
  const std::string again = dir + "/again";
  int copied = 0;
  int with_column = 0;
  int refused = 0;
  for (const char* corpus : {"/corpus/mmcif", "/corpus/reader"}) {
    const std::string folder = std::string(QUENDLE_FUZZ_DIR) + corpus;
    for (const std::string& name : Dir_Entries(folder)) {
      const std::string path = folder + "/" + name;
      SCOPED_TRACE(path);
      for (const bool first : {true, false}) {
        quendle::Read_Options options;
        options.chains = first ? quendle::Chain_Choice::First : quendle::Chain_Choice::All;
        options.models = quendle::Model_Choice::All;
        const quendle::Read_Outcome read = quendle::Read_Structure(path, options);
        // A file that was read is expected to hold at least one chain, whose ID then makes the
        // pick. For a refused file the ID does not matter, as the reader's message has to come
        // first.
        const Chain_Pick pick = first ? Chain_Pick::First() : Chain_Pick::Named(read.ok ? read.chains[0].chain : "A");
        // With no values the picked chain still has to be found and the file copied, so any
        // changed byte comes from the copying or from an added column.
        const Annotation_Outcome o = Annotate_Structure(path, out, {}, pick);
        // The output name has no .gz, so the copy is plain and is compared with the unpacked
        // input.
        const std::string input = quendle_test::Gunzip_File(path);
        if (!read.ok) {
          EXPECT_EQ(o.error, read.failure.message());
          EXPECT_FALSE(File_Exists(out));
          refused++;
        } else if (o.ok() && Read_Bytes(out) == input) {
          copied++;
        } else if (o.ok()) {
          EXPECT_EQ(o.format, quendle::Structure_Format::Mmcif);
          EXPECT_FALSE(Has_B_Column(input));
          const quendle::Read_Outcome back = quendle::Read_Structure(out, options);
          ASSERT_TRUE(back.ok) << back.failure.message();
          EXPECT_TRUE(Same_Chains(read.chains, back.chains));
          const Annotation_Outcome o2 = Annotate_Structure(out, again, {}, pick);
          ASSERT_TRUE(o2.ok()) << o2.error;
          // The first copy already has the column, so a second pass must add nothing.
          EXPECT_EQ(Read_Bytes(again), Read_Bytes(out));
          std::remove(again.c_str());
          with_column++;
        } else {
          // The reader takes such a file but the annotation does not, so this is the one refusal
          // allowed after a successful read.
          EXPECT_NE(o.error.find("is a text field"), std::string::npos) << o.error;
          EXPECT_FALSE(File_Exists(out));
        }
        std::remove(out.c_str());
        // Checked after each input, and after the output is removed, so a temporary file left by a
        // success or a refusal is reported with the input that caused it.
        EXPECT_EQ(Dir_Entries(dir), std::vector<std::string>{});
      }
    }
  }
  // Lower limits on each kind of result: a corpus folder that is missing or empty would otherwise
  // let the loops pass without checking anything.
  EXPECT_GT(copied, 100);
  EXPECT_GT(with_column, 20);
  EXPECT_GT(refused, 100);
}

// The same inputs with a value for every residue of the first chain: a copy
// the reader reads back as the very same chains (only B-factors changed).
TEST(Annotate, FuzzInputsWithValuesReadBackAsTheSameChains) {
  const std::string dir = Temp_Dir();
  const std::string out = dir + "/out";
  int annotated = 0;
  for (const char* corpus : {"/corpus/mmcif", "/corpus/reader"}) {
    const std::string folder = std::string(QUENDLE_FUZZ_DIR) + corpus;
    for (const std::string& name : Dir_Entries(folder)) {
      const std::string path = folder + "/" + name;
      SCOPED_TRACE(path);
      quendle::Read_Options options;
      options.models = quendle::Model_Choice::All;
      const quendle::Read_Outcome read = quendle::Read_Structure(path, options);
      // Refused inputs are covered by the test above.
      if (!read.ok) continue;
      Residue_Values values;
      std::set<std::string> labels;
      for (const quendle::Chain_Trace& chain : read.chains)
        for (std::size_t i = 0; i < chain.residues.size(); i++)
          if (labels.insert(std::string(chain.residues[i])).second)
            values.emplace_back(std::string(chain.residues[i]), static_cast<double>(i % 17) + 0.5);
      const Annotation_Outcome o = Annotate_Structure(path, out, values);
      if (!o.ok()) {
        // Since the values come from the reader's own labels, a residue said to be missing from
        // the chain would be a disagreement between the two, and it fails here.
        EXPECT_NE(o.error.find("is a text field"), std::string::npos) << o.error;
        EXPECT_FALSE(File_Exists(out));
        continue;
      }
      const quendle::Read_Outcome again = quendle::Read_Structure(out, options);
      ASSERT_TRUE(again.ok) << again.failure.message();
      EXPECT_TRUE(Same_Chains(read.chains, again.chains));
      annotated++;
      std::remove(out.c_str());
    }
  }
  EXPECT_GT(annotated, 100);
}

TEST(Annotate, BFactorTextAndItsLimits) {
  struct Case {
    double value;
    const char* text;  // null: refused
  };
  // The column is six characters wide, and the limits hold for the rounded text: 999.996 would
  // become 1000.00 and -99.996 would become -100.00, seven characters each, so both are refused.
  // -0.001 rounds to zero and is written without a minus sign. NaN has a text of its own, while
  // the infinities are refused.
  const Case cases[] = {
      {1.0, "1.00"},         {16.996, "17.00"},    {-0.001, "0.00"},   {std::nan(""), "-1.00"},
      {999.99, "999.99"},    {999.996, nullptr},   {-99.99, "-99.99"}, {-99.996, nullptr},
      {HUGE_VAL, nullptr},   {-HUGE_VAL, nullptr}, {1e300, nullptr},
  };
  for (const Case& c : cases) {
    std::string text;
    const bool ok = quendle::Format_B_Factor(c.value, text);
    EXPECT_EQ(ok, c.text != nullptr) << c.value;
    // The text is compared when a text was both given and expected; a mismatch between the two has
    // already failed on the line above, and a null is not compared.
    if (ok && c.text) {
      EXPECT_EQ(text, c.text) << c.value;
    }
  }
}

}  // namespace
