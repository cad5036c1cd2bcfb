#include "commands/Search_Command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "batch/Batch_Encoder.h"
#include "batch/Batch_Output.h"
#include "cli/Command_Support.h"
#include "search/Local_Search.h"
#include "search/Search_Index.h"
#include "search/Superposed_Files.h"
#include "search/Superposition.h"

namespace quendle {

const char kSearchUsage[] =
    "Usage: quendle-search INDEX --query FILE --chain ID --residues FIRST-LAST [OPTION]...\n"
    "Finds every window of INDEX whose CA atoms superpose onto the query's within an RMSD.\n"
    "Run 'quendle-search --help' for every option.\n";

const char kSearchHelp[] =
    "Usage: quendle-search INDEX --query FILE --chain ID --residues FIRST-LAST [OPTION]...\n"
    "Finds every window of INDEX (made by quendle-index) whose CA atoms superpose onto\n"
    "the query's within an RMSD: every window of the query's length, in every chain,\n"
    "that spans no chain break and whose CA RMSD after optimal superposition is at most\n"
    "the cut-off. The letters pick the candidates, the RMSD decides (docs/search.md\n"
    "says what the letters may miss; --exhaustive checks every window).\n"
    "\n"
    "The query:\n"
    "  --query FILE             a PDB or PDBx/mmCIF file, plain or gzip (its first model)\n"
    "  --chain ID               the chain, by the author's chain ID\n"
    "  --residues FIRST-LAST    the residues by their labels as written, with insertion\n"
    "                           codes (27-38, 27A-38, -5--1); 5 to 40 residues, no chain\n"
    "                           break (a CA-CA distance outside 2.5-4.5 Å) inside\n"
    "                             quendle-search shapes.idx --query 1ubq.pdb --chain A --residues 23-34\n"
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
    "  -f, --format tsv|jsonl   tsv (default): a header line, then one line per hit:\n"
    "                           source, model, chain, first, last, index, rmsd, sequence,\n"
    "                           letters; jsonl: one JSON object per hit, same names\n"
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

enum class Opt {
  Query, Chain, Residues, Rmsd, Max_Hits, Exhaustive, Superpose, Output, Format, Threads, Quiet, Help, Version
};

const Option_Rule<Opt> kOptions[] = {
    {"query", 0, true, Opt::Query},       {"chain", 0, true, Opt::Chain},
    {"residues", 0, true, Opt::Residues}, {"rmsd", 0, true, Opt::Rmsd},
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
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && end && *end == '\0' && std::isfinite(value) && value >= 0;
}

bool Parse_Count(const std::string& text, std::size_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value > 0;
}

std::string Apply(const Option_Rule<Opt>& rule, const std::string& shown, const std::string& value,
                  Search_Command_Line& command) {
  switch (rule.id) {
    case Opt::Query:
      if (value.empty()) return "option " + shown + ": the query path is empty";
      command.query = value;
      return {};
    case Opt::Chain:
      command.chain = value;
      command.chain_given = true;
      return {};
    case Opt::Residues: {
      std::string first, last;
      if (!Split_Residue_Range(value, first, last))
        return "option " + shown + ": expected FIRST-LAST (27-38, 27A-38), not '" + value + "'";
      command.residues = value;
      return {};
    }
    case Opt::Rmsd:
      if (!Parse_Distance(value, command.rmsd))
        return "option " + shown + ": expected a distance in Å, 0 or more, not '" + value + "'";
      return {};
    case Opt::Max_Hits:
      if (!Parse_Count(value, command.max_hits))
        return "option " + shown + ": expected a number of hits from 1, not '" + value + "'";
      return {};
    case Opt::Exhaustive: command.exhaustive = true; return {};
    case Opt::Superpose:
      if (value.empty()) return "option " + shown + ": the directory path is empty";
      command.superpose = value;
      return {};
    case Opt::Output:
      if (value.empty()) return "option " + shown + ": the output path is empty";
      command.output = value;
      return {};
    case Opt::Format:
      if (value != "tsv" && value != "jsonl") return "option " + shown + ": expected tsv or jsonl, not '" + value + "'";
      command.jsonl = value == "jsonl";
      return {};
    case Opt::Threads:
      if (!Parse_Thread_Count(value, command.threads))
        return "option " + shown + ": expected a number of threads from 0 to 1024, not '" + value + "'";
      return {};
    case Opt::Quiet: command.quiet = true; return {};
    case Opt::Help: command.help = true; return {};
    case Opt::Version: command.version = true; return {};
  }
  return {};
}

}  // namespace

bool Split_Residue_Range(const std::string& text, std::string& first, std::string& last) {
  const std::size_t dash = text.size() > 1 ? text.find('-', 1) : std::string::npos;
  if (dash == std::string::npos) return false;
  first = text.substr(0, dash);
  last = text.substr(dash + 1);
  return !first.empty() && !last.empty();
}

