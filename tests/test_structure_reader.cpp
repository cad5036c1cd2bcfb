// The reading interface on PDB input, plain and gzip: the legacy rules kept
// bit for bit, chain and model selection, byte sources and broken input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/Quendle.h"
#include "read/Residue_Rules.h"
#include "read/Structure_Reader.h"
#include "fifo_watchdog.h"
#include "gzip_bytes.h"
#include "tool_runner.h"

namespace {

using quendle::Chain_Choice;
using quendle::Model_Choice;
using quendle::Read_Options;
using quendle::Read_Outcome;

const std::string kData = QUENDLE_TEST_DATA;
const std::string kExamples = QUENDLE_EXAMPLES;

const Read_Options kFirstFirst{Chain_Choice::First, Model_Choice::First};
const Read_Options kAllFirst{Chain_Choice::All, Model_Choice::First};
const Read_Options kFirstAll{Chain_Choice::First, Model_Choice::All};
const Read_Options kAllAll{Chain_Choice::All, Model_Choice::All};
const Read_Options kEveryChoice[] = {kFirstFirst, kAllFirst, kFirstAll, kAllAll};

// One gzip member of `bytes`.
std::string Gzip(const std::string& bytes, int level = 6) {
  return quendle_test::Gzip_Member(bytes, level);
}

Read_Outcome Read_Bytes(const std::string& bytes, const Read_Options& options = kFirstFirst) {
  quendle::Memory_Source source(bytes.data(), bytes.size());
  return quendle::Read_Structure(source, "mem.pdb", options);
}

// Hands out its bytes one at a time, as a slow pipe might.
class Trickle_Source : public quendle::Byte_Source {
public:
  explicit Trickle_Source(const std::string& bytes) : bytes_(bytes) {}
  long read(char* buffer, std::size_t size) override {
    if (pos_ == bytes_.size() || size == 0) return 0;
    buffer[0] = bytes_[pos_++];
    return 1;
  }

private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Model, chain, sequence of every chain, and the coordinates bit for bit.
std::string Summary(const Read_Outcome& r) {
  if (!r.ok) return "failed: " + r.failure.message();
  std::string s;
  for (const auto& c : r.chains) {
    s += std::to_string(c.model) + "/" + c.chain + "/" + c.sequence + ";";
    EXPECT_EQ(c.sequence.size(), c.ca.size());
  }
  return s;
}

bool Same_Coordinates(const Read_Outcome& a, const Read_Outcome& b) {
  if (a.chains.size() != b.chains.size()) return false;
  for (std::size_t i = 0; i < a.chains.size(); i++) {
    const auto& p = a.chains[i].ca;
    const auto& q = b.chains[i].ca;
    if (p.size() != q.size()) return false;
    for (std::size_t k = 0; k < p.size(); k++)
      if (std::memcmp(&p[k].x, &q[k].x, sizeof(double)) != 0 ||
          std::memcmp(&p[k].y, &q[k].y, sizeof(double)) != 0 ||
          std::memcmp(&p[k].z, &q[k].z, sizeof(double)) != 0)
        return false;
  }
  return true;
}

std::vector<std::string> Pdb_Fixtures() {
  return {kExamples + "/1ubq.pdb",           kData + "/1a0q.pdb",
          kData + "/1d3z.pdb",               kData + "/2jo4.pdb",
          kData + "/altloc_duplicate.pdb",   kData + "/calcium_and_modified.pdb",
          kData + "/insertion_code_and_repeat.pdb", kData + "/models_endmdl.pdb",
          kData + "/two_chains.pdb",         kData + "/chain_change_without_ter.pdb"};
}

// First chain, first model: the Quendle run's reader, bit for bit, on every
// file whose residue keys do not come back after other residues (there the
// reading interface reads a new residue; see ResidueKeysThatComeBack). The
// letters agree wherever the Quendle run's table knows the name; beyond its
// twenty names the readers' table knows more (MSE is M there, X here).
TEST(StructureReader, FirstChainOfPdbIsWhatQuendleReads) {
  for (const std::string& path : Pdb_Fixtures()) {
    SCOPED_TRACE(path);
    if (path == kData + "/insertion_code_and_repeat.pdb") continue;
    const Pdb_Read_Result counted = Read_CA_Trace(path, nullptr, nullptr, INT_MAX);
    std::vector<XYZ> points(counted.count);
    std::vector<char> seq(counted.count + 1);
    ASSERT_EQ(Read_CA_Trace(path, points.data(), seq.data(), counted.count).count, counted.count);

    const Read_Outcome r = quendle::Read_Structure(path);
    ASSERT_TRUE(r.ok) << r.failure.message();
    EXPECT_EQ(r.format, quendle::Structure_Format::Pdb);
    ASSERT_EQ(r.chains.size(), 1u);
    const std::string classic(seq.data());
    ASSERT_EQ(r.chains[0].sequence.size(), classic.size());
    for (std::size_t i = 0; i < classic.size(); i++)
      if (classic[i] != 'X') {
        EXPECT_EQ(r.chains[0].sequence[i], classic[i]) << i;
      }
    Read_Outcome legacy;
    legacy.chains.resize(1);
    legacy.chains[0].ca = points;
    EXPECT_TRUE(Same_Coordinates(r, legacy));
  }
}

// A gzip stream gives exactly what the plain file gives, however the bytes
// arrive: one member, several members, a byte at a time.
TEST(StructureReader, GzipGivesWhatThePlainFileGives) {
  for (const std::string& path : Pdb_Fixtures()) {
    const std::string plain = Read_File(path);
    const std::string half = plain.substr(0, plain.size() / 2);
    const std::string members = Gzip(half, 1) + Gzip(plain.substr(half.size()), 9);
    for (const Read_Options& options : kEveryChoice) {
      SCOPED_TRACE(path + " chains " + std::to_string(int(options.chains)) + " models " +
                   std::to_string(int(options.models)));
      const Read_Outcome expected = quendle::Read_Structure(path, options);
      for (const std::string& gz : {Gzip(plain), members}) {
        const Read_Outcome r = Read_Bytes(gz, options);
        EXPECT_TRUE(r.compressed);
        EXPECT_EQ(Summary(r), Summary(expected));
        EXPECT_TRUE(Same_Coordinates(r, expected));
      }
      if (plain.size() < 20000) {
        Trickle_Source slow(Gzip(plain));
        const Read_Outcome r = quendle::Read_Structure(slow, "slow", options);
        EXPECT_EQ(Summary(r), Summary(expected));
        EXPECT_TRUE(Same_Coordinates(r, expected));
      }
    }
  }
}

struct Selection_Case {
  const char* fixture;
  Read_Options options;
  const char* chains;  // model/chain/sequence; ...
};

TEST(StructureReader, SelectsChainsAndModels) {
  const Selection_Case cases[] = {
      // TER ends the first chain; all chains also end at TER.
      {"two_chains.pdb", kFirstFirst, "1/A/AC;"},
      {"two_chains.pdb", kAllFirst, "1/A/AC;1/B/DE;"},
      // ENDMDL ends the first model; every model counts from 1.
      {"models_endmdl.pdb", kFirstFirst, "1/A/FG;"},
      {"models_endmdl.pdb", kFirstAll, "1/A/FG;2/A/HI;"},
      {"models_endmdl.pdb", kAllAll, "1/A/FG;2/A/HI;"},
      // Without TER the first chain runs on (the Quendle rule); all chains
      // end where the chain ID changes; a HETATM-only run holding an atom
      // named CA (a ligand) is no chain; a HETATM residue inside a chain is.
      {"chain_change_without_ter.pdb", kFirstFirst, "1/A/AMGDX;"},
      {"chain_change_without_ter.pdb", kAllFirst, "1/A/AMG;1/B/D;"},
      // Alternate locations: the first CA of a residue wins.
      {"altloc_duplicate.pdb", kAllAll, "1/A/ASG;"},
      // A calcium ion is not a CA; MSE reads as M, lower-case "ala" as X.
      {"calcium_and_modified.pdb", kAllFirst, "1/A/QMRX;"},
  };
  for (const Selection_Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.chains);
    EXPECT_EQ(Summary(quendle::Read_Structure(kData + "/" + c.fixture, c.options)), c.chains);
  }
}

TEST(StructureReader, RealEntriesHoldTheirChainsAndModels) {
  // 2jo4: ten models of four chains; 1d3z: ten models of one; 1a0q: L and H.
  const Read_Outcome nmr = quendle::Read_Structure(kData + "/2jo4.pdb", kAllAll);
  ASSERT_TRUE(nmr.ok);
  EXPECT_EQ(nmr.chains.size(), 40u);
  EXPECT_EQ(nmr.chains.back().model, 10);
  EXPECT_EQ(nmr.chains.back().chain, "D");
  EXPECT_EQ(quendle::Read_Structure(kData + "/1d3z.pdb", kFirstAll).chains.size(), 10u);
  const Read_Outcome fab = quendle::Read_Structure(kData + "/1a0q.pdb", kAllAll);
  ASSERT_EQ(fab.chains.size(), 2u);
  EXPECT_EQ(fab.chains[0].chain + fab.chains[1].chain, "LH");
}

std::string Labels(const quendle::Residue_Labels& labels) {
  std::string s;
  for (std::size_t i = 0; i < labels.size(); i++) s += std::string(labels[i]) + ";";
  return s;
}

TEST(StructureReader, ResiduesCarryNumberAndInsertionCode) {
  // Blanks trimmed, the insertion code appended; residue 51 met again after
  // others is a residue of its own. In mmCIF ? and . are no code, numbers as
  // written.
  EXPECT_EQ(Labels(quendle::Read_Structure(kData + "/insertion_code_and_repeat.pdb").chains.at(0).residues),
            "51;52;52A;53;51;");
  EXPECT_EQ(Labels(quendle::Read_Structure(kData + "/mmcif_insertion_codes.cif").chains.at(0).residues),
            "-1;0;52;52A;53;52;52B;");
  // The same entry in both formats, every chain and model, gives the same
  // labels, one per CA.
  for (const char* entry : {"1a0q", "2jo4", "1d3z"}) {
    SCOPED_TRACE(entry);
    const Read_Outcome pdb = quendle::Read_Structure(kData + "/" + entry + ".pdb", kAllAll);
    const Read_Outcome cif = quendle::Read_Structure(
        kData + "/" + entry + (std::string(entry) == "1a0q" ? ".cif" : ".cif.gz"), kAllAll);
    ASSERT_TRUE(pdb.ok && cif.ok);
    ASSERT_EQ(pdb.chains.size(), cif.chains.size());
    for (std::size_t c = 0; c < pdb.chains.size(); c++) {
      EXPECT_EQ(pdb.chains[c].residues.size(), pdb.chains[c].ca.size());
      EXPECT_EQ(Labels(pdb.chains[c].residues), Labels(cif.chains[c].residues));
    }
  }
  EXPECT_EQ(std::string(quendle::Read_Structure(kData + "/1a0q.pdb").chains.at(0).residues[0]), "2");
}

std::string Atom_Lines(const char* chain, int residues, bool ter) {
  std::string s;
  char line[96];
  for (int i = 1; i <= residues; i++) {
    std::snprintf(line, sizeof line,
                  "ATOM  %5d  CA  ALA %s%4d    %8.3f%8.3f%8.3f  1.00 10.00           C\n", i, chain,
                  i % 10000, 3.8 * i, 0.0, 0.0);
    s += line;
  }
  if (ter) s += "TER\n";
  return s;
}

// A residue key met again in the very next CA record is the same residue (an
// alternate location, a repeat); met again after other residues it is a new
// one, as when a large system's residue numbers wrap past 9999.
TEST(StructureReader, ResidueKeysThatComeBack) {
  const std::string mmcif_head =
      "data_w\nloop_\n_atom_site.group_PDB\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
      "_atom_site.label_asym_id\n_atom_site.auth_seq_id\n_atom_site.label_alt_id\n"
      "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n";
  std::string mmcif_wrapped = mmcif_head;
  for (int i = 1; i <= 25000; i++)
    mmcif_wrapped += "ATOM CA ALA A " + std::to_string(i % 10000) + " . " + std::to_string(3.8 * i) + " 0 0\n";
  const std::string ca = "ATOM      1  CA  ";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t residues;
    std::size_t at;          // a residue and its label
    const char* label;
  } cases[] = {
      {"PDB numbers wrapping 9999, 0, 1", Atom_Lines("A", 25000, true), 25000, 10000, "1"},
      {"mmCIF numbers wrapping", mmcif_wrapped, 25000, 19999, "0"},
      {"PDB alternate locations, then the key again after another residue",
       ca + "ALA A   5       0.000   0.000   0.000  1.00 10.00           C\n" +
           ca.substr(0, 16) + "AGLY A   6       3.800   0.000   0.000  0.50 10.00           C\n" +
           ca.substr(0, 16) + "BSER A   6       9.000   9.000   9.000  0.50 10.00           C\n" +
           ca + "ALA A   5       7.600   0.000   0.000  1.00 10.00           C\n",
       3, 2, "5"},
      {"mmCIF alternate locations",
       mmcif_head + "ATOM CA GLY A 6 A 1 0 0\nATOM CA SER A 6 B 9 9 9\nATOM CA ALA A 7 . 4.8 0 0\n", 2, 1, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Read_Options& options : kEveryChoice) {
      const Read_Outcome r = Read_Bytes(c.bytes, options);
      ASSERT_TRUE(r.ok) << r.failure.message();
      ASSERT_EQ(r.chains.size(), 1u);
      ASSERT_EQ(r.chains[0].ca.size(), c.residues);
      EXPECT_EQ(r.chains[0].residues.size(), c.residues);
      EXPECT_EQ(std::string(r.chains[0].residues[c.at]), c.label);
    }
  }
  // The first CA of a residue wins: location A, not B.
  const Read_Outcome alt = Read_Bytes(cases[2].bytes);
  ASSERT_TRUE(alt.ok);
  EXPECT_EQ(alt.chains[0].sequence, "AGA");
  EXPECT_EQ(alt.chains[0].ca[1].x, 3.8);
}

