// Comparisons of two ensembles: the divergence against one computed here
// from its definition, the halves' floor on small hand-made ensembles, the
// residue checks, and quendle-compare run as users run it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ensemble/Comparison_Table.h"
#include "ensemble/Ensemble_Comparison.h"
#include "ensemble/Ensemble_Statistics.h"
#include "annotate/Structure_Annotation.h"
#include "batch_runner.h"

namespace {

using quendle::Comparison_Options;
using quendle::Ensemble_Accumulator;
using quendle::Ensemble_Comparison;
using quendle::Ensemble_Options;
using quendle::Ensemble_Statistics;

const std::string kData = QUENDLE_TEST_DATA;

// Frames of letters (one string per frame) as statistics with halves; the
// frame count given up front or not.
Ensemble_Statistics Halves_Of(const std::vector<std::string>& frames, bool known_up_front = false,
                              const std::string& sequence = "") {
  Ensemble_Options options;
  options.halves = true;
  // Both ways of calling must give the same halves, which HalvesFloorOnSmallEnsembles checks by
  // running each case with and without the count.
  if (known_up_front) options.expected_frames = static_cast<long long>(frames.size());
  Ensemble_Accumulator acc(options);
  // There must be at least one frame, and every frame must be as long as the first, since
  // add_letters below gets a bare pointer without a length. A given sequence needs the same
  // length. The residues are labelled "1" to n.
  const std::size_t n = frames[0].size();
  quendle::Residue_Labels labels;
  for (std::size_t i = 0; i < n; i++) labels.push_back(std::to_string(i + 1));
  acc.set_residues(labels, sequence.empty() ? std::string(n, 'A') : sequence);
  for (const std::string& f : frames) acc.add_letters(f.data(), nullptr);
  return acc.statistics();
}

// The divergence from its definition: the entropy of the mixture minus the
// mean entropy of the two, in bits, over letter strings of one residue.
double Jsd_Here(const std::string& a, const std::string& b) {
  // Only A to Q are counted, so R, the null state, takes no share: "HRE" gives H and E one half
  // each. A string without any counted letter would divide by zero, so callers pass at least one.
  const auto shares = [](const std::string& s) {
    std::vector<double> p(17, 0.0);
    double n = 0;
    for (char c : s)
      if (c >= 'A' && c <= 'Q') p[c - 'A']++, n++;
    for (double& x : p) x /= n;
    return p;
  };
  // Shares of zero are skipped because log2(0) is minus infinity and the product with zero would
  // be nan.
  const auto entropy = [](const std::vector<double>& p) {
    double h = 0;
    for (double x : p)
      if (x > 0) h -= x * std::log2(x);
    return h;
  };
  const std::vector<double> p = shares(a), q = shares(b);
  std::vector<double> m(17);
  for (int k = 0; k < 17; k++) m[k] = (p[k] + q[k]) / 2;
  // "HH" against "EE": the mixture is half H and half E with entropy 1, each side has entropy 0,
  // so the result is 1 bit, the largest possible. Equal shares give 0.
  return entropy(m) - (entropy(p) + entropy(q)) / 2;
}

Ensemble_Comparison Compare(const Ensemble_Statistics& a, const Ensemble_Statistics& b) {
  Ensemble_Comparison c;
  // An empty string means success. EXPECT is used because gtest's ASSERT macros return without a
  // value and so cannot stand in a function that returns a comparison.
  EXPECT_EQ(quendle::Compare_Ensembles(a, b, Comparison_Options(), c), "");
  return c;
}

TEST(EnsembleComparison, ItselfIsZeroAndOneForcedResidueMovesAlone) {
  const std::vector<std::string> frames = {"RRHHGEBR", "RRHHGFBR", "RRHIGEER", "RRHHJEBR", "RRHHGEBR", "RRHHGQBR"};
  const Ensemble_Statistics a = Halves_Of(frames);
  const Ensemble_Comparison self = Compare(a, a);
  for (const auto& r : self.residues) {
    SCOPED_TRACE(r.label);
    // Residues 1, 2 and 8 are R in every frame. They have no letters to compare, so their
    // divergence is nan, not 0.
    if (r.frames_a == 0) {
      EXPECT_TRUE(std::isnan(r.jsd));
    } else {
      EXPECT_EQ(r.jsd, 0.0);
      // The excess is the divergence minus the floor, here 0 - floor. The equality can hold only
      // because residues 3 to 7 have letters in both halves; a nan floor would equal nothing, not
      // even itself.
      EXPECT_EQ(r.excess, -r.floor);
    }
  }
  // Residue 6 forced to Q in every frame of a copy: only it moves.
  std::vector<std::string> forced = frames;
  // Index 5 is residue 6, whose letters are E, F, E, E, E, Q before the change.
  for (std::string& f : forced) f[5] = 'Q';
  const Ensemble_Comparison moved = Compare(a, Halves_Of(forced));
  for (std::size_t i = 0; i < moved.residues.size(); i++) {
    SCOPED_TRACE(i);
    std::string column;
    for (const std::string& f : frames) column += f[i];
    if (i == 5) {
      // Shares of 4/6 E, 1/6 F and 1/6 Q against Q alone: the mixture's entropy is about 1.281 and
      // half of the first side's about 0.626, which leaves about 0.655 bits. The small tolerance
      // allows for another order of summation.
      EXPECT_NEAR(moved.residues[i].jsd, Jsd_Here(column, "QQQQQQ"), 1e-12);
      EXPECT_GT(moved.residues[i].jsd, 0.5);
      EXPECT_EQ(moved.residues[i].consensus_b, 'Q');
    } else if (moved.residues[i].frames_a > 0) {
      // Exact, without a tolerance: equal shares must give a true zero. Residues that are always R
      // are left out because theirs is nan.
      EXPECT_EQ(moved.residues[i].jsd, 0.0);
    }
  }
}

TEST(EnsembleComparison, HalvesFloorOnSmallEnsembles) {
  const double nan = std::nan("");
  struct Case {
    std::vector<std::string> frames;  // one residue
    long long first_half_frames;
    double floor;                     // of the ensemble against itself
  };
  // The first half has n/2 frames, rounded down. Five frames split into "HH" and "HEE": the
  // mixture is 2/3 H and 1/3 E with entropy 0.918, the halves have 0 and 0.918, so the floor is
  // 0.918 - 0.459 = 0.459. In the last case each half keeps one H and one E once R is left out, so
  // its floor is 0.
  const Case cases[] = {
      {{"H", "H", "E", "E"}, 2, 1.0},                                        // two halves without a common letter
      {{"H", "E", "H", "E"}, 2, 0.0},                                        // the same shares
      {{"H", "E", "E"}, 1, 1.0},                                             // odd: the middle frame is later
      {{"H", "H", "H", "E", "E"}, 2, Jsd_Here("HH", "HEE")},
      {{"H"}, 0, nan},                                                       // one frame: an empty half
      {{"R", "H"}, 1, nan},                                                  // a half without a letter
      {{"H", "R", "E", "E", "R", "H"}, 3, Jsd_Here("HRE", "ERH")},
  };
  for (const Case& c : cases) {
    for (bool known : {false, true}) {
      // The trace number holds both loop values: 41 is a case of four frames with the count given
      // up front.
      SCOPED_TRACE(c.frames.size() * 10 + known);
      const Ensemble_Statistics s = Halves_Of(c.frames, known);
      EXPECT_EQ(s.first_half_frames, c.first_half_frames);
      const Ensemble_Comparison self = Compare(s, s);
      // nan compares unequal to itself, so this case needs isnan instead of a comparison with
      // c.floor.
      if (std::isnan(c.floor)) {
        EXPECT_TRUE(std::isnan(self.residues[0].floor));
        EXPECT_TRUE(std::isnan(self.residues[0].excess));
      } else {
        EXPECT_NEAR(self.residues[0].floor, c.floor, 1e-12);
      }
    }
  }
  // The floor is the larger of the two ensembles' own.
  const Ensemble_Comparison mixed = Compare(Halves_Of({"H", "E", "H", "E"}), Halves_Of({"H", "H", "E", "E"}));
  // H,E,H,E has equal halves and a floor of 0, H,H,E,E has 1, and the larger one counts. Over all
  // frames both are half H and half E, so the divergence is 0 and the excess 0 - 1 = -1.
  EXPECT_EQ(mixed.residues[0].floor, 1.0);
  EXPECT_EQ(mixed.residues[0].jsd, 0.0);
  EXPECT_EQ(mixed.residues[0].excess, -1.0);
}

TEST(EnsembleComparison, ResiduesThatDifferAreNamedOrAlignedByLabel) {
  // Builds one ensemble of a single frame in which every residue has the letter H, so that only
  // labels and sequence can make two sides differ. Both arguments need the same number of
  // residues.
  const auto side = [](const std::vector<std::string>& labels, const std::string& sequence) {
    Ensemble_Options options;
    options.halves = true;
    Ensemble_Accumulator acc(options);
    quendle::Residue_Labels l;
    for (const std::string& s : labels) l.push_back(s);
    acc.set_residues(l, sequence);
    const std::string letters(sequence.size(), 'H');
    acc.add_letters(letters.data(), nullptr);
    return acc.statistics();
  };
  const Ensemble_Statistics a = side({"1", "2", "3"}, "MKV");
  struct Case {
    Ensemble_Statistics b;
    std::string error;         // without aligned labels
    std::string aligned;       // labels compared with them, and their aa
  };
  // Without alignment residues are paired by position, and the first pair that differs in label or
  // amino acid is named. With it they are paired by label: 2A does not match 2 and drops out,
  // while K and E under the same label 2 stay together and show as K/E.
  const Case cases[] = {
      {side({"1", "2A", "3"}, "MKV"), "B's residue 2 is 2A K, not 2 K as in A", "1 M,3 V,"},
      {side({"1", "2", "3"}, "MEV"), "B's residue 2 is 2 E, not 2 K as in A", "1 M,2 K/E,3 V,"},
      {side({"1", "2"}, "MK"), "B ends after 2 residues, before A's residue 3 (3 V) of 3", "1 M,2 K,"},
      {side({"1", "2", "3", "4"}, "MKVL"), "B's residue 4 (4 L) is past the end of A's 3", "1 M,2 K,3 V,"},
      {side({"7", "8"}, "MK"), "B's residue 1 is 7 M, not 1 M as in A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Ensemble_Comparison out;
    EXPECT_EQ(quendle::Compare_Ensembles(a, c.b, Comparison_Options(), out), c.error);
    Comparison_Options aligned;
    aligned.align_labels = true;
    // The same out object goes into both calls, so the list checked below is right only if nothing
    // of the first call remains in it.
    const std::string error = quendle::Compare_Ensembles(a, c.b, aligned, out);
    if (c.aligned.empty()) {
      // When no label is shared, alignment is an error too, not an empty table; there are no
      // residues to check after it.
      EXPECT_EQ(error, "A and B have no residue label in common");
      continue;
    }
    ASSERT_EQ(error, "");
    std::string shown;
    for (const auto& r : out.residues) shown += r.label + " " + r.aa + ",";
    EXPECT_EQ(shown, c.aligned);
  }
}

// ---- the tool ---------------------------------------------------------------------

Program_Outcome Compare_Tool(const std::vector<std::string>& args, const std::string& input = "") {
  Program_Run run;
  run.binary = QUENDLE_COMPARE_BINARY;
  run.args = args;
  // This text is what an argument such as "--b-list -" reads.
  run.input = input;
  return Run_Program(run);
}

// Cuts tab-separated text into rows of fields. Row 0 is the header, so residue i of a table is row
// i. An empty field at the end of a line is not kept, because getline finds nothing after the last
// tab.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream cut(line);
    for (std::string field; std::getline(cut, field, '\t');) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// A PDB file of some of the models of another (MODEL to ENDMDL blocks).
std::string Models_Of(const std::string& text, int first, int last) {
  std::istringstream in(text);
  std::string out;
  int model = 0;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // Blocks are counted as they come; the number written on the MODEL line is not read. Both
    // first and last are included.
    if (line.compare(0, 5, "MODEL") == 0) model++, inside = true;
    if (inside && model >= first && model <= last) out += line + "\n";
    // Cleared only after the line was copied, so each block keeps its ENDMDL. Lines between or
    // before blocks are dropped.
    if (line.compare(0, 6, "ENDMDL") == 0) inside = false;
  }
  return out + "END\n";
}

// The ASSERT leaves only this helper when it fails; the calling test goes on.
void Remove_Tree(const std::string& dir) { ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }

// The tests below pick fields by position: 3 is jsd, 4 floor, 5 excess, 6 and 7 the consensus
// letters, 8 and 9 neq, 10 and 11 the frames. A moved or inserted column needs new indices there.
const char kHeader[] =
    "index\tresidue\taa\tjsd\tfloor\texcess\tconsensus_a\tconsensus_b\tneq_a\tneq_b\tframes_a\tframes_b";

TEST(CompareTool, AnEnsembleAgainstItselfAndAgainstItsOtherHalf) {
  const std::string nmr = kData + "/1d3z.pdb";
  const Program_Outcome self = Compare_Tool({"-q", nmr, nmr});
  ASSERT_EQ(self.status, 0) << self.err;
  EXPECT_EQ(self.err, "");
  const auto rows = Rows(self.out);
  // One header line and 76 residues.
  ASSERT_EQ(rows.size(), 77u);
  EXPECT_EQ(self.out.substr(0, self.out.find('\n')), kHeader);
  for (std::size_t i = 1; i < rows.size(); i++) {
    SCOPED_TRACE(i);
    // A residue without a letter in any frame has 0 in frames_a, and its divergence is then
    // written as nan.
    const bool lettered = rows[i][10] != "0";
    EXPECT_EQ(rows[i][3], lettered ? "0" : "nan");
    // These pairs are compared as text, so that nan on both sides counts as equal, which it would
    // not as a number.
    EXPECT_EQ(rows[i][6], rows[i][7]);
    EXPECT_EQ(rows[i][8], rows[i][9]);
    EXPECT_EQ(rows[i][10], rows[i][11]);
  }
  // Models 1-5 against 6-10: their halves are models 1-2 | 3-5 and 6-7 | 8-10.
  const std::string dir = Make_Temp_Dir();
  const std::string text = Read_File(nmr);
  Write_File(dir + "/first.pdb", Models_Of(text, 1, 5));
  Write_File(dir + "/second.pdb", Models_Of(text, 6, 10));
  const Program_Outcome halves = Compare_Tool({dir + "/first.pdb", dir + "/second.pdb"});
  ASSERT_EQ(halves.status, 0) << halves.err;
  EXPECT_EQ(halves.err, "quendle-compare: A: 5 frames from 1 file, 0 files failed; B: 5 frames from 1 file, 0 files "
                        "failed; 76 residues compared\n");
  // The same sides as directories, lists and --a/--b give the same bytes.
  EXPECT_EQ(Compare_Tool({"-q", "--a", dir + "/first.pdb", "--b-list", "-"}, dir + "/second.pdb\n").out,
            halves.out);
  // JSON has no nan, so values that are nan in the table become null here. Residue 1 shows it: it
  // has no letters, its consensus is R and its frame counts are 0.
  const Program_Outcome jsonl = Compare_Tool({"-q", "-f", "jsonl", dir + "/first.pdb", dir + "/second.pdb"});
  EXPECT_EQ(jsonl.out.substr(0, jsonl.out.find('\n')),
            "{\"index\":1,\"residue\":\"1\",\"aa\":\"M\",\"jsd\":null,\"floor\":null,\"excess\":null,"
            "\"consensus_a\":\"R\",\"consensus_b\":\"R\",\"neq_a\":null,\"neq_b\":null,\"frames_a\":0,\"frames_b\":0}");
  // A side of one frame: every floor is nan.
  const Program_Outcome one = Compare_Tool({"-q", "--chain", "A", kData + "/1ubq.cif", kData + "/1ubq.cif"});
  ASSERT_EQ(one.status, 0) << one.err;
  // Half of one frame, rounded down, is none, so the first half is empty and no residue can have a
  // floor.
  for (const auto& row : Rows(one.out))
    if (row[0] != "index") {
      EXPECT_EQ(row[4], "nan");
    }
  Remove_Tree(dir);
}

TEST(CompareTool, BadInputEndsWithOneLineAndItsStatus) {
  const std::string dir = Make_Temp_Dir();
  const std::string out = dir + "/out.tsv";
  // Each case names this file with -o or, in the last one, leaves it alone; its old content must
  // survive every failure.
  Write_File(out, "before\n");
  Write_File(dir + "/empty.pdb", "");
  const std::string nmr = kData + "/1d3z.pdb";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // empty: one line, not checked further
  };
  // The first three command lines are well formed and fail on their input, with status 1. The
  // other six are refused with status 2: one side, three sides, "-" for both sides,
  // --annotate-value without --annotate, one path for two outputs, and an output that is also an
  // input. Without that last refusal the run would write over the 1d3z.pdb other tests read.
  const Case cases[] = {
      {{"-q", "-o", out, nmr, kData + "/2jo4.pdb"}, 1, "quendle-compare: B's residue 1 is 2 A, not 1 M as in A\n"},
      {{"-q", "-o", out, nmr, dir + "/empty.pdb"},
       1,
       "quendle-compare: " + dir + "/empty.pdb: file is empty\nquendle-compare: B: no frame found\n"},
      {{"-q", "-o", out, "--chain", "Z", nmr, nmr},
       1,
       "quendle-compare: " + nmr + ": models 1 to 10 have no chain 'Z'\nquendle-compare: A: no frame found\n"},
      {{"-q", "-o", out, nmr}, 2, ""},
      {{"-q", "-o", out, nmr, nmr, nmr}, 2, ""},
      {{"-q", "-o", out, "-", "-"}, 2, ""},
      {{"-q", "-o", out, "--annotate-value", "excess", nmr, nmr}, 2, ""},
      {{"-q", "-o", out, "--html", out, nmr, nmr}, 2, ""},
      {{"-q", "-o", nmr, nmr, nmr}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + std::to_string(c.status));
    const Program_Outcome r = Compare_Tool(c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    // Where no text is given above, this still demands at least one finished line on stderr.
    EXPECT_NE(r.err.find('\n'), std::string::npos);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Read_File(out), "before\n");
  }
  const Program_Outcome help = Compare_Tool({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(help.out.rfind("Usage: quendle-compare", 0), 0u);
  Remove_Tree(dir);
}

TEST(CompareTool, PicturesAndAnnotatedCopy) {
  const std::string dir = Make_Temp_Dir();
  const std::string text = Read_File(kData + "/1d3z.pdb");
  Write_File(dir + "/first.pdb", Models_Of(text, 1, 5));
  Write_File(dir + "/second.pdb", Models_Of(text, 6, 10));
  // One run writes table, page and annotated copy, so the copy can be checked against the table
  // further down.
  const Program_Outcome r = Compare_Tool({"-q", "-o", dir + "/t.tsv", "--html", dir + "/c.html", "--annotate",
                                          dir + "/a.pdb", "--annotate-value", "excess", dir + "/first.pdb",
                                          dir + "/second.pdb"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = Read_File(dir + "/c.html");
  // The title names each side's files and frames, as quendle-ensemble's does.
  const std::string title =
      "quendle-compare: A " + dir + "/first.pdb, 5 frames; B " + dir + "/second.pdb, 5 frames; chain A";
  EXPECT_NE(page.find("<title>" + title + "</title>"), std::string::npos) << page.substr(0, 600);
  EXPECT_NE(page.find("<h1>" + title + "</h1>"), std::string::npos);
  EXPECT_NE(page.find("class=\"quendle-jsd\""), std::string::npos);
  std::size_t strips = 0;
  // Counts every occurrence in the whole page, wherever it stands, so any further mention of the
  // name changes the number.
  for (std::size_t at = page.find("quendle-strip"); at != std::string::npos; at = page.find("quendle-strip", at + 1))
    strips++;
  EXPECT_EQ(strips, 4u);  // 76 residues: two rows, A's and B's strip in each
  // The copy: each residue's CA carries its excess (-1.00 where nan).
  const auto rows = Rows(Read_File(dir + "/t.tsv"));
  std::istringstream copy(Read_File(dir + "/a.pdb"));
  std::size_t checked = 0;
  // Stops after 76 CA atoms, one for each row of the table; atoms that follow them in the copy are
  // not looked at.
  for (std::string line; checked < 76 && std::getline(copy, line);) {
    // The blanks around CA matter: " CA " is the alpha carbon, whereas calcium is written "CA  ".
    // Testing for ATOM first also keeps substr away from short lines such as END.
    if (line.compare(0, 4, "ATOM") != 0 || line.substr(12, 4) != " CA ") continue;
    // The + 1 skips the header. This pairs atoms with rows by order alone, so table and copy must
    // list the residues in the same order.
    const std::string& excess = rows[checked + 1][5];
    std::string want;
    ASSERT_TRUE(quendle::Format_B_Factor(excess == "nan" ? std::nan("") : std::stod(excess), want));
    // The B factor fills columns 61 to 66, aligned to the right: "-1.00" has five characters and
    // gets one blank in front.
    EXPECT_EQ(line.substr(60, 6), std::string(6 - want.size(), ' ') + want) << line;
    checked++;
  }
  // Without this, a copy with too few CA atoms would end the loop early and pass.
  EXPECT_EQ(checked, 76u);
  Remove_Tree(dir);
}

// docs/compare.md shows this run, cut with "..."; it must not drift.
TEST(CompareTool, DocumentedExampleIsWhatTheToolWrites) {
  Program_Run example;
  example.binary = QUENDLE_COMPARE_BINARY;
  example.args = {"tests/data/1d3z_models_1_5_ca.pdb", "tests/data/1d3z_models_6_10_ca.pdb"};
  // The paths are relative because the page shows them that way, so the tool has to run from the
  // source directory.
  example.cwd = QUENDLE_SOURCE_DIR;
  const Program_Outcome r = Run_Program(example);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  // getline removes the line break, and it is put back so that the lines can be joined into the
  // text of the page.
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  ASSERT_EQ(lines.size(), 77u);
  const std::string shown = "$ quendle-compare " + example.args[0] + " " + example.args[1] + "\n" + lines[0] +
                            lines[1] + lines[2] + lines[3] + "...\n" + lines[8] + lines[9] + lines[10] + "...\n" +
                            lines[70] + lines[71] + lines[72] + "...\n" + r.err + "```";
  const std::string doc = Read_File(std::string(QUENDLE_SOURCE_DIR) + "/docs/compare.md");
  EXPECT_NE(doc.find(shown), std::string::npos) << shown;
  // And the title of its page.
  const std::string dir = Make_Temp_Dir();
  // The options go in front of the two file names, which keep their relative form and so appear in
  // the title as the page quotes them.
  example.args.insert(example.args.begin(), {"-q", "-o", dir + "/t.tsv", "--html", dir + "/c.html"});
  ASSERT_EQ(Run_Program(example).status, 0);
  const std::string page = Read_File(dir + "/c.html");
  const std::size_t at = page.find("<title>"), end = page.find("</title>");
  ASSERT_LT(at, end);
  // 7 is the length of "<title>". The page must hold the title between backticks, so a longer
  // title that merely contains it does not count.
  EXPECT_NE(doc.find("`" + page.substr(at + 7, end - at - 7) + "`"), std::string::npos);
  Remove_Tree(dir);
}

}  // namespace
