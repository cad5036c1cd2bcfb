// Each tool's --help text is kept in docs/help/<tool>.txt for readers of the
// documentation; the built tool must print exactly that file. Quendle has no
// options: any single argument gets its usage text, on standard error.
#include <gtest/gtest.h>

#include <string>

#include "batch_runner.h"

namespace {

struct Help_Case {
  const char* tool;
  const char* binary;
  int status;
  bool on_stderr;
};

const Help_Case kCases[] = {
    {"Quendle", QUENDLE_BINARY, 255, true},
    {"quendle-batch", QUENDLE_BATCH_BINARY, 0, false},
    {"quendle-ensemble", QUENDLE_ENSEMBLE_BINARY, 0, false},
    {"quendle-compare", QUENDLE_COMPARE_BINARY, 0, false},
    {"quendle-index", QUENDLE_INDEX_BINARY, 0, false},
    {"quendle-search", QUENDLE_SEARCH_BINARY, 0, false},
};

TEST(Help, EachToolPrintsItsDocumentedHelpText) {
  for (const Help_Case& c : kCases) {
    const std::string documented = Read_File(std::string(QUENDLE_SOURCE_DIR) + "/docs/help/" + c.tool + ".txt");
    ASSERT_FALSE(documented.empty()) << c.tool;
    const Program_Outcome help = Run_Program({c.binary, {"--help"}, "", "", true});
    EXPECT_EQ(help.status, c.status) << c.tool;
    EXPECT_EQ(c.on_stderr ? help.err : help.out, documented)
        << c.tool << ": docs/help/" << c.tool << ".txt differs from --help";
    EXPECT_EQ(c.on_stderr ? help.out : help.err, "") << c.tool;
  }
}

}  // namespace