// Read_Models hands each model on as it completes, in file order, a model
// without a chain (empty, waters only, no CA) included; a failure further on
// leaves the models before it handed on.
TEST(StructureReader, ModelsAreHandedOnAsTheyComplete) {
  const std::string water = "HETATM    9  O   HOH A 101       1.000   1.000   1.000  1.00 10.00           O\n";
  const std::string no_ca = "ATOM      9  N   ALA A   1       1.000   1.000   1.000  1.00 10.00           N\n";
  const std::string chain = Atom_Lines("A", 4, true);
  const std::string mmcif_head =
      "data_m\nloop_\n_atom_site.group_PDB\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
      "_atom_site.label_asym_id\n_atom_site.auth_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
      "_atom_site.Cartn_z\n_atom_site.pdbx_PDB_model_num\n";
  struct Case {
    const char* name;
    std::string bytes;
    Read_Options options;
    const char* models;  // model:chains handed on, in order
    bool ok;
  } cases[] = {
      {"an empty MODEL, a water model, a model without CA",
       "MODEL 1\n" + chain + "ENDMDL\nMODEL 2\nENDMDL\nMODEL 3\n" + water + "ENDMDL\nMODEL 4\n" + no_ca +
           "ENDMDL\nMODEL 5\n" + chain + "ENDMDL\nEND\n",
       kFirstAll, "1:1 2:0 3:0 4:0 5:1 ", true},
      {"the same, every chain", "MODEL 1\n" + chain + "ENDMDL\nMODEL 2\nENDMDL\nMODEL 3\n" + water + "ENDMDL\n",
       kAllAll, "1:1 2:0 3:0 ", true},
      {"an empty last model", "MODEL 1\n" + chain + "ENDMDL\nMODEL 2\nENDMDL\n", kFirstAll, "1:1 2:0 ", true},
      {"MODEL without ENDMDL", "MODEL 1\n" + chain + "MODEL 2\n" + water + "MODEL 3\n" + chain, kFirstAll,
       "1:1 2:0 3:1 ", true},
      {"no MODEL record", chain, kFirstAll, "1:1 ", true},
      {"first model only", "MODEL 1\n" + chain + "ENDMDL\nMODEL 2\n" + chain + "ENDMDL\n", kFirstFirst, "1:1 ",
       true},
      {"a model cut short after two",
       "MODEL 1\n" + chain + "ENDMDL\nMODEL 2\n" + chain + "ENDMDL\nMODEL 3\nATOM      1  CA  ALA A   1   1.0\n",
       kFirstAll, "1:1 2:1 ", false},
      {"mmCIF: a model of waters between two",
       mmcif_head + "ATOM CA ALA A 1 0 0 0 1\nATOM CA ALA A 2 3.8 0 0 1\nHETATM O HOH B 9 1 1 1 2\n"
                    "ATOM CA ALA A 1 0 0 0 3\nATOM CA ALA A 2 3.8 0 0 3\n",
       kFirstAll, "1:1 2:0 3:1 ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string handed;
    quendle::Memory_Source source(c.bytes.data(), c.bytes.size());
    const Read_Outcome r = quendle::Read_Models(source, "mem.pdb", c.options,
                                                [&](int model, std::vector<quendle::Chain_Trace>& chains) {
                                                  handed += std::to_string(model) + ":" +
                                                            std::to_string(chains.size()) + " ";
                                                  for (const auto& t : chains) EXPECT_EQ(t.model, model);
                                                  return true;
                                                });
    EXPECT_EQ(handed, c.models);
    EXPECT_EQ(r.ok, c.ok) << r.failure.message();
    EXPECT_TRUE(r.chains.empty());
    // Read_Structure gathers the same chains.
    EXPECT_EQ(Read_Bytes(c.bytes, c.options).ok, c.ok);
  }
  // A handler that has had enough stops the reading: what came before stands.
  const std::string three = "MODEL 1\n" + chain + "ENDMDL\nMODEL 2\n" + chain + "ENDMDL\nMODEL 3\n" + chain;
  quendle::Memory_Source source(three.data(), three.size());
  int calls = 0;
  const Read_Outcome stopped = quendle::Read_Models(source, "mem.pdb", kFirstAll,
                                                    [&](int, std::vector<quendle::Chain_Trace>&) {
                                                      return ++calls < 2;
                                                    });
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stopped.models, 2);
}

