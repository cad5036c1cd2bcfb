// Ensembles: the per-residue statistics on frames whose letters are known,
// the residue check, and quendle-ensemble run as users run it, against
// quendle-batch's letters of every model counted here independently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ensemble/Ensemble_Statistics.h"
#include "ensemble/Ensemble_Table.h"
#include "batch_runner.h"

namespace {

using quendle::Ensemble_Accumulator;
using quendle::Ensemble_Options;
using quendle::Ensemble_Statistics;
using quendle::Residue_Labels;

const std::string kData = QUENDLE_TEST_DATA;

// Order matters here: label i belongs to the i-th character of the sequence and of every frame's
// letters.
Residue_Labels Labels_Of(const std::vector<std::string>& names) {
  Residue_Labels l;
  for (const std::string& s : names) l.push_back(s);
  return l;
}

// Runs frames through a fresh accumulator. frames must not be empty, because frames[0] sets the
// residue count, and the others must be as long as it, since add_letters gets a bare pointer with
// no length. The residues are dummies: label "1" and amino acid A throughout, which is why the
// table test below expects those two values. The nullptr means that no profile comes with the
// letters.
Ensemble_Statistics Statistics_Of(const std::vector<std::string>& frames, bool keep = false) {
  Ensemble_Options options;
  options.keep_letters = keep;
  Ensemble_Accumulator acc(options);
  acc.set_residues(Labels_Of(std::vector<std::string>(frames[0].size(), "1")), std::string(frames[0].size(), 'A'));
  for (const std::string& f : frames) acc.add_letters(f.data(), nullptr);
  return acc.statistics();
}

TEST(EnsembleStatistics, CountsNeqChangeRateAndConsensus) {
  // Columns: 0 always H; 1 H,E,H,E (a tie, then changes every frame); 2 never
  // a letter; 3 letters only in frames 1 and 3 (no consecutive pair); 4 two
  // letters in three frames with an R between.
  const Ensemble_Statistics s = Statistics_Of({"HHRRA", "HERBR", "HHRRB", "HERBB"}, true);
  ASSERT_EQ(s.frames, 4);
  ASSERT_EQ(s.residues.size(), 5u);
  const auto& r = s.residues;
  // Counts are indexed by letter minus 'A', so A is 0, H is 7 and R, the mark for no letter, is
  // 17.
  EXPECT_EQ(r[0].counts['H' - 'A'], 4);
  EXPECT_EQ(r[0].neq, 1.0);
  EXPECT_EQ(r[0].change_rate, 0.0);
  EXPECT_EQ(r[0].consensus, 'H');
  EXPECT_EQ(r[1].consensus, 'E');  // E and H tie: the earlier letter
  // Two letters at frequency 1/2 each give exp(ln 2) = 2. The exponential need not land exactly on
  // 2, hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(r[1].neq, 2.0);
  // H, E, H, E holds three consecutive pairs and all three differ, so the rate is 3/3.
  EXPECT_EQ(r[1].change_rate, 1.0);
  EXPECT_EQ(r[1].frequencies['E' - 'A'], 0.5);
  // R has its own count but is no letter: with R in all four frames nothing is left to divide by,
  // so neq, the change rate and the frequencies are NaN while the consensus still reads R.
  EXPECT_EQ(r[2].counts[17], 4);
  EXPECT_TRUE(std::isnan(r[2].neq) && std::isnan(r[2].change_rate) && std::isnan(r[2].frequencies[0]));
  EXPECT_EQ(r[2].consensus, 'R');
  // Reading down the column gives R, B, R, B. The two B's are the only letters, so neq is 1, but
  // no two neighbouring frames both have a letter, so the change rate has no pair to count and is
  // NaN rather than 0.
  EXPECT_EQ(r[3].counts['B' - 'A'], 2);
  EXPECT_TRUE(std::isnan(r[3].change_rate));
  EXPECT_EQ(r[3].neq, 1.0);
  // A, B, B with R in frame 1: pairs (2,3) only, letters equal.
  EXPECT_EQ(r[4].counts[0] + r[4].counts[1] + r[4].counts[17], 4);
  // The column is A, R, B, B. Joining A to B across the R would give one change in two pairs, 0.5;
  // 0 shows that a frame without a letter breaks the chain of pairs.
  EXPECT_EQ(r[4].change_rate, 0.0);
  EXPECT_EQ(r[4].consensus, 'B');
  // Frequencies are taken over the three frames with a letter, not over all four: A is 1/3 and B
  // is 2/3, about 1.89 in all.
  EXPECT_DOUBLE_EQ(r[4].neq, std::exp(-(1.0 / 3 * std::log(1.0 / 3) + 2.0 / 3 * std::log(2.0 / 3))));
  ASSERT_TRUE(s.has_letters);
  EXPECT_EQ(s.letters[1], "HERBR");
  // Without keeping letters, nothing grows with the frames.
  EXPECT_TRUE(Statistics_Of({"HH", "HH"}).letters.empty());
}

TEST(EnsembleStatistics, MeanProfileOverFramesWithALetter) {
  Ensemble_Options options;
  options.profiles = true;
  Ensemble_Accumulator acc(options);
  acc.set_residues(Labels_Of({"1", "2"}), "AG");
  // A profile is one flat array, 17 values per residue and residue after residue, so two residues
  // need 34 and the second row starts at index 17. R has no column.
  std::vector<double> p(34, 0.0), q(34, 0.0);
  p[7] = 1.0;                // residue 1: H with certainty
  // The -1 is a trap: had this row been averaged in, mean_profile[0] of residue 2 would be (-1 +
  // 0) / 2 = -0.5 instead of the 0 checked below.
  p[17] = -1;                // residue 2: R, its row never read as a probability
  q[7] = 0.5, q[4] = 0.5;    // residue 1: half H, half E
  q[17 + 4] = 1.0;           // residue 2: E
  acc.add_letters("HR", p.data());
  acc.add_letters("HE", q.data());
  const Ensemble_Statistics s = acc.statistics();
  // Both frames have a letter here, so H is (1 + 0.5) / 2 = 0.75 and E is (0 + 0.5) / 2 = 0.25.
  EXPECT_EQ(s.residues[0].mean_profile[7], 0.75);
  EXPECT_EQ(s.residues[0].mean_profile[4], 0.25);
  // Only the second frame counts for residue 2, so the sum is divided by 1; dividing by both
  // frames would give 0.5.
  EXPECT_EQ(s.residues[1].mean_profile[4], 1.0);
  EXPECT_EQ(s.residues[1].mean_profile[0], 0.0);
}

TEST(EnsembleStatistics, FramesOfOtherResiduesAreNamed) {
  Ensemble_Accumulator acc;
  acc.set_residues(Labels_Of({"26", "27", "27A"}), "MKG");
  struct Case {
    std::vector<std::string> labels;
    std::string sequence;
    std::string reason;
  };
  // An empty reason means the residues agree. Label and amino acid are both compared, as the
  // second and third cases show by changing one at a time, and a chain that is too short or too
  // long has its own wording. Positions in the messages count from 1.
  const Case cases[] = {
      {{"26", "27", "27A"}, "MKG", ""},
      {{"26", "27", "27B"}, "MKG", "residue 3 is 27B G, not 27A G as in the first frame"},
      {{"26", "27", "27A"}, "MKA", "residue 3 is 27A A, not 27A G as in the first frame"},
      {{"26", "27"}, "MK", "ends after 2 residues, before residue 3 (27A G) of the first frame's 3"},
      {{"26", "27", "27A", "28"}, "MKGV", "residue 4 is 28 V, past the end of the first frame's 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(acc.mismatch(Labels_Of(c.labels), c.sequence), c.reason);
}

TEST(EnsembleTable, NumbersAndMarkers) {
  std::string out;
  // Residue 1 is R in all three frames, which exercises the nan fields; residue 3 reads E, H, H
  // and exercises the digits.
  const Ensemble_Statistics s = Statistics_Of({"RHE", "RHH", "RHH"});
  quendle::Append_Ensemble_Tsv(s, false, out);
  std::istringstream lines(out);
  std::string header, row1, row3;
  std::getline(lines, header);
  std::getline(lines, row1);
  // This read takes the row of residue 2, which is not checked; the next call overwrites it with
  // the row of residue 3.
  std::getline(lines, row3);
  std::getline(lines, row3);
  EXPECT_EQ(header,
            "index\tresidue\taa\tconsensus\tneq\tchange_rate\tframes\tA\tB\tC\tD\tE\tF\tG\tH\tI\tJ\tK\tL\tM\tN"
            "\tO\tP\tQ\tR");
  EXPECT_EQ(row1, "1\t1\tA\tR\tnan\tnan\t3\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t3");
  // E, H, H: neq exp(-(1/3 ln 1/3 + 2/3 ln 2/3)), one change in two pairs.
  EXPECT_EQ(row3.substr(0, 33), "3\t1\tA\tH\t1.8898815748423097\t0.5\t3\t");
}

// ---- the tool ---------------------------------------------------------------------

Program_Outcome Run_Binary(const char* binary, const std::vector<std::string>& args) {
  Program_Run run;
  run.binary = binary;
  run.args = args;
  return Run_Program(run);
}

Program_Outcome Ensemble(const std::vector<std::string>& args) { return Run_Binary(QUENDLE_ENSEMBLE_BINARY, args); }

Program_Outcome Batch(const std::vector<std::string>& args) { return Run_Binary(QUENDLE_BATCH_BINARY, args); }

// Splits tab-separated text into rows of fields, with the header as row 0, so data row k sits at
// index k when counted from 1. An empty field between tabs is kept, but an empty one at the end of
// a line is dropped, because getline finds nothing after the last tab.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream cut(line);
    while (std::getline(cut, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

TEST(EnsembleTool, CountsAreWhatEveryModelsLettersGive) {
  for (const char* entry : {"1d3z.pdb", "2jo4.pdb", "2jo4.cif.gz"}) {
    SCOPED_TRACE(entry);
    const std::string path = kData + "/" + entry;
    const Program_Outcome batch = Batch({"-q", "-m", "all", path});
    ASSERT_EQ(batch.status, 0) << batch.err;
    // Letters of each model's first chain, counted per position.
    std::vector<std::map<char, int>> counted;
    std::vector<std::string> letters;
    const auto batch_rows = Rows(batch.out);
    for (std::size_t i = 1; i < batch_rows.size(); i++) {
      // Field 1 is the model and field 5 the letters. A row with the same model as the row before
      // it is a further chain, which quendle-ensemble does not use by default. Row 1 is exempt
      // because the row before it is the header.
      if (i > 1 && batch_rows[i][1] == batch_rows[i - 1][1]) continue;  // not the model's first chain
      letters.push_back(batch_rows[i][5]);
      // Makes room on the first model and changes nothing on later ones, as long as the models
      // have equally many residues; a shorter one would throw away counts already made.
      counted.resize(letters.back().size());
      for (std::size_t k = 0; k < letters.back().size(); k++) counted[k][letters.back()[k]]++;
    }
    ASSERT_EQ(letters.size(), 10u);
    const Program_Outcome ens = Ensemble({"-q", path});
    ASSERT_EQ(ens.status, 0) << ens.err;
    EXPECT_EQ(ens.err, "");
    const auto rows = Rows(ens.out);
    ASSERT_EQ(rows.size(), counted.size() + 1);
    for (std::size_t k = 0; k < counted.size(); k++) {
      // Seven leading fields, then the 18 counts from A to R.
      ASSERT_EQ(rows[k + 1].size(), 25u);
      EXPECT_EQ(rows[k + 1][0], std::to_string(k + 1));
      EXPECT_EQ(rows[k + 1][6], "10");
      // Looking up a letter that was not seen at this position inserts a 0 in the map, which is
      // the count the table has to show.
      for (int c = 0; c < 18; c++)
        EXPECT_EQ(rows[k + 1][7 + c], std::to_string(counted[k]['A' + c])) << k << " " << char('A' + c);
    }
    // The letters of every frame, in order.
    const std::string dir = Make_Temp_Dir();
    const Program_Outcome framed = Ensemble({"-q", "--frames", dir + "/frames.tsv", "-o", dir + "/t.tsv", path});
    ASSERT_EQ(framed.status, 0) << framed.err;
    // Asking for the frames as well, and writing to a file instead of standard output, must not
    // change the table by a byte.
    EXPECT_EQ(Read_File(dir + "/t.tsv"), ens.out);
    const auto frame_rows = Rows(Read_File(dir + "/frames.tsv"));
    ASSERT_EQ(frame_rows.size(), 11u);
    EXPECT_EQ(frame_rows[0], (std::vector<std::string>{"frame", "source", "model", "letters"}));
    // Frame and model numbers coincide only because a single file is read and its models 1 to 10
    // each give a frame.
    for (int f = 0; f < 10; f++)
      EXPECT_EQ(frame_rows[f + 1], (std::vector<std::string>{std::to_string(f + 1), path, std::to_string(f + 1),
                                                             letters[f]}));
    // rmdir removes only an empty directory, so the files have to go first.
    std::remove((dir + "/frames.tsv").c_str());
    std::remove((dir + "/t.tsv").c_str());
    rmdir(dir.c_str());
  }
}

TEST(EnsembleTool, ChainFormatsAndFasta) {
  const std::string path = kData + "/2jo4.pdb";
  const Program_Outcome b = Ensemble({"-q", "--chain", "B", "-f", "jsonl", "--profiles", path});
  ASSERT_EQ(b.status, 0) << b.err;
  const std::string first = b.out.substr(0, b.out.find('\n'));
  // The 60 characters stop inside "null": JSON has no NaN, so a residue without a letter gets null
  // for neq.
  EXPECT_EQ(first.substr(0, 60), "{\"index\":1,\"residue\":\"24\",\"aa\":\"A\",\"consensus\":\"R\",\"neq\":nul");
  // With R in all ten models there is no frame to average a profile over, so the p_ values are
  // null too.
  EXPECT_NE(first.find("\"R\":10,\"p_A\":null"), std::string::npos);
  // The table goes to /dev/null so that standard output holds the frames alone.
  const Program_Outcome fasta = Ensemble({"-q", "-o", "/dev/null", "--frames", "-", "--frames-format", "fasta", path});
  ASSERT_EQ(fasta.status, 0) << fasta.err;
  EXPECT_EQ(fasta.out.substr(0, fasta.out.find('\n')), ">1 " + path + " 1");
  // Both files of an NMR entry in the two formats give the same table.
  EXPECT_EQ(Ensemble({"-q", path}).out, Ensemble({"-q", kData + "/2jo4.cif.gz"}).out);
}

TEST(EnsembleTool, BadInputEndsWithOneLineAndItsStatus) {
  const std::string dir = Make_Temp_Dir();
  const std::string out = dir + "/out.tsv";
  // A marker text: finding it unchanged after a failed run shows that the output file was neither
  // truncated nor replaced.
  Write_File(out, "before\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string nmr = kData + "/1d3z.pdb";
  // Status 1 stands for input that could not be used, status 2 for a command line that cannot be
  // run: a frames format without --frames, an unknown format, no input, or one file named for two
  // outputs. In the first case the ten models of 1d3z are frames 1 to 10, so the first model of
  // 2jo4 is frame 11.
  const Case cases[] = {
      // Frames of other residues: the run stops and the output is left alone.
      {{"-q", "-o", out, nmr, kData + "/2jo4.pdb"},
       1,
       "quendle-ensemble: " + kData + "/2jo4.pdb: model 1 (frame 11): residue 1 is 2 A, not 1 M as in the first frame\n"},
      {{"-q", "-o", out, "--chain", "Z", nmr}, 1,
       "quendle-ensemble: " + nmr + ": models 1 to 10 have no chain 'Z'\nquendle-ensemble: no frame found\n"},
      {{"-q", "-o", out, kData + "/mmcif_broken_short_row.cif"}, 1, ""},
      {{"-q", "-o", out, "--frames-format", "fasta", nmr}, 2, ""},
      {{"-q", "-o", out, "-f", "xml", nmr}, 2, ""},
      {{"-q", "-o", out}, 2, ""},
      {{"-q", "-o", out, "--frames", out, nmr}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Program_Outcome r = Ensemble(c.args);
    EXPECT_EQ(r.status, c.status);
    // An empty err leaves the wording open; the check after it still requires a complete line on
    // standard error.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.err.find('\n') != std::string::npos, true);
    EXPECT_EQ(Read_File(out), "before\n");
    EXPECT_EQ(r.out, "");
  }
  // A file that fails among good ones: named, left out, status 1, table written.
  const Program_Outcome mixed = Ensemble({"-q", "-o", out, dir + "/missing.pdb", nmr});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.err, "quendle-ensemble: " + dir + "/missing.pdb: cannot open: No such file or directory\n");
  // The file that could not be opened leaves no trace in the table, which equals that of a run on
  // the good file alone.
  EXPECT_EQ(Read_File(out), Ensemble({"-q", nmr}).out);
  // An output that cannot be written.
  const Program_Outcome full = Ensemble({"-q", "-o", "/dev/full", nmr});
  // On Linux /dev/full opens normally and fails on writing, so this covers an error that shows up
  // only once output is written, unlike the cases above.
  EXPECT_EQ(full.status, 2);
  EXPECT_NE(full.err.find("/dev/full"), std::string::npos);
  std::remove(out.c_str());
  rmdir(dir.c_str());
}

// The MODEL blocks of a PDB file (MODEL to ENDMDL), and what lies before and
// after them.
struct Model_Blocks {
  std::string head, tail;
  std::vector<std::string> models;
};

// Cuts the text so that head, the models in order and tail join up to the same file again, letting
// a test swap a single block. Text between an ENDMDL and the next MODEL would move to tail, and a
// last line without a newline gains one.
Model_Blocks Blocks_Of(const std::string& text) {
  Model_Blocks b;
  std::istringstream in(text);
  std::string* at = &b.head;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 5, "MODEL") == 0) {
      b.models.emplace_back();
      // Has to be set again after each emplace_back, which may move the strings and leave an older
      // pointer into the vector dangling.
      at = &b.models.back();
    }
    *at += line + "\n";
    // Switches after the line is appended, so ENDMDL stays with its model.
    if (line.compare(0, 6, "ENDMDL") == 0) at = &b.tail;
  }
  return b;
}

// A model without the chain (an empty MODEL, waters only, no CA) is named,
// left out, status 1; change_rate makes no pair across it.
TEST(EnsembleTool, AModelWithoutTheChainIsNamedAndBreaksThePairs) {
  const Model_Blocks nmr = Blocks_Of(Read_File(kData + "/1d3z.pdb"));
  ASSERT_EQ(nmr.models.size(), 10u);
  // Each model's letters, from quendle-batch on the whole file.
  const Program_Outcome batch = Batch({"-q", "-m", "all", kData + "/1d3z.pdb"});
  ASSERT_EQ(batch.status, 0) << batch.err;
  std::vector<std::string> letters;
  const auto batch_rows = Rows(batch.out);
  // No filter for the first chain is needed as in the test above: the count of ten checked next
  // shows one row per model.
  for (std::size_t i = 1; i < batch_rows.size(); i++) letters.push_back(batch_rows[i][5]);
  ASSERT_EQ(letters.size(), 10u);

  const std::string water = "HETATM 1233  O   HOH A 101      10.000  10.000  10.000  1.00 10.00           O\n";
  std::string no_ca;
  {
    // Drops the CA records and keeps the other atoms, so the model has atoms but no CA. compare
    // throws for a line shorter than 12 characters, so the lines of this block must be at least
    // that long, MODEL and ENDMDL included.
    std::istringstream in(nmr.models[3]);
    for (std::string line; std::getline(in, line);)
      if (line.compare(12, 4, " CA ") != 0) no_ca += line + "\n";
  }
  struct Case {
    const char* name;
    int model;                 // the model replaced, from 1
    std::string replacement;   // its new MODEL block
    std::vector<std::string> options;
    const char* reason;
  } cases[] = {
      {"empty MODEL", 4, "MODEL        4\nENDMDL\n", {}, "model 4 has no chain"},
      {"waters only", 4, "MODEL        4\n" + water + "ENDMDL\n", {}, "model 4 has no chain"},
      {"waters only, chain named", 4, "MODEL        4\n" + water + "ENDMDL\n", {"--chain", "A"},
       "model 4 has no chain 'A'"},
      {"no CA", 4, no_ca, {}, "model 4 has no chain"},
      {"empty last model", 10, "MODEL       10\nENDMDL\n", {}, "model 10 has no chain"},
  };
  const std::string dir = Make_Temp_Dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = nmr.head;
    // Model numbers start at 1 and the vector at 0. The replacement keeps its place in the file,
    // so the models around it stay in order.
    for (int m = 1; m <= 10; m++) text += m == c.model ? c.replacement : nmr.models[m - 1];
    text += nmr.tail;
    const std::string path = dir + "/gap.pdb";
    Write_File(path, text);
    std::vector<std::string> args = c.options;
    args.push_back(path);
    const Program_Outcome r = Ensemble(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quendle-ensemble: " + path + ": " + c.reason +
                         "\nquendle-ensemble: 9 frames of 76 residues from 1 file, 0 files failed, 1 model left out\n");
    // change_rate over the consecutive pairs that do not span the gap.
    const auto rows = Rows(r.out);
    ASSERT_EQ(rows.size(), 77u);
    for (std::size_t k = 0; k < 76; k++) {
      long long pairs = 0, changes = 0;
      for (int m = 1; m < 10; m++) {
        // The pair is models m and m + 1, and it is skipped if either one is the replaced model.
        // Without model 4, pairs 3-4 and 4-5 go and 7 of the 9 remain; without model 10 only 9-10
        // goes and 8 remain. Joining 3 to 5 would add a pair and could change the rate.
        if (m == c.model || m + 1 == c.model) continue;
        const char a = letters[m - 1][k], b = letters[m][k];
        if (a == 'R' || b == 'R') continue;
        pairs++;
        changes += a != b;
      }
      EXPECT_EQ(rows[k + 1][6], "9");
      if (pairs == 0) {
        EXPECT_EQ(rows[k + 1][5], "nan") << k;
      } else {
        // Compared exactly: the number in the table must read back as the same double.
        EXPECT_EQ(std::strtod(rows[k + 1][5].c_str(), nullptr), static_cast<double>(changes) / pairs) << k;
      }
    }
    std::remove(path.c_str());
  }
  rmdir(dir.c_str());
}

// A file read in parts that fails after some of them keeps the frames
// taken before and says how many; the table holds exactly those.
TEST(EnsembleTool, AFileThatFailsLateKeepsTheFramesTakenBefore) {
  // The CA records of 1d3z's models (76 and MODEL, TER, ENDMDL), 1000 times.
  const Model_Blocks nmr = Blocks_Of(Read_File(kData + "/1d3z.pdb"));
  std::vector<std::string> ca_models;
  for (const std::string& model : nmr.models) {
    std::string kept;
    std::istringstream in(model);
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 4, "ATOM") != 0 || line.compare(12, 4, " CA ") == 0) kept += line + "\n";
    ca_models.push_back(kept);
  }
  std::string text;
  for (int m = 0; m < 1000; m++) text += ca_models[m % 10];
  text += "MODEL\nATOM      1  CA  MET A   1       1.000\n";
  const std::string dir = Make_Temp_Dir();
  const std::string path = dir + "/cut.pdb";
  Write_File(path, text);
  const Program_Outcome r = Ensemble({path});
  EXPECT_EQ(r.status, 1);
  const std::string prefix = "quendle-ensemble: " + path + ":" + std::to_string(79 * 1000 + 2) +
                             ": line too short: 38 characters where an ATOM/HETATM CA record needs at least 46 (after ";
  ASSERT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
  // The count follows the prefix directly, and atoll stops at the first character after its
  // digits.
  const long long taken = std::atoll(r.err.c_str() + prefix.size());
  // The number depends on how the file is divided for reading, so only its bounds are fixed: some
  // frames were taken before the failure, but not all 1000. The checks below then tie the table
  // and the summary to this same number.
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, 1000);
  const auto rows = Rows(r.out);
  ASSERT_EQ(rows.size(), 77u);
  EXPECT_EQ(rows[1][6], std::to_string(taken));
  // The file counts twice in the summary, as one that gave frames and as one that failed.
  EXPECT_NE(r.err.find("frames of it were taken)\nquendle-ensemble: " + std::to_string(taken) +
                       " frames of 76 residues from 1 file, 1 file failed\n"),
            std::string::npos)
      << r.err;
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

