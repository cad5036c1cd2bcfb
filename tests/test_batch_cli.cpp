// quendle-batch as its users meet it: the built binary on real and broken
// files, directories, archives and lists; exit status, stderr and output bytes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/Confo_Lett.h"
#include "read/Quendle_Version.h"
#include "read/Structure_Reader.h"
#include "batch_runner.h"

namespace {

const std::string kData = QUENDLE_TEST_DATA;
const std::string kExamples = QUENDLE_EXAMPLES;
const std::string kBatch = QUENDLE_BATCH_BINARY;
const std::string kQuendle = QUENDLE_BINARY;
const std::string kIndex = QUENDLE_INDEX_BINARY;
const std::string kEnsemble = QUENDLE_ENSEMBLE_BINARY;
const char kHeader[] = "source\tmodel\tchain\tlength\tsequence\tletters\n";

std::vector<std::string> Split_Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Split_Tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Every PDB fixture of the project.
std::vector<std::string> Pdb_Fixtures() {
  std::vector<std::string> paths{kExamples + "/1ubq.pdb"};
  DIR* dir = opendir(kData.c_str());
  while (const dirent* e = dir ? readdir(dir) : nullptr) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdb") == 0) paths.push_back(kData + "/" + name);
  }
  if (dir) closedir(dir);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The names in a directory, each followed by a space, in byte order.
std::string Names_In(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  while (const dirent* e = dir ? readdir(dir) : nullptr)
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  if (dir) closedir(dir);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

class Batch : public ::testing::Test {
protected:
  void SetUp() override { dir_ = Make_Temp_Dir(); }
  void TearDown() override { Shell("rm -rf '" + dir_ + "'"); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void Shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // quendle-batch with `args`, run in the test's directory.
  Program_Outcome Run(const std::vector<std::string>& args, const std::string& input = "") const {
    Program_Run run;
    run.binary = kBatch;
    run.args = args;
    run.input = input;
    run.cwd = dir_;
    return Run_Program(run);
  }

  // A small tree: structures at two depths, plain and gzip, names in mixed
  // case, and files the search must pass over.
  void Make_Tree(const std::string& root) {
    Shell("mkdir -p '" + Path(root) + "/sub/deeper' '" + Path(root) + "/empty'");
    Shell("cp '" + kExamples + "/1ubq.pdb' '" + Path(root) + "/b_1ubq.pdb'");
    Shell("gzip -c '" + kData + "/1d3z.pdb' > '" + Path(root) + "/sub/1d3z.pdb.gz'");
    Shell("cp '" + kData + "/2jo4.pdb' '" + Path(root) + "/sub/deeper/2jo4.ENT'");
    Shell("cp '" + kData + "/two_chains.pdb' '" + Path(root) + "/a_two_chains.pdb'");
    Shell("cp '" + kData + "/1a0q.pdb' '" + Path(root) + "/c_1a0q.txt'");  // not a structure name
    Write_File(Path(root) + "/notes.md", "not a structure\n");
  }

  std::string dir_;
};

// ---- agreement with Quendle --------------------------------------------------------------

TEST_F(Batch, SameSequenceAndLettersAsQuendleOnEveryPdbFixture) {
  const std::vector<std::string> fixtures = Pdb_Fixtures();
  ASSERT_GE(fixtures.size(), 9u);
  // One run over all of them, one record per file, in the order given.
  std::vector<std::string> args{"-j", "3"};
  args.insert(args.end(), fixtures.begin(), fixtures.end());
  const Program_Outcome batch = Run(args);
  ASSERT_EQ(batch.status, 0) << batch.err;
  const std::vector<std::string> lines = Split_Lines(batch.out);
  ASSERT_EQ(lines.size(), fixtures.size() + 1);
  EXPECT_EQ(lines[0] + "\n", kHeader);
  for (std::size_t i = 0; i < fixtures.size(); i++) {
    Program_Run quendle;
    quendle.binary = kQuendle;
    quendle.args = {fixtures[i], Path("out.cle")};
    const Program_Outcome q = Run_Program(quendle);
    ASSERT_EQ(q.status, 0) << fixtures[i] << ": " << q.err;
    const std::vector<std::string> rows = Split_Lines(Read_File(Path("out.cle")));
    ASSERT_EQ(rows.size(), 2u);
    std::vector<std::string> want = rows;
    if (fixtures[i].find("insertion_code_and_repeat") != std::string::npos) {
      // Residue 51 met again after 53 is dropped by Quendle, read as one
      // more residue here (the last of the chain, so without a letter).
      want[0] += "P";
      want[1] += "R";
    }
    const std::vector<std::string> fields = Split_Tabs(lines[i + 1]);
    ASSERT_EQ(fields.size(), 6u) << lines[i + 1];
    EXPECT_EQ(fields[0], fixtures[i]);
    EXPECT_EQ(fields[1], "1");
    EXPECT_EQ(fields[3], std::to_string(want[0].size()));
    // The classic table knows the twenty standard names; the readers' table
    // also names modified residues (MSE is M), so only the classic X may differ.
    ASSERT_EQ(fields[4].size(), want[0].size()) << fixtures[i];
    for (std::size_t k = 0; k < want[0].size(); k++)
      if (want[0][k] != 'X') {
        EXPECT_EQ(fields[4][k], want[0][k]) << fixtures[i] << " residue " << k + 1;
      }
    EXPECT_EQ(fields[5], want[1]) << fixtures[i];
  }
}

// The README and the tool's page show these runs with their output; they
// must not drift.
TEST_F(Batch, ReadmeExamplesAreWhatTheToolWrites) {
  const std::string readme = Read_File(std::string(QUENDLE_SOURCE_DIR) + "/README.md");
  const std::string page = Read_File(std::string(QUENDLE_SOURCE_DIR) + "/docs/quendle-batch.md");
  Program_Run example;
  example.binary = kBatch;
  example.args = {"examples/1ubq.pdb"};
  example.cwd = QUENDLE_SOURCE_DIR;
  const Program_Outcome one = Run_Program(example);
  ASSERT_EQ(one.status, 0) << one.err;
  for (const std::string* text : {&readme, &page})
    EXPECT_NE(text->find("$ quendle-batch examples/1ubq.pdb\n" + one.out + one.err), std::string::npos)
        << one.out << one.err;
  // What scripts/run-example.sh shows on standard output.
  const Program_Outcome quendle = Run_Program({kQuendle, {kExamples + "/1ubq.pdb", Path("1ubq.cle")}, "", "", true});
  ASSERT_EQ(quendle.status, 0) << quendle.err;
  EXPECT_NE(readme.find("```\nQuendle wrote build/1ubq.cle:\n" + Read_File(Path("1ubq.cle")) +
                        "\nquendle-batch examples/1ubq.pdb:\n" + one.out + "```\n"),
            std::string::npos);

  const std::string demo = "examples/out/demo";
  Shell("mkdir -p '" + Path(demo + "/nmr") + "' && cp '" + kExamples + "/1ubq.pdb' '" + Path(demo) +
        "/' && gzip -c '" + kData + "/2jo4.pdb' > '" + Path(demo + "/nmr/2jo4.pdb.gz") + "'");
  const Program_Outcome dir = Run({demo});
  ASSERT_EQ(dir.status, 0) << dir.err;
  EXPECT_NE(page.find("$ mkdir -p " + demo + "/nmr && cp examples/1ubq.pdb " + demo + "/\n$ gzip -c tests/data/2jo4.pdb > " +
                      demo + "/nmr/2jo4.pdb.gz\n$ quendle-batch " + demo + "\n" + dir.out + dir.err),
            std::string::npos)
      << dir.out << dir.err;
  const Program_Outcome fasta = Run({"-q", "-f", "fasta", "--models", "all", demo + "/nmr"});
  const std::vector<std::string> lines = Split_Lines(fasta.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(page.find("$ quendle-batch -f fasta --models all " + demo + "/nmr | head -4\n" + lines[0] + "\n" + lines[1] +
                      "\n" + lines[2] + "\n" + lines[3] + "\n```"),
            std::string::npos);
}

// ---- inputs ---------------------------------------------------------------------------

// Every way of naming the same files gives the same records (sources aside).
TEST_F(Batch, EveryInputKindGivesTheSameRecords) {
  Make_Tree("tree");
  Shell("cd '" + dir_ + "' && tar --sort=name -cf tree.tar tree && tar --sort=name -czf tree.tar.gz tree && "
        "cp tree.tar.gz tree.tgz");
  const std::vector<std::string> expected_sources = {
      "tree/a_two_chains.pdb", "tree/b_1ubq.pdb", "tree/sub/1d3z.pdb.gz", "tree/sub/deeper/2jo4.ENT"};
  std::string listed;
  for (const std::string& s : expected_sources) listed += s + "\n";
  Write_File(Path("list.txt"), listed);

  const Program_Outcome from_dir = Run({"tree"});
  ASSERT_EQ(from_dir.status, 0) << from_dir.err;
  std::vector<std::string> sources;
  for (const std::string& line : Split_Lines(from_dir.out)) sources.push_back(Split_Tabs(line)[0]);
  sources.erase(sources.begin());
  EXPECT_EQ(sources, expected_sources);

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string prefix;  // put before every source of the directory run
  };
  const Case cases[] = {
      {{"tree/a_two_chains.pdb", "tree/b_1ubq.pdb", "tree/sub/1d3z.pdb.gz", "tree/sub/deeper/2jo4.ENT"}, "", ""},
      {{"tree.tar"}, "", "tree.tar:"},
      {{"tree.tar.gz"}, "", "tree.tar.gz:"},
      {{"tree.tgz"}, "", "tree.tgz:"},
      {{"--list", "list.txt"}, "", ""},
      {{"-l", "list.txt"}, "", ""},
      {{"-"}, listed, ""},
      {{"--list", "-"}, "\r\n" + listed + "\n\n", ""},  // CR LF and blank lines
      {{"-"}, "tree\n", ""},                              // a directory named in a list
  };
  for (const Case& c : cases) {
    std::string expected = kHeader;
    for (const std::string& line : Split_Lines(from_dir.out))
      if (line + "\n" != kHeader) expected += c.prefix + line + "\n";
    for (const char* j : {"1", "4"}) {
      std::vector<std::string> args{"-j", j};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const Program_Outcome r = Run(args, c.input);
      EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
      EXPECT_EQ(r.out, expected) << c.args[0] << " -j " << j;
      EXPECT_EQ(r.err, "quendle-batch: 4 files read, 4 chains written, 0 files failed\n") << c.args[0];
    }
  }
}

// The four real entries as PDB and as mmCIF written by another program,
// plain and gzip, in a directory and in an archive: the same records.
TEST_F(Batch, MmcifEntriesReadLikeTheirPdbFiles) {
  Shell("mkdir -p '" + Path("mixed") + "'");
  const std::string entries[] = {"1a0q", "1d3z", "1ubq", "2jo4"};
  for (const std::string& e : entries) {
    const std::string pdb = e == "1ubq" ? kExamples + "/1ubq.pdb" : kData + "/" + e + ".pdb";
    const std::string cif = File_Exists(kData + "/" + e + ".cif") ? kData + "/" + e + ".cif" : "";
    const std::string to = Path("mixed") + "/" + e;
    Shell("cp '" + pdb + "' '" + to + "_a.pdb' && gzip -c '" + pdb + "' > '" + to + "_b.pdb.gz'");
    if (cif.empty()) {
      Shell("gzip -dc '" + kData + "/" + e + ".cif.gz' > '" + to + "_c.cif'");
    } else {
      Shell("cp '" + cif + "' '" + to + "_c.cif'");
    }
    Shell("gzip -c '" + to + "_c.cif' > '" + to + "_d.cif.gz' && cp '" + to + "_c.cif' '" + to + "_e.mmcif'");
  }
  Shell("cd '" + dir_ + "' && tar --sort=name -czf mixed.tar.gz mixed");
  for (const std::vector<std::string>& selection : {std::vector<std::string>{}, {"--chains", "all", "--models", "all"}}) {
    for (const char* input : {"mixed", "mixed.tar.gz"}) {
      std::vector<std::string> args = selection;
      args.push_back(input);
      const Program_Outcome r = Run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      // Records by entry and form: every form of an entry as its PDB file.
      std::map<std::string, std::map<char, std::string>> by_entry;
      for (const std::string& line : Split_Lines(r.out)) {
        if (line + "\n" == kHeader) continue;
        const std::size_t tab = line.find('\t');
        const std::string source = line.substr(0, tab);
        const std::size_t under = source.rfind('_');
        const std::string entry = source.substr(source.rfind('/') + 1, 4);
        by_entry[entry][source[under + 1]] += line.substr(tab) + "\n";
      }
      ASSERT_EQ(by_entry.size(), 4u) << r.out;
      for (auto& [entry, forms] : by_entry) {
        ASSERT_EQ(forms.size(), 5u) << entry;
        EXPECT_FALSE(forms['a'].empty());
        for (char form : {'b', 'c', 'd', 'e'}) EXPECT_EQ(forms[form], forms['a']) << entry << " " << form << " " << input;
      }
    }
  }
}

TEST_F(Batch, SymbolicLinksAreFollowedOnceAndLoopsReported) {
  Make_Tree("tree");
  Shell("cd '" + dir_ + "' && ln -s .. tree/sub/back_up && ln -s sub tree/sub_again && "
        "ln -s ../tree/b_1ubq.pdb tree/linked.pdb && ln -s missing.pdb tree/dangling.pdb");
  const Program_Outcome r = Run({"-j", "2", "tree"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> sources;
  for (const std::string& line : Split_Lines(r.out)) sources.push_back(Split_Tabs(line)[0]);
  const std::vector<std::string> expected = {"source",          "tree/a_two_chains.pdb", "tree/b_1ubq.pdb",
                                             "tree/linked.pdb", "tree/sub/1d3z.pdb.gz",  "tree/sub/deeper/2jo4.ENT"};
  EXPECT_EQ(sources, expected);
  EXPECT_EQ(r.err,
            "quendle-batch: tree/dangling.pdb: cannot open: No such file or directory\n"
            "quendle-batch: tree/sub/back_up: symbolic link loop: leads back to a directory above it\n"
            "quendle-batch: 5 files read, 5 chains written, 2 files failed\n");
  // A directory whose only way down is a loop: the loop is the one failure.
  Shell("mkdir '" + Path("only_loop") + "' && ln -s . '" + Path("only_loop/self") + "'");
  const Program_Outcome loop = Run({"only_loop"});
  EXPECT_EQ(loop.status, 1);
  EXPECT_EQ(loop.err,
            "quendle-batch: only_loop/self: symbolic link loop: leads back to a directory above it\n"
            "quendle-batch: 0 files read, 0 chains written, 1 file failed\n");
}

// A directory below an input that cannot be entered is a failure naming it,
// never a subtree left out in silence (nor "no ... file below this
// directory" when it was the only way to the files).
TEST_F(Batch, DirectoriesThatCannotBeSearchedAreNamed) {
  // Deeper than the system's path limit (4096 bytes): root meets it too.
  const std::string level(200, 'a');
  Shell("cd '" + dir_ + "' && mkdir -p tree/deep && cp '" + kExamples + "/1ubq.pdb' tree/good.pdb");
  // Made one level at a time below the one above it: no path is ever too long.
  int fd = open(Path("tree/deep").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 24 && fd >= 0; i++) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
    const int below = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = below;
  }
  ASSERT_GE(fd, 0);
  const std::string pdb = Read_File(kData + "/2jo4.pdb");
  const int bottom = openat(fd, "bottom.pdb", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(bottom, pdb.data(), pdb.size()), static_cast<ssize_t>(pdb.size()));
  close(bottom);
  close(fd);
  std::string first_too_long = "tree/deep";
  while (first_too_long.size() < 4096) first_too_long += "/" + level;
  const std::string too_long_line = "quendle-batch: " + first_too_long + ": cannot access: File name too long\n";
  const Program_Outcome r = Run({"tree"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(std::string(kHeader).size(), 15), "tree/good.pdb\t1");
  EXPECT_EQ(Split_Lines(r.out).size(), 2u);
  EXPECT_EQ(r.err, too_long_line + "quendle-batch: 1 file read, 1 chain written, 1 file failed\n");
  const Program_Outcome only_deep = Run({"tree/deep"});
  EXPECT_EQ(only_deep.status, 1);
  EXPECT_EQ(only_deep.err, too_long_line + "quendle-batch: 0 files read, 0 chains written, 1 file failed\n");

  // Directories an ordinary user may not enter (mode 644) or read (mode
  // 000), as that user: root passes every permission check.
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv(1) to run as an ordinary user";
  Shell("cd '" + dir_ + "' && chmod 755 . && mkdir -p shut/locked/sub shut/closed only/locked/sub && "
        "cp '" + kExamples + "/1ubq.pdb' shut/good.pdb && cp shut/good.pdb shut/locked/direct.pdb && "
        "cp shut/good.pdb shut/locked/sub/inner.pdb && cp shut/good.pdb shut/closed/x.pdb && "
        "cp shut/good.pdb only/locked/sub/inner.pdb && chmod 644 shut/locked only/locked && chmod 000 shut/closed");
  const auto As_Nobody = [&](const std::string& input) {
    Program_Run run;
    run.binary = "/usr/bin/setpriv";
    run.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", kBatch, input};
    run.cwd = dir_;
    return Run_Program(run);
  };
  const Program_Outcome shut = As_Nobody("shut");
  if (shut.status == 127 || shut.err.rfind("setpriv", 0) == 0) {
    Shell("chmod -R 755 '" + dir_ + "'");
    GTEST_SKIP() << "cannot change user here: " << shut.err;
  }
  EXPECT_EQ(shut.status, 1);
  EXPECT_EQ(Split_Lines(shut.out).size(), 2u) << shut.out;
  EXPECT_EQ(shut.err,
            "quendle-batch: shut/closed: cannot read directory: Permission denied\n"
            "quendle-batch: shut/locked/direct.pdb: cannot open: Permission denied\n"
            "quendle-batch: shut/locked/sub: cannot access: Permission denied\n"
            "quendle-batch: 1 file read, 1 chain written, 3 files failed\n");
  const Program_Outcome only = As_Nobody("only");
  EXPECT_EQ(only.status, 1);
  EXPECT_EQ(only.err,
            "quendle-batch: only/locked/sub: cannot access: Permission denied\n"
            "quendle-batch: 0 files read, 0 chains written, 1 file failed\n");
  Shell("chmod -R 755 '" + dir_ + "'");  // for the clean-up
}

// --list-inputs names, in order, exactly the files a run reads, with the
// walk's failures said the same way; nothing is read.
TEST_F(Batch, ListInputsNamesWhatARunReads) {
  Make_Tree("tree");
  Shell("cd '" + dir_ + "' && ln -s .. tree/sub/back_up && printf 'x' > 'tree/tab\tname.pdb' && "
        "printf 'tree/b_1ubq.pdb\\nmissing.cif\\n' > list.txt");
  const Program_Outcome listed = Run({"-q", "--list-inputs", "tree", "--list", "list.txt"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out,
            "tree/a_two_chains.pdb\ntree/b_1ubq.pdb\ntree/sub/1d3z.pdb.gz\ntree/sub/deeper/2jo4.ENT\n"
            "tree/tab\\tname.pdb\ntree/b_1ubq.pdb\nmissing.cif\n");
  EXPECT_EQ(listed.err, "quendle-batch: tree/sub/back_up: symbolic link loop: leads back to a directory above it\n");
  // The run over the same inputs reads those files in that order.
  const Program_Outcome run = Run({"-q", "tree", "--list", "list.txt"});
  std::string sources;
  for (const std::string& line : Split_Lines(run.out))
    sources += Split_Tabs(line)[0] + "\n";
  EXPECT_EQ(sources, "source\ntree/a_two_chains.pdb\ntree/b_1ubq.pdb\ntree/sub/1d3z.pdb.gz\ntree/sub/deeper/2jo4.ENT\n"
                     "tree/b_1ubq.pdb\n");
  // A summary unless quiet; a list that cannot be read stops it with status 2.
  const Program_Outcome summary = Run({"--list-inputs", "tree/b_1ubq.pdb"});
  EXPECT_EQ(summary.status, 0);
  EXPECT_EQ(summary.err, "quendle-batch: 1 input listed, 0 failures\n");
  const Program_Outcome no_list = Run({"--list-inputs", "--list", "absent.txt"});
  EXPECT_EQ(no_list.status, 2);
  EXPECT_EQ(no_list.out, "");
}

TEST_F(Batch, InputsThatHoldNothingToRead) {
  Shell("mkdir -p '" + Path("empty") + "' && : > '" + Path("empty_list") + "'");
  Shell("cd '" + dir_ + "' && tar -cf nothing.tar empty");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"empty"}, 1,
       "quendle-batch: empty: no .pdb, .ent, .cif or .mmcif file (optionally .gz) below this directory\n"
       "quendle-batch: 0 files read, 0 chains written, 1 file failed\n"},
      {{"nothing.tar"}, 1,
       "quendle-batch: nothing.tar: no .pdb, .ent, .cif or .mmcif member (optionally .gz) in this archive\n"
       "quendle-batch: 0 files read, 0 chains written, 1 file failed\n"},
      {{"missing.tar"}, 1,
       "quendle-batch: missing.tar: cannot open: No such file or directory\n"
       "quendle-batch: 0 files read, 0 chains written, 1 file failed\n"},
      {{"empty_list"}, 1,  // named like a list, but an input is a structure
       "quendle-batch: empty_list: file is empty\n"
       "quendle-batch: 0 files read, 0 chains written, 1 file failed\n"},
      // An empty list is what a pipeline gives when nothing matched: no failure.
      {{"--list", "empty_list"}, 0, "quendle-batch: 0 files read, 0 chains written, 0 files failed\n"},
  };
  for (const Case& c : cases) {
    const Program_Outcome r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, kHeader) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// ---- the html report -------------------------------------------------------------------

// One page: a section per chain with its strip (and profile when asked), each
// residue's tooltip holding the letter the tsv gives; a file that failed is
// named in the page and on standard error, and the run goes on.
TEST_F(Batch, HtmlReportDrawsEveryChainAndNamesFailedFiles) {
  Write_File(Path("empty.pdb"), "");
  const std::string two = kData + "/two_chains.pdb";
  const std::string ubq = kExamples + "/1ubq.pdb";
  const Program_Outcome tsv = Run({"-q", "-c", "all", ubq, two});
  ASSERT_EQ(tsv.status, 0) << tsv.err;
  std::string expected_letters;
  const std::vector<std::string> rows = Split_Lines(tsv.out);
  for (std::size_t i = 1; i < rows.size(); i++) expected_letters += Split_Tabs(rows[i])[5];

  for (const bool profiles : {false, true}) {
    std::vector<std::string> args = {"-q", "-c", "all", "-f", "html", "-o", "report.html", ubq, "empty.pdb", two};
    if (profiles) args.insert(args.begin(), "--profiles");
    const Program_Outcome r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quendle-batch: empty.pdb: file is empty\n");
    const std::string page = Read_File(Path("report.html"));
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
    EXPECT_EQ(Count(page, "<section>"), rows.size() - 1 + 1);
    EXPECT_EQ(Count(page, "<p class=\"failed\">failed: empty.pdb: file is empty</p>"), 1u);
    EXPECT_EQ(Count(page, "<svg "), (rows.size() - 1) * (profiles ? 2 : 1));
    EXPECT_NE(page.find("<h2>" + ubq + ", model 1, chain A</h2>"), std::string::npos);
    // The strips' tooltips, in order, spell the letters of the tsv.
    std::string drawn;
    for (std::size_t at = page.find("class=\"quendle-strip\""); at != std::string::npos;
         at = page.find("class=\"quendle-strip\"", at + 1)) {
      const std::size_t end = page.find("</svg>", at);
      for (std::size_t t = page.find(", letter ", at); t < end; t = page.find(", letter ", t + 1))
        drawn += page[t + 9];
    }
    EXPECT_EQ(drawn, expected_letters);
    if (profiles) {
      EXPECT_NE(page.find("letter H, p 0."), std::string::npos);
    }
  }
}

// ---- broken files among good ones -------------------------------------------------------

// A cut .pdb.gz is reported at the line where its text ends: one past the
// whole lines the cut holds (counted here by Python's zlib), in every format
// path and whether the text ends inside a line or after one.
TEST_F(Batch, CutGzipIsReportedWhereItsTextEnds) {
  Shell("gzip -c '" + kData + "/1a0q.pdb' > '" + Path("whole.gz") + "'");
  for (int cut : {2, 20, 500, 2000, 6000}) {
    SCOPED_TRACE(cut);
    const std::string name = "cut" + std::to_string(cut) + ".pdb.gz";
    Shell("head -c " + std::to_string(cut) + " '" + Path("whole.gz") + "' > '" + Path(name) + "'");
    Shell("python3 -c 'import sys, zlib; d = zlib.decompressobj(31).decompress(open(sys.argv[1], \"rb\").read());"
          " print(d.count(b\"\\n\") + 1)' '" + Path(name) + "' > '" + Path("lines") + "'");
    const std::string line = Read_File(Path("lines")).substr(0, Read_File(Path("lines")).find('\n'));
    const Program_Outcome r = Run({Path(name)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quendle-batch: " + Path(name) + ":" + line + ": gzip stream is truncated\n" +
                         "quendle-batch: 0 files read, 0 chains written, 1 file failed\n");
  }
  // The counts the cuts of 500 and 2,000 bytes hold: 26 and 139 whole lines.
  Shell("head -c 500 '" + Path("whole.gz") + "' > '" + Path("short.pdb.gz") + "'");
  EXPECT_NE(Run({Path("short.pdb.gz")}).err.find("short.pdb.gz:27: gzip stream is truncated"), std::string::npos);
}

TEST_F(Batch, BrokenFilesAreNamedAndTheRunGoesOn) {
  Shell("mkdir -p '" + Path("mix") + "'");
  Shell("cp '" + kExamples + "/1ubq.pdb' '" + kData + "/2jo4.pdb' '" + kData + "/two_chains.pdb' '" + Path("mix") + "'");
  Write_File(Path("mix/empty.pdb"), "");
  Write_File(Path("mix/water.pdb"),
             "HETATM    1  O   HOH A   1       0.000   0.000   0.000  1.00 10.00           O\n");
  Shell("gzip -c '" + kData + "/1a0q.pdb' | head -c 2000 > '" + Path("mix/truncated.pdb.gz") + "'");
  Write_File(Path("mix/zeros.ent"), std::string(4096, '\0'));
  Shell("tar -C '" + Path("mix") + "' --sort=name -czf '" + Path("mix.tar.gz") + "' .");
  // Cut short inside a member: the members before it still count.
  Shell("gzip -dc '" + Path("mix.tar.gz") + "' | head -c 300000 | gzip > '" + Path("cut.tar.gz") + "'");

  const Program_Outcome r = Run({"-j", "4", "mix", "missing.pdb"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = Split_Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;  // the header and the three good files
  EXPECT_EQ(Split_Tabs(lines[1])[0], "mix/1ubq.pdb");
  EXPECT_EQ(Split_Tabs(lines[2])[0], "mix/2jo4.pdb");
  EXPECT_EQ(Split_Tabs(lines[3])[0], "mix/two_chains.pdb");
  EXPECT_EQ(r.err,
            "quendle-batch: mix/empty.pdb: file is empty\n"
            "quendle-batch: mix/truncated.pdb.gz:140: gzip stream is truncated\n"
            "quendle-batch: mix/water.pdb: no CA atom in the first chain\n"
            "quendle-batch: mix/zeros.ent: no CA atom in the first chain\n"
            "quendle-batch: missing.pdb: cannot open: No such file or directory\n"
            "quendle-batch: 3 files read, 3 chains written, 5 files failed\n")
      << lines.size();

  // The archive whose stream ends inside its second member: the first
  // member's record, then one line for the member cut short.
  const Program_Outcome cut = Run({"cut.tar.gz"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(Split_Lines(cut.out).size(), 2u);
  EXPECT_EQ(Split_Tabs(Split_Lines(cut.out).back())[0], "cut.tar.gz:./1ubq.pdb");
  const std::vector<std::string> err = Split_Lines(cut.err);
  ASSERT_EQ(err.size(), 2u) << cut.err;
  EXPECT_EQ(err[0].rfind("quendle-batch: cut.tar.gz:./2jo4.pdb: cannot read archive: ", 0), 0u) << cut.err;
}

// Input that never ends is refused after 256 MiB of text without an atom,
// whatever its name promises; the run goes on with the next file. (Under
// `timeout`, so that a reader that spins fails this test, not the suite.)
TEST_F(Batch, EndlessInputsEndInAFailure) {
  Shell("ln -s /dev/zero '" + Path("zero.pdb") + "'");
  Program_Run run;
  run.binary = "/bin/bash";
  run.cwd = dir_;
  run.args = {"-c", "timeout 120 '" + kBatch + "' zero.pdb <(echo data_endless; yes _cell.length_a) '" + kExamples +
                        "/1ubq.pdb' 2>&1 >/dev/null | sed 's|/dev/fd/[0-9]*:[0-9]*:|PIPE:LINE:|'"};
  const Program_Outcome r = Run_Program(run);
  EXPECT_EQ(r.out,
            "quendle-batch: zero.pdb:1: 256 MiB of text without an ATOM or HETATM record\n"
            "quendle-batch: PIPE:LINE: 256 MiB of text without an _atom_site item\n"
            "quendle-batch: 1 file read, 1 chain written, 2 files failed\n");
}

TEST_F(Batch, FailFastStopsAtTheFirstFailure) {
  Shell("mkdir -p '" + Path("mix") + "'");
  Shell("cp '" + kExamples + "/1ubq.pdb' '" + Path("mix/a.pdb") + "'");
  Write_File(Path("mix/b.pdb"), "");
  Shell("cp '" + kData + "/2jo4.pdb' '" + Path("mix/c.pdb") + "'");
  const Program_Outcome to_stdout = Run({"--fail-fast", "mix"});
  EXPECT_EQ(to_stdout.status, 1);
  EXPECT_EQ(Split_Lines(to_stdout.out).size(), 2u);  // the header and a.pdb
  EXPECT_EQ(to_stdout.err,
            "quendle-batch: mix/b.pdb: file is empty\n"
            "quendle-batch: 1 file read, 1 chain written, 1 file failed\n");
  // Into a file: the file is left as it was, and no temporary file stays.
  Write_File(Path("out.tsv"), "earlier result\n");
  const Program_Outcome to_file = Run({"--fail-fast", "-o", "out.tsv", "mix"});
  EXPECT_EQ(to_file.status, 1);
  EXPECT_EQ(Read_File(Path("out.tsv")), "earlier result\n");
  EXPECT_EQ(to_file.err,
            "quendle-batch: mix/b.pdb: file is empty\n"
            "quendle-batch: stopped at the first failure; out.tsv left as it was\n"
            "quendle-batch: 1 file read, 1 chain found, nothing written, 1 file failed\n");
  const Program_Outcome listing = Run_Program({"/bin/ls", {"-A", dir_}, "", "", true});
  EXPECT_EQ(listing.out, "mix\nout.tsv\n");
}

// ---- formats -------------------------------------------------------------------------------

TEST_F(Batch, EveryFormatByteForByte) {
  const std::string two = kData + "/two_chains.pdb";
  const std::string models = kData + "/models_endmdl.pdb";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"-c", "all", two},
       std::string(kHeader) + two + "\t1\tA\t2\tAC\tRR\n" + two + "\t1\tB\t2\tDE\tRR\n"},
      {{"--models=all", models},
       std::string(kHeader) + models + "\t1\tA\t2\tFG\tRR\n" + models + "\t2\tA\t2\tHI\tRR\n"},
      {{"-f", "fasta", "--chains", "all", two}, ">" + two + " 1 A\nRR\n>" + two + " 1 B\nRR\n"},
      {{"--format=fasta", "--fasta-sequence", two}, ">" + two + " 1 A aa\nAC\n>" + two + " 1 A\nRR\n"},
      {{"-f", "jsonl", "-c", "all", two},
       "{\"source\":\"" + two + "\",\"model\":1,\"chain\":\"A\",\"length\":2,\"sequence\":\"AC\",\"letters\":\"RR\",\"residues\":[\"1\",\"2\"]}\n"
       "{\"source\":\"" + two + "\",\"model\":1,\"chain\":\"B\",\"length\":2,\"sequence\":\"DE\",\"letters\":\"RR\",\"residues\":[\"1\",\"2\"]}\n"},
      {{"-f", "jsonl", "--profiles", two},
       "{\"source\":\"" + two +
           "\",\"model\":1,\"chain\":\"A\",\"length\":2,\"sequence\":\"AC\",\"letters\":\"RR\",\"residues\":[\"1\",\"2\"],\"profile\":[null,null]}\n"},
  };
  for (const Case& c : cases) {
    const Program_Outcome r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected) << c.args[0];
  }
}

// The profile numbers read back to exactly the engine's doubles.
TEST_F(Batch, JsonProfilesHoldTheEnginesExactValues) {
  const std::string path = kData + "/2jo4.pdb";
  const Program_Outcome r = Run({"-f", "jsonl", "--profiles", path});
  ASSERT_EQ(r.status, 0) << r.err;
  quendle::Read_Outcome read = quendle::Read_Structure(path);
  ASSERT_TRUE(read.ok);
  std::vector<XYZ>& ca = read.chains[0].ca;
  const int n = static_cast<int>(ca.size());
  std::vector<double> values(17 * ca.size());
  std::vector<double*> rows(ca.size());
  for (int i = 0; i < n; i++) rows[i] = &values[17 * i];
  std::string letters(ca.size(), ' ');
  Confo_Lett engine;
  engine.btb_ori(nullptr, nullptr, nullptr, n, ca.data(), &letters[0], rows.data());

  const std::size_t at = r.out.find("\"profile\":[");
  ASSERT_NE(at, std::string::npos);
  const char* p = r.out.c_str() + at + 11;
  for (int i = 0; i < n; i++) {
    if (letters[i] == 'R') {
      ASSERT_EQ(std::string(p, 4), "null") << i;
      p += 4;
    } else {
      ASSERT_EQ(*p, '[') << i;
      p++;
      for (int k = 0; k < 17; k++) {
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        ASSERT_NE(end, p);
        EXPECT_EQ(std::memcmp(&v, &values[17 * i + k], sizeof v), 0) << i << " " << k;
        p = end + 1;  // past ',' or ']'
      }
    }
    ASSERT_EQ(*p, i + 1 < n ? ',' : ']') << i;
    p++;
  }
  EXPECT_EQ(std::string(p), "}\n");
}

// Names with tabs, line feeds, quotes, backslashes and bytes that are not
// UTF-8 keep every record on one line and every field in its place.
TEST_F(Batch, SourcesWithAwkwardBytesStayOneRecord) {
  const std::string name = std::string("we\tird\nna\"me\\\xff\xc3\xa9.pdb");
  Shell("mkdir -p '" + Path("odd") + "'");
  Shell("cp '" + kData + "/two_chains.pdb' '" + Path("odd") + "/" + name + "'");
  const Program_Outcome tsv = Run({"odd"});
  ASSERT_EQ(tsv.status, 0) << tsv.err;
  EXPECT_EQ(tsv.out, std::string(kHeader) + "odd/we\\tird\\nna\"me\\\\\xff\xc3\xa9.pdb\t1\tA\t2\tAC\tRR\n");
  const Program_Outcome fasta = Run({"-f", "fasta", "odd"});
  EXPECT_EQ(fasta.out, ">odd/we\\tird\\nna\"me\\\\\xff\xc3\xa9.pdb 1 A\nRR\n");
  const Program_Outcome json = Run({"-f", "jsonl", "odd"});
  EXPECT_EQ(json.out,
            "{\"source\":\"odd/we\\tird\\nna\\\"me\\\\\\udcff\xc3\xa9.pdb\",\"model\":1,\"chain\":\"A\","
            "\"length\":2,\"sequence\":\"AC\",\"letters\":\"RR\",\"residues\":[\"1\",\"2\"]}\n");
}

// ---- threads ------------------------------------------------------------------------------

TEST_F(Batch, OneThreadAndFourGiveTheSameBytes) {
  // Many files of very different sizes, broken ones among them, so that
  // workers finish out of order.
  Shell("mkdir -p '" + Path("many") + "'");
  const std::vector<std::string> fixtures = Pdb_Fixtures();
  std::string list;
  for (int i = 0; i < 60; i++) {
    const std::string name = "many/f" + std::to_string(100 + i) + ".pdb";
    if (i % 13 == 5) {
      Write_File(Path(name), "garbage\n");
    } else {
      Shell("cp '" + fixtures[i % fixtures.size()] + "' '" + Path(name) + "'");
    }
    list += name + "\n";
  }
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"-c", "all", "-m", "all"}, {"-f", "fasta", "--fasta-sequence"},
        {"-f", "jsonl", "--profiles", "-c", "all"}}) {
    std::vector<std::string> one{"-j1"}, four{"--threads=4"};
    one.insert(one.end(), form.begin(), form.end());
    four.insert(four.end(), form.begin(), form.end());
    one.push_back("many");
    four.push_back("-");
    const Program_Outcome a = Run(one);
    const Program_Outcome b = Run(four, list);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(b.status, 1);
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out) << form[0];
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(Count(a.err, "\n"), 5u + 1u) << a.err;
  }
}

// ---- the command line --------------------------------------------------------------------

TEST_F(Batch, UsageErrors) {
  const std::string pdb = kData + "/two_chains.pdb";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no input given"},
      {{"--bogus", pdb}, "unknown option '--bogus'"},
      {{"-z", pdb}, "unknown option '-z'"},
      {{"-qz", pdb}, "unknown option '-z'"},
      {{pdb, "-o"}, "option -o needs a value"},
      {{pdb, "--format"}, "option --format needs a value"},
      {{"--chains", "some", pdb}, "option --chains: expected first or all, not 'some'"},
      {{"-m", "last", pdb}, "option -m: expected first or all, not 'last'"},
      {{"--format=xml", pdb}, "option --format: expected tsv, fasta, jsonl or html, not 'xml'"},
      {{"-j", "many", pdb}, "option -j: expected a number of threads from 0 to 1024, not 'many'"},
      {{"-j-1", pdb}, "option -j: expected a number of threads from 0 to 1024, not '-1'"},
      {{"--threads=99999", pdb}, "option --threads: expected a number of threads from 0 to 1024, not '99999'"},
      {{"--quiet=yes", pdb}, "option --quiet takes no value"},
      {{"--profiles", pdb}, "--profiles needs --format jsonl or html"},
      {{"--fasta-sequence", "-f", "tsv", pdb}, "--fasta-sequence needs --format fasta"},
      {{"-o", "", pdb}, "option -o: the output path is empty"},
      {{"-o", "x.tsv"}, "no input given"},
  };
  for (const Case& c : cases) {
    const Program_Outcome r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    const std::string first = "quendle-batch: " + c.message + "\n";
    EXPECT_EQ(r.err.substr(0, first.size()), first) << r.err;
    EXPECT_NE(r.err.find("Usage: quendle-batch [OPTION]... INPUT...\n"), std::string::npos) << c.message;
    EXPECT_FALSE(File_Exists(Path("x.tsv")));
  }
}