TEST(StructureReader, BrokenInputFailsWithItsReason) {
  const std::string good = Atom_Lines("A", 3, true);
  const std::string gz = Gzip(good);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // the CRC-32 in the trailer
  std::string zeros(4096, '\0');
  std::string junk;
  for (int i = 0; i < 4096; i++) junk.push_back(static_cast<char>((i * 7919) & 0xff));
  struct Case {
    std::string name;
    std::string bytes;
    long long line;
    const char* reason;
  } cases[] = {
      {"empty file", "", 0, "file is empty"},
      {"gzip of nothing", Gzip(""), 0, "file is empty"},
      {"only blanks and comments", "\n  \n# note\n", 0, "only blank lines and comments"},
      {"truncated gzip", gz.substr(0, gz.size() / 2), 1, "gzip stream is truncated"},
      {"gzip magic alone", "\x1f\x8b", 1, "gzip stream is truncated"},
      {"CRC mismatch", bad_crc, 0, "corrupt gzip data"},
      {"garbage after the stream", gz + "garbage", 0, "trailing data after the gzip stream"},
      {"zeros", zeros, 0, "no CA atom in the first chain"},
      {"binary junk", junk, 0, "no CA atom in the first chain"},
      {"CA record cut short", "REMARK\nATOM      1  CA  ALA A   1       1.000  2.000\n", 2,
       "line too short: 45 characters where an ATOM/HETATM CA record needs at least 46"},
      {"no CA before TER", "TER\n" + good, 0, "no CA atom in the first chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read_Outcome r = Read_Bytes(c.bytes);
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.chains.empty());
    EXPECT_EQ(r.failure.file, "mem.pdb");
    EXPECT_EQ(r.failure.line, c.line);
    EXPECT_NE(r.failure.reason.find(c.reason), std::string::npos) << r.failure.reason;
    EXPECT_EQ(r.failure.reason.find('\n'), std::string::npos);
  }
  // The same file read in `all` mode: a ligand-only file holds no chain.
  const Read_Outcome ligand = Read_Bytes(
      "HETATM    1  CA  LIG X   1       1.000   2.000   3.000  1.00 10.00           C\n", kAllAll);
  ASSERT_FALSE(ligand.ok);
  EXPECT_EQ(ligand.failure.reason, "no chain with a CA atom from an ATOM record");
}

