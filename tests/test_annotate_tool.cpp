// quendle-ensemble --annotate through the built binary: the copy's B-factors
// are the table's values, and nothing else in it changes.
#include <dirent.h>
#include <fcntl.h>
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

const std::string kData = QUENDLE_TEST_DATA;

Program_Outcome Ensemble(const std::vector<std::string>& args) {
  Program_Run run;
  run.binary = QUENDLE_ENSEMBLE_BINARY;
  run.args = args;
  return Run_Program(run);
}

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
  for (std::size_t k = 0; k < header.size(); k++) column[header[k]] = k;
  std::map<std::string, std::string> expected;
  for (std::size_t i = 1; i < lines.size(); i++) {
    const std::vector<std::string> f = Split(lines[i], '\t');
    double v = std::nan("");
    if (name == "consensus_probability") {
      const std::string consensus = f.at(column.at("consensus"));
      const double frames = std::stod(f.at(column.at("frames"))) - std::stod(f.at(column.at("R")));
      if (consensus != "R") v = std::stod(f.at(column.at(consensus))) / frames;
    } else {
      const std::string text = f.at(column.at(name));
      if (text != "nan") v = std::stod(text);
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", std::isnan(v) ? -1.0 : v);
    expected[f.at(column.at("residue"))] = buf;
  }
  return expected;
}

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
  const std::vector<std::string> after = Split(quendle_test::Gunzip_File(dir + "/neq.pdb.gz"), '\n');
  ASSERT_EQ(before.size(), after.size());
  std::map<std::string, int> per_model;  // changed CA records per model
  std::string model = "1";
  for (std::size_t i = 0; i < before.size(); i++) {
    const std::string& b = before[i];
    const std::string& a = after[i];
    if (b.compare(0, 5, "MODEL") == 0) model = Trim(b.substr(5));
    const bool atom = b.compare(0, 4, "ATOM") == 0 || b.compare(0, 6, "HETATM") == 0;
    const std::string label = atom ? Trim(b.substr(22, 5)) : std::string();
    if (!atom || b[21] != 'A' || !expected.count(label)) {
      EXPECT_EQ(a, b) << "line " << i + 1;
      continue;
    }
    EXPECT_EQ(a.substr(0, 60), b.substr(0, 60)) << "line " << i + 1;
    EXPECT_EQ(Trim(a.substr(60, 6)), expected.at(label)) << "line " << i + 1;
    EXPECT_EQ(a.substr(66), b.substr(66)) << "line " << i + 1;
    if (b.substr(12, 4) == " CA ") per_model[model]++;
  }
  EXPECT_EQ(per_model.size(), 10u);
  for (const auto& m : per_model) EXPECT_EQ(m.second, static_cast<int>(expected.size())) << "model " << m.first;
}

TEST(AnnotateTool, MmcifCopyCarriesTheChosenValueOfTheChosenChain) {
  const std::string dir = Make_Temp_Dir();
  const std::string cif = kData + "/2jo4.cif.gz";
  const std::string before_text = quendle_test::Gunzip_File(cif);
  for (const char* value : {"change_rate", "consensus_probability"}) {
    SCOPED_TRACE(value);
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
      if (before[i] == after[i]) continue;
      const std::vector<std::string> b = Split(before[i], ' ');
      const std::vector<std::string> a = Split(after[i], ' ');
      ASSERT_EQ(a.size(), b.size()) << after[i];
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

// The README shows this run; it must not drift.
TEST(AnnotateTool, ReadmeExampleIsWhatTheToolWrites) {
  const std::string dir = Make_Temp_Dir();
  Program_Run run;
  run.binary = QUENDLE_ENSEMBLE_BINARY;
  run.args = {"-q", "-o", dir + "/1d3z.tsv", "--annotate", dir + "/1d3z.neq.pdb", "tests/data/1d3z.pdb"};
  run.cwd = QUENDLE_SOURCE_DIR;
  const Program_Outcome r = Run_Program(run);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> ca;
  for (const std::string& line : Split(Read_File(dir + "/1d3z.neq.pdb"), '\n'))
    if (line.find(" CA ") != std::string::npos) ca.push_back(line);
  ASSERT_GE(ca.size(), 20u);
  const std::string shown =
      "$ quendle-ensemble -q -o 1d3z.tsv --annotate 1d3z.neq.pdb tests/data/1d3z.pdb\n"
      "$ grep ' CA ' 1d3z.neq.pdb | sed -n '1p;3p;20p'\n" +
      ca[0] + "\n" + ca[2] + "\n" + ca[19] + "\n```";
  EXPECT_NE(Read_File(std::string(QUENDLE_SOURCE_DIR) + "/README.md").find(shown), std::string::npos) << shown;
}

TEST(AnnotateTool, BadOptionsAndAnOutputThatCannotBeWrittenLeaveNothing) {
  const std::string dir = Make_Temp_Dir();
  const std::string pdb = kData + "/2jo4.pdb";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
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

pid_t Start_Annotating_Run(const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    const std::string input = kData + "/1d3z.pdb";
    execl(QUENDLE_ENSEMBLE_BINARY, QUENDLE_ENSEMBLE_BINARY, "-q", "-o", "out.tsv", "--annotate", "copy.pdb.gz",
          input.c_str(), static_cast<char*>(nullptr));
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
  const long long whole_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  ASSERT_EQ(Names_In(dir), "copy.pdb.gz out.tsv ");

  const int runs = 60;
  for (int i = 0; i < runs; i++) {
    for (const char* name : {"out.tsv", "copy.pdb.gz"}) unlink((dir + "/" + name).c_str());
    const int sig = i % 2 ? SIGTERM : SIGINT;
    const long long delay_us = whole_us * 11 / 10 * i / runs;
    pid = Start_Annotating_Run(dir);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    kill(pid, sig);
    waitpid(pid, &wstatus, 0);
    const std::string left = Names_In(dir);
    if (WIFEXITED(wstatus)) {
      EXPECT_EQ(left, "copy.pdb.gz out.tsv ") << "run " << i << " ended by itself";
    } else {
      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << "run " << i << ": status " << wstatus;
      EXPECT_EQ(left.find(".tmp-"), std::string::npos) << "killed after " << delay_us << " us of " << whole_us
                                                       << ", left: " << left;
    }
  }
  for (const char* name : {"out.tsv", "copy.pdb.gz"}) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}
