// Every output the tools write, through the built binaries: quendle-batch -o,
// quendle-ensemble -o, --frames, --html, each --svg file and --annotate.
//   - a device, a FIFO or a link to one is written in place, never replaced;
//   - two outputs that are the same file, or an output that is an input,
//     are refused before anything is read;
//   - a run that fails or is stopped leaves every output as it was (an
//     --svg directory it made is removed again), and no temporary file;
//   - the last line says what happened.
// Devices and FIFOs are made in a temporary folder (mknod, mkfifo), never
// taken from the machine's /dev.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output/Output_File.h"
#include "batch_runner.h"

namespace {

const std::string kData = QUENDLE_TEST_DATA;
const std::string kEnsemble = QUENDLE_ENSEMBLE_BINARY;
const std::string kBatch = QUENDLE_BATCH_BINARY;

// What a directory holds, recursively, sorted: each name with its kind, a
// regular file with its bytes, a link with where it leads.
std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& below = "") {
  std::map<std::string, std::string> all;
  DIR* d = opendir((dir + below).c_str());
  if (!d) return all;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = below + "/" + name;
    struct stat st;
    if (lstat((dir + rel).c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      all[rel] = "file " + Read_File(dir + rel);
    } else if (S_ISLNK(st.st_mode)) {
      char to[4096];
      const ssize_t n = readlink((dir + rel).c_str(), to, sizeof to);
      all[rel] = "link " + std::string(to, n > 0 ? n : 0);
    } else if (S_ISDIR(st.st_mode)) {
      all[rel] = "dir";
      for (const auto& inner : Snapshot(dir, rel)) all.insert(inner);
    } else if (S_ISFIFO(st.st_mode)) {
      all[rel] = "fifo";
    } else if (S_ISCHR(st.st_mode)) {
      all[rel] = "char " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    } else {
      all[rel] = "other";
    }
  }
  closedir(d);
  return all;
}

// The names of a snapshot, one string, for messages.
std::string Names(const std::map<std::string, std::string>& snapshot) {
  std::string names;
  for (const auto& entry : snapshot) names += entry.first + " ";
  return names;
}

// What differs between two snapshots: "+name" made, "-name" gone, "~name"
// changed; empty when nothing does.
std::string Changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string changes;
  for (const auto& entry : before) {
    const auto it = after.find(entry.first);
    if (it == after.end())
      changes += "-" + entry.first + " ";
    else if (it->second != entry.second)
      changes += "~" + entry.first + " ";
  }
  for (const auto& entry : after)
    if (!before.count(entry.first)) changes += "+" + entry.first + " ";
  return changes;
}