TEST(StructureReader, FilesThatCannotBeOpened) {
  const Read_Outcome missing = quendle::Read_Structure(kData + "/no_such_file.pdb");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.failure.message(), kData + "/no_such_file.pdb: cannot open: No such file or directory");
  const Read_Outcome dir = quendle::Read_Structure(kData);
  ASSERT_FALSE(dir.ok);
  EXPECT_EQ(dir.failure.reason, "cannot open: is a directory");
}

// A FIFO opens without waiting for a writer, yet reads all that a late
// writer sends, in pieces and with pauses. With nobody writing, a read waits
// until its interrupt check says to stop.
TEST(StructureReader, FifoIsReadWhenItsWriterComesLate) {
  const std::string dir = Make_Temp_Dir();
  const std::string fifo = dir + "/late.pdb";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = Read_File(kData + "/2jo4.pdb");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    for (std::size_t at = 0; fd >= 0 && at < text.size(); at += 4096) {
      if (::write(fd, text.data() + at, std::min<std::size_t>(4096, text.size() - at)) < 0) break;
      if (at == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (fd >= 0) ::close(fd);
  });
  const Read_Outcome got = quendle::Read_Structure(fifo, kAllAll);
  writer.join();
  EXPECT_EQ(Summary(got), Summary(quendle::Read_Structure(kData + "/2jo4.pdb", kAllAll)));

  Fifo_Watchdog watchdog(fifo, std::chrono::seconds(20));
  quendle::File_Source nobody_writes;
  ASSERT_TRUE(nobody_writes.open(fifo));
  int asked = 0;
  nobody_writes.set_interrupt([&asked] { return ++asked == 3; });
  char buffer[16];
  EXPECT_EQ(nobody_writes.read(buffer, sizeof buffer), -1);
  EXPECT_EQ(nobody_writes.error(), "interrupted");
  EXPECT_EQ(asked, 3);
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// With the first chain of the first model, reading and decompression stop
// once the chain is complete: what lies beyond is never looked at, so a
// stream cut short after it still reads. Reading every chain meets the cut.
TEST(StructureReader, FirstChainStopsReadingEarly) {
  std::string text = Atom_Lines("A", 50, true);
  for (int i = 0; i < 40000; i++) text += "REMARK 999 filler line that only makes the file long  " + std::to_string(i) + "\n";
  text += Atom_Lines("B", 50, true);
  const std::string gz = Gzip(text);
  const std::string cut = gz.substr(0, gz.size() * 3 / 4);
  EXPECT_EQ(Summary(Read_Bytes(cut)), "1/A/" + std::string(50, 'A') + ";");
  const Read_Outcome all = Read_Bytes(cut, kAllFirst);
  ASSERT_FALSE(all.ok);
  EXPECT_NE(all.failure.reason.find("truncated"), std::string::npos);
  EXPECT_GT(all.failure.line, 50);
}

// A gigabyte of zeros in a megabyte of gzip: read in bounded memory (the
// line input keeps 64 bytes of a line) and refused once 256 MiB of it hold
// no atom.
TEST(StructureReader, GzipBombIsReadInBoundedMemory) {
  const std::string member = Gzip(std::string(64 << 20, '\0'), 9);
  std::string bomb;
  for (int i = 0; i < 16; i++) bomb += member;
  ASSERT_LT(bomb.size(), 4u << 20);
  const Read_Outcome r = Read_Bytes(bomb, kAllAll);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.failure.reason, "256 MiB of text without an ATOM or HETATM record");
}

