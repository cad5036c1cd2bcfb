// quendle-ensemble --html and --svg, and quendle-batch -f html, through the
// built binaries: the pictures hold one tooltip per residue with the table's
// residue label and consensus; a directory that cannot hold them stops the
// run before it starts; past 4 MiB a page continues on pages it links, and
// an SVG file on numbered files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

Program_Outcome Batch(const std::vector<std::string>& args) {
  Program_Run run;
  run.binary = QUENDLE_BATCH_BINARY;
  run.args = args;
  return Run_Program(run);
}

const std::size_t kPageLimit = 4 << 20;  // bytes, as the help text says

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> Names_In(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    ::closedir(d);
  }
  return names;
}

// One chain of `residues` CA atoms (a helix) in `models` models, as mmCIF.
void Write_Helix(const std::string& path, int residues, int models) {
  std::string text = "data_helix\nloop_\n";
  for (const char* column : {"group_PDB", "id", "type_symbol", "label_atom_id", "label_comp_id", "label_asym_id",
                             "Cartn_x", "Cartn_y", "Cartn_z", "auth_seq_id", "auth_asym_id", "pdbx_PDB_model_num"})
    text += std::string("_atom_site.") + column + "\n";
  char line[160];
  for (int model = 1; model <= models; ++model)
    for (int i = 0; i < residues; ++i) {
      const double turn = 1.745 * i + 0.3 * std::sin(0.05 * i * model);
      std::snprintf(line, sizeof line, "ATOM %d C CA ALA A %.3f %.3f %.3f %d A %d\n", i + 1, 2.3 * std::cos(turn),
                    2.3 * std::sin(turn), 1.5 * i, i + 1, model);
      text += line;
    }
  Write_File(path, text);
}

// The pages of a report, from its first: page.html, page.2.html, ... as
// long as they exist.
std::vector<std::string> Pages_Of(const std::string& dir, const std::string& stem, const std::string& extension) {
  std::vector<std::string> pages;
  for (int k = 1;; ++k) {
    const std::string path = dir + "/" + stem + (k == 1 ? "" : "." + std::to_string(k)) + extension;
    if (!Exists(path)) break;
    pages.push_back(Slurp(path));
  }
  return pages;
}