TEST_F(Batch, OptionForms) {
  const std::string two = kData + "/two_chains.pdb";
  Shell("cp '" + two + "' '" + Path("-odd.pdb") + "'");
  const std::string expected = std::string(kHeader) + two + "\t1\tA\t2\tAC\tRR\n" + two + "\t1\tB\t2\tDE\tRR\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-call", two}, {"-qj2", "-c", "all", two}, {"--chains", "all", two},
        {two, "--chains=all"}, {"-o", "-", "-c", "all", two}}) {
    const Program_Outcome r = Run(args);
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
    EXPECT_EQ(r.out, expected) << args[0];
  }
  // After --, a leading dash is a name and "-" a file called so.
  const Program_Outcome after = Run({"-q", "--", "-odd.pdb"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, std::string(kHeader) + "-odd.pdb\t1\tA\t2\tAC\tRR\n");
  EXPECT_EQ(after.err, "");
  Shell("cp '" + two + "' '" + Path("-") + "'");
  const Program_Outcome dash = Run({"-q", "--", "-"}, "not a list\n");
  EXPECT_EQ(dash.out, std::string(kHeader) + "-\t1\tA\t2\tAC\tRR\n");
}

TEST_F(Batch, HelpDescribesEveryOptionWithAnExample) {
  const Program_Outcome r = Run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // An entry starts with a line whose text begins with a dash; each holds
  // an example run before the next entry starts.
  const std::vector<std::string> lines = Split_Lines(r.out);
  const auto entry_start = [](const std::string& line) {
    const std::size_t text = line.find_first_not_of(' ');
    return text != std::string::npos && text <= 6 && line[text] == '-';
  };
  for (const char* option : {"--chains", "--models", "--output", "--format", "--fasta-sequence", "--profiles",
                             "--threads", "--list", "--fail-fast", "--quiet", "--help", "--version", "-c,",
                             "-m,", "-o,", "-f,", "-j,", "-l,", "-q,", "-h,", "-V,", "--  "}) {
    std::size_t i = 0;
    while (i < lines.size() && !(entry_start(lines[i]) && lines[i].find(std::string(" ") + option) != std::string::npos))
      i++;
    ASSERT_LT(i, lines.size()) << option;
    bool example = false;
    for (std::size_t k = i + 1; k < lines.size() && !entry_start(lines[k]) && !lines[k].empty(); k++)
      example = example || lines[k].find(" quendle-batch ") != std::string::npos;
    EXPECT_TRUE(example) << option;
  }
  EXPECT_EQ(Run({"-h"}).out, r.out);
  const Program_Outcome v = Run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("quendle-batch ") + QUENDLE_VERSION + "\n");
  EXPECT_EQ(Run({"-V"}).out, v.out);
  EXPECT_EQ(Read_File(std::string(QUENDLE_SOURCE_DIR) + "/VERSION"), std::string(QUENDLE_VERSION) + "\n");
}