// A stream made on the fly from pieces, each a text repeated up to a
// number of bytes (the last one rounded up to whole repeats); the last piece
// may go on without end. Even then it stops after 1 GiB, so that a reader
// that would read on for ever fails its test instead of hanging it.
class Pattern_Source : public quendle::Byte_Source {
public:
  struct Piece {
    std::string text;
    std::size_t bytes;  // 0: as long as the text itself
  };
  Pattern_Source(std::vector<Piece> pieces, bool endless) : endless_(endless) {
    for (Piece& p : pieces) {
      const bool forever = endless && &p == &pieces.back();
      std::string block;
      while (block.size() < (1u << 16) && (block.size() < p.bytes || forever)) block += p.text;
      if (block.empty()) block = p.text;
      const std::size_t repeats = p.bytes > block.size() ? (p.bytes + block.size() - 1) / block.size() : 1;
      pieces_.push_back({std::move(block), repeats});
    }
  }
  long read(char* buffer, std::size_t size) override {
    while (index_ < pieces_.size() && at_ == pieces_[index_].block.size()) {
      at_ = 0;
      const bool last = index_ + 1 == pieces_.size();
      if (++done_ < pieces_[index_].repeats || (last && endless_)) continue;
      index_++;
      done_ = 0;
    }
    if (index_ == pieces_.size() || handed_ >= (std::size_t{1} << 30)) return 0;
    const std::string& block = pieces_[index_].block;
    const std::size_t n = std::min(size, block.size() - at_);
    std::memcpy(buffer, block.data() + at_, n);
    at_ += n;
    handed_ += n;
    return static_cast<long>(n);
  }

private:
  struct Made {
    std::string block;
    std::size_t repeats;
  };
  std::vector<Made> pieces_;
  bool endless_;
  std::size_t index_ = 0;
  std::size_t done_ = 0;
  std::size_t at_ = 0;
  std::size_t handed_ = 0;
};

