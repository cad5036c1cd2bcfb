/*
 * Turns the arguments of quendle-search into a search over one or more indexes and writes what it
 * finds. Control passes through a chain of steps in Quendle_Search_Run: read the query, check the
 * output path, search, open the outputs, write the hits, commit, and the first step that fails
 * ends the run with the status held by Run_Context. Query_Read, Search_Found and Search_Outputs
 * carry the data from step to step. Hits of several indexes share one segment numbering, which
 * Search_Indexes builds and Write_Hits undoes, so the order of the indexes must not change in
 * between.
 */
#include "commands/Search_Command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "batch/Batch_Encoder.h"
#include "batch/Batch_Output.h"
#include "cli/Command_Support.h"
#include "search/Hit_Table.h"
#include "engine/Letter_Encoder.h"
#include "search/Letter_Pattern.h"
#include "search/Local_Search.h"
#include "pictures/Pictures.h"
#include "search/Search_Index.h"
#include "search/Superposed_Files.h"
#include "search/Superposition.h"

namespace quendle {

const char kSearchUsage[] =
    "Usage: quendle-search INDEX... --query FILE --chain ID --residues FIRST-LAST [OPTION]...\n"
    "       quendle-search INDEX... --letters PATTERN [OPTION]...\n"
    "Finds every window of INDEX whose CA atoms superpose onto the query's within an RMSD,\n"
    "or whose letters match a pattern.\n"
    "Run 'quendle-search --help' for every option.\n";

// Defaults, limits and exit statuses are written out here by hand. They have to be kept in step
// with kOptions, the initial values in Search_Command_Line and the returns of Quendle_Search_Run.
const char kSearchHelp[] =
    "Usage: quendle-search INDEX... --query FILE --chain ID --residues FIRST-LAST [OPTION]...\n"
    "       quendle-search INDEX... --letters PATTERN [OPTION]...\n"
    "Finds every window of INDEX (made by quendle-index) whose CA atoms superpose onto\n"
    "the query's within an RMSD: every window of the query's length, in every chain,\n"
    "that spans no chain break and whose CA RMSD after optimal superposition is at most\n"
    "the cut-off. The letters pick the candidates, the RMSD decides (docs/search.md says\n"
    "what the letters may miss; --exhaustive checks every window). Several\n"
    "indexes (shards of one archive) are searched as one index holding them all in\n"
    "the order given: the same hits, in the same order.\n"
    "\n"
    "The query:\n"
    "  --query FILE             a PDB or PDBx/mmCIF file, plain or gzip (its first model)\n"
    "  --chain ID               the chain, by the author's chain ID\n"
    "  --residues FIRST-LAST    the residues by their labels as written, with insertion\n"
    "                           codes (27-38, 27A-38, -5--1); 5 to 40 residues, no chain\n"
    "                           break (a CA-CA distance outside 2.5-4.5 Å) inside\n"
    "                             quendle-search shapes.idx --query 1ubq.pdb --chain A --residues 23-34\n"
    "\n"
    "Or a letter pattern, without coordinates (no --query, --rmsd, --exhaustive,\n"
    "--superpose):\n"
    "  --letters PATTERN        every window whose letters, as the index stores them\n"
    "                           (A to Q, R where a residue has none), match PATTERN: a\n"
    "                           letter A-R, '.' for any letter, [..] for a set, 1 to 40\n"
    "                           positions; a window lies inside one chain. Hits come in\n"
    "                           index order with an empty rmsd\n"
    "                             quendle-search shapes.idx --letters 'AB[CD].E'\n"
    "\n"
    "Options:\n"
    "  --rmsd X                 the cut-off in Å (default 1.0)\n"
    "                             quendle-search shapes.idx --query q.pdb --chain A --residues 5-12 --rmsd 0.5\n"
    "  --max-hits N             keep the N hits of lowest RMSD (default: all)\n"
    "  --exhaustive             superpose every window, without the letter prefilter\n"
    "  --superpose DIR          write DIR/query.pdb, the query's CA atoms, and\n"
    "                           DIR/hit-000001.pdb, ... each hit's, superposed onto\n"
    "                           them, in the order of the hits (DIR must be new)\n"
    "                             quendle-search shapes.idx --query q.pdb --chain A --residues 5-12 --superpose hits/\n"
    "  -o, --output FILE        write to FILE instead of standard output (replaced\n"
    "                           when the search is done; a failed run leaves it as it was)\n"
    "  -f, --format tsv|jsonl|html\n"
    "                           tsv (default): a header line, then one line per hit:\n"
    "                           source, model, chain, first, last, index, rmsd, sequence,\n"
    "                           letters; jsonl: one JSON object per hit, same names (rmsd\n"
    "                           null for --letters); html: a page with the query's strip\n"
    "                           (its letters over its residues) and each hit's under it,\n"
    "                           with its RMSD; out.2.html, ... beside out.html past 4 MiB\n"
    "  -j, --threads N          N threads (default: the processors available)\n"
    "  -q, --quiet              no summary line on standard error\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "\n"
    "Hits come sorted by RMSD, then in index order (the order chains were indexed, then\n"
    "position). first and last are the labels of the hit's first and last residues,\n"
    "index the 1-based position of its first residue in its chain as read, rmsd in Å\n"
    "with three decimals, sequence and letters those of its residues.\n"
    "\n"
    "Exit status: 0 when there is a hit, 1 when there is none, 2 when the search could\n"
    "not run (a usage error, a query that does not read or fit, an index missing,\n"
    "damaged or of another version, an output that cannot be written).\n";

namespace {

// One value for each action, not for each spelling: --threads and --jobs both lead to Threads.
enum class Opt {
  Query, Chain, Residues, Letters, Rmsd, Max_Hits, Exhaustive, Superpose, Output, Format, Threads, Quiet, Help, Version
};

// Columns: the long name, the short letter (0 for none), whether a value follows, and the action
// that Apply switches on.
const Option_Rule<Opt> kOptions[] = {
    {"query", 0, true, Opt::Query},       {"chain", 0, true, Opt::Chain},
    {"residues", 0, true, Opt::Residues}, {"letters", 0, true, Opt::Letters},
    {"rmsd", 0, true, Opt::Rmsd},
    {"max-hits", 0, true, Opt::Max_Hits}, {"exhaustive", 0, false, Opt::Exhaustive},
    {"superpose", 0, true, Opt::Superpose},
    {"output", 'o', true, Opt::Output},   {"format", 'f', true, Opt::Format},
    {"threads", 'j', true, Opt::Threads}, {"jobs", 0, true, Opt::Threads},
    {"quiet", 'q', false, Opt::Quiet},    {"help", 'h', false, Opt::Help},
    {"version", 'V', false, Opt::Version},
};

// A plain decimal number (digits, at most one '.', an optional exponent):
// no sign, no "inf" or "nan".
bool Parse_Distance(const std::string& text, double& value) {
  // strtod would skip leading blanks and take a sign, "inf" or "nan", so the first character has
  // to be a digit or a point before it is called.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  // `end` must have reached the terminator, so "1.0A" fails at the 'A' and a lone "." fails
  // because nothing was converted. An overflow such as "1e400" is caught through errno.
  return errno == 0 && end && *end == '\0' && std::isfinite(value) && value >= 0;
}

bool Parse_Count(const std::string& text, std::size_t& value) {
  // At most 18 digits keep the value below 10^18, which fits a 64-bit size_t, so the loop needs no
  // overflow test.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  // Zero is refused because max_hits uses 0 for "all"; "--max-hits 0" would otherwise lift the
  // limit instead of setting one.
  return value > 0;
}

// FIRST-LAST, kept whole: the run finds both ends in the query's chain.
bool Parse_Residue_Range(const std::string& text, std::string& range) {
  // The two halves are thrown away: the split serves as a syntax test, and `range` is left alone
  // when it fails.
  std::string first, last;
  if (!Split_Residue_Range(text, first, last)) return false;
  range = text;
  return true;
}

// Stores one option in `command` and returns the error text, empty when the option was accepted.
// Conflicts between options are left to Parse_Search_Command_Line, which sees them after all have
// been read.
std::string Apply(const Option_Rule<Opt>& rule, const std::string& shown, const std::string& value,
                  Search_Command_Line& command) {
  switch (rule.id) {
    case Opt::Query: return Take_Path(shown, value, "the query path", command.query);
    // The flag, not a non-empty string, records that the option was given, so an empty chain ID
    // still counts as one.
    case Opt::Chain: command.chain_given = true; command.chain = value; return {};
    case Opt::Residues:
      return Take_Value(shown, value, Parse_Residue_Range, "FIRST-LAST (27-38, 27A-38)", command.residues);
    // Parsed by the run: a bad pattern is one line, not a usage text.
    case Opt::Letters: command.letters_given = true; command.letters = value; return {};
    // The default of 1.0 cannot be told from a typed 1.0, so the flag is what lets --letters
    // refuse an explicit --rmsd.
    case Opt::Rmsd:
      command.rmsd_given = true;
      return Take_Value(shown, value, Parse_Distance, "a distance in Å, 0 or more", command.rmsd);
    case Opt::Max_Hits: return Take_Value(shown, value, Parse_Count, "a number of hits from 1", command.max_hits);
    case Opt::Exhaustive: command.exhaustive = true; return {};
    case Opt::Superpose: return Take_Path(shown, value, "the directory path", command.superpose);
    case Opt::Output: return Take_Path(shown, value, "the output path", command.output);
    case Opt::Format:
      return Take_Choice(shown, value,
                         {{"tsv", Search_Command_Line::Format::Tsv},
                          {"jsonl", Search_Command_Line::Format::Jsonl},
                          {"html", Search_Command_Line::Format::Html}},
                         command.format);
    case Opt::Threads: return Take_Threads(shown, value, command.threads);
    case Opt::Quiet: command.quiet = true; return {};
    case Opt::Help: command.help = true; return {};
    case Opt::Version: command.version = true; return {};
  }
  // Every enumerator returns above; this return covers the path the compiler still sees after the
  // switch.
  return {};
}

}  // namespace

// Checks run from the general to the particular: option syntax, then help or version, then the
// indexes, then the rules of the chosen query kind. The first error found is the one returned.
std::string Parse_Search_Command_Line(const std::vector<std::string>& args, Search_Command_Line& command) {
  std::vector<Batch_Input> positional;
  const std::string error = Parse_Options(
      args, kOptions, positional,
      [&command](const Option_Rule<Opt>& rule, const std::string& shown, const std::string& value) {
        return Apply(rule, shown, value, command);
      });
  if (!error.empty()) return error;
  // Help and version leave before the remaining checks, so "quendle-search --help" works without
  // an INDEX or a query.
  if (command.help || command.version) return {};
  if (positional.empty()) return "no INDEX given";
  for (const Batch_Input& p : positional) {
    // An INDEX is opened by its path, so an entry that stands for a list of inputs has no meaning
    // here.
    if (p.list) return "INDEX cannot be '-'";
    command.indexes.push_back(p.path);
  }
  if (command.letters_given) {
    // A letter pattern has no coordinates to read, superpose or cut off.
    if (!command.query.empty()) return "--letters and --query exclude each other";
    if (command.chain_given || !command.residues.empty()) return "--letters takes no --chain or --residues";
    if (command.rmsd_given || command.exhaustive || !command.superpose.empty())
      return "--letters takes no --rmsd, --exhaustive or --superpose";
    // Leaving here skips the checks below, which would demand the query window that this mode
    // excludes.
    return {};
  }
  if (command.query.empty()) return "no --query given";
  if (!command.chain_given) return "no --chain given";
  if (command.residues.empty()) return "no --residues given";
  return {};
}

namespace {

// Compares device and inode numbers, so two spellings of a path, or a link and its target, count
// as the same file. If either path cannot be examined the answer is false; an output that does not
// exist yet therefore matches nothing.
bool Same_File(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The output must replace neither the query nor anything of the index.
bool Output_Allowed(const Search_Command_Line& command, std::string& error) {
  if (command.output == "-") return true;
  // With --letters the query path is empty, stat fails on it, and the test is false without a
  // special case.
  if (Same_File(command.output, command.query)) {
    error = Escaped(command.output) + ": is the query file; not replaced";
    return false;
  }
  // Keeps the trailing slash: "out/hits.tsv" gives "out/". Without a slash, rfind returns npos,
  // npos + 1 wraps to 0 and `dir` is empty, which the loop reads as ".".
  const std::string dir = command.output.substr(0, command.output.rfind('/') + 1);
  // Both forms are tested against every index: the output's directory being the index, and the
  // output path being the index itself.
  for (const std::string& index : command.indexes)
    if (Same_File(dir.empty() ? "." : dir, index) || Same_File(command.output, index)) {
      error = Escaped(command.output) + ": lies in the index; not written";
      return false;
    }
  return true;
}

const char kHtmlTitle[] = "quendle-search";

// A window's strip: its letters over its residues, numbered as its chain.
Chain_Picture Window_Picture(const std::string& name, const std::vector<std::string>& residues,
                             const std::string& sequence, const std::string& letters) {
  // The three sequences must describe the same residues position by position. Add_Html_Section
  // takes the residue count from `letters` and uses it to index `residues`.
  Chain_Picture picture;
  picture.name = name;
  picture.residues = residues;
  picture.sequence = sequence;
  picture.letters = letters;
  return picture;
}

// One section of the page: a heading, then the strip (when there is one).
bool Add_Html_Section(Html_Pages& pages, const std::string& heading, const Chain_Picture* picture,
                      const std::string& note = std::string()) {
  // A section without a picture counts as 0 residues. The callback writes the residues from
  // `first` on, `count` of them, and `whole` tells it whether that is the full strip.
  const std::size_t residues = picture ? picture->letters.size() : 0;
  return pages.add(residues, [&](std::size_t first, std::size_t count, bool whole, Text_Sink& out, std::string* error) {
    std::string text;
    std::string shown = heading;
    // A partial strip names its own range: first 100 and count 50 give the labels at 100 and 149.
    // The test for count > 0 keeps first + count - 1 from running below `first`.
    if (!whole && picture && count > 0)
      shown += ", residues " + picture->residues[first] + " to " + picture->residues[first + count - 1];
    Append_Html_Section_Begin(shown, text);
    if (!note.empty()) {
      text += "<p>";
      Append_Xml_Text(note, text);
      text += "</p>\n";
    }
    // The opening has to go out before the strip, because Render_Strip writes straight to the same
    // sink and not to `text`.
    if (!out.write(text.data(), text.size())) return false;
    if (picture) {
      Picture_Options options;
      options.first = first;
      options.count = count;
      if (!Render_Strip(*picture, options, false, out, error)) return false;
    }
    // The buffer is reused for the closing part; without the clear the opening would be written a
    // second time.
    text.clear();
    Append_Html_Section_End(text);
    return out.write(text.data(), text.size());
  });
}

// Shared by the page headings and the PDB remarks, so both round alike: 0.98765 becomes "0.988".
std::string Format_Rmsd(double rmsd) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", rmsd);
  return text;
}

}  // namespace

namespace {

// ---- the steps of a run -----------------------------------------------------------

// What is searched for: a window of a structure, or a letter pattern.
struct Query_Read {
  // Decides which members hold the query: `pattern` when true, otherwise `window`, `chain` and
  // `first`.
  bool by_letters = false;
  Search_Query window;    // the window's CA atoms (not by letters)
  Chain_Trace chain;      // the chain it lies in
  // Zero-based, and valid for the chain's residues, its sequence and its letters alike.
  std::size_t first = 0;  // its first residue there
  Letter_Pattern pattern;  // by letters