std::string Parse_Search_Command_Line(const std::vector<std::string>& args, Search_Command_Line& command) {
  std::vector<Batch_Input> positional;
  const std::string error = Parse_Options(
      args, kOptions, positional,
      [&command](const Option_Rule<Opt>& rule, const std::string& shown, const std::string& value) {
        return Apply(rule, shown, value, command);
      });
  if (!error.empty()) return error;
  if (command.help || command.version) return {};
  if (positional.empty()) return "no INDEX given";
  if (positional.size() > 1) return "one INDEX only, not also '" + positional[1].path + "'";
  if (positional[0].list) return "INDEX cannot be '-'";
  command.index = positional[0].path;
  if (command.query.empty()) return "no --query given";
  if (!command.chain_given) return "no --chain given";
  if (command.residues.empty()) return "no --residues given";
  return {};
}

namespace {

void Say(const std::string& text) { Write_Message_Line("quendle-search: " + text); }

// The query window from its file, and the chain it comes from; false with
// a one-line message.
bool Read_Query(const Search_Command_Line& command, Search_Query& query, Chain_Trace& query_chain,
                std::size_t& query_first, std::string& error) {
  Read_Options options;
  options.chains = Chain_Choice::All;
  options.models = Model_Choice::First;
  Read_Outcome outcome = Read_Structure(command.query, options);
  if (!outcome.ok) {
    error = Escaped(outcome.failure.message());
    return false;
  }
  const Chain_Trace* chain = nullptr;
  std::string known;
  for (const Chain_Trace& c : outcome.chains) {
    if (!chain && c.chain == command.chain) chain = &c;
    if (known.find(" " + c.chain + ",") == std::string::npos) known += " " + c.chain + ",";
  }
  const std::string where = Escaped(command.query) + ": ";
  if (!chain) {
    if (!known.empty()) known.pop_back();
    error = where + "no chain '" + Escaped(command.chain) + "' (chains:" + Escaped(known) + ")";
    return false;
  }
  std::string first, last;
  Split_Residue_Range(command.residues, first, last);
  std::size_t i = 0;
  while (i < chain->residues.size() && chain->residues[i] != first) i++;
  if (i == chain->residues.size()) {
    error = where + "chain " + Escaped(chain->chain) + " has no residue " + Escaped(first);
    return false;
  }
  std::size_t j = i;
  while (j < chain->residues.size() && chain->residues[j] != last) j++;
  if (j == chain->residues.size()) {
    bool anywhere = false;
    for (std::size_t k = 0; k < i; k++) anywhere = anywhere || chain->residues[k] == last;
    error = where + "chain " + Escaped(chain->chain) + (anywhere ? " has residue " + Escaped(last) + " only before " +
                                                                       Escaped(first)
                                                                 : " has no residue " + Escaped(last));
    return false;
  }
  if (!Make_Search_Query(*chain, i, j - i + 1, query, error)) {
    error = where + "residues " + Escaped(command.residues) + " of chain " + Escaped(chain->chain) + ": " + error;
    return false;
  }
  query_chain = *chain;
  query_first = i;
  return true;
}

bool Same_File(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The output must replace neither the query nor anything of the index.
bool Output_Allowed(const Search_Command_Line& command, std::string& error) {
  if (command.output == "-") return true;
  if (Same_File(command.output, command.query)) {
    error = Escaped(command.output) + ": is the query file; not replaced";
    return false;
  }
  const std::string dir = command.output.substr(0, command.output.rfind('/') + 1);
  if (Same_File(dir.empty() ? "." : dir, command.index) || Same_File(command.output, command.index)) {
    error = Escaped(command.output) + ": lies in the index; not written";
    return false;
  }
  return true;
}

void Append_Rmsd(double rmsd, std::string& out) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", rmsd);
  out += text;
}

}  // namespace