// Input that never ends (a link to /dev/zero, a pipe that floods) is not
// read for ever: 256 MiB of text without an atom is a failure, in every
// format and selection.
TEST(StructureReader, EndlessInputWithoutAtomsFails) {
  const std::string pdb_reason = "256 MiB of text without an ATOM or HETATM record";
  const std::string cif_reason = "256 MiB of text without an _atom_site item";
  const std::string blank_reason = "only blank lines and comments in the first 256 MiB";
  const std::string remark = "REMARK 999 a line that never leads to an atom\n";
  const std::string cif_items =
      "data_x\n_atom_site.Cartn_x 1\n_atom_site.Cartn_y 2\n_atom_site.Cartn_z 3\n_atom_site.label_atom_id CA\n"
      "_atom_site.label_comp_id ALA\n_atom_site.label_asym_id A\n_atom_site.auth_seq_id 1\n";
  struct Case {
    const char* name;
    std::string head;
    std::string unit;
    std::string reason;
    bool every_selection;
  } cases[] = {
      {"zeros", "", std::string(1, '\0'), pdb_reason, true},
      {"blank lines", "", "\n", blank_reason, false},
      {"PDB header lines", "", remark, pdb_reason, false},
      // The first chain has no TER: it ends only with the file.
      {"PDB lines after the atoms", Atom_Lines("A", 5, false), remark, pdb_reason, true},
      {"mmCIF other categories", "data_x\n", "_cell.length_a 10.0\n", cif_reason, false},
      {"mmCIF another loop", "data_x\nloop_\n_x.a\n_x.b\n", "12345 'a quoted value' # and a comment\n", cif_reason,
       false},
      {"mmCIF after single items", cif_items, "_cell.length_a 10.0\n", cif_reason, true},
  };
  for (const Case& c : cases) {
    for (const bool every : {false, true}) {
      if (every && !c.every_selection) continue;
      const Read_Options& options = every ? kAllAll : kFirstFirst;
      SCOPED_TRACE(std::string(c.name) + (every ? ", every chain and model" : ", first chain"));
      Pattern_Source source({{c.head, 0}, {c.unit, 0}}, true);
      const Read_Outcome r = quendle::Read_Structure(source, "endless", options);
      ASSERT_FALSE(r.ok) << Summary(r);
      EXPECT_EQ(r.failure.reason, c.reason);
    }
  }
  // The same through gzip: the limit is on the text, not on the compressed bytes.
  const std::string member = Gzip(std::string(64 << 20, '\n'), 1);
  std::string flood;
  for (int i = 0; i < 5; i++) flood += member;
  const Read_Outcome gz = Read_Bytes(flood);
  ASSERT_FALSE(gz.ok);
  EXPECT_EQ(gz.failure.reason, blank_reason);
}

