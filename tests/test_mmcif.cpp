// The PDBx/mmCIF reader through Read_Structure: the selection rules on small
// fixtures (one per rule), the errors on broken files, and the same chains,
// sequences and coordinates, bit for bit, as the PDB files of four real
// entries converted to mmCIF by another writer (plain and gzip).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "read/Structure_Reader.h"

namespace {

using quendle::Byte_Source;
using quendle::Chain_Choice;
using quendle::Chain_Trace;
using quendle::Memory_Source;
using quendle::Model_Choice;
using quendle::Read_Options;
using quendle::Read_Outcome;
using quendle::Read_Structure;
using quendle::Structure_Format;

// Both macros must expand to directory paths that can initialize a string; the tests add a slash
// and the file name themselves.
const std::string kData = QUENDLE_TEST_DATA;
const std::string kExamples = QUENDLE_EXAMPLES;

// Binary mode keeps CR LF pairs and gzip bytes as they are. A file that cannot be opened gives an
// empty string, so callers check the size before they use the bytes.
std::string Read_File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

Read_Options Options(Chain_Choice chains, Model_Choice models) {
  Read_Options o;
  o.chains = chains;
  o.models = models;
  return o;
}

// The names give the chain choice first and the model choice second. These constants must stay
// above kEveryChoice, which copies them during initialization in the order of this file.
const Read_Options kFirstFirst = Options(Chain_Choice::First, Model_Choice::First);
const Read_Options kFirstAll = Options(Chain_Choice::First, Model_Choice::All);
const Read_Options kAllFirst = Options(Chain_Choice::All, Model_Choice::First);
const Read_Options kAllAll = Options(Chain_Choice::All, Model_Choice::All);

struct Named_Options {
  const char* name;
  Read_Options options;
};
// The order matters: Entry::chains holds its expected counts by position in this table.
const Named_Options kEveryChoice[] = {{"first/first", kFirstFirst},
                                      {"first/all", kFirstAll},
                                      {"all/first", kAllFirst},
                                      {"all/all", kAllAll}};

// "model:chain:sequence" per chain, blank-separated; or the failure.
std::string Summary(const Read_Outcome& r) {
  // A failure becomes text too, so a single string comparison covers both outcomes. The message is
  // made of the file, the line where there is one, and the reason, as in "memory:11: CA atom
  // without a residue number".
  if (!r.ok) return "failure: " + r.failure.message();
  std::string s;
  for (const Chain_Trace& c : r.chains) {
    if (!s.empty()) s += " ";
    s += std::to_string(c.model) + ":" + c.chain + ":" + c.sequence;
  }
  return s;
}

// Compares the bytes of the two doubles. Unlike ==, this tells -0.0 from 0.0, and it lets no
// rounding difference through.
bool Same_Bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Chains equal in every field, coordinates bit for bit.
::testing::AssertionResult Same_Chains(const Read_Outcome& a, const Read_Outcome& b) {
  // Two failed readings count as different even when they failed alike. A test that allows
  // failures must therefore compare the summaries and call this for successful readings.
  if (!a.ok || !b.ok) return ::testing::AssertionFailure() << Summary(a) << " / " << Summary(b);
  if (a.chains.size() != b.chains.size())
    return ::testing::AssertionFailure() << a.chains.size() << " chains against " << b.chains.size();
  for (std::size_t i = 0; i < a.chains.size(); i++) {
    const Chain_Trace& x = a.chains[i];
    const Chain_Trace& y = b.chains[i];
    // The number of coordinates is compared here, before the loop below uses one index for both
    // lists.
    if (x.model != y.model || x.chain != y.chain || x.sequence != y.sequence || x.ca.size() != y.ca.size())
      return ::testing::AssertionFailure() << "chain " << i << ": " << Summary(a) << " / " << Summary(b);
    for (std::size_t k = 0; k < x.ca.size(); k++) {
      if (!Same_Bits(x.ca[k].x, y.ca[k].x) || !Same_Bits(x.ca[k].y, y.ca[k].y) ||
          !Same_Bits(x.ca[k].z, y.ca[k].z))
        return ::testing::AssertionFailure() << "chain " << i << " residue " << k << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// Hands out a few bytes per read (1 to 7, in turn), so that lines and rows
// cross every read boundary; counts what was taken.
class Trickle_Source : public Byte_Source {
public:
  // The source keeps a reference to the bytes and no copy, so the string must outlive it.
  Trickle_Source(const std::string& bytes, bool trickle) : bytes_(bytes), trickle_(trickle) {}
  // Hands out the smallest of what is left, what the caller has room for and, when trickling, the
  // current step. Once everything has been handed out it returns 0.
  long read(char* buffer, std::size_t size) override {
    std::size_t n = bytes_.size() - pos_;
    if (trickle_) {
      // Runs 1, 2, ... 7 and then 1 again, since 7 % 7 + 1 is 1. The step is never 0, which would
      // look like the end of the data.
      step_ = step_ % 7 + 1;
      if (n > step_) n = step_;
    }
    if (n > size) n = size;
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  // The bytes handed out so far, including any that the reader has buffered but not yet used. The
  // tests for stopping early measure with it.
  std::size_t taken() const { return pos_; }

private:
  const std::string& bytes_;
  bool trickle_;
  std::size_t pos_ = 0;
  std::size_t step_ = 0;
};

// Reads a string as if it were a file. The name "memory" is what failure messages show, and having
// no extension it gives no hint of the format.
Read_Outcome Read_Bytes(const std::string& bytes, const Read_Options& options) {
  Memory_Source source(bytes.data(), bytes.size());
  return Read_Structure(source, "memory", options);
}

// ---- the rules, one fixture each --------------------------------------------------

TEST(MmcifReader, FixturesForEachRule) {
  struct Case {
    const char* file;
    Read_Options options;
    const char* chains;
  };
  // A file listed more than once shows what the options change. In mmcif_two_models.cif,
  // first/first gives one chain of model 1, while all/all gives both chains of both models, and
  // chain B is one residue longer in model 2.
  const Case cases[] = {
      {"mmcif_altloc.cif", kAllAll, "1:A:MKG"},
      {"mmcif_calcium.cif", kAllAll, "1:A:AG"},
      {"mmcif_no_type_symbol.cif", kAllAll, "1:A:AS"},
      {"mmcif_hetatm_modified.cif", kFirstFirst, "1:A:AMG"},
      {"mmcif_hetatm_modified.cif", kAllAll, "1:A:AMG"},
      {"mmcif_ligand_ca.cif", kFirstFirst, "1:A:AV"},
      {"mmcif_ligand_ca.cif", kAllFirst, "1:A:AV 1:B:W"},
      {"mmcif_two_models.cif", kFirstFirst, "1:A:AC"},
      {"mmcif_two_models.cif", kFirstAll, "1:A:AC 2:A:AC"},
      {"mmcif_two_models.cif", kAllFirst, "1:A:AC 1:B:D"},
      {"mmcif_two_models.cif", kAllAll, "1:A:AC 1:B:D 2:A:AC 2:B:DE"},
      {"mmcif_two_blocks.cif", kAllAll, "1:A:AG"},
      {"mmcif_quoted_values.cif", kAllAll, "1:A:KRH"},
      {"mmcif_text_field_before_atoms.cif", kAllAll, "1:A:FY"},
      {"mmcif_text_field_values.cif", kAllAll, "1:A:LIM"},
      {"mmcif_rows_across_lines.cif", kAllAll, "1:A:NPQR"},
      {"mmcif_unusual_columns.cif", kFirstFirst, "1:A:ST"},
      {"mmcif_unusual_columns.cif", kAllAll, "1:A:ST 1:B:VW"},
      {"mmcif_label_columns_only.cif", kAllAll, "1:X:ED"},
      {"mmcif_crlf.cif", kAllAll, "1:A:GH"},
      {"mmcif_single_row.cif", kAllAll, "1:A:W"},
      {"mmcif_insertion_codes.cif", kAllAll, "1:A:MKAGSTV"},
      {"mmcif_archive_style.cif", kFirstFirst, "1:A:MQI"},
      {"mmcif_archive_style.cif", kAllAll, "1:A:MQI 1:B:F"},
      {"mmcif_case_insensitive.cif", kAllAll, "1:A:KR"},
      {"mmcif_save_frame.cif", kAllAll, "1:A:C"},
      {"mmcif_missing_values.cif", kAllAll, "1:A:NPQQG"},
      {"mmcif_values_off_ca_rows.cif", kAllAll, "1:A:AG"},
      {"mmcif_number_forms.cif", kAllAll, "1:A:AAAA"},
  };
  for (const Case& c : cases) {
    const Read_Outcome r = Read_Structure(kData + "/" + c.file, c.options);
    EXPECT_EQ(Summary(r), c.chains) << c.file;
    // No format is passed in, so this checks what the reader found out by itself.
    EXPECT_EQ(r.format, Structure_Format::Mmcif) << c.file;
    EXPECT_FALSE(r.compressed) << c.file;
    // Each letter of the sequence must have its own CA position; later tests index ca by residue
    // on the strength of this.
    for (const Chain_Trace& chain : r.chains) EXPECT_EQ(chain.sequence.size(), chain.ca.size()) << c.file;
  }
}

TEST(MmcifReader, CoordinatesOfTheChosenRows) {
  struct Case {
    const char* file;
    std::size_t residue;
    double x, y, z;
  };
  // The residue is an index from 0 into the first chain, not the residue number in the file. In
  // mmcif_insertion_codes.cif, index 2 is the residue numbered 52.
  const Case cases[] = {
      {"mmcif_altloc.cif", 1, 2.0, 1.0, 0.0},               // location A, not B at (9, 9, 9)
      {"mmcif_insertion_codes.cif", 2, 3.0, 0.0, 0.0},      // 52
      {"mmcif_insertion_codes.cif", 5, 6.0, 0.0, 0.0},      // 52 again after 53: a residue of its own
      {"mmcif_label_columns_only.cif", 0, 1.0, 0.0, 0.0},   // the first of two rows of residue 1
      {"mmcif_text_field_values.cif", 1, 2.5, 0.0, 0.0},    // x from a text field
      {"mmcif_single_row.cif", 0, 1.25, -2.5, 3.75},        // y on the next line, z a text field
      {"mmcif_quoted_values.cif", 1, 2.0, 0.0, 0.0},        // quoted numbers
      {"mmcif_archive_style.cif", 1, 26.85, 29.021, 3.898},
      {"mmcif_unusual_columns.cif", 0, 1.0, 0.0, 0.0},      // the CA row, not the N row
  };
  for (const Case& c : cases) {
    const Read_Outcome r = Read_Structure(kData + "/" + c.file, kFirstFirst);
    // These two assertions must come before the access below: a failed reading has no chains[0],
    // and a short chain has no such residue.
    ASSERT_TRUE(r.ok) << c.file << ": " << r.failure.message();
    ASSERT_GT(r.chains[0].ca.size(), c.residue) << c.file;
    const XYZ& p = r.chains[0].ca[c.residue];
    EXPECT_TRUE(Same_Bits(p.x, c.x) && Same_Bits(p.y, c.y) && Same_Bits(p.z, c.z))
        << c.file << " residue " << c.residue << ": " << p.x << " " << p.y << " " << p.z;
  }
}

TEST(MmcifReader, NumbersAreConvertedAsStrtodConvertsThem) {
  // The fixture's values in row order; a standard uncertainty is dropped.
  const char* const texts[] = {"+1.5",   ".25",  "-7.",   "1.234",  "-0.000",
                               "1e1",    "1.5E-3", "-2.5e+2", "0.1000000000000000055511151231257827",
                               "12345678901234567890", "0.30000000000000004", "-123456.7890123456"};
  const Read_Outcome r = Read_Structure(kData + "/mmcif_number_forms.cif", kFirstFirst);
  ASSERT_TRUE(r.ok) << r.failure.message();
  std::vector<double> got;
  for (const XYZ& p : r.chains[0].ca) {
    got.push_back(p.x);
    got.push_back(p.y);
    got.push_back(p.z);
  }
  // Without this check a missing residue would leave values untested, and an extra one would run
  // past the end of texts.
  ASSERT_EQ(got.size(), sizeof texts / sizeof texts[0]);
  for (std::size_t i = 0; i < got.size(); i++)
    EXPECT_TRUE(Same_Bits(got[i], std::strtod(texts[i], nullptr))) << texts[i] << " gave " << got[i];
  // Index 4 is the y of the second atom. The sign is checked on its own because -0.0 and 0.0 are
  // equal under ==.
  EXPECT_TRUE(std::signbit(got[4]));  // -0.000 keeps its sign
}

// Decimal coordinates of every length and sign, in a loop, against strtod:
// the fast conversion must agree on each.
TEST(MmcifReader, PlainDecimalsAgreeWithStrtod) {
  // Seven columns, in the same order in which the rows below write their values.
  std::string file = "data_d\nloop_\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
                     "_atom_site.label_asym_id\n_atom_site.auth_seq_id\n_atom_site.Cartn_x\n"
                     "_atom_site.Cartn_y\n_atom_site.Cartn_z\n";
  std::vector<std::string> texts;
  // A fixed start gives the same numbers on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps around by definition.
  unsigned seed = 12345;
  for (int i = 0; i < 3000; i++) {
    seed = seed * 1103515245u + 12345u;
    // Gives 1 to 17 digits. Seventeen digits can exceed what a double holds exactly, so the range
    // covers both exact and rounded values.
    const int digits = 1 + static_cast<int>((seed >> 8) % 17);
    // The point goes in front of digit number point. With 5 digits and point 2 the text looks like
    // dd.ddd; 0 and 5 both give a plain integer, as no point is added before the first digit or
    // after the last.
    const int point = static_cast<int>((seed >> 16) % (digits + 1));
    std::string t = (seed >> 30) & 1 ? "-" : "";
    for (int d = 0; d < digits; d++) {
      if (d == point && point > 0) t += ".";
      seed = seed * 1103515245u + 12345u;
      t.push_back(static_cast<char>('0' + (seed >> 16) % 10));
    }
    texts.push_back(t);
  }
  // Three texts make one row, 1000 rows in all. Using i as the residue number (0, 3, 6, ...) keeps
  // the residues distinct; equal numbers in neighbouring rows would be dropped as repeats.
  for (std::size_t i = 0; i + 3 <= texts.size(); i += 3)
    file += "CA ALA A " + std::to_string(i) + " " + texts[i] + " " + texts[i + 1] + " " + texts[i + 2] + "\n";
  const Read_Outcome r = Read_Bytes(file, kFirstFirst);
  ASSERT_TRUE(r.ok) << r.failure.message();
  // Makes sure that no row was dropped, since the loop below matches atom i with texts 3*i to 3*i
  // + 2.
  ASSERT_EQ(r.chains[0].ca.size() * 3, texts.size());
  for (std::size_t i = 0; i < r.chains[0].ca.size(); i++) {
    const XYZ& p = r.chains[0].ca[i];
    EXPECT_TRUE(Same_Bits(p.x, std::strtod(texts[3 * i].c_str(), nullptr))) << texts[3 * i];
    EXPECT_TRUE(Same_Bits(p.y, std::strtod(texts[3 * i + 1].c_str(), nullptr))) << texts[3 * i + 1];
    EXPECT_TRUE(Same_Bits(p.z, std::strtod(texts[3 * i + 2].c_str(), nullptr))) << texts[3 * i + 2];
  }
}

// Residue keys: author chain, number and insertion code, whatever their size,
// never collide; the same residue met again in the next row is dropped, met
// again after other residues it is a residue of its own.
TEST(MmcifReader, ResidueKeysOfEverySize) {
  std::string file = "data_k\nloop_\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
                     "_atom_site.label_asym_id\n_atom_site.auth_asym_id\n_atom_site.auth_seq_id\n"
                     "_atom_site.pdbx_PDB_ins_code\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
                     "_atom_site.Cartn_z\n";
  // Each key is author chain, residue number and insertion code. The numbers sit around the limits
  // of 32 and 64 bits: cut to 32 bits, 4294967296 would become 0 and 2147483648 would equal
  // -2147483648, so keys would collide.
  const char* const keys[] = {
      "A 0 ?",          "AA 0 ?",        "A 0 A",          "A 0 AB",         "A 0 B",
      "A 2147483647 ?", "A 2147483648 ?", "A -2147483648 ?", "A -2147483649 ?", "A 4294967296 ?",
      "A 9223372036854775807 ?", "A -9223372036854775807 ?", "long_chain_name 0 ?", "B 0 ?",
  };
  // Keeps the header without any rows, for the second file built below.
  const std::string head = file;
  // label_asym_id is A in every row while the author chain comes from the key. That puts all
  // residues into one chain, where the test can count them in a single sequence.
  const auto row = [](const char* residue, const std::string& key) {
    return std::string("CA ") + residue + " A " + key + " 1.0 2.0 3.0\n";
  };
  // Every key, then every key again after the others: 28 residues.
  for (int pass = 0; pass < 2; pass++)
    for (const char* k : keys) file += row("GLY", k);
  const Read_Outcome r = Read_Bytes(file, kFirstFirst);
  ASSERT_TRUE(r.ok) << r.failure.message();
  // Fourteen keys in two passes. The second pass starts after other residues, so none of its rows
  // counts as a repeat of the first pass.
  EXPECT_EQ(r.chains[0].sequence, std::string(28, 'G'));
  // Every key twice in a row: the second row is dropped ("+0" is 0).
  std::string twice = head;
  // The repeat has another residue name, so a row kept by mistake would show up as an A in the
  // sequence.
  for (const char* k : keys) twice += row("GLY", k) + row("ALA", k);
  // A 0 comes back after other residues and so adds a fifteenth G. The SER row right after it is
  // the same residue written with a plus sign, and it is dropped.
  twice += row("GLY", "A 0 ?") + row("SER", "A +0 ?");
  const Read_Outcome t = Read_Bytes(twice, kFirstFirst);
  ASSERT_TRUE(t.ok) << t.failure.message();
  EXPECT_EQ(t.chains[0].sequence, std::string(15, 'G'));
  // A number beyond 64 bits is refused.
  const Read_Outcome big = Read_Bytes(file + "CA GLY A A 9223372036854775808 ? 1 2 3\n", kFirstFirst);
  // The number is 2^63, one more than the largest signed 64-bit integer, which is among the
  // accepted keys above.
  EXPECT_FALSE(big.ok);
  EXPECT_NE(big.failure.reason.find("out of range"), std::string::npos) << big.failure.reason;
}

// ---- broken files ------------------------------------------------------------------

TEST(MmcifReader, BrokenFilesFailWithLineAndReason) {
  struct Case {
    const char* file;
    long long line;
    const char* reason;
  };
  // Lines count from 1, and 0 stands for a failure that belongs to no single line, such as a
  // missing category. The _atom_sites case checks that a tag which merely begins like _atom_site
  // is taken as another category.
  const Case cases[] = {
      {"mmcif_broken_no_atom_site.cif", 0, "no _atom_site category in data block 'no_atom_site'"},
      {"mmcif_broken_atoms_in_second_block.cif", 0, "no _atom_site category in data block 'first'"},
      {"mmcif_broken_junk.cif", 0, "no _atom_site category in data block 'junk'"},
      {"mmcif_broken_no_cartn_z.cif", 10, "the _atom_site loop has no _atom_site.Cartn_z column"},
      {"mmcif_broken_no_atom_name.cif", 11,
       "the _atom_site loop has no atom name column (_atom_site.label_atom_id or _atom_site.auth_atom_id)"},
      {"mmcif_broken_short_row.cif", 12, "the _atom_site loop ends in the middle of a row (7 of 8 values)"},
      {"mmcif_broken_short_row_at_end.cif", 12, "the _atom_site loop ends in the middle of a row (6 of 8 values)"},
      {"mmcif_broken_unterminated_quote.cif", 12, "quoted value is not closed: 'CA GLY A 2 2.000 0.000 0.000"},
      {"mmcif_broken_unterminated_text_field.cif", 3, "text field is not closed"},
      {"mmcif_broken_coordinate_not_number.cif", 12, "Cartn_y value '1.2.3' of a CA atom is not a number"},
      {"mmcif_broken_coordinate_missing.cif", 12, "Cartn_z value '?' of a CA atom is not a number"},
      {"mmcif_broken_residue_number.cif", 12, "residue number '2A' is not an integer"},
      {"mmcif_broken_loop_without_tags.cif", 3, "loop_ is not followed by a tag"},
      {"mmcif_broken_item_without_value.cif", 5, "_atom_site.Cartn_x has no value"},
      {"mmcif_broken_duplicate_column.cif", 10, "the _atom_site loop has two _atom_site.Cartn_x columns"},
      {"mmcif_broken_mixed_loop.cif", 10, "the _atom_site loop also holds _atom_sites.entry_id"},
  };
  for (const Case& c : cases) {
    // The failure must be the same for all four choices, so the fault in each fixture has to lie
    // where even first/first still reads.
    for (const Named_Options& o : kEveryChoice) {
      const std::string path = kData + "/" + c.file;
      const Read_Outcome r = Read_Structure(path, o.options);
      ASSERT_FALSE(r.ok) << c.file << " " << o.name << ": " << Summary(r);
      // A failed reading hands back no chains, not even those completed before the error.
      EXPECT_TRUE(r.chains.empty());
      EXPECT_EQ(r.format, Structure_Format::Mmcif) << c.file;
      EXPECT_EQ(r.failure.file, path);
      EXPECT_EQ(r.failure.line, c.line) << c.file << " " << o.name;
      EXPECT_EQ(r.failure.reason, c.reason) << c.file << " " << o.name;
    }
  }
}

// Cases small enough to write inline: what the file says, and what comes out.
TEST(MmcifReader, SmallCasesInMemory) {
  const std::string loop = "loop_\n_atom_site.group_PDB\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
                           "_atom_site.label_asym_id\n_atom_site.auth_seq_id\n_atom_site.Cartn_x\n"
                           "_atom_site.Cartn_y\n_atom_site.Cartn_z\n";  // 9 lines
  std::string wide = "data_w\nloop_\n";
  for (int i = 0; i < 5000; i++) wide += "_atom_site.extra_" + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::string bytes;
    Read_Options options;
    // The text from Summary, for chains and failures alike.
    std::string result;
  };
  // Some inputs appear with two choices because the outcome depends on them. When the first run of
  // rows holds no CA, first/first fails, while all/first skips that run and returns chain A.
  const Case cases[] = {
      {"lower-case hetatm is HETATM", "data_h\n" + loop + "hetatm CA ALA A 1 1 2 3\nATOM CA GLY B 1 1 2 3\n",
       kAllAll, "1:B:G"},
      {"a group other than HETATM counts as ATOM", "data_g\n" + loop + "? CA ALA A 1 1 2 3\nXYZ CA GLY B 1 1 2 3\n",
       kAllAll, "1:A:A 1:B:G"},
      {"an atom named Ca is no CA", "data_c\n" + loop + "ATOM Ca ALA A 1 1 2 3\nATOM CA GLY A 2 1 2 3\n",
       kAllAll, "1:A:G"},
      {"a residue name of other length is X", "data_x\n" + loop + "ATOM CA AL A 1 1 2 3\nATOM CA ALAA A 2 1 2 3\n",
       kAllAll, "1:A:XX"},
      {"a leading blank line and comment", "\n# comment\ndata_b\n" + loop + "ATOM CA ALA A 1 1 2 3\n", kAllAll,
       "1:A:A"},
      {"no final line feed", "data_n\n" + loop + "ATOM CA ALA A 1 1 2 3", kAllAll, "1:A:A"},
      {"an empty atom loop", "data_e\n" + loop, kFirstFirst, "failure: memory: no CA atom in the first chain"},
      {"an empty atom loop, all chains", "data_e\n" + loop + "#\n", kAllAll,
       "failure: memory: no chain with a CA atom from an ATOM record"},
      {"the first run holds no CA", "data_r\n" + loop + "HETATM O HOH W 1 1 2 3\nATOM CA GLY A 1 1 2 3\n",
       kFirstFirst, "failure: memory: no CA atom in the first chain"},
      {"the first run holds no CA, all chains",
       "data_r\n" + loop + "HETATM O HOH W 1 1 2 3\nATOM CA GLY A 1 1 2 3\n", kAllFirst, "1:A:G"},
      {"only a header", "data_only\n", kFirstFirst, "failure: memory: no _atom_site category in data block 'only'"},
      {"a CA without residue number", "data_s\n" + loop + "ATOM CA ALA A ? 1 2 3\n", kFirstFirst,
       "failure: memory:11: CA atom without a residue number"},
      {"too many columns", wide, kFirstFirst, "failure: memory:4099: the _atom_site loop has more than 4096 columns"},
      {"single items and a loop",
       "data_m\n_atom_site.Cartn_x 1\n" + loop + "ATOM CA ALA A 1 1 2 3\n", kFirstFirst,
       "failure: memory:4: _atom_site is given both as single items and as a loop"},
      {"a single item twice", "data_t\n_atom_site.Cartn_x 1\n_atom_site.Cartn_x 2\n", kFirstFirst,
       "failure: memory:3: _atom_site.Cartn_x is given twice"},
      {"single items without a coordinate", "data_i\n_atom_site.label_atom_id CA\n", kFirstFirst,
       "failure: memory: the _atom_site category has no _atom_site.Cartn_x item"},
      {"loop_ at the end", "data_l\n_entry.id L\nloop_\n", kFirstFirst,
       "failure: memory:3: loop_ is not followed by a tag"},
      {"a text field where a tag belongs", "data_t\nloop_\n;text\n;\n", kFirstFirst,
       "failure: memory:3: loop_ is not followed by a tag"},
      {"global_ ends the block", "data_g\n" + loop + "ATOM CA ALA A 1 1 2 3\nglobal_\nATOM CA GLY A 2 1 2 3\n",
       kFirstFirst, "1:A:A"},
  };
  for (const Case& c : cases) EXPECT_EQ(Summary(Read_Bytes(c.bytes, c.options)), c.result) << c.what;
}

TEST(MmcifReader, ReasonsStayOneReadableLine) {
  // A coordinate in a text field of several lines, and bytes outside ASCII.
  const std::string head = "data_r\nloop_\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
                           "_atom_site.label_asym_id\n_atom_site.auth_seq_id\n_atom_site.Cartn_x\n"
                           "_atom_site.Cartn_y\n_atom_site.Cartn_z\n";
  const Read_Outcome text = Read_Bytes(head + "CA ALA A 1\n;1.0\n2.0\n;\n0 0\n", kFirstFirst);
  ASSERT_FALSE(text.ok);
  // The line feed inside the value is shown as \x0a, which keeps the message on one line.
  EXPECT_EQ(text.failure.reason, "Cartn_x value '1.0\\x0a2.0' of a CA atom is not a number");
  EXPECT_EQ(text.failure.line, 11);
  const Read_Outcome bytes = Read_Bytes(head + "CA ALA A 1 \xc3\xa9\x01 0 0\n", kFirstFirst);
  ASSERT_FALSE(bytes.ok);
  EXPECT_EQ(bytes.failure.reason, "Cartn_x value '\\xc3\\xa9' of a CA atom is not a number");
}

TEST(MmcifReader, LimitsKeepMemoryBounded) {
  const std::string head = "data_l\nloop_\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
                           "_atom_site.label_asym_id\n_atom_site.auth_seq_id\n_atom_site.Cartn_x\n"
                           "_atom_site.Cartn_y\n_atom_site.Cartn_z\n";
  // A line over 4 MiB.
  const Read_Outcome line = Read_Bytes(head + std::string(5 << 20, 'a') + "\n", kFirstFirst);
  ASSERT_FALSE(line.ok);
  EXPECT_EQ(line.failure.line, 10);
  EXPECT_NE(line.failure.reason.find("longer than"), std::string::npos) << line.failure.reason;
  // A text field of a used value over 1 MiB.
  std::string text = head + "CA ALA A 1\n;\n";
  // 20000 lines of 100 bytes are 2,000,000 bytes, beyond the 1,048,576 of 1 MiB. Each line is
  // short, so it is the limit on the field that stops the reading and not the one on lines.
  for (int i = 0; i < 20000; i++) text += std::string(99, '1') + "\n";
  const Read_Outcome field = Read_Bytes(text + ";\n0 0\n", kFirstFirst);
  ASSERT_FALSE(field.ok);
  EXPECT_EQ(field.failure.reason, "text field is too long for an _atom_site value");
  // The line on which the field opens, not the one on which it grows too long.
  EXPECT_EQ(field.failure.line, 11);
  // The same text field in another category costs nothing and reads fine.
  std::string other = "data_o\n_struct.title\n;\n";
  for (int i = 0; i < 20000; i++) other += std::string(99, '1') + "\n";
  // substr(7) cuts off "data_l" and its line feed, so the atoms stay in block data_o. With that
  // line left in they would belong to a second block, which is not searched for atoms.
  const Read_Outcome fine = Read_Bytes(other + ";\n" + head.substr(7) + "CA ALA A 1 0 0 0\n", kFirstFirst);
  EXPECT_EQ(Summary(fine), "1:A:A");
}

// ---- same chains as the PDB files ----------------------------------------------------

struct Entry {
  const char* name;
  std::string pdb;
  std::string cif;
  int chains[4];  // per choice in kEveryChoice order
};

// The counts follow from chains and models. 2jo4 has four chains in ten models, so it gives 1
// chain for first/first, 10 for first/all, 4 for all/first and 40 for all/all. 1a0q is listed
// twice to compare its plain and packed mmCIF files with the same PDB file.
std::vector<Entry> Real_Entries() {
  return {
      {"1ubq", kExamples + "/1ubq.pdb", kData + "/1ubq.cif", {1, 1, 1, 1}},
      {"1a0q", kData + "/1a0q.pdb", kData + "/1a0q.cif", {1, 1, 2, 2}},
      {"1a0q gzip", kData + "/1a0q.pdb", kData + "/1a0q.cif.gz", {1, 1, 2, 2}},
      {"1d3z gzip", kData + "/1d3z.pdb", kData + "/1d3z.cif.gz", {1, 10, 1, 10}},
      {"2jo4 gzip", kData + "/2jo4.pdb", kData + "/2jo4.cif.gz", {1, 10, 4, 40}},
  };
}

TEST(MmcifReader, SameChainsAsThePdbFile) {
  for (const Entry& e : Real_Entries()) {
    // Goes by index because the same i picks the options and the expected number of chains.
    for (int i = 0; i < 4; i++) {
      const Named_Options& o = kEveryChoice[i];
      const Read_Outcome pdb = Read_Structure(e.pdb, o.options);
      const Read_Outcome cif = Read_Structure(e.cif, o.options);
      EXPECT_EQ(pdb.format, Structure_Format::Pdb);
      EXPECT_EQ(cif.format, Structure_Format::Mmcif) << e.name;
      // Also fails when either file could not be read, so no separate check of ok is needed.
      EXPECT_TRUE(Same_Chains(pdb, cif)) << e.name << " " << o.name;
      // Guards against both readers being wrong in the same way, for instance by both leaving out
      // a chain.
      EXPECT_EQ(static_cast<int>(cif.chains.size()), e.chains[i]) << e.name << " " << o.name;
    }
  }
}

TEST(MmcifReader, GzipReadsAsThePlainFile) {
  for (const Named_Options& o : kEveryChoice) {
    const Read_Outcome plain = Read_Structure(kData + "/1a0q.cif", o.options);
    const Read_Outcome packed = Read_Structure(kData + "/1a0q.cif.gz", o.options);
    // Compares two readings of the same entry, one through decompression; the flags make sure that
    // the packed file really took that way.
    EXPECT_FALSE(plain.compressed);
    EXPECT_TRUE(packed.compressed);
    EXPECT_EQ(packed.format, Structure_Format::Mmcif);
    EXPECT_TRUE(Same_Chains(plain, packed)) << o.name;
  }
}

// Every fixture read a few bytes at a time (lines and rows then cross every
// read boundary) gives what it gives in one piece, failures included.
TEST(MmcifReader, ReadBoundariesChangeNothing) {
  // Chosen for rows, quotes, text fields and CR LF line ends that a read can cut in two. The last
  // two are broken files, whose failures must not change either.
  std::vector<std::string> files = {"1ubq.cif", "mmcif_crlf.cif", "mmcif_rows_across_lines.cif",
                                    "mmcif_text_field_values.cif", "mmcif_text_field_before_atoms.cif",
                                    "mmcif_single_row.cif", "mmcif_quoted_values.cif", "mmcif_two_models.cif",
                                    "mmcif_broken_short_row.cif", "mmcif_broken_unterminated_text_field.cif"};
  for (const std::string& f : files) {
    const std::string bytes = Read_File(kData + "/" + f);
    // A missing file would give two equal failures from empty input, and the comparison below
    // would pass without testing anything.
    ASSERT_FALSE(bytes.empty()) << f;
    for (const Named_Options& o : kEveryChoice) {
      // A source is used up by one reading, so each choice gets a new pair. Both are read under
      // the same name, as the name is part of the failure text.
      Trickle_Source whole(bytes, false);
      Trickle_Source trickle(bytes, true);
      const Read_Outcome a = Read_Structure(whole, f, o.options);
      const Read_Outcome b = Read_Structure(trickle, f, o.options);
      EXPECT_EQ(Summary(a), Summary(b)) << f << " " << o.name;
      // The summaries above already compare failures, and Same_Chains would reject a pair of
      // failed readings.
      if (a.ok) {
        EXPECT_TRUE(Same_Chains(a, b)) << f << " " << o.name;
      }
    }
  }
}

// ---- stopping early ---------------------------------------------------------------------

TEST(MmcifReader, FirstChainStopsTheReading) {
  const std::string bytes = Read_File(kData + "/1a0q.cif");
  ASSERT_FALSE(bytes.empty());
  // The first chain (L) ends where chain H begins, about half-way.
  const std::size_t second = bytes.find(" Hpoly ", bytes.find("_atom_site.pdbx_PDB_model_num"));
  // A search that starts at npos finds nothing, so this also catches a file without the model
  // number tag.
  ASSERT_NE(second, std::string::npos);
  {
    Trickle_Source source(bytes, false);
    const Read_Outcome r = Read_Structure(source, "1a0q.cif", kFirstFirst);
    ASSERT_TRUE(r.ok);
    // Compared with the whole file and not with the start of chain H, because the reader takes its
    // input in blocks and may have read somewhat further than it needed.
    EXPECT_LT(source.taken(), bytes.size());
  }
  // Whatever follows the first chain is not read: a broken row there fails
  // only the readings that go on.
  const std::size_t cut = bytes.find('\n', second) + 1;
  // The cut keeps one whole row of chain H, which shows the reader that chain L is over before it
  // comes to the broken row.
  const std::string broken = bytes.substr(0, cut) + "ATOM 'broken\n";
  // The first eight characters hold the model, the chain and four residues, enough to show that
  // chain L was read.
  EXPECT_EQ(Summary(Read_Bytes(broken, kFirstFirst)).substr(0, 8), "1:L:IELT");
  // With all chains wanted, the reading goes on into chain H and meets the open quote.
  const Read_Outcome all = Read_Bytes(broken, kAllFirst);
  ASSERT_FALSE(all.ok);
  EXPECT_EQ(all.failure.reason, "quoted value is not closed: 'broken");
}

TEST(MmcifReader, FirstChainStopsTheDecompression) {
  // 2jo4: ten models of four chains; the first chain is a fortieth of the
  // rows, so most of the compressed stream is never read.
  const std::string packed = Read_File(kData + "/2jo4.cif.gz");
  // Stops the test when the file is missing, and makes sure that it is large enough for read-ahead
  // not to hide an early stop.
  ASSERT_GT(packed.size(), 100000u);
  Trickle_Source source(packed, false);
  const Read_Outcome r = Read_Structure(source, "2jo4.cif.gz", kFirstFirst);
  ASSERT_TRUE(r.ok) << r.failure.message();
  EXPECT_TRUE(r.compressed);
  // Counts compressed bytes. Half the file is a generous bound for a fortieth of the rows, leaving
  // room for the header categories and for buffering.
  EXPECT_LT(source.taken(), packed.size() / 2);
}

}  // namespace