// The last line of standard error.
std::string Last_Line(const std::string& err) {
  if (err.empty()) return err;
  const std::size_t end = err.size() - (err.back() == '\n' ? 1 : 0);
  const std::size_t start = err.rfind('\n', end - 1);
  return err.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// A fresh folder holding the inputs and the special files the cases name:
// in.pdb (2jo4: 10 models of 20 residues), a hard link and a symbolic link
// to it, earlier outputs t.tsv and f.tsv, a list naming in.pdb, a null-like
// and a full-like device, two nodes of one device, a link to the full one,
// a FIFO, and models/ holding an input and an earlier annotated copy.
class Outputs : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = Make_Temp_Dir();
    Write_File(Path("in.pdb"), Read_File(kData + "/2jo4.pdb"));
    ASSERT_EQ(link(Path("in.pdb").c_str(), Path("hard.pdb").c_str()), 0);
    ASSERT_EQ(symlink("in.pdb", Path("soft.pdb").c_str()), 0);
    ASSERT_EQ(symlink(".", Path("here").c_str()), 0);
    Write_File(Path("t.tsv"), "earlier table\n");
    Write_File(Path("f.tsv"), "earlier frames\n");
    Write_File(Path("list.txt"), "in.pdb\n");
    if (mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod(Path("null2").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod(Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
      GTEST_SKIP() << "cannot make device nodes here (not root, or a nodev file system)";
    ASSERT_EQ(symlink("full", Path("to_full").c_str()), 0);
    ASSERT_EQ(symlink("null", Path("to_null").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0666), 0);
    ASSERT_EQ(mkdir(Path("models").c_str(), 0777), 0);
    Write_File(Path("models/a.pdb"), Read_File(kData + "/2jo4.pdb"));
    Write_File(Path("models/copy.pdb"), "earlier copy\n");
  }
  void TearDown() override { Run_Program({"/bin/rm", {"-rf", dir_}, "", "", true}); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  Program_Outcome Run(const std::string& binary, const std::vector<std::string>& args) const {
    Program_Run run;
    run.binary = binary;
    run.args = args;
    run.cwd = dir_;
    return Run_Program(run);
  }

  std::string dir_;
};

// Reads a FIFO whole in a thread. The reader holds the FIFO open for
// writing too, so that neither its open nor the run's waits; finish(), once
// the run is over, lets the read see the end.
class Fifo_Reader {
public:
  explicit Fifo_Reader(const std::string& path)
      : keep_(open(path.c_str(), O_RDWR)), fd_(open(path.c_str(), O_RDONLY)), thread_([this] {
          char buffer[65536];
          ssize_t n;
          while (fd_ >= 0 && (n = read(fd_, buffer, sizeof buffer)) > 0) bytes_.append(buffer, n);
        }) {}
  ~Fifo_Reader() { finish(); }
  // What came, once the run is over.
  const std::string& finish() {
    if (keep_ >= 0) close(keep_);
    keep_ = -1;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return bytes_;
  }

private:
  int keep_;
  int fd_;
  std::string bytes_;
  std::thread thread_;  // last: starts once the members above exist
};

// ---- names ---------------------------------------------------------------------------------

TEST_F(Outputs, OutputsThatNameEachOtherOrAnInputAreRefusedBeforeAnythingIsRead) {
  struct Case {
    std::string binary;
    std::vector<std::string> args;
    std::string line;  // standard error, after "program: "
  };
  const std::string e = kEnsemble, b = kBatch;
  const Case cases[] = {
      // Two outputs, a new file and an existing one, spelled differently.
      {e, {"-o", "x.pdb", "--annotate", "x.pdb", "in.pdb"}, "--annotate x.pdb and --output x.pdb name the same file"},
      {e, {"-o", "t.tsv", "--frames", "./t.tsv", "in.pdb"}, "--frames ./t.tsv and --output t.tsv name the same file"},
      {e, {"-o", "n.tsv", "--html", "here/n.tsv", "in.pdb"}, "--html here/n.tsv and --output n.tsv name the same file"},
      {e, {"-o", "t.tsv", "--svg", "pics", "--html", "pics/strip.svg", "in.pdb"},
       "--svg pics/strip.svg and --html pics/strip.svg name the same file"},
      // Standard output, a FIFO, one device under two names.
      {e, {"--frames", "-", "in.pdb"}, "--frames - and --output - name the same file"},
      {e, {"-o", "fifo", "--html", "fifo", "in.pdb"}, "--html fifo and --output fifo name the same file"},
      {e, {"-o", "null", "--frames", "null2", "in.pdb"}, "--frames null2 and --output null name the same file"},
      // An output that is an input: as given, through ./, a link, a hard link,
      // a list of paths, a file a directory input reads.
      {e, {"-o", "in.pdb", "in.pdb"}, "--output in.pdb names an input: in.pdb"},
      {e, {"--annotate", "./in.pdb", "in.pdb"}, "--annotate ./in.pdb names an input: in.pdb"},
      {e, {"--annotate", "soft.pdb", "in.pdb"}, "--annotate soft.pdb names an input: in.pdb"},
      {e, {"-o", "t.tsv", "--annotate", "hard.pdb", "in.pdb"}, "--annotate hard.pdb names an input: in.pdb"},
      {e, {"-o", "list.txt", "--list", "list.txt"}, "--output list.txt names an input: list.txt"},
      {e, {"-o", "t.tsv", "--annotate", "models/copy.pdb", "models"},
       "--annotate models/copy.pdb would be read as an input from models"},
      {b, {"-o", "soft.pdb", "in.pdb"}, "--output soft.pdb names an input: in.pdb"},
      {b, {"-o", "list.txt", "--list-inputs", "-l", "list.txt"}, "--output list.txt names an input: list.txt"},
  };
  const auto before = Snapshot(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Fifo_Reader reader(Path("fifo"));  // should a run open it, it is not left waiting
    const Program_Outcome r = Run(c.binary, c.args);
    reader.finish();
    EXPECT_EQ(r.status, 2);
    const std::string program = c.binary == kBatch ? "quendle-batch: " : "quendle-ensemble: ";
    EXPECT_EQ(r.err, program + c.line + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Changes(before, Snapshot(dir_)), "");
  }
  // The same outputs under names of their own are fine.
  const Program_Outcome good = Run(kEnsemble, {"-q", "-o", "t.tsv", "--frames", "f.tsv", "--annotate", "c.pdb", "in.pdb"});
  EXPECT_EQ(good.status, 0) << good.err;
}

// ---- in place -------------------------------------------------------------------------------

TEST_F(Outputs, DevicesFifosAndLinksToThemAreWrittenInPlaceNeverReplaced) {
  // What each output holds when it is a regular file.
  const Program_Outcome reference = Run(kEnsemble, {"-q", "-o", "r.tsv", "--frames", "r.frames", "--html", "r.html",
                                                    "--annotate", "r.pdb.gz", "in.pdb"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const Program_Outcome batch_reference = Run(kBatch, {"-q", "-o", "r.batch", "in.pdb"});
  ASSERT_EQ(batch_reference.status, 0) << batch_reference.err;
  struct Case {
    std::string binary;
    std::string option;
    std::string expected;  // the reference file the FIFO must receive
  };
  const Case cases[] = {
      {kEnsemble, "--annotate", "r.pdb.gz"}, {kEnsemble, "-o", "r.tsv"},      {kEnsemble, "--frames", "r.frames"},
      {kEnsemble, "--html", "r.html"},       {kBatch, "-o", "r.batch"},
  };
  for (const Case& c : cases) {
    for (const char* target : {"null", "to_null", "fifo"}) {
      SCOPED_TRACE(c.option + " " + target);
      // The annotated copy keeps the name the reference has, for its gzip.
      std::string name = target;
      if (c.option == "--annotate") {
        name = std::string(target) + ".gz";
        ASSERT_EQ(rename(Path(target).c_str(), Path(name).c_str()), 0);
      }
      std::vector<std::string> args = {"-q", c.option, name};
      if (c.option != "-o") args.insert(args.end(), {"-o", "other.tsv"});
      args.push_back("in.pdb");
      const auto before = Snapshot(dir_);
      std::unique_ptr<Fifo_Reader> reader;
      if (std::string(target) == "fifo") reader.reset(new Fifo_Reader(Path(name)));
      const Program_Outcome r = Run(c.binary, args);
      EXPECT_EQ(r.status, 0) << r.err;
      if (reader) {
        const std::string expected = Read_File(Path(c.expected));
        EXPECT_TRUE(reader->finish() == expected) << reader->finish().size() << " bytes, not " << expected.size();
      }
      auto after = Snapshot(dir_);
      after.erase("/other.tsv");
      EXPECT_EQ(Changes(before, after), "");
      if (name != target) {
        ASSERT_EQ(rename(Path(name).c_str(), Path(target).c_str()), 0);
      }
      unlink(Path("other.tsv").c_str());
    }
  }
}

// ---- failures and stops ---------------------------------------------------------------------

TEST_F(Outputs, AFailedRunLeavesEveryOutputAsItWas) {
  ASSERT_EQ(mkdir(Path("pictures").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Path("pictures/map.svg").c_str(), 0777), 0);  // strip.svg can be made, map.svg cannot
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first;  // the first line of standard error
    std::string last;   // the summary
  };
  const std::string read = "10 frames of 20 residues from 1 file, 0 files failed";
  const Case cases[] = {
      // Found only when the page goes out: the table and frames stay as they were.
      {{"-o", "t.tsv", "--frames", "f.tsv", "--html", "full", "in.pdb"}, 2,
       "cannot write full: No space left on device", read + "; nothing written"},
      {{"-o", "t.tsv", "--frames", "f.tsv", "--annotate", "to_full", "in.pdb"}, 2,
       "cannot write to_full: No space left on device", read + "; nothing written"},
      // A directory that cannot hold a picture; one the run made goes again.
      {{"-o", "t.tsv", "--svg", "pictures", "in.pdb"}, 2, "cannot open pictures/map.svg: Is a directory", ""},
      {{"-o", "t.tsv", "--svg", "new_pictures", "--html", "full", "in.pdb"}, 2,
       "cannot write full: No space left on device", read + "; nothing written"},
      {{"-o", "t.tsv", "--svg", "new_pictures", "--frames", "f.tsv", "in.pdb", kData + "/1d3z.pdb"}, 1,
       "", read + "; stopped, nothing written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[3]);
    const auto before = Snapshot(dir_);
    const Program_Outcome r = Run(kEnsemble, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.first.empty()) {
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "quendle-ensemble: " + c.first);
    }
    if (!c.last.empty()) {
      EXPECT_EQ(Last_Line(r.err), "quendle-ensemble: " + c.last);
    }
    EXPECT_EQ(Changes(before, Snapshot(dir_)), "");
  }
}

// The summary says what happened, and agrees with the status.
TEST_F(Outputs, TheLastLineSaysWhatHappened) {
  const std::string one = "in.pdb";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string last;
  } cases[] = {
      {{"-o", "t.tsv", one}, 0, "10 frames of 20 residues from 1 file, 0 files failed"},
      {{"-o", "t.tsv", "missing.pdb", one}, 1, "10 frames of 20 residues from 1 file, 1 file failed"},
      {{"-o", "t.tsv", one, kData + "/1d3z.pdb"}, 1, "10 frames of 20 residues from 1 file, 0 files failed; stopped, nothing written"},
      {{"-o", "t.tsv", "--chain", "Z", one}, 1,
       "0 frames of 0 residues from 0 files, 1 file failed, 10 models left out; nothing written"},
      {{"-o", "full", one}, 2, "10 frames of 20 residues from 1 file, 0 files failed; nothing written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    const Program_Outcome r = Run(kEnsemble, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Last_Line(r.err), "quendle-ensemble: " + c.last);
  }
}

// A stop while the outputs are being published (the annotated copy waits on
// a FIFO nobody reads; a table, frames, a page and four pictures wait in
// temporary files) removes every temporary file and the directory the run
// made, and leaves the earlier outputs as they were.
TEST_F(Outputs, AStopWhileThePicturesWaitLeavesNoTemporaryFile) {
  for (const bool dir_made_by_run : {true, false}) {
    SCOPED_TRACE(dir_made_by_run ? "new directory" : "existing directory");
    if (!dir_made_by_run) {
      ASSERT_EQ(mkdir(Path("pictures").c_str(), 0777), 0);
    }
    const auto before = Snapshot(dir_);
    // Open for reading first, without waiting, so that the run's open does
    // not wait either; nothing is read, so the copy's 1 MB fills the pipe.
    const int fifo = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      if (chdir(dir_.c_str()) != 0) _exit(127);
      execl(kEnsemble.c_str(), kEnsemble.c_str(), "-q", "-o", "t.tsv", "--frames", "f.tsv", "--html", "page.html",
            "--svg", "pictures", "--annotate", "fifo", "in.pdb", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until the copy has filled the pipe: the run is then held in its
    // commit, every temporary file complete.
    bool full = false;
    for (int i = 0; i < 1000 && !full; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int queued = 0;
      full = ioctl(fifo, FIONREAD, &queued) == 0 && queued >= 65536;
    }
    EXPECT_TRUE(full);
    const std::string waiting = Names(Snapshot(dir_));
    EXPECT_NE(waiting.find("/pictures/.strip.svg.tmp-"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("/.page.html.tmp-"), std::string::npos) << waiting;
    kill(pid, SIGTERM);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(fifo);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
    EXPECT_EQ(Changes(before, Snapshot(dir_)), "");
  }
}

// ---- the output file's held bytes -----------------------------------------------------------

// An in-place output that holds its bytes sends none before it is
// published, however many (past memory, into a file without a name), and
// then all of them, in order.
TEST_F(Outputs, HeldBytesReachTheTargetOnlyWhenPublished) {
  setenv("TMPDIR", Path("models").c_str(), 1);
  const auto models = Snapshot(Path("models"));
  const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  quendle::Output_Options options;
  options.hold_in_place = true;
  std::string sent;
  {
    quendle::Output_File out;
    ASSERT_TRUE(out.open(Path("fifo"), options)) << out.error();
    EXPECT_TRUE(out.in_place());
    for (int i = 0; i < 300000; i++) {
      const std::string line = std::to_string(i) + " held\n";
      sent += line;
      ASSERT_TRUE(out.write(line));
    }
    ASSERT_TRUE(out.finish()) << out.error();
    char probe;
    EXPECT_EQ(read(reader, &probe, 1), -1);  // nothing there yet
    EXPECT_EQ(Changes(models, Snapshot(Path("models"))), "");  // the spill has no name
    std::string got;
    std::thread drain([&] {
      fcntl(reader, F_SETFL, 0);
      char buffer[65536];
      ssize_t n;
      while ((n = read(reader, buffer, sizeof buffer)) > 0) got.append(buffer, n);
    });
    EXPECT_TRUE(out.publish()) << out.error();
    drain.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
  close(reader);
  unsetenv("TMPDIR");
}

}  // namespace
