// Replays the fuzz targets' checks, built here with the normal compiler, on
// every saved input: the crashers found so far (fuzz/regressions/<target>),
// the corpus kept from earlier runs (fuzz/corpus/<target>), the seeds
// (fuzz/seeds/<target>), and, for the readers, the real structures and the
// reader fixtures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive_checks.h"
#include "fuzz_checks.h"
#include "gzip_checks.h"
#include "mmcif_checks.h"
#include "tool_runner.h"

namespace {

const std::string kFuzz = QUENDLE_FUZZ_DIR;

// Regular files of a directory, sorted; none when it does not exist.
std::vector<std::string> Files_In(const std::string& dir, const std::string& suffix = "") {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    if (name == "README.md") continue;
    files.push_back(path);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

using Check = std::string (*)(const std::uint8_t*, std::size_t);

int Replay(const std::vector<std::string>& files, Check check) {
  for (const std::string& path : files) {
    const std::string bytes = Read_File(path);
    EXPECT_EQ(check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "") << path;
  }
  return static_cast<int>(files.size());
}

// Crashers, the corpus grown by earlier runs, and the seeds of one target.
std::vector<std::string> Saved_Inputs(const std::string& target) {
  std::vector<std::string> files;
  for (const char* kind : {"regressions", "corpus", "seeds"}) {
    for (const std::string& f : Files_In(kFuzz + "/" + kind + "/" + target)) files.push_back(f);
  }
  return files;
}

TEST(FuzzInputs, Reader) { EXPECT_GT(Replay(Saved_Inputs("reader"), Check_Reader_Input), 0); }

TEST(FuzzInputs, ReaderOnRealStructuresAndFixtures) {
  std::vector<std::string> files = Files_In(QUENDLE_TEST_DATA, ".pdb");
  for (const std::string& f : Files_In(QUENDLE_EXAMPLES, ".pdb")) files.push_back(f);
  EXPECT_GE(Replay(files, Check_Reader_Input), 4);
}

TEST(FuzzInputs, Mmcif) { EXPECT_GT(Replay(Saved_Inputs("mmcif"), Check_Mmcif_Input), 0); }

TEST(FuzzInputs, MmcifOnRealStructuresAndFixtures) {
  std::vector<std::string> files = Files_In(QUENDLE_TEST_DATA, ".cif");
  for (const std::string& f : Files_In(QUENDLE_TEST_DATA, ".cif.gz")) files.push_back(f);
  EXPECT_GE(Replay(files, Check_Mmcif_Input), 20);
}

TEST(FuzzInputs, Gzip) { EXPECT_GT(Replay(Saved_Inputs("gzip"), Check_Gzip_Input), 0); }

// Every other target's saved inputs and every reader fixture are bytes to
// compress, cut and change as well.
TEST(FuzzInputs, GzipOnEveryOtherInput) {
  std::vector<std::string> files;
  for (const char* target : {"reader", "mmcif", "letters", "text"})
    for (const std::string& f : Saved_Inputs(target)) files.push_back(f);
  for (const std::string& f : Files_In(QUENDLE_TEST_DATA)) files.push_back(f);
  EXPECT_GT(Replay(files, Check_Gzip_Input), 1000);
}

TEST(FuzzInputs, Letters) { EXPECT_GT(Replay(Saved_Inputs("letters"), Check_Letters_Input), 0); }

TEST(FuzzInputs, Archive) { EXPECT_GT(Replay(Saved_Inputs("archive"), Check_Archive_Input), 0); }

TEST(FuzzInputs, Text) { EXPECT_GT(Replay(Saved_Inputs("text"), Check_Text_Input), 0); }

}  // namespace
