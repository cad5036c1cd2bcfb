// quendle-ensemble --html and --svg through the built binary: the pictures
// hold one tooltip per residue with the table's residue label and consensus;
// a directory that cannot hold them stops the run before it starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "batch_runner.h"

namespace {

const std::string kEntry = std::string(QUENDLE_TEST_DATA) + "/1d3z.pdb";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Program_Outcome Tool(const std::vector<std::string>& args) {
  Program_Run run;
  run.binary = QUENDLE_ENSEMBLE_BINARY;
  run.args = args;
  return Run_Program(run);
}

// "residue consensus" of each tooltip, in order, from one picture.
std::vector<std::string> Tooltips(const std::string& svg) {
  const std::string open = "<title>chain A, residue ", mid = ", consensus ";
  std::vector<std::string> out;
  for (std::size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at)) {
    at += open.size();
    const std::size_t space = svg.find(' ', at);
    // The label, one amino-acid code, then the consensus letter.
    if (space == std::string::npos || svg.compare(space + 2, mid.size(), mid) != 0 ||
        space + 2 + mid.size() >= svg.size())
      continue;
    out.push_back(svg.substr(at, space - at) + " " + svg[space + 2 + mid.size()]);
  }
  return out;
}

TEST(EnsemblePictures, HtmlAndSvgFilesShowTheTablesConsensus) {
  const std::string dir = Make_Temp_Dir();
  const Program_Outcome r =
      Tool({"-q", "-o", dir + "/table.tsv", "--html", dir + "/page.html", "--svg", dir + "/pictures", kEntry});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> expected;
  std::istringstream table(Slurp(dir + "/table.tsv"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::vector<std::string> fields;
    std::istringstream cut(line);
    std::string field;
    while (std::getline(cut, field, '\t')) fields.push_back(field);
    expected.push_back(fields[1] + " " + fields[3]);
  }
  ASSERT_EQ(expected.size(), 76u);

  const std::string page = Slurp(dir + "/page.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char* kind : {"strip", "map", "logo", "neq"}) {
    SCOPED_TRACE(kind);
    const std::string svg = Slurp(dir + "/pictures/" + kind + ".svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_EQ(Tooltips(svg), expected);
    const std::size_t at = page.find(std::string("class=\"quendle-") + kind + "\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(Tooltips(page.substr(at, page.find("</svg>", at) - at)), expected);
  }
  // The pictures of the ensemble are the README's examples, made by the
  // renderer from the letters of every model.
  for (const char* kind : {"map", "logo", "neq"})
    EXPECT_EQ(Slurp(dir + "/pictures/" + kind + ".svg"),
              Slurp(std::string(QUENDLE_SOURCE_DIR) + "/docs/pictures/" + kind + ".svg"))
        << kind;
}

TEST(EnsemblePictures, PlacesThatCannotHoldThePicturesStopTheRunAtOnce) {
  const std::string dir = Make_Temp_Dir();
  Write_File(dir + "/file", "x");
  Write_File(dir + "/table.tsv", "old\n");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--svg", dir + "/file"}, "quendle-ensemble: cannot write " + dir + "/file: Not a directory\n"},
      {{"--svg", dir + "/missing/deeper"},
       "quendle-ensemble: cannot make " + dir + "/missing/deeper: No such file or directory\n"},
      {{"--html", dir + "/missing/page.html"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-q", "-o", dir + "/table.tsv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(kEntry);
    const Program_Outcome r = Tool(args);
    EXPECT_EQ(r.status, 2) << c.args[1];
    if (c.message.empty()) {
      // The page's own directory is missing: the output cannot be opened.
      EXPECT_EQ(r.err.rfind("quendle-ensemble: cannot ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(dir + "/missing/page.html"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.message);
    }
    EXPECT_EQ(Slurp(dir + "/table.tsv"), "old\n") << c.args[1];
  }
  const Program_Outcome same = Tool({"-o", dir + "/x.html", "--html", dir + "/x.html", kEntry});
  EXPECT_EQ(same.status, 2);
  EXPECT_EQ(same.err, "quendle-ensemble: --html " + dir + "/x.html and --output " + dir + "/x.html name the same file\n");
}

}  // namespace
