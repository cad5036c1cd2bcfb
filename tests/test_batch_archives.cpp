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

// Names are bytes: a pax header's UTF-8 name comes through as it is, with
// no warning about the locale's character set.
TEST_F(Archive, PaxNamesInUtf8ReadAsTheyAre) {
  Shell("mkdir u && cp '" + kData + "/2jo4.pdb' 'u/\xc3\xa9t\xc3\xa9.pdb' && tar --format=pax -cf u.tar u && "
        "tar --format=gnu -czf u.tgz u");
  for (const char* archive : {"u.tar", "u.tgz"}) {
    const Program_Outcome r = Run({archive});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 2u);
    EXPECT_EQ(Lines(r.out)[1].substr(0, Lines(r.out)[1].find('\t')), std::string(archive) + ":u/\xc3\xa9t\xc3\xa9.pdb");
  }
}

// A hard-linked member (GNU tar stores the second name as a link without
// data) reads as the member it links to, under its own name, also when the
// link is followed twice or the target's name is no structure name.
TEST_F(Archive, HardLinkedMembersReadAsTheirTarget) {
  Make_Mix();
  Shell("mkdir t && cp mix/1ubq.pdb t/a.pdb && ln t/a.pdb t/b.pdb && cp mix/2jo4.pdb t/c.data && "
        "ln t/c.data t/d.pdb && ln t/c.data t/e.pdb && tar --sort=name -cf links.tar t && "
        "tar --sort=name -czf links.tgz t");
  const Program_Outcome a = Run({"mix/1ubq.pdb", "mix/2jo4.pdb"});
  ASSERT_EQ(a.status, 0);
  const std::vector<std::string> direct = Lines(a.out);
  for (const char* archive : {"links.tar", "links.tgz"}) {
    const Program_Outcome r = Run({"-j", "2", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string at = std::string(archive) + ":t/";
    EXPECT_EQ(r.out, std::string(kHeader) + Renamed(direct[1], "mix/1ubq.pdb", at + "a.pdb") +
                         Renamed(direct[1], "mix/1ubq.pdb", at + "b.pdb") +
                         Renamed(direct[2], "mix/2jo4.pdb", at + "d.pdb") +
                         Renamed(direct[2], "mix/2jo4.pdb", at + "e.pdb"));
    EXPECT_EQ(r.err, "quendle-batch: 4 files read, 4 chains written, 0 files failed\n");
  }
}

// The offsets of the member headers of a plain tar.
std::vector<std::size_t> Header_Offsets(const std::string& tar) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at + 512 <= tar.size() && tar[at] != '\0';) {
    offsets.push_back(at);
    const long long size = std::strtoll(tar.substr(at + 124, 12).c_str(), nullptr, 8);
    at += 512 + static_cast<std::size_t>((size + 511) / 512 * 512);
  }
  return offsets;
}

// One flipped bit in a member's header (its name, its checksum field) makes
// that header damaged: a failure line naming the archive and where, status 1,
// and the members after it still read.
TEST_F(Archive, DamagedHeaderIsReportedAndTheRestRead) {
  Make_Mix();
  Shell("tar -C mix --sort=name -cf mix.tar .");
  const std::string tar = Read_File(Path("mix.tar"));
  const std::vector<std::size_t> headers = Header_Offsets(tar);
  ASSERT_EQ(headers.size(), 4u);  // ./ and the three files
  const Program_Outcome whole = Run({"mix.tar"});
  ASSERT_EQ(whole.status, 0);
  const std::vector<std::string> records = Lines(whole.out);
  ASSERT_EQ(records.size(), 4u);
  struct Case {
    const char* name;
    std::size_t at;  // byte flipped, from the second file's header
  };
  const Case cases[] = {{"name", 3}, {"checksum", 150}, {"size", 130}, {"magic", 258}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = tar;
    bad[headers[2] + c.at] ^= 1;
    Write_File(Path("bad.tar"), bad);
    const Program_Outcome r = Run({"bad.tar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kHeader) + Renamed(records[1], "mix.tar", "bad.tar") +
                         Renamed(records[3], "mix.tar", "bad.tar"));
    EXPECT_EQ(r.err,
              "quendle-batch: bad.tar: damaged header after member ./1ubq.pdb (Damaged tar archive): what it held "
              "is not read\n"
              "quendle-batch: 2 files read, 2 chains written, 1 file failed\n");
  }
}

// Any single flipped bit of a one-member .tgz either leaves the output as it
// was or ends in a failure with status 1: the gzip CRC and length are checked.
TEST_F(Archive, NoBitFlipInATgzGivesOtherOutputWithStatusZero) {
  Shell("cp '" + kExamples + "/1ubq.pdb' 1ubq.pdb && tar -czf one.tgz 1ubq.pdb");
  const std::string tgz = Read_File(Path("one.tgz"));
  const Program_Outcome good = Run({"one.tgz"});
  ASSERT_EQ(good.status, 0);
  int failed = 0;
  const std::size_t bits = tgz.size() * 8;
  const std::size_t step = bits / 250 + 1;
  for (std::size_t bit = 0; bit < bits; bit += step) {
    std::string bad = tgz;
    bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    Write_File(Path("one.tgz"), bad);
    const Program_Outcome r = Run({"-j", "1", "one.tgz"});
    if (r.status == 0) {
      EXPECT_EQ(r.out, good.out) << "bit " << bit;
    } else {
      EXPECT_EQ(r.status, 1) << "bit " << bit;
      failed++;
    }
  }
  EXPECT_GT(failed, 200);
}

// A .tgz cut short: in its trailer, after all the tar data, the reason is
// the gzip stream's and the member read whole stays read; cut inside the
// data, the member cut short is the one named.
TEST_F(Archive, CutGzipStreamIsNamedForWhatItIs) {
  Make_Mix();
  Shell("tar -C mix -czf one.tgz 1ubq.pdb");
  const std::string tgz = Read_File(Path("one.tgz"));
  const Program_Outcome good = Run({"one.tgz"});
  ASSERT_EQ(good.status, 0);
  for (std::size_t cut : {1, 4, 8}) {
    Write_File(Path("cut.tgz"), tgz.substr(0, tgz.size() - cut));
    const Program_Outcome r = Run({"cut.tgz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Renamed(good.out, "one.tgz", "cut.tgz"));
    EXPECT_EQ(r.err,
              "quendle-batch: cut.tgz: cannot read archive after its last member: gzip stream is truncated\n"
              "quendle-batch: 1 file read, 1 chain written, 1 file failed\n")
        << cut;
  }
  Write_File(Path("cut.tgz"), tgz.substr(0, tgz.size() / 2));
  const Program_Outcome r = Run({"cut.tgz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kHeader);
  EXPECT_EQ(r.err,
            "quendle-batch: cut.tgz:1ubq.pdb: cannot read archive: gzip stream is truncated\n"
            "quendle-batch: 0 files read, 0 chains written, 1 file failed\n");
  Write_File(Path("junk.tgz"), tgz + "junk");
  EXPECT_EQ(Run({"junk.tgz"}).err,
            "quendle-batch: junk.tgz: cannot read archive after its last member: trailing data after the gzip "
            "stream is not gzip\n"
            "quendle-batch: 1 file read, 1 chain written, 1 file failed\n");
}

}  // namespace