// Residue numbers that wrap past 9999 (large simulation systems): every
// residue is read, in quendle-batch and quendle-ensemble alike.
TEST(EnsembleTool, WrappedResidueNumbersReadEveryResidue) {
  std::string chain;
  char line[96];
  for (int i = 1; i <= 25000; i++) {
    // The residue number has four columns, so it runs to 9999, then 0, and starts over: residues
    // 1, 10001 and 20001 share the number 1. A reader that took a repeated number for a residue
    // already seen would keep 10000 of the 25000. The atoms lie in rows of 100, which keeps y at
    // 2500.000 or less, the widest value that fits its eight columns.
    std::snprintf(line, sizeof line, "ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00 10.00           C\n",
                  i % 100000, i % 10000, 3.8 * (i % 100), 10.0 * (i / 100), 0.0);
    chain += line;
  }
  std::string text;
  for (int m = 1; m <= 3; m++) text += "MODEL        " + std::to_string(m) + "\n" + chain + "ENDMDL\n";
  const std::string dir = Make_Temp_Dir();
  const std::string path = dir + "/wrapped.pdb";
  Write_File(path, text + "END\n");
  const Program_Outcome r = Ensemble({"-o", "/dev/null", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "quendle-ensemble: 3 frames of 25000 residues from 1 file, 0 files failed\n");
  const Program_Outcome b = Batch({"-q", "-m", "all", path});
  EXPECT_EQ(b.status, 0) << b.err;
  const auto rows = Rows(b.out);
  ASSERT_EQ(rows.size(), 4u);
  // Field 3 is the number of residues read for that model's chain.
  for (int m = 1; m <= 3; m++) EXPECT_EQ(rows[m][3], "25000");
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

// The README and the tool's page show this run, cut with "..."; it must not drift.
TEST(EnsembleTool, ReadmeExampleIsWhatTheToolWrites) {
  Program_Run example;
  example.binary = QUENDLE_ENSEMBLE_BINARY;
  example.args = {"tests/data/1d3z.pdb"};
  // The documented command names its file relative to the source directory, so the tool has to run
  // from there.
  example.cwd = QUENDLE_SOURCE_DIR;
  const Program_Outcome r = Run_Program(example);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 77u);
  // Rebuilds the documented block: the command, the header, rows 1 to 3, row 20, the summary from
  // standard error and the closing fence. Both pages must contain it character for character, so a
  // change to the table or the summary means editing both.
  const std::string shown = "$ quendle-ensemble tests/data/1d3z.pdb\n" + lines[0] + "\n" + lines[1] + "\n" +
                            lines[2] + "\n" + lines[3] + "\n...\n" + lines[20] + "\n...\n" + r.err + "```";
  for (const char* page : {"/README.md", "/docs/quendle-ensemble.md"})
    EXPECT_NE(Read_File(std::string(QUENDLE_SOURCE_DIR) + page).find(shown), std::string::npos) << page << "\n" << shown;
}

TEST(EnsembleTool, HelpAndVersion) {
  const Program_Outcome help = Ensemble({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: quendle-ensemble"), std::string::npos);
  const Program_Outcome version = Ensemble({"-V"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // version number open.
  EXPECT_EQ(version.out.rfind("quendle-ensemble ", 0), 0u);
}

}  // namespace