// Up to the limit, text without atoms is only text: 250 MiB of header ahead
// of the atoms, and between two models, read as usual.
TEST(StructureReader, LongTextBeforeAndBetweenAtomsReads) {
  const std::string remark = "REMARK 999 a long header line, read and passed over by every reader\n";
  const std::size_t filler = 250u << 20;
  Pattern_Source pdb({{"\n", 1u << 20},
                      {remark, filler - (1u << 20) - 4096},
                      {"MODEL        1\n" + Atom_Lines("A", 4, true) + "ENDMDL\n", 0},
                      {remark, filler},
                      {"MODEL        2\n" + Atom_Lines("A", 4, true) + "ENDMDL\n", 0}},
                     false);
  EXPECT_EQ(Summary(quendle::Read_Structure(pdb, "long.pdb", kAllAll)), "1/A/AAAA;2/A/AAAA;");
  Pattern_Source cif({{"data_x\n", 0},
                      {remark, filler},
                      {"loop_\n_atom_site.group_PDB\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
                       "_atom_site.label_asym_id\n_atom_site.auth_seq_id\n_atom_site.Cartn_x\n"
                       "_atom_site.Cartn_y\n_atom_site.Cartn_z\nATOM CA ALA A 1 0 0 0\nATOM CA ALA A 2 3.8 0 0\n",
                       0}},
                     false);
  EXPECT_EQ(Summary(quendle::Read_Structure(cif, "long.cif", kAllAll)), "1/A/AA;");
}

// A tar archive holds many files: read as one structure it would give one
// member's chains. Plain or gzip, POSIX or GNU headers, whatever its name, it
// is refused for what it is, as a file and as a stream.
TEST(StructureReader, TarArchiveIsRefusedNotReadAsOneMember) {
  const std::string dir = Make_Temp_Dir();
  const std::string make = "cd '" + dir + "' && cp '" + kExamples + "/1ubq.pdb' '" + kData +
                           "/2jo4.pdb' . && tar --format=ustar -cf ustar.pdb 1ubq.pdb 2jo4.pdb && "
                           "tar --format=gnu -cf gnu.tar 1ubq.pdb 2jo4.pdb && gzip -c ustar.pdb > mix.dat && "
                           "tar --format=pax -czf pax.tgz 2jo4.pdb";
  ASSERT_EQ(std::system(make.c_str()), 0);
  for (const char* name : {"ustar.pdb", "gnu.tar", "mix.dat", "pax.tgz"}) {
    SCOPED_TRACE(name);
    const Read_Outcome r = quendle::Read_Structure(dir + "/" + name, kAllAll);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.failure.message(),
              dir + "/" + name + ": is a tar archive; read it with quendle-batch or encode_files");
    const std::string bytes = Read_File(dir + "/" + name);
    Trickle_Source trickle(bytes);
    EXPECT_FALSE(quendle::Read_Structure(trickle, "x", kFirstFirst).ok);
    quendle::Memory_Source memory(bytes.data(), bytes.size());
    std::string taken;
    EXPECT_TRUE(quendle::Starts_As_Tar(memory, taken));
    EXPECT_EQ(taken, bytes.substr(0, taken.size()));
  }
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  // The magic's letters in text, where a header has them, are no archive.
  std::string text = "REMARK   1\nREMARK   2\nREMARK   3\n";
  text += std::string(257 - text.size(), 'x') + "ustar  x\n" + Atom_Lines("A", 3, true);
  EXPECT_EQ(Summary(Read_Bytes(text)), "1/A/AAA;");
  for (const std::string& bytes : {text, Gzip(text), std::string("ab")}) {
    quendle::Memory_Source memory(bytes.data(), bytes.size());
    std::string taken;
    EXPECT_FALSE(quendle::Starts_As_Tar(memory, taken));
    EXPECT_EQ(taken, bytes);
  }
}