int Quendle_Search_Run(int argc, char** argv) {
  const std::vector<std::string> args = Command_Arguments(argc, argv);
  Search_Command_Line command;
  const std::string usage_error = Parse_Search_Command_Line(args, command);
  if (!usage_error.empty()) {
    Write_All(STDERR_FILENO, "quendle-search: " + usage_error + "\n" + kSearchUsage);
    return 2;
  }
  if (command.help || command.version) return Write_Help_Or_Version("quendle-search", kSearchHelp, command.help);

  std::string error;
  Search_Query query;
  Chain_Trace query_chain;
  std::size_t query_first = 0;
  if (!Read_Query(command, query, query_chain, query_first, error) || !Output_Allowed(command, error)) {
    Say(error);
    return 2;
  }
  const int threads = command.threads > 0 ? command.threads : Available_Processors();
  Search_Index index;
  if (!index.open(command.index, threads)) {
    Say(index.error());
    return 2;
  }
  Search_Options options;
  options.rmsd = command.rmsd;
  options.exhaustive = command.exhaustive;
  options.threads = threads;
  Search_Counts counts;
  std::vector<Search_Hit> hits = Search_Windows(index, query, options, &counts);
  const std::size_t found = hits.size();
  Order_Hits(hits, command.max_hits);

  Superposed_Files superposed;
  if (!command.superpose.empty() && !superposed.open(command.superpose, error)) {
    Say(error);
    return 2;
  }
  Stop_Signal_Guard signals;
  Output_File out;
  if (!out.open(command.output)) {
    Say(out.error());
    return 2;
  }
  const std::size_t n = query.ca.size();
  const Query_Window window(query.ca);
  std::size_t rank = 0;
  if (!command.superpose.empty()) {
    std::vector<std::array<double, 3>> xyz;
    for (const XYZ& p : query.ca) xyz.push_back({p.x, p.y, p.z});
    if (!superposed.write("query.pdb",
                          Ca_Pdb_Text("quendle-search query: " + command.query + " chain " + query_chain.chain +
                                          " residues " + command.residues,
                                      query_chain.chain, query_chain.sequence, query_chain.residues, query_first, xyz),
                          error)) {
      Say(error);
      return 2;
    }
  }
  std::string text;
  if (!command.jsonl) text = "source\tmodel\tchain\tfirst\tlast\tindex\trmsd\tsequence\tletters\n";
  Index_Chain chain;
  bool ok = true;
  for (const Search_Hit& hit : hits) {
    const Index_Segment& seg = index.segments()[hit.segment];
    const std::uint64_t c = seg.chain_at(hit.position);
    if (chain.id != seg.first_chain + static_cast<long long>(c) && !index.chain(hit.segment, c, chain)) {
      Say(index.error());
      ok = false;
      break;
    }
    const std::size_t offset = hit.position - seg.chain_starts[c];
    const std::string first(chain.residues[offset]), last(chain.residues[offset + n - 1]);
    const std::string sequence = chain.sequence.substr(offset, n), letters = chain.letters.substr(offset, n);
    if (command.jsonl) {
      text += "{\"source\":";
      Append_Json_String(chain.source, text);
      text += ",\"model\":" + std::to_string(chain.model) + ",\"chain\":";
      Append_Json_String(chain.chain, text);
      text += ",\"first\":";
      Append_Json_String(first, text);
      text += ",\"last\":";
      Append_Json_String(last, text);
      text += ",\"index\":" + std::to_string(offset + 1) + ",\"rmsd\":";
      Append_Rmsd(hit.rmsd, text);
      text += ",\"sequence\":";
      Append_Json_String(sequence, text);
      text += ",\"letters\":";
      Append_Json_String(letters, text);
      text += "}\n";
    } else {
      Append_Tsv_Field(chain.source, text);
      text += "\t" + std::to_string(chain.model) + "\t";
      Append_Tsv_Field(chain.chain, text);
      text += "\t";
      Append_Tsv_Field(first, text);
      text += "\t";
      Append_Tsv_Field(last, text);
      text += "\t" + std::to_string(offset + 1) + "\t";
      Append_Rmsd(hit.rmsd, text);
      text += "\t" + sequence + "\t" + letters + "\n";
    }
    if (!command.superpose.empty()) {
      // The hit's CA atoms moved onto the query.
      const float* xyz = seg.coords + 3 * static_cast<std::uint64_t>(hit.position);
      double R[9], t[3];
      window.superposition(xyz, R, t);
      std::vector<std::array<double, 3>> moved(n);
      for (std::size_t i = 0; i < n; i++)
        for (int a = 0; a < 3; a++)
          moved[i][a] = R[3 * a] * xyz[3 * i] + R[3 * a + 1] * xyz[3 * i + 1] + R[3 * a + 2] * xyz[3 * i + 2] + t[a];
      char name[48], rmsd[32];
      std::snprintf(name, sizeof name, "hit-%06zu.pdb", ++rank);
      std::snprintf(rmsd, sizeof rmsd, "%.3f", hit.rmsd);
      const std::string remark = "quendle-search hit " + std::to_string(rank) + ": " + chain.source + " model " +
                                 std::to_string(chain.model) + " chain " + chain.chain + " residues " + first + "-" +
                                 last + ", RMSD " + rmsd + " A";
      if (!superposed.write(name, Ca_Pdb_Text(remark, chain.chain, chain.sequence, chain.residues, offset, moved),
                            error)) {
        Say(error);
        ok = false;
        break;
      }
    }
    if (text.size() >= (1 << 16)) {
      if (!out.write(text)) break;
      text.clear();
    }
  }
  if (ok && !out.failed()) out.write(text);
  if (!ok || out.failed()) {
    out.abandon();
    if (ok) Say(out.error());
    return 2;
  }
  if (!command.superpose.empty() && !superposed.commit(error)) {
    out.abandon();
    Say(error);
    return 2;
  }
  if (!out.commit()) {
    Say(out.error());
    return 2;
  }
  if (!command.quiet) {
    std::string summary = Count(static_cast<long long>(found), "hit", "hits");
    if (hits.size() < found) summary += " (" + std::to_string(hits.size()) + " written)";
    if (command.exhaustive)
      summary += ", every window superposed (" + Count(static_cast<long long>(counts.superposed), "window", "windows") + ")";
    else
      summary += ", " + Count(static_cast<long long>(counts.candidates), "candidate window", "candidate windows") +
                 " from the letters, " + std::to_string(counts.superposed) + " superposed";
    Say(summary);
  }
  return hits.empty() ? 1 : 0;
}

}  // namespace quendle