  // The length of the query is also the length of each hit, which is why Write_Hits passes it on
  // to the record readers.
  std::size_t size() const { return by_letters ? pattern.size() : window.ca.size(); }
};

// What the search found, every index searched as one.
struct Search_Found {
  // Kept open after the search, since Write_Hits reads records and coordinates from them. Holding
  // them by pointer leaves each index at its address while the vector grows.
  std::vector<std::unique_ptr<Search_Index>> indexes;
  // The number of each index's first segment in the segments of them all.
  std::vector<std::uint32_t> first_segment;
  std::vector<Search_Hit> hits;  // ordered, as many as written
  std::size_t count = 0;         // every hit, before --max-hits
  Search_Counts counts;
};

// What the run writes: the --superpose files and the output, named with the
// stop signals' handler in place.
struct Search_Outputs {
  Superposed_Files superposed;
  std::unique_ptr<Stop_Signal_Guard> signals;
  // Not owned: it refers to the entry that Open_Outputs adds to the run's outputs.
  Output_File* out = nullptr;
};

// Fills one side of Query_Read. As in the steps below, a failure ends in run.fail, whose false
// result stops the chain in Quendle_Search_Run.
bool Read_Query(const Search_Command_Line& command, Query_Read& query, Run_Context& run) {
  std::string error;
  query.by_letters = command.letters_given;
  const bool read = query.by_letters ? Parse_Letter_Pattern(command.letters, query.pattern, error)
                                     : Read_Query_Window(command.query, command.chain, command.residues,
                                                         query.window, query.chain, query.first, error);
  return read || run.fail(2, error);
}

// Runs ahead of the search, so a forbidden output path is reported before any index is opened.
bool Check_Output(const Search_Command_Line& command, Run_Context& run) {
  std::string error;
  return Output_Allowed(command, error) || run.fail(2, error);
}

// Every index searched in turn; its hits' segments numbered after those of
// the indexes before it, so that index order runs across them all.
bool Search_Indexes(const Search_Command_Line& command, const Query_Read& query, Search_Found& found,
                    Run_Context& run) {
  // 0 is the value of an absent --threads and means all available processors.
  const int threads = command.threads > 0 ? command.threads : Available_Processors();
  std::uint32_t segments = 0;
  for (const std::string& path : command.indexes) {
    found.indexes.emplace_back(new Search_Index);
    Search_Index& index = *found.indexes.back();
    if (!index.open(path, threads)) return run.fail(2, index.error());
    std::vector<Search_Hit> hits;
    Search_Counts c;
    if (query.by_letters) {
      // Letter mode collects just the number of windows, which is the one count Say_Summary prints
      // for it.
      hits = Search_Letters(index, query.pattern, threads, &c.windows);
    } else {
      Search_Options options;
      options.rmsd = command.rmsd;
      options.exhaustive = command.exhaustive;
      options.threads = threads;
      hits = Search_Windows(index, query.window, options, &c);
    }
    // Makes segment numbers unique across indexes. If the first index has 4 segments, segment 1 of
    // the second becomes 5.
    for (Search_Hit& h : hits) h.segment += segments;
    found.hits.insert(found.hits.end(), hits.begin(), hits.end());
    found.counts.windows += c.windows;
    found.counts.candidates += c.candidates;
    found.counts.superposed += c.superposed;
    // Recorded before the sum grows, so it is the first number of this index. Indexes of 4, 2 and
    // 5 segments give 0, 4 and 6.
    found.first_segment.push_back(segments);
    segments += static_cast<std::uint32_t>(index.segments().size());
  }
  // Has to be taken before Order_Hits applies --max-hits, because the summary compares the total
  // with what is left.
  found.count = found.hits.size();
  // Sorting and cutting once over the joined list makes the N best hits those of all indexes
  // together, not N from each.
  Order_Hits(found.hits, command.max_hits);
  return true;
}

bool Open_Outputs(const Search_Command_Line& command, Search_Outputs& outputs, Run_Context& run) {
  std::string error;
  if (!command.superpose.empty() && !outputs.superposed.open(command.superpose, error)) return run.fail(2, error);
  // The guard must be in place before the output is added and opened, and it stays in `outputs` so
  // that it covers the writing and the commit as well.
  outputs.signals.reset(new Stop_Signal_Guard);
  outputs.out = &run.outputs().add("--output", command.output);
  return run.open_outputs();
}

// DIR/query.pdb: the query's CA atoms as read.
bool Write_Superposed_Query(const Search_Command_Line& command, const Query_Read& query,
                            Superposed_Files& superposed, Run_Context& run) {
  std::vector<std::array<double, 3>> xyz;
  for (const XYZ& p : query.window.ca) xyz.push_back({p.x, p.y, p.z});
  const std::string remark = "quendle-search query: " + command.query + " chain " + query.chain.chain +
                             " residues " + command.residues;
  std::string error;
  // The labels and the sequence are those of the whole chain, so query.first is passed as the
  // offset of the window. Hits bring their own slices and pass 0.
  return superposed.write("query.pdb",
                          Ca_Pdb_Text(remark, query.chain.chain, query.chain.sequence, query.chain.residues,
                                      query.first, xyz),
                          error) ||
         run.fail(2, error);
}

// DIR/hit-000001.pdb, ...: the hit's CA atoms (`xyz`, n of them) moved onto the query.
bool Write_Superposed_Hit(const Query_Window& window, const float* xyz, std::size_t n, std::size_t rank,
                          const Hit_Record& hit, Superposed_Files& superposed, Run_Context& run) {
  // R is a 3x3 rotation stored row by row and t a shift; together they carry the hit onto the
  // query.
  double R[9], t[3];
  window.superposition(xyz, R, t);
  std::vector<std::array<double, 3>> moved(n);
  // Coordinates lie flat as x, y, z per atom, so atom i starts at xyz[3 * i]. For a = 1 the row
  // used is R[3], R[4], R[5], with t[1] added.
  for (std::size_t i = 0; i < n; i++)
    for (int a = 0; a < 3; a++)
      moved[i][a] = R[3 * a] * xyz[3 * i] + R[3 * a + 1] * xyz[3 * i + 1] + R[3 * a + 2] * xyz[3 * i + 2] + t[a];
  // Six digits are a minimum width: rank 1 gives "hit-000001.pdb", and a rank of seven digits
  // simply makes the name longer. Even the largest 64-bit rank fits the buffer.
  char name[48];
  std::snprintf(name, sizeof name, "hit-%06zu.pdb", rank);
  const std::string remark = "quendle-search hit " + std::to_string(rank) + ": " + hit.source + " model " +
                             std::to_string(hit.model) + " chain " + hit.chain + " residues " + hit.first + "-" +
                             hit.last + ", RMSD " + Format_Rmsd(hit.rmsd) + " A";
  Residue_Labels labels;
  for (const std::string& label : hit.residues) labels.push_back(label);
  std::string error;
  return superposed.write(name, Ca_Pdb_Text(remark, hit.chain, hit.sequence, labels, 0, moved), error) ||
         run.fail(2, error);
}

// The page's first section: the query's strip, or the pattern.
bool Add_Query_Section(const Search_Command_Line& command, const Query_Read& query, Html_Pages& html) {
  // A pattern has no residues to draw, so its section gets a null picture and a sentence in its
  // place.
  if (query.by_letters)
    return Add_Html_Section(html, "letters " + command.letters, nullptr,
                            "windows whose letters match the pattern " + command.letters);
  const std::size_t n = query.size();
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < n; i++) labels.emplace_back(query.chain.residues[query.first + i]);
  // Its letters as read in its chain, as the hits' are.
  const std::string letters = Letter_Encoder().letters(query.chain.ca).substr(query.first, n);
  // Labels, sequence and letters are all cut to the same n residues from query.first, as
  // Window_Picture requires.
  const Chain_Picture picture =
      Window_Picture(query.chain.chain, labels, query.chain.sequence.substr(query.first, n), letters);
  return Add_Html_Section(html, "query: " + command.query + ", chain " + query.chain.chain + ", residues " +
                                    command.residues,
                          &picture);
}

// The hits in order, as records of the format and as --superpose files;
// nothing is committed yet.
bool Write_Hits(const Search_Command_Line& command, const Query_Read& query, const Search_Found& found,
                Search_Outputs& outputs, Run_Context& run) {
  Output_File& out = *outputs.out;
  // `pages` and `sink` are declared before `html`, which uses them, so they are destroyed after
  // it.
  Picture_Files pages(run.outputs(), "--output");
  Output_Sink sink(out);
  std::unique_ptr<Html_Pages> html;
  const std::size_t n = query.size();
  // Why a write failed: the output's error, a later page's, or the drawing's.
  const auto output_error = [&]() -> std::string {
    // The main output comes first, as its failure also makes the page writer fail. After that a
    // later page's file error is preferred to the drawing's own.
    if (out.failed() || !html) return out.error();
    const std::string page = pages.error();
    return page.empty() ? html->error() : page;
  };
  // Collects tsv or jsonl records between writes; for html it stays empty, since the sections go
  // through `html`.
  std::string text;
  if (command.format == Search_Command_Line::Format::Html) {
    html.reset(new Html_Pages(kHtmlTitle, sink, out.replaces() ? command.output : std::string(), pages.opener()));
    if (!html->begin() || !Add_Query_Section(command, query, *html)) return run.fail(2, output_error());
  } else if (command.format == Search_Command_Line::Format::Tsv) {
    Append_Hit_Tsv_Header(text);
  }
  // Built once and used for every hit. In letter mode it stays default-constructed and is not
  // used, because the command line refuses --superpose together with --letters.
  const Query_Window window = query.by_letters ? Query_Window() : Query_Window(query.window.ca);
  if (!command.superpose.empty() && !Write_Superposed_Query(command, query, outputs.superposed, run)) return false;
  // One reader per index, in the order of first_segment, so the same position picks the reader,
  // the index and the segment offset.
  std::vector<Hit_Records> records;
  for (const auto& index : found.indexes) records.emplace_back(*index, n);
  const std::vector<std::uint32_t>& first_segment = found.first_segment;
  Hit_Record hit;
  std::size_t rank = 0;
  // A copy, because the segment number is rewritten below while `found` stays unchanged.
  for (Search_Hit h : found.hits) {
    // Finds the last index whose first segment is not above the hit's. With starts 0, 4, 6,
    // segment 5 has its upper bound at position 2, so i is 1. An index without segments repeats a
    // start, as in 0, 4, 4; segment 4 then goes to the last of the equals, the one that holds it.
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(first_segment.begin(), first_segment.end(), h.segment) -
                                 first_segment.begin()) - 1;
    // Back to the numbering of that index, which the reader and the coordinate lookup below both
    // expect: 5 - 4 = 1.
    h.segment -= first_segment[i];
    if (!records[i].read(h, hit)) return run.fail(2, records[i].error());
    // Ranks start at 1 and follow the sorted order, so the heading "hit 3" and hit-000003.pdb are
    // the same hit.
    rank++;
    const std::string where = hit.source + ", model " + std::to_string(hit.model) + ", chain " + hit.chain +
                              ", residues " + hit.first + " to " + hit.last;
    if (command.format == Search_Command_Line::Format::Html) {
      const Chain_Picture picture = Window_Picture(hit.source + " " + hit.chain, hit.residues, hit.sequence, hit.letters);
      const std::string heading = "hit " + std::to_string(rank) + ": " + where +
                                  (query.by_letters ? "" : ", RMSD " + Format_Rmsd(hit.rmsd) + " Å");
      if (!Add_Html_Section(*html, heading, &picture)) return run.fail(2, output_error());
    } else if (command.format == Search_Command_Line::Format::Jsonl) {
      Append_Hit_Jsonl(hit, text);
    } else {
      Append_Hit_Tsv(hit, text);
    }
    if (!command.superpose.empty()) {
      // Three floats per residue: position 10 starts at offset 30. The cast makes the product 64
      // bits wide for long segments.
      const float* xyz = found.indexes[i]->segments()[h.segment].coords + 3 * static_cast<std::uint64_t>(h.position);
      if (!Write_Superposed_Hit(window, xyz, n, rank, hit, outputs.superposed, run)) return false;
    }
    // Records are written in blocks of about 64 KiB instead of one by one. A failed write leaves
    // the loop, and the last return reports it.
    if (text.size() >= (1 << 16)) {
      if (!out.write(text)) break;
      text.clear();
    }
  }
  // Writes what is left below the block size, or the tsv header alone when there are no hits.
  if (!out.failed() && !text.empty()) out.write(text);
  if (html && !out.failed() && !html->finish()) return run.fail(2, output_error());
  return !out.failed() || run.fail(2, out.error());
}