// Each page under the limit; the first links every other, each other links
// the first, the previous and the next (or says it is the last).
void Expect_Linked_Pages(const std::vector<std::string>& pages, const std::string& stem) {
  ASSERT_GE(pages.size(), 2u);
  const auto name = [&](std::size_t k) { return stem + (k == 1 ? "" : "." + std::to_string(k)) + ".html"; };
  for (std::size_t k = 1; k <= pages.size(); ++k) {
    SCOPED_TRACE(name(k));
    const std::string& page = pages[k - 1];
    EXPECT_LE(page.size(), kPageLimit);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
    if (k == 1) {
      for (std::size_t other = 2; other <= pages.size(); ++other)
        EXPECT_NE(page.find("<a href=\"" + name(other) + "\">" + std::to_string(other) + "</a>"), std::string::npos);
      continue;
    }
    EXPECT_NE(page.find("<a href=\"" + name(1) + "\">first page</a>"), std::string::npos);
    if (k > 2) {
      EXPECT_NE(page.find("<a href=\"" + name(k - 1) + "\">previous page</a>"), std::string::npos);
    }
    if (k < pages.size()) {
      EXPECT_NE(page.find("<a href=\"" + name(k + 1) + "\">next page</a>"), std::string::npos);
    } else {
      EXPECT_NE(page.find("page " + std::to_string(k) + ", the last"), std::string::npos);
    }
  }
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
  EXPECT_NE(page.find("<h1>quendle-ensemble: " + kEntry + ", chain A, 10 frames</h1>"), std::string::npos);
  for (const char* kind : {"strip", "map", "logo", "neq", "change_rate"}) {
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
  for (const char* kind : {"map", "logo", "neq", "change_rate"})
    EXPECT_EQ(Slurp(dir + "/pictures/" + kind + ".svg"),
              Slurp(std::string(QUENDLE_SOURCE_DIR) + "/docs/pictures/" + kind + ".svg"))
        << kind;
}

// The page's title says what was read: the files that gave frames (the
// first and the last of many), the chain and the number of frames.
TEST(EnsemblePictures, PageTitleNamesTheFilesAndFrames) {
  const std::string dir = Make_Temp_Dir();
  const std::string entry = std::string(QUENDLE_TEST_DATA) + "/2jo4.pdb";
  const std::string empty = dir + "/empty.pdb";
  Write_File(empty, "");
  const struct {
    std::vector<std::string> inputs;
    int status;
    std::string title;
  } cases[] = {
      {{kEntry}, 0, "quendle-ensemble: " + kEntry + ", chain A, 10 frames"},
      {{kEntry, kEntry}, 0, "quendle-ensemble: " + kEntry + " and " + kEntry + ", chain A, 20 frames"},
      // A file that gives no frame is not named.
      {{entry, empty, entry, entry}, 1, "quendle-ensemble: 3 files, " + entry + " to " + entry + ", chain A, 30 frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> args = {"-q", "-o", dir + "/table.tsv", "--html", dir + "/page.html"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const Program_Outcome r = Tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string page = Slurp(dir + "/page.html");
    EXPECT_NE(page.find("<title>" + c.title + "</title>"), std::string::npos) << page.substr(0, 800);
    EXPECT_NE(page.find("<h1>" + c.title + "</h1>"), std::string::npos);
  }
}

// docs/pictures.md shows what the tool and the pictures say.
TEST(EnsemblePictures, DocsPageShowsWhatTheToolWrites) {
  const std::string dir = Make_Temp_Dir();
  Program_Run run;
  run.binary = QUENDLE_ENSEMBLE_BINARY;
  run.args = {"-q", "-o", dir + "/table.tsv", "--html", dir + "/page.html", "tests/data/1d3z.pdb"};
  run.cwd = QUENDLE_SOURCE_DIR;
  const Program_Outcome r = Run_Program(run);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string docs = Slurp(std::string(QUENDLE_SOURCE_DIR) + "/docs/pictures.md");
  const std::string title = "quendle-ensemble: tests/data/1d3z.pdb, chain A, 10 frames";
  EXPECT_NE(Slurp(dir + "/page.html").find("<title>" + title + "</title>"), std::string::npos);
  EXPECT_NE(docs.find("    quendle-ensemble --html page.html tests/data/1d3z.pdb\n\ngives the title `" + title + "`"),
            std::string::npos);
  const std::string svg = Slurp(std::string(QUENDLE_SOURCE_DIR) + "/docs/pictures/change_rate.svg");
  for (const char* tooltip : {"chain A, residue 1 M, consensus R (no letter), change_rate n/a",
                              "chain A, residue 42 R, consensus E, f 1.000, change_rate 0.000"}) {
    EXPECT_NE(docs.find(std::string("- `") + tooltip + "`"), std::string::npos) << tooltip;
    EXPECT_NE(svg.find(std::string("<title>") + tooltip + "</title>"), std::string::npos) << tooltip;
  }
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

// An ensemble whose page would pass 4 MiB: the pictures go on in parts of
// its residues, on pages that link each other, and in numbered SVG files;
// every residue is drawn once in each kind of picture.
TEST(EnsemblePictures, LargePicturesGoOnPagesAndFilesUnderTheLimit) {
  const std::string dir = Make_Temp_Dir();
  const int residues = 24000;
  Write_Helix(dir + "/helix.cif", residues, 2);
  const Program_Outcome r =
      Tool({"-q", "-o", dir + "/table.tsv", "--html", dir + "/page.html", "--svg", dir + "/svg", dir + "/helix.cif"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> pages = Pages_Of(dir, "page", ".html");
  Expect_Linked_Pages(pages, "page");
  int tooltips = 0;
  for (const std::string& page : pages) tooltips += Count(page, "<title>chain A, residue ");
  EXPECT_EQ(tooltips, 5 * residues);
  EXPECT_NE(pages[1].find("<h2>consensus, residues "), std::string::npos);
  for (const char* kind : {"strip", "map", "logo", "neq", "change_rate"}) {
    SCOPED_TRACE(kind);
    const std::vector<std::string> files = Pages_Of(dir + "/svg", kind, ".svg");
    if (kind == std::string("strip") || kind == std::string("logo")) {
      EXPECT_GE(files.size(), 2u);
    }
    int drawn = 0;
    for (const std::string& file : files) {
      EXPECT_LE(file.size(), kPageLimit);
      EXPECT_EQ(file.rfind("<?xml", 0), 0u);
      EXPECT_EQ(Count(file, "</svg>"), 1);
      drawn += Count(file, "<title>chain A, residue ");
    }
    EXPECT_EQ(drawn, residues);
  }
}

// A report of many chains: pages of whole chains under the limit, linked;
// to standard output it stays one page.
TEST(EnsemblePictures, BatchReportOfManyChainsGoesOnLinkedPages) {
  const std::string dir = Make_Temp_Dir();
  std::string list;
  for (int k = 0; k < 300; ++k) list += std::string(QUENDLE_SOURCE_DIR) + "/examples/1ubq.pdb\n";
  Write_File(dir + "/list.txt", list);
  const Program_Outcome r = Batch({"-f", "html", "-o", dir + "/report.html", "-l", dir + "/list.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("quendle-batch: the report is 2 pages, " + dir + "/report.html linking " + dir +
                       "/report.2.html to " + dir + "/report.2.html\n"),
            std::string::npos)
      << r.err;
  const std::vector<std::string> pages = Pages_Of(dir, "report", ".html");
  EXPECT_EQ(pages.size(), 2u);
  Expect_Linked_Pages(pages, "report");
  EXPECT_EQ(Count(pages[0], "class=\"quendle-strip\"") + Count(pages[1], "class=\"quendle-strip\""), 300);
  EXPECT_EQ(Count(pages[0] + pages[1], ", chain A</h2>"), 300);  // no chain split
  const Program_Outcome whole = Batch({"-q", "-f", "html", "-l", dir + "/list.txt"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_GT(whole.out.size(), kPageLimit);
  EXPECT_EQ(Count(whole.out, "class=\"quendle-strip\""), 300);
  EXPECT_EQ(whole.out.find("class=\"pages\""), std::string::npos);
}

// A later page that cannot be written stops the run; the report is left as
// it was and no temporary file stays.
TEST(EnsemblePictures, APageThatCannotBeWrittenLeavesTheReportAsItWas) {
  const std::string dir = Make_Temp_Dir();
  std::string list;
  for (int k = 0; k < 300; ++k) list += std::string(QUENDLE_SOURCE_DIR) + "/examples/1ubq.pdb\n";
  Write_File(dir + "/list.txt", list);
  Write_File(dir + "/report.html", "old\n");
  ASSERT_EQ(::mkdir((dir + "/report.2.html").c_str(), 0777), 0);
  const Program_Outcome r = Batch({"-q", "-f", "html", "-o", dir + "/report.html", "-l", dir + "/list.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quendle-batch: cannot open " + dir + "/report.2.html: Is a directory\n");
  EXPECT_EQ(Slurp(dir + "/report.html"), "old\n");
  std::vector<std::string> names = Names_In(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"list.txt", "report.2.html", "report.html"}));
}

}  // namespace
