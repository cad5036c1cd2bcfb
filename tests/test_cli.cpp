// The built binary, run as its users run it: exit status, stderr, output bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tool_runner.h"

namespace {

const std::string kData = QUENDLE_TEST_DATA;
const std::string kExamples = QUENDLE_EXAMPLES;

// The text is compared whole with stderr, so the blank before each line break counts as much as
// the words.
const char kUsage[] =
    "Version: 1.00 \n"
    "Quendle <pdb_file> <out_file> \n"
    "[note1]: the first row in out_file is amino acid, \n"
    "         the second row in out_file is conformational letter (CLE). \n"
    "[note2]: the 'R' symbol in CLE string indicates a null state. \n";

// Every record has atom serial 1 and chain A; only the residue name, residue number and
// coordinates vary. Names must have three letters, or the columns after them shift.
const char kCa[] = "ATOM      1  CA  %s A%4d       %8.3f%8.3f%8.3f  1.00 10.00           C\n";

std::string Ca(const char* name, int number, double x, double y, double z) {
  char line[96];
  // snprintf cuts a record that would not fit into the buffer instead of writing past it.
  std::snprintf(line, sizeof line, kCa, name, number, x, y, z);
  return line;
}

// gtest builds a new fixture object for each test, so each one gets its own directory and can
// reuse names such as out.cle without meeting another test's files.
class Cli : public ::testing::Test {
protected:
  void SetUp() override { dir_ = Make_Temp_Dir(); }
  // The quotes keep the path one word for the shell, which holds as long as the path itself has no
  // single quote.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(Cli, UsageWithTooFewArguments) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{Path("in.pdb")}}) {
    const Tool_Outcome r = Run_Tool(args);
    // A parent sees only the low eight bits of an exit status, so -1 also arrives as 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, BundledExampleMatchesTheReadme) {
  // The README and the tool's page show the output for the bundled example;
  // it must not drift.
  const std::string out = Path("1ubq.cle");
  const Tool_Outcome r = Run_Tool({kExamples + "/1ubq.pdb", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  const std::string written = Read_File(out);
  EXPECT_EQ(written, Read_File(kData + "/1ubq.cle"));
  // The closing fence is part of the searched text, so a page that shows even one line more than
  // the tool writes fails too.
  for (const char* page : {"README.md", "docs/quendle.md"})
    EXPECT_NE(Read_File(std::string(QUENDLE_EXAMPLES) + "/../" + page)
                  .find("$ Quendle examples/1ubq.pdb examples/out/1ubq.cle\n$ cat examples/out/1ubq.cle\n" + written +
                        "```\n"),
              std::string::npos)
        << page << " example block differs from:\n" << written;
}

TEST_F(Cli, RealStructuresByteForByte) {
  for (const char* entry : {"1a0q", "1d3z", "2jo4"}) {
    const std::string out = Path(std::string(entry) + ".cle");
    // The two surplus arguments must change nothing: the run still succeeds without a word on
    // either stream.
    const Tool_Outcome r = Run_Tool({kData + "/" + entry + ".pdb", out, "extra", "arguments"});
    ASSERT_EQ(r.status, 0) << entry << ": " << r.err;
    EXPECT_EQ(r.err + r.out, "");
    const std::string written = Read_File(out);
    EXPECT_EQ(written, Read_File(kData + "/" + entry + ".cle")) << entry;
    const std::size_t n = written.find('\n');
    // Both rows must be equally long: n letters and a line break, twice. For "AGS\nRRR\n" n is 3
    // and the size 8.
    EXPECT_EQ(written.size(), 2 * n + 2) << entry;
  }
}

TEST_F(Cli, ShortChainsAndReplacedOutput) {
  struct Case {
    std::string pdb;
    const char* expected;
  };
  // With one, two or three residues every conformational letter is R, the null state. MSE gives X
  // in the amino acid row.
  const Case cases[] = {
      {Ca("ALA", 1, 0, 0, 0), "A\nR\n"},
      {Ca("ALA", 1, 0, 0, 0) + Ca("MSE", 2, 3.8, 0, 0), "AX\nRR\n"},
      {Ca("ALA", 1, 0, 0, 0) + Ca("GLY", 2, 3.8, 0, 0) + Ca("SER", 3, 3.8, 3.8, 0), "AGS\nRRR\n"},
  };
  for (const Case& c : cases) {
    Write_File(Path("in.pdb"), c.pdb);
    Write_File(Path("out.cle"), std::string(1000, 'z'));  // longer than the new content
    const Tool_Outcome r = Run_Tool({Path("in.pdb"), Path("out.cle")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Had the tool written over the old bytes without cutting the file, the rest of the z's would
    // show up here.
    EXPECT_EQ(Read_File(Path("out.cle")), c.expected);
  }
}

// Every failure: status 255, exactly one line on stderr, nothing on stdout, and
// the output file as it was (absent stays absent, existing keeps its bytes).
TEST_F(Cli, FailuresLeaveTheOutputAlone) {
  // The only CA record stands after TER, so a length of zero shows that reading ends at the first
  // TER.
  const std::string ter_first = Path("ter_first.pdb");
  Write_File(ter_first, "TER\n" + Ca("ALA", 1, 0, 0, 0));
  // The HEADER line makes the bad record the third line of the file although it is only the second
  // atom, so the number in the message must count lines, not atoms.
  const std::string short_record = Path("short_record.pdb");
  Write_File(short_record, Ca("ALA", 1, 0, 0, 0) + "HEADER\nATOM      2  CA  GLY A   2       1.000\n");
  // The extra "/./" names the same file in another spelling. The message must repeat the path as
  // given, not a tidied form.
  const std::string as_typed = dir_ + "/./ter_first.pdb";

  struct Case {
    const char* what;
    std::string input;
    std::string expected_err;  // exact
  };
  const Case cases[] = {
      {"no CA before TER", as_typed, "pdbfile " + as_typed + " length is zero \n"},
      {"missing input", Path("missing.pdb"), "pdbfile " + Path("missing.pdb") + " not found!!\n"},
      {"directory as input", dir_,
       "pdbfile " + dir_ + " cannot be read: Is a directory \n"},
      {"CA record too short", short_record,
       "pdbfile " + short_record +
           " line 3 is too short: 38 characters where an ATOM/HETATM CA record needs at least 46 \n"},
  };
  for (const Case& c : cases) {
    for (bool existing : {false, true}) {
      const std::string out = Path("out.cle");
      // Clears what the round before left, so that the first round of each case starts without an
      // output file.
      std::remove(out.c_str());
      if (existing) Write_File(out, "keep me\n");
      const Tool_Outcome r = Run_Tool({c.input, out});
      EXPECT_EQ(r.status, 255) << c.what;
      EXPECT_EQ(r.err, c.expected_err) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      if (existing) {
        EXPECT_EQ(Read_File(out), "keep me\n") << c.what;
      } else {
        EXPECT_FALSE(File_Exists(out)) << c.what;
      }
    }
  }
}

TEST_F(Cli, OutputThatCannotBeWritten) {
  const std::string pdb = kData + "/altloc_duplicate.pdb";
  struct Case {
    std::string out;
    const char* reason;
  };
  // /dev/full can be opened and fails only when bytes are written, so this case covers errors that
  // come after a successful open. The other two fail at the open.
  const Case cases[] = {
      {Path("no/such/dir/out.cle"), "No such file or directory"},
      {dir_, "Is a directory"},
      {"/dev/full", "No space left on device"},
  };
  for (const Case& c : cases) {
    const Tool_Outcome r = Run_Tool({pdb, c.out});
    EXPECT_EQ(r.status, 255) << c.out;
    EXPECT_EQ(r.out, "");
    // The first line break must be the last character, which means exactly one line. With an empty
    // message both sides wrap to the same value, so it is the two searches below that demand a
    // text.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(c.out), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

// Serves `contents[k]` to the k-th opening of a named pipe, so that the two
// passes over one path see different files.
void Serve_Fifo(const std::string& path, const std::vector<std::string>& contents) {
  for (const std::string& bytes : contents) {
    int fd = -1;
    // The limit holds for each content separately. It lets the thread finish, and the join in the
    // test return, when the tool never opens the pipe.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd < 0 && std::chrono::steady_clock::now() < give_up) {
      // With O_NONBLOCK, opening a pipe for writing fails while nobody reads it, so the loop can
      // retry; a plain open would block with no way to give up.
      fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd < 0) return;
    // Back to blocking mode, so that the write waits for room in the pipe instead of failing.
    fcntl(fd, F_SETFL, 0);
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    (void)written;  // a short write shows up as a changed count in the test
    // This is the pipe's only writer, so closing it is what gives the reader its end of file.
    close(fd);
    // Let the reader see the end of this content before the next opening.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(Cli, InputThatChangesBetweenThePasses) {
  const std::string two = Ca("ALA", 1, 0, 0, 0) + Ca("GLY", 2, 3.8, 0, 0);
  const std::string three = two + Ca("SER", 3, 3.8, 3.8, 0);
  struct Case {
    std::string first, second, expected_tail;
  };
  // The first reading fixes the count. Going from 2 to 3 residues is reported as "more than 2",
  // going from 3 to 2 with both numbers.
  const Case cases[] = {
      {two, three, " changed while being read: more than 2 residues on the second reading \n"},
      {three, two, " changed while being read: 3 residues counted, 2 on the second reading \n"},
  };
  for (const Case& c : cases) {
    const std::string fifo = Path("changing.pdb");
    // mkfifo fails if the path exists, and the second case reuses the name of the first.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer must be running before the tool starts, because the tool's open of the pipe waits
    // for a writer and Run_Tool returns only with the outcome.
    std::thread writer(Serve_Fifo, fifo, std::vector<std::string>{c.first, c.second});
    const Tool_Outcome r = Run_Tool({fifo, Path("out.cle")});
    // Joined before any check: destroying a thread that is still joinable ends the whole test
    // program.
    writer.join();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "pdbfile " + fifo + c.expected_tail);
    EXPECT_FALSE(File_Exists(Path("out.cle")));
  }
}

}  // namespace