bool Commit_Outputs(const Search_Command_Line& command, Search_Outputs& outputs, Run_Context& run) {
  std::string error;
  // The directory is committed first; if that fails, the function returns before the output has
  // replaced anything.
  if (!command.superpose.empty() && !outputs.superposed.commit(error)) return run.fail(2, error);
  return run.commit_outputs();
}

// The last line: how many hits, and how the windows were compared.
void Say_Summary(const Search_Command_Line& command, const Query_Read& query, const Search_Found& found,
                 Run_Context& run) {
  if (command.quiet) return;
  const Search_Counts& counts = found.counts;
  std::string summary = Count(static_cast<long long>(found.count), "hit", "hits");
  // The two numbers differ only when --max-hits has cut the list.
  if (found.hits.size() < found.count) summary += " (" + std::to_string(found.hits.size()) + " written)";
  // Each mode reports the count that describes its work: windows compared by letter, windows
  // superposed without the prefilter, or candidates and how many of them were superposed.
  if (query.by_letters)
    summary += ", the letters of " + Count(static_cast<long long>(counts.windows), "window", "windows") + " compared";
  else if (command.exhaustive)
    summary += ", every window superposed (" + Count(static_cast<long long>(counts.superposed), "window", "windows") + ")";
  else
    summary += ", " + Count(static_cast<long long>(counts.candidates), "candidate window", "candidate windows") +
               " from the letters, " + std::to_string(counts.superposed) + " superposed";
  run.say(summary);
}

}  // namespace