TEST(StructureReader, ChoicesParse) {
  Chain_Choice chains = Chain_Choice::First;
  Model_Choice models = Model_Choice::First;
  EXPECT_TRUE(quendle::Parse_Chain_Choice("all", chains));
  EXPECT_EQ(chains, Chain_Choice::All);
  EXPECT_TRUE(quendle::Parse_Model_Choice("all", models));
  EXPECT_EQ(models, Model_Choice::All);
  EXPECT_FALSE(quendle::Parse_Chain_Choice("First", chains));
  EXPECT_FALSE(quendle::Parse_Model_Choice("", models));
}

}  // namespace

// The libraries, unlike the Quendle tool, leave the C library's cube root
// alone: a program linking them gets a true cube root of a tiny value, where
// the classic definition gives 0 below 1e-9.
TEST(EngineLibrary, LeavesTheCLibrarysCubeRoot) {
  double (*through_pointer)(double) = &cbrt;
  volatile double tiny = 5e-10;
  EXPECT_NEAR(through_pointer(tiny), 7.937005259840998e-4, 1e-15);
}

// The readers' residue table: the twenty names as the Quendle run reads
// them, the names simulation packages and force fields write, modified
// residues as their parent's letter, and X for the rest. Four-letter names
// fill PDB columns 18-21.
TEST(ResidueCodes, OneTableForEveryReader) {
  const char* twenty[] = {"ALA", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE", "LYS", "LEU",
                          "MET", "ASN", "PRO", "GLN", "ARG", "SER", "THR", "VAL", "TRP", "TYR"};
  for (const char* name : twenty) EXPECT_EQ(quendle::Residue_Code(name), AminoAcid_Three_To_One(name)) << name;
  struct Case {
    const char* names;
    char want;
  };
  for (const Case& c : {Case{"HSD HSE HSP HID HIE HIP HISA HISB HISH NHIE CHID", 'H'},
                        Case{"CYX CYM CYS2 CYSH NCYS CCYX", 'C'}, Case{"LYN LYSH NLYS", 'K'},
                        Case{"ASH ASPH", 'D'}, Case{"GLH GLUH", 'E'}, Case{"NALA CALA", 'A'},
                        Case{"CGLY NGLY", 'G'}, Case{"MSE FME", 'M'}, Case{"SEP", 'S'}, Case{"TPO", 'T'},
                        Case{"PTR", 'Y'}, Case{"HYP", 'P'}, Case{"MLY", 'K'}, Case{"CSO", 'C'},
                        Case{"UNK ACE NME HOH CA ala His HISX [KA  NALAX", 'X'}}) {
    std::string names = c.names;
    std::size_t at = 0;
    while (at < names.size()) {
      std::size_t end = names.find(' ', at);
      if (end == std::string::npos) end = names.size();
      const std::string name = names.substr(at, end - at);
      if (!name.empty()) {
        EXPECT_EQ(quendle::Residue_Code(name), c.want) << name;
      }
      at = end + 1;
    }
  }
  EXPECT_EQ(quendle::Residue_Code(" MSE"), 'M');  // blanks around a name do not count

  const std::string pdb =
      "ATOM      1  CA  HISBA   1       0.000   0.000   0.000  1.00 10.00           C\n"
      "ATOM      2  CA  CYS2A   2       3.800   0.000   0.000  1.00 10.00           C\n"
      "HETATM    3  CA  MSE A   3       7.600   0.000   0.000  1.00 10.00           C\n"
      "ATOM      4  CA  HSD A   4      11.400   0.000   0.000  1.00 10.00           C\n";
  const Read_Outcome r = Read_Bytes(pdb);
  ASSERT_TRUE(r.ok) << r.failure.message();
  EXPECT_EQ(r.chains[0].sequence, "HCMH");
}
