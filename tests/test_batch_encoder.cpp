// The batch encoding interface as a library caller (the Python module, say)
// uses it: order, bounds, cancelling, failures of the path source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch/Batch_Encoder.h"
#include "fifo_watchdog.h"
#include "tool_runner.h"

namespace {

using quendle::Batch_Encoder;
using quendle::Encode_Options;
using quendle::File_Result;

const std::string kData = QUENDLE_TEST_DATA;

// Copies of the returned lambda share one read position through the shared_ptr, and its const call
// operator can still advance it. The list is captured by value, so a caller may pass a temporary.
// The position has no lock, so calls to the source must not overlap. `given` is kept as a bare
// pointer and has to outlive the encoder.
Batch_Encoder::Path_Source From_Vector(const std::vector<std::string>& paths, std::atomic<std::size_t>* given = nullptr) {
  auto index = std::make_shared<std::size_t>(0);
  return [paths, index, given](std::string& path) {
    if (*index == paths.size()) return false;
    path = paths[(*index)++];
    // Counted after a path is handed out, so the final call that returns false adds nothing.
    if (given) given->fetch_add(1);
    return true;
  };
}

TEST(Batch_Encoder, ResultsInInputOrderWithinABoundedWindow) {
  std::vector<std::string> paths;
  // The five cases repeat in a fixed cycle: indices 1, 6, 11 and so on name a missing file, 30 of
  // the 150. The check on r.ok below recomputes this from the position alone, so the cycle and
  // that check must change together.
  for (int i = 0; i < 150; i++) {
    switch (i % 5) {
      case 0: paths.push_back(kData + "/1d3z.pdb"); break;
      case 1: paths.push_back(kData + "/missing_" + std::to_string(i) + ".pdb"); break;
      case 2: paths.push_back(kData + "/2jo4.pdb"); break;
      case 3: paths.push_back(kData + "/two_chains.pdb"); break;
      default: paths.push_back(kData + "/1a0q.pdb");
    }
  }
  for (int threads : {1, 2, 5}) {
    std::atomic<std::size_t> given{0};
    Encode_Options options;
    options.threads = threads;
    options.max_in_flight = 3;
    options.read.models = quendle::Model_Choice::All;
    Batch_Encoder encoder(From_Vector(paths, &given), options);
    EXPECT_EQ(encoder.threads(), threads);
    File_Result r;
    std::size_t consumed = 0;
    while (encoder.next(r)) {
      ASSERT_LT(consumed, paths.size());
      EXPECT_EQ(r.source, paths[consumed]);
      EXPECT_EQ(r.ok, consumed % 5 != 1) << r.source;
      if (r.ok) {
        EXPECT_FALSE(r.records.empty());
        for (const quendle::Chain_Record& c : r.records) {
          EXPECT_EQ(c.letters.size(), c.sequence.size());
          // Profiles were not asked for in the options, so a good chain carries letters without
          // them.
          EXPECT_TRUE(c.profile.empty());
        }
      } else {
        EXPECT_EQ(r.failure.file, r.source);
        EXPECT_EQ(r.failure.reason, "cannot open: No such file or directory");
      }
      // Raised before the window check, because the result just taken frees its place: after the
      // first result up to 1 + 3 = 4 paths may have been asked for.
      consumed++;
      // No path is asked for before there is room for its file.
      EXPECT_LE(given.load(), consumed + 3);
      // A slow consumer gives the workers time to run ahead, which is when too large a window
      // would show. As 17 and 5 share no factor, the pauses fall after different kinds of file.
      if (consumed % 17 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(consumed, paths.size());
    const quendle::Encode_Progress p = encoder.progress();
    EXPECT_TRUE(p.all_found);
    EXPECT_EQ(p.files_found, paths.size());
  }
}

// `models` models of a chain of `residues` CA atoms, as MODEL blocks; with
// `cut`, the file ends in a CA record cut short after the models.
std::string Models_Pdb(int models, int residues, bool cut = false) {
  std::string chain;
  char line[96];
  for (int i = 1; i <= residues; i++) {
    // Fixed columns: a field wider than its format shifts those after it. x = 3.8 * i fits %8.3f
    // up to residue 2631 (9997.800); residue 2632 would give 10001.600, one character too many.
    std::snprintf(line, sizeof line, "ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00 10.00           C\n", i, i,
                  3.8 * i, 0.3 * (i % 3), 0.0);
    chain += line;
  }
  std::string s;
  for (int m = 1; m <= models; m++) s += "MODEL     " + std::to_string(m) + "\n" + chain + "TER\nENDMDL\n";
  // The extra record stops after x, with no y or z. It sits on the second line after the complete
  // models, which the expected failure line relies on.
  if (cut) s += "MODEL\nATOM      1  CA  ALA A   1       1.000\n";
  return s + "END\n";
}

// With file_parts a file of many models comes in parts, each of whole
// models, in file order, files in input order whatever the threads; a file
// that fails after parts were handed out ends with its failure. Without it
// each file is one result, as before.
TEST(Batch_Encoder, FilesOfManyModelsComeInPartsInOrder) {
  const std::string dir = Make_Temp_Dir();
  struct Input {
    std::string name;
    int models;
    bool cut;
  };
  const std::vector<Input> inputs = {{"big1.pdb", 3000, false}, {"small.pdb", 2, false},
                                     {"big2.pdb", 2500, false}, {"cut.pdb", 2000, true},
                                     {"big3.pdb", 3000, false}};
  std::vector<std::string> paths;
  for (const Input& in : inputs) {
    Write_File(dir + "/" + in.name, Models_Pdb(in.models, 20, in.cut));
    paths.push_back(dir + "/" + in.name);
  }
  paths.push_back(kData + "/missing.pdb");
  for (bool parts : {true, false}) {
    SCOPED_TRACE(parts ? "parts" : "whole files");
    Encode_Options options;
    options.threads = 2;
    options.file_parts = parts;
    options.read.models = quendle::Model_Choice::All;
    Batch_Encoder encoder(From_Vector(paths), options);
    File_Result r;
    std::size_t file = 0;
    // Carried across the parts of one file and reset only when the file ends, so a model lost,
    // repeated or out of order at a part boundary breaks the count.
    int next_model = 1;
    int parts_of_file = 0;
    while (encoder.next(r)) {
      ASSERT_LT(file, paths.size());
      EXPECT_EQ(r.source, paths[file]);
      parts_of_file++;
      for (const quendle::Chain_Record& c : r.records) {
        EXPECT_EQ(c.model, next_model);
        next_model++;
        EXPECT_EQ(c.letters.size(), 20u);
      }
      // A part with more to come is good and never empty. The file index stays put until the
      // result without `more`, which closes the file whether it succeeded or failed.
      if (r.more) {
        EXPECT_TRUE(parts);
        EXPECT_TRUE(r.ok);
        EXPECT_FALSE(r.records.empty());
        continue;
      }
      if (file < inputs.size()) {
        const Input& in = inputs[file];
        EXPECT_EQ(r.ok, !in.cut) << r.failure.message();
        if (in.cut) {
          // For cut.pdb this is 23 * 2000 + 2 = 46002, counted from the start of the file and not
          // of the part.
          EXPECT_EQ(r.failure.line, (20 + 3) * in.models + 2);  // MODEL, 20 atoms, TER, ENDMDL
          EXPECT_LT(next_model - 1, in.models);  // what was handed out before the failure stands
          // Whole-file mode hands out no models of a file that fails; in parts, at least one model
          // has come by then.
          EXPECT_EQ(next_model > 1, parts);
        } else {
          EXPECT_EQ(next_model - 1, in.models);
          EXPECT_EQ(r.models, in.models);
        }
        // Parts of about kFilePartBytes: several for the big files.
        if (parts && in.models > 1000) {
          // The closing result counts as well, also when it is the failure of cut.pdb.
          EXPECT_GE(parts_of_file, 3);
        }
        if (!parts) {
          EXPECT_EQ(parts_of_file, 1);
        }
      } else {
        // The path past the end of `inputs` is the missing file.
        EXPECT_FALSE(r.ok);
      }
      file++;
      next_model = 1;
      parts_of_file = 0;
    }
    EXPECT_EQ(file, paths.size());
  }
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(Batch_Encoder, ProfilesMatchTheLetters) {
  Encode_Options options;
  options.profiles = true;
  Batch_Encoder encoder(From_Vector({kData + "/1a0q.pdb"}), options);
  File_Result r;
  ASSERT_TRUE(encoder.next(r));
  ASSERT_TRUE(r.ok);
  const quendle::Chain_Record& c = r.records.at(0);
  // One flat array, 17 values per letter, row after row.
  ASSERT_EQ(c.profile.size(), 17 * c.letters.size());
  for (std::size_t i = 0; i < c.letters.size(); i++) {
    const double* row = &c.profile[17 * i];
    // 'R' has no column of its own: columns 0 to 16 stand for 'A' to 'Q'. Its row is filled with
    // -1, so it must be skipped before the sum and maximum are checked.
    if (c.letters[i] == 'R') {
      for (int k = 0; k < 17; k++) EXPECT_EQ(row[k], -1.0);
      continue;
    }
    double sum = 0;
    int best = 0;
    for (int k = 0; k < 17; k++) {
      sum += row[k];
      // Strictly greater, so on a tie the earlier column wins. A best column of 3 means the letter
      // 'D'.
      if (row[k] > row[best]) best = k;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ('A' + best, c.letters[i]) << i;
  }
  EXPECT_FALSE(encoder.next(r));
}

// The source never returns false, so only cancel() can end this run. After it next() returns false
// at once, even though results may be waiting.
TEST(Batch_Encoder, CancelEndsAnEndlessInputPromptly) {
  std::atomic<long> asked{0};
  Encode_Options options;
  options.threads = 3;
  auto encoder = std::make_unique<Batch_Encoder>(
      [&asked](std::string& path) {
        asked++;
        path = kData + "/2jo4.pdb";
        return true;
      },
      options);
  File_Result r;
  for (int i = 0; i < 20; i++) ASSERT_TRUE(encoder->next(r));
  encoder->cancel();
  EXPECT_FALSE(encoder->next(r));
  const auto start = std::chrono::steady_clock::now();
  // Destruction is what gets timed, and `asked` is read after it, when the encoder is gone.
  encoder.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LE(asked.load(), 20 + 16 + 1);
}

// A worker on a FIFO nobody writes to, or on a device that never ends, gives
// up when the run is cancelled: destroying the encoder does not wait for it.
TEST(Batch_Encoder, CancelDoesNotWaitForAFileThatGivesNothing) {
  const std::string dir = Make_Temp_Dir();
  const std::string fifo = dir + "/nobody_writes.pdb";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The two paths hold a worker in different ways: opening a FIFO for reading blocks until a
  // writer comes, while /dev/zero opens at once and gives bytes without end and without a line
  // feed.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    Fifo_Watchdog watchdog(fifo, std::chrono::seconds(20));
    Encode_Options options;
    options.threads = 1;
    auto encoder = std::make_unique<Batch_Encoder>(From_Vector({path}), options);
    encoder->wait(std::chrono::milliseconds(300));  // the worker is on the file by now
    const auto start = std::chrono::steady_clock::now();
    // No cancel() beforehand: the destructor has to stop the run by itself.
    encoder.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << path;
  }
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// There is nothing to check after the scopes; the test passes if both destructors return, once
// with 1 of 100 results taken and once with none.
TEST(Batch_Encoder, DestroyedWithoutReadingEverything) {
  Encode_Options options;
  options.threads = 2;
  {
    Batch_Encoder encoder(From_Vector(std::vector<std::string>(100, kData + "/1d3z.pdb")), options);
    File_Result r;
    ASSERT_TRUE(encoder.next(r));
  }
  {
    Batch_Encoder untouched(From_Vector(std::vector<std::string>(100, kData + "/1d3z.pdb")), options);
  }
}

TEST(Batch_Encoder, AFailingPathSourceEndsTheRunAfterWhatCameBefore) {
  int calls = 0;
  Batch_Encoder encoder(
      [&calls](std::string& path) {
        // The third call throws, so two good results come first. The exception then surfaces from
        // next() on the consumer's thread, once; the call after it reports a plain end.
        if (++calls == 3) throw std::runtime_error("list went away");
        path = kData + "/2jo4.pdb";
        return true;
      },
      Encode_Options());
  File_Result r;
  ASSERT_TRUE(encoder.next(r));
  ASSERT_TRUE(encoder.next(r));
  EXPECT_THROW(encoder.next(r), std::runtime_error);
  EXPECT_FALSE(encoder.next(r));
}

// Members too big to copy to memory are read straight from the archive; a
// first chain at the top of one stops its reading early.
TEST(Batch_Encoder, BigArchiveMembersStreamInPlace) {
  const std::string dir = Make_Temp_Dir();
  {
    std::ofstream big(dir + "/big.pdb", std::ios::binary);
    big << Read_File(kData + "/1a0q.pdb");
    const std::string remark = "REMARK 999 " + std::string(68, 'x') + "\n";
    // Each remark is 11 + 68 + 1 = 80 bytes, so 917504 of them add 70 MiB. They follow the
    // structure, which leaves the first chain at the top of the file.
    for (int i = 0; i < (70 << 20) / 80; i++) big << remark;
  }
  // big.pdb comes first in the tar and between two small members in the compressed one, so members
  // behind it must still be found after its reading stopped early.
  ASSERT_EQ(std::system(("cp '" + kData + "/2jo4.pdb' '" + dir + "/small.pdb' && cd '" + dir +
                         "' && cp small.pdb again.pdb && tar -cf a.tar big.pdb small.pdb && "
                         "tar -czf a.tgz small.pdb big.pdb again.pdb")
                            .c_str()),
            0);
  for (const char* archive : {"/a.tar", "/a.tgz"}) {
    Encode_Options options;
    options.threads = 2;
    Batch_Encoder encoder(From_Vector({dir + archive, kData + "/two_chains.pdb"}), options);
    std::vector<std::string> sources;
    File_Result r;
    while (encoder.next(r)) {
      EXPECT_TRUE(r.ok) << r.source << ": " << r.failure.reason;
      sources.push_back(r.source);
      if (r.source.find("big.pdb") != std::string::npos) {
        EXPECT_EQ(r.records.at(0).letters.size(), 211u);
      }
    }
    // One archive path yields a result per member, named archive:member in archive order, and all
    // of them come before the next path's result.
    const std::vector<std::string> tar = {dir + "/a.tar:big.pdb", dir + "/a.tar:small.pdb", kData + "/two_chains.pdb"};
    const std::vector<std::string> tgz = {dir + "/a.tgz:small.pdb", dir + "/a.tgz:big.pdb", dir + "/a.tgz:again.pdb",
                                          kData + "/two_chains.pdb"};
    EXPECT_EQ(sources, std::string(archive) == "/a.tar" ? tar : tgz);
  }
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