int Quendle_Search_Run(int argc, char** argv) {
  // Records stream out as they are formed, as quendle-batch's do.
  Run_Context run("quendle-search", /*hold_in_place=*/false);
  // A usage error is handled before help and version, so "--help" together with a malformed option
  // yields the error.
  Search_Command_Line command;
  const std::string usage_error = Parse_Search_Command_Line(Command_Arguments(argc, argv), command);
  if (!usage_error.empty()) return run.usage_error(usage_error, kSearchUsage);
  if (command.help || command.version) return Write_Help_Or_Version("quendle-search", kSearchHelp, command.help);

  Query_Read query;
  Search_Found found;
  Search_Outputs outputs;
  // The order matters: cheap checks come before the search, outputs are opened after it so that a
  // failed search creates none, and the commit comes last so that a failed write replaces nothing.
  if (!(Read_Query(command, query, run) && Check_Output(command, run) && Search_Indexes(command, query, found, run) &&
        Open_Outputs(command, outputs, run) && Write_Hits(command, query, found, outputs, run) &&
        Commit_Outputs(command, outputs, run)))
    return run.status();
  // Printed after the commit, so the summary does not announce hits whose output could not be put
  // in place.
  Say_Summary(command, query, found, run);
  // Testing the shortened list is enough, because a given --max-hits is at least 1 and cannot
  // empty a list that had hits.
  return found.hits.empty() ? 1 : 0;
}

}  // namespace quendle