// ---- the output file ---------------------------------------------------------------------

TEST_F(Batch, OutputFileIsReplacedWhole) {
  const std::string pdb = kData + "/two_chains.pdb";
  Write_File(Path("out.tsv"), std::string(100000, 'z'));
  chmod(Path("out.tsv").c_str(), 0640);
  const Program_Outcome r = Run({"-o", "out.tsv", pdb});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Read_File(Path("out.tsv")), std::string(kHeader) + pdb + "\t1\tA\t2\tAC\tRR\n");
  struct stat st;
  ASSERT_EQ(stat(Path("out.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A run with failures still writes what it read; a link keeps pointing at
  // the file it names.
  Shell("cd '" + dir_ + "' && ln -s out.tsv link.tsv");
  const Program_Outcome mixed = Run({"--output=link.tsv", "missing.pdb", pdb});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(Read_File(Path("out.tsv")), std::string(kHeader) + pdb + "\t1\tA\t2\tAC\tRR\n");
  struct stat link;
  ASSERT_EQ(lstat(Path("link.tsv").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  const Program_Outcome listing = Run_Program({"/bin/ls", {"-A", dir_}, "", "", true});
  EXPECT_EQ(listing.out, "link.tsv\nout.tsv\n");
}

TEST_F(Batch, OutputThatCannotBeOpenedOrWritten) {
  const std::string pdb = kData + "/1a0q.pdb";
  Shell("mkdir -p '" + Path("a_dir") + "'");
  struct Case {
    std::string out;
    std::string err_first;
  };
  const Case cases[] = {
      {"no/such/dir/out.tsv", "quendle-batch: cannot open no/such/dir/out.tsv: No such file or directory\n"},
      {"a_dir", "quendle-batch: cannot open a_dir: Is a directory\n"},
      {"/dev/full", "quendle-batch: cannot write /dev/full: No space left on device\n"},
  };
  // The summary never counts a chain as written when the output failed.
  const std::string nothing_written = "quendle-batch: 1 file read, 1 chain found, nothing written, 0 files failed\n";
  for (const Case& c : cases) {
    for (const char* format : {"tsv", "jsonl"}) {
      const Program_Outcome r = Run({"-f", format, "-o", c.out, pdb});
      EXPECT_EQ(r.status, 2) << c.out;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.substr(0, c.err_first.size()), c.err_first) << r.err;
      if (c.out == "/dev/full") {
        EXPECT_EQ(r.err, c.err_first + nothing_written);
      }
    }
  }
  // A large output that fills the device part-way through the run.
  std::vector<std::string> args{"-o", "/dev/full", "-f", "jsonl", "--profiles"};
  for (int i = 0; i < 40; i++) args.push_back(kData + "/1a0q.pdb");
  const Program_Outcome big = Run(args);
  EXPECT_EQ(big.status, 2);
  EXPECT_NE(big.err.find("quendle-batch: cannot write /dev/full: No space left on device\n"), std::string::npos);
  EXPECT_EQ(big.err.find("chains written"), std::string::npos) << big.err;
  EXPECT_NE(big.err.find(" chains found, nothing written, 0 files failed\n"), std::string::npos) << big.err;
  // Standard output on the full device, as `quendle-batch ... > /dev/full`.
  Program_Run run;
  run.binary = "/bin/sh";
  run.args = {"-c", "'" + kBatch + "' '" + pdb + "' > /dev/full"};
  const Program_Outcome full = Run_Program(run);
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "quendle-batch: cannot write standard output: No space left on device\n" + nothing_written);
  // Standard output that takes the first 64 KiB only (a file size limit):
  // what went out is not the whole output, and the summary says so.
  std::string many;
  for (int i = 0; i < 40; i++) many += " '" + kData + "/1a0q.pdb'";
  run.args = {"-c", "trap '' XFSZ; ulimit -f 128; '" + kBatch + "' -f jsonl --profiles" + many + " > capped.jsonl"};
  run.cwd = dir_;
  const Program_Outcome capped = Run_Program(run);
  EXPECT_EQ(capped.status, 2);
  EXPECT_EQ(capped.err.rfind("quendle-batch: cannot write standard output: File too large\n", 0), 0u) << capped.err;
  EXPECT_NE(capped.err.find(" chains found, output incomplete, 0 files failed\n"), std::string::npos) << capped.err;
  EXPECT_EQ(Read_File(Path("capped.jsonl")).size(), 65536u);
  unlink(Path("capped.jsonl").c_str());
  // Nothing left behind in the working directory.
  const Program_Outcome listing = Run_Program({"/bin/ls", {"-A", dir_}, "", "", true});
  EXPECT_EQ(listing.out, "a_dir\n");
}

TEST_F(Batch, ListsThatCannotBeReadOrHoldOddLines) {
  const Program_Outcome r = Run({"--list", "missing.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quendle-batch: missing.txt: cannot open: No such file or directory\n");
  EXPECT_EQ(r.out, "");
  // A NUL cannot be in a path; an over-long line stops the run.
  const std::string two = kData + "/two_chains.pdb";
  const Program_Outcome nul = Run({"-"}, std::string("x\0y.pdb\n", 8) + two + "\n");
  EXPECT_EQ(nul.status, 1);
  EXPECT_EQ(nul.out, std::string(kHeader) + two + "\t1\tA\t2\tAC\tRR\n");
  EXPECT_EQ(nul.err,
            "quendle-batch: x\\0y.pdb: path holds a NUL byte\n"
            "quendle-batch: 1 file read, 1 chain written, 1 file failed\n");
  const Program_Outcome long_line = Run({"-o", "out.tsv", "-"}, two + "\n" + std::string(100000, 'a') + "\n");
  EXPECT_EQ(long_line.status, 2);
  EXPECT_EQ(long_line.err,
            "quendle-batch: standard input: line 2 is longer than 65536 bytes\n"
            "quendle-batch: 1 file read, 1 chain found, nothing written, 0 files failed\n");
  EXPECT_FALSE(File_Exists(Path("out.tsv")));
}

// An interrupted run removes its temporary file and leaves the target alone.
TEST_F(Batch, InterruptedRunLeavesNoOutput) {
  for (int sig : {SIGINT, SIGTERM}) {
    Write_File(Path("out.tsv"), "earlier\n");
    int to_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(to_child[0], 0);
      close(to_child[1]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (chdir(dir_.c_str()) != 0) _exit(127);
      execl(kBatch.c_str(), kBatch.c_str(), "-o", "out.tsv", "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    const std::string line = kData + "/1ubq.pdb\n";
    ASSERT_EQ(write(to_child[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Wait for the temporary file to appear beside the target.
    bool seen = false;
    for (int i = 0; i < 500 && !seen; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const Program_Outcome ls = Run_Program({"/bin/ls", {"-A", dir_}, "", "", true});
      seen = ls.out.find(".out.tsv.tmp-") != std::string::npos;
    }
    EXPECT_TRUE(seen);
    kill(pid, sig);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(to_child[1]);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << sig;
    EXPECT_EQ(Read_File(Path("out.tsv")), "earlier\n");
    const Program_Outcome listing = Run_Program({"/bin/ls", {"-A", dir_}, "", "", true});
    EXPECT_EQ(listing.out, "out.tsv\n") << sig;
  }
}

// Starts quendle-batch -q -o out.tsv - in `dir` on a list that never ends
// while `*list_writer` stays open.
pid_t Start_Endless_Run(const std::string& dir, int* list_writer) {
  int to_child[2];
  if (pipe(to_child) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    close(to_child[0]);
    close(to_child[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl(kBatch.c_str(), kBatch.c_str(), "-q", "-o", "out.tsv", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  *list_writer = to_child[1];
  return pid;
}

// A stop signal at any moment of the run's start, the creation of the
// temporary file included, leaves neither that file nor the target. The
// kills are spread from 0 to 1.5 times the moment the temporary file shows
// up (measured first, so a slow build is covered alike), by SIGINT and
// SIGTERM in turn; a window of a millisecond is hit several times.
TEST_F(Batch, RunStoppedAtAnyMomentLeavesNoFile) {
  using Clock = std::chrono::steady_clock;
  int writer = -1;
  const Clock::time_point start = Clock::now();
  pid_t pid = Start_Endless_Run(dir_, &writer);
  ASSERT_GT(pid, 0);
  while (Names_In(dir_).empty() && Clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  const long long opened_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  close(writer);  // the list ends: this run ends well and writes the header
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  ASSERT_EQ(Names_In(dir_), "out.tsv ");
  unlink(Path("out.tsv").c_str());

  const int runs = 100;
  int leftovers = 0;
  for (int i = 0; i < runs; i++) {
    const int sig = i % 2 ? SIGTERM : SIGINT;
    const long long delay_us = opened_us * 3 / 2 * i / runs;
    pid = Start_Endless_Run(dir_, &writer);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    kill(pid, sig);
    waitpid(pid, &wstatus, 0);
    close(writer);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << "run " << i << ": status " << wstatus;
    const std::string left = Names_In(dir_);
    if (!left.empty()) {
      leftovers++;
      ADD_FAILURE() << "killed after " << delay_us << " us (the file shows at " << opened_us << " us), left: " << left;
      Shell("rm -f '" + dir_ + "'/.out.tsv.tmp-* '" + dir_ + "/out.tsv'");
    }
  }
  EXPECT_EQ(leftovers, 0);
}

// ---- progress -----------------------------------------------------------------------------

// Runs `command` under a pseudo-terminal (script from util-linux), with the
// batch's stdout sent to a file, and returns what the terminal showed.
std::string On_Terminal(const std::string& dir, const std::string& command) {
  Program_Run run;
  run.binary = "/usr/bin/script";
  run.args = {"-qec", command, "/dev/null"};
  run.cwd = dir;
  return Run_Program(run).out;
}

TEST_F(Batch, ProgressLineOnATerminalOnly) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1)";
  // A list that arrives slowly keeps the run going for a while.
  const std::string slow = "(echo '" + kExamples + "/1ubq.pdb'; sleep 0.8; echo '" + kData + "/2jo4.pdb') | '" +
                           kBatch + "'";
  const std::string shown = On_Terminal(dir_, slow + " - > out.tsv");
  EXPECT_NE(shown.find("\rquendle-batch: 1/? files, 1 chain, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" files/s, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" elapsed, ? left\033[K"), std::string::npos) << shown;
  // Cleared before the summary, which ends the output.
  const std::string end = "\r\033[Kquendle-batch: 2 files read, 2 chains written, 0 files failed\r\n";
  ASSERT_GE(shown.size(), end.size());
  EXPECT_EQ(shown.substr(shown.size() - end.size()), end);
  EXPECT_EQ(Split_Lines(Read_File(Path("out.tsv"))).size(), 3u);

  // Files and directories are counted ahead: the total and an estimate show
  // at once (a named pipe holds the run until its writer comes).
  ASSERT_EQ(mkfifo(Path("held.pdb").c_str(), 0600), 0);
  const std::string held = "(sleep 0.8; cat '" + kData + "/2jo4.pdb' > held.pdb) & '" + kBatch + "' '" + kExamples +
                           "/1ubq.pdb' held.pdb > out.tsv; wait";
  const std::string counted = On_Terminal(dir_, held);
  EXPECT_NE(counted.find("\rquendle-batch: 1/2 files, 1 chain, "), std::string::npos) << counted;
  EXPECT_EQ(counted.find("? left"), std::string::npos) << counted;
  EXPECT_NE(counted.find(" left\033[K"), std::string::npos) << counted;
  EXPECT_EQ(Split_Lines(Read_File(Path("out.tsv"))).size(), 3u);

  // --quiet: nothing at all on the terminal.
  EXPECT_EQ(On_Terminal(dir_, slow + " --quiet - > out.tsv"), "");
  // Standard error in a pipe: the summary only.
  const std::string piped = On_Terminal(dir_, slow + " - 2>&1 > out.tsv | cat");
  EXPECT_EQ(piped, "quendle-batch: 2 files read, 2 chains written, 0 files failed\r\n");
}

// Every command's progress line is cut to one column less than the
// terminal's width, so that it never wraps; the messages are whole. Each run
// waits for its second input, a named pipe, so that a line is drawn.
TEST_F(Batch, ProgressLineCutToTheTerminalWidth) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1)";
  const std::string ubq = kExamples + "/1ubq.pdb";
  const struct {
    std::string program, run, summary;
  } cases[] = {
      {"quendle-batch", "'" + kBatch + "' '" + ubq + "' held.pdb > out.tsv", "quendle-batch: 2 files read, 2 chains written, 0 files failed\r\n"},
      {"quendle-index", "'" + kIndex + "' build idx '" + ubq + "' held.pdb", "quendle-index: "},
      {"quendle-ensemble", "'" + kEnsemble + "' -o out.tsv '" + ubq + "' held.pdb", "quendle-ensemble: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Shell("rm -rf '" + dir_ + "'/*");
    ASSERT_EQ(mkfifo(Path("held.pdb").c_str(), 0600), 0);
    const std::string shown =
        On_Terminal(dir_, "stty cols 30; (sleep 0.8; cat '" + ubq + "' > held.pdb) & " + c.run + "; wait");
    // Each drawing: "\r", the text, the clearing escape (a clearing alone
    // has no text).
    std::vector<std::string> drawn;
    for (std::size_t at = shown.find("\033[K"); at != std::string::npos; at = shown.find("\033[K", at + 1)) {
      const std::size_t start = shown.rfind('\r', at);
      ASSERT_NE(start, std::string::npos) << shown;
      if (at > start + 1) drawn.push_back(shown.substr(start + 1, at - start - 1));
    }
    ASSERT_FALSE(drawn.empty()) << shown;
    for (const std::string& text : drawn) {
      EXPECT_EQ(text.size(), 29u) << text;
      EXPECT_EQ(text.compare(0, c.program.size() + 2, c.program + ": "), 0) << text;
    }
    // The summary after the last clearing is whole, longer than the terminal.
    const std::size_t last = shown.rfind("\r\033[K");
    ASSERT_NE(last, std::string::npos);
    const std::string after = shown.substr(last + 4);
    EXPECT_EQ(after.compare(0, c.summary.size(), c.summary), 0) << after;
    EXPECT_GT(after.find("\r\n"), 30u) << after;
  }
}

}  // namespace
