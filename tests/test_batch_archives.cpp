// quendle-batch on tar archives as its users meet them: archives under any
// name, hard-linked members, damaged headers and corrupt or cut gzip
// streams. Nothing may be lost or read wrong while the run says it went well.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "batch_runner.h"

namespace {

const std::string kData = QUENDLE_TEST_DATA;
const std::string kExamples = QUENDLE_EXAMPLES;
const std::string kBatch = QUENDLE_BATCH_BINARY;
const char kHeader[] = "source\tmodel\tchain\tlength\tsequence\tletters\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The records of a TSV output with `from` put in place of `to` at the start
// of each source.
std::string Renamed(const std::string& tsv, const std::string& from, const std::string& to) {
  std::string out;
  for (const std::string& line : Lines(tsv)) out += (line.rfind(from, 0) == 0 ? to + line.substr(from.size()) : line) + "\n";
  return out;
}

class Archive : public ::testing::Test {
protected:
  void SetUp() override { dir_ = Make_Temp_Dir(); }
  void TearDown() override { Shell("rm -rf '" + dir_ + "'"); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void Shell(const std::string& command) const {
    ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + command).c_str()), 0) << command;
  }

  Program_Outcome Run(const std::vector<std::string>& args) const {
    Program_Run run;
    run.binary = kBatch;
    run.args = args;
    run.cwd = dir_;
    return Run_Program(run);
  }

  // Three entries in `mix/`: 1ubq.pdb, 2jo4.pdb, two_chains.pdb.
  void Make_Mix() const {
    Shell("mkdir -p mix && cp '" + kExamples + "/1ubq.pdb' '" + kData + "/2jo4.pdb' '" + kData +
          "/two_chains.pdb' mix/");
  }

  std::string dir_;
};

// A tar archive is read as the archive it is whatever its name, on the
// command line and found in a directory; each member once, in archive order.
TEST_F(Archive, ArchivesUnderAnyNameAreReadWhole) {
  Make_Mix();
  Shell("tar -C mix --sort=name -czf mix.dat . && mkdir found && tar -C mix --sort=name -cf found/plain.pdb . && "
        "gzip -c found/plain.pdb > found/packed.cif.gz");
  const Program_Outcome direct = Run({"mix"});
  ASSERT_EQ(direct.status, 0) << direct.err;
  ASSERT_EQ(Lines(direct.out).size(), 4u);
  for (const char* j : {"1", "3"}) {
    const Program_Outcome r = Run({"-j", j, "mix.dat", "found"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kHeader) + Renamed(direct.out, "mix/", "mix.dat:./").substr(sizeof kHeader - 1) +
                         Renamed(direct.out, "mix/", "found/packed.cif.gz:./").substr(sizeof kHeader - 1) +
                         Renamed(direct.out, "mix/", "found/plain.pdb:./").substr(sizeof kHeader - 1));
    EXPECT_EQ(r.err, "quendle-batch: 9 files read, 9 chains written, 0 files failed\n");
  }
}

}  // namespace
