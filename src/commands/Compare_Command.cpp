/*
 * Compares two ensembles A and B of one chain residue by residue and writes a table, and on
 * request an HTML page and a copy of a structure file of A carrying the values. The command line
 * decides which outputs are named in the run's output set. Each side is read into its own
 * Frames_Read, whose statistics feed the comparison and then the writers. The steps share one
 * Run_Context, which holds the outputs and the exit status. Outputs must be named and checked
 * before they are opened, A is read before B, and the commit comes last.
 */
#include "commands/Compare_Command.h"

#include <cmath>
#include <limits>

#include "commands/Batch_Command.h"
#include "batch/Batch_Output.h"
#include "pictures/Comparison_Picture.h"
#include "ensemble/Comparison_Table.h"
#include "ensemble/Ensemble_Pictures.h"
#include "commands/Ensemble_Reading.h"
#include "annotate/Structure_Annotation.h"

namespace quendle {

const char kCompareUsage[] =
    "Usage: quendle-compare [OPTION]... A B\n"
    "Which residues of one chain change their conformational letters (CLE) between\n"
    "two ensembles A and B, against the noise floor of each ensemble itself.\n"
    "Run 'quendle-compare --help' for every option.\n";

// Kept by hand beside the parser: a new option needs an Opt value, a row in kOptions, a case in
// Apply and its lines here.
const char kCompareHelp[] =
    "Usage: quendle-compare [OPTION]... A B\n"
    "Which residues of one chain change their conformational letters (CLE) between\n"
    "two ensembles A and B (NMR models, the frames of a trajectory), against the\n"
    "noise floor of each ensemble itself. Each of A and B is read as quendle-ensemble\n"
    "reads its inputs: each model of each file is one frame, in input order.\n"
    "\n"
    "A and B are each one of:\n"
    "  FILE        a PDB or PDBx/mmCIF file, plain or gzip-compressed (format by content)\n"
    "  DIRECTORY   searched recursively, in sorted order, for *.pdb *.ent *.cif *.mmcif,\n"
    "              each optionally .gz\n"
    "  ARCHIVE     *.tar, *.tar.gz or *.tgz: its members with those names, read in place\n"
    "  -           a list of paths on standard input, one per line (one side only)\n"
    "--a and --b give a side several inputs; a side without them takes the next of\n"
    "A B. Every frame of both must hold the same residues (labels and amino acids,\n"
    "in order), or with --align-labels the residues both hold, by label.\n"
    "\n"
    "Output, one record per residue:\n"
    "  index residue aa jsd floor excess consensus_a consensus_b neq_a neq_b frames_a frames_b\n"
    "  index counts from 1 along A; residue is A's residue label (27, 27A); aa the\n"
    "  amino acid ('G/A', A's then B's, where they differ with --align-labels);\n"
    "  jsd the Jensen-Shannon divergence in bits (0..1) between A's and B's shares of\n"
    "  the 17 letters among their frames with a letter; floor the same divergence\n"
    "  between the first half of an ensemble's frames and the second (the first\n"
    "  floor(F/2) of F frames, in input order), the larger of A's and B's; excess\n"
    "  jsd - floor; consensus, neq and frames with a letter of A and of B, as\n"
    "  quendle-ensemble gives them. nan (null in JSON) where there is no value: jsd\n"
    "  where A or B never has a letter, floor where a half of A or B never has one\n"
    "  (always when a side has one frame).\n"
    "\n"
    "Options:\n"
    "      --a INPUT            an input of A (again for more)\n"
    "                             quendle-compare --a apo1.pdb --a apo2.pdb holo.pdb\n"
    "      --b INPUT            an input of B (again for more)\n"
    "      --a-list FILE        paths of A's inputs in FILE, one per line (- for\n"
    "                           standard input); --b-list FILE the same for B\n"
    "      --chain ID           this chain of every model (default: the first chain);\n"
    "                           blanks around ID do not count: ' ' is the blank chain\n"
    "      --align-labels       compare the residues A and B both hold, by label (in\n"
    "                           A's order), instead of stopping at the first difference\n"
    "                             quendle-compare --align-labels wild.pdb mutant.pdb\n"
    "  -o, --output FILE        write to FILE instead of standard output\n"
    "  -f, --format tsv|jsonl   tsv (default): a header line, then one line per\n"
    "                           residue; jsonl: one JSON object per residue, same names\n"
    "      --profiles           also dp_A .. dp_Q: B's mean posterior probability of\n"
    "                           each letter minus A's\n"
    "      --html FILE          also a self-contained page: per row of 60 residues,\n"
    "                           A's and B's consensus strips, the jsd track with its\n"
    "                           floor, and A's and B's logos, residue over residue;\n"
    "                           past 4 MiB the page goes on in FILE.2.html ...\n"
    "                             quendle-compare --html cmp.html apo.pdb holo.pdb\n"
    "      --annotate OUT       also a copy of A's first file that gave frames (gzip\n"
    "                           when OUT ends in .gz) whose B-factors of the chain's\n"
    "                           atoms are their residue's value (-1.00 where it is not\n"
    "                           a number or the residue was not compared), as\n"
    "                           quendle-ensemble --annotate writes them\n"
    "      --annotate-value jsd|excess\n"
    "                           the value (default jsd)\n"
    "  -j, --threads N          N threads reading files (default: the processors\n"
    "                           available; 0 means the same); also --jobs\n"
    "  -q, --quiet              no progress line and no summary line (failures are\n"
    "                           still reported)\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "  --                       end of options: what follows are inputs\n"
    "\n"
    "Outputs are written together at the end, as quendle-ensemble writes them: a\n"
    "run that fails or stops leaves every output as it was; two outputs that are the\n"
    "same file, and an output that is an input, are refused before anything is read.\n"
    "\n"
    "A file that cannot be read, and a model without the chain, are named on\n"
    "standard error and left out, as quendle-ensemble does; the run goes on.\n"
    "\n"
    "Exit status: 0 when every model of every file gave its frame, 1 when a file\n"
    "failed or a model had no chain, or nothing could be compared (a side without\n"
    "frames, frames of a side that differ, residues of B that differ from A's, no\n"
    "label in common; nothing is written then), 2 when the run could not go on (a\n"
    "usage error, outputs that are the same file or an input, an output that\n"
    "cannot be opened or written, a list that cannot be read).\n";

namespace {

// ---- the command line ------------------------------------------------------------

enum class Opt {
  A,
  B,
  A_List,
  B_List,
  Chain,
  Align_Labels,
  Output,
  Format,
  Profiles,
  Html,
  Annotate,
  Annotate_Value,
  Threads,
  Quiet,
  Help,
  Version
};

// Each row gives the long name, the short letter (0 for none), whether a value follows, and the id
// that Apply switches on. Two rows may share an id: --threads and --jobs both lead to
// Opt::Threads, so one case serves both.
const Option_Rule<Opt> kOptions[] = {
    {"a", 0, true, Opt::A},
    {"b", 0, true, Opt::B},
    {"a-list", 0, true, Opt::A_List},
    {"b-list", 0, true, Opt::B_List},
    {"chain", 0, true, Opt::Chain},
    {"align-labels", 0, false, Opt::Align_Labels},
    {"output", 'o', true, Opt::Output},
    {"format", 'f', true, Opt::Format},
    {"profiles", 0, false, Opt::Profiles},
    {"html", 0, true, Opt::Html},
    {"annotate", 0, true, Opt::Annotate},
    {"annotate-value", 0, true, Opt::Annotate_Value},
    {"threads", 'j', true, Opt::Threads},
    {"jobs", 0, true, Opt::Threads},
    {"quiet", 'q', false, Opt::Quiet},
    {"help", 'h', false, Opt::Help},
    {"version", 'V', false, Opt::Version},
};

// Stores one parsed option in `command` and returns the usage error, empty when the value is good.
// `shown` is handed on to the Take_ helpers together with the value; the plain switches cannot
// fail and return an empty string.
std::string Apply(const Option_Rule<Opt>& rule, const std::string& shown, const std::string& value,
                  Compare_Command_Line& command) {
  switch (rule.id) {
    // Inputs and lists of a side go into the same vector, so --a and --a-list can be mixed and
    // keep their command-line order.
    case Opt::A: return Take_Input(shown, value, command.a);
    case Opt::B: return Take_Input(shown, value, command.b);
    case Opt::A_List: return Take_List(shown, value, command.a);
    case Opt::B_List: return Take_List(shown, value, command.b);
    // The flag is kept apart from the ID because the ID alone cannot tell "no --chain" from a
    // chain given as blank. When --chain is repeated the last ID stays.
    case Opt::Chain: command.chain_given = true; command.chain = value; return {};
    case Opt::Align_Labels: command.align_labels = true; return {};
    case Opt::Output: return Take_Path(shown, value, "the output path", command.output);
    case Opt::Format: return Take_Choice(shown, value, {{"tsv", false}, {"jsonl", true}}, command.jsonl);
    case Opt::Profiles: command.profiles = true; return {};
    case Opt::Html: return Take_Path(shown, value, "the html path", command.html);
    case Opt::Annotate: return Take_Path(shown, value, "the annotated copy's path", command.annotate);
    case Opt::Annotate_Value:
      return Take_Choice(shown, value, {{"jsd", Compare_Value::Jsd}, {"excess", Compare_Value::Excess}},
                         command.annotate_value);
    case Opt::Threads: return Take_Threads(shown, value, command.threads);
    case Opt::Quiet: command.quiet = true; return {};
    case Opt::Help: command.help = true; return {};
    case Opt::Version: command.version = true; return {};
  }
  // Each case above returns, so only an id outside the enum gets here.
  return {};
}

// True when one of a side's inputs is a list read from standard input. Both conditions count: the
// path "-" alone, without the list mark, does not make a list.
bool Reads_Standard_Input(const std::vector<Batch_Input>& inputs) {
  for (const Batch_Input& input : inputs)
    if (input.list && input.path == "-") return true;
  return false;
}

}  // namespace

// Plain arguments are first collected in `given` and get their side only after the whole line is
// parsed, since an --a or --b may come after them: in "holo.pdb --a apo.pdb" the first argument
// belongs to B.
std::string Parse_Compare_Command_Line(const std::vector<std::string>& args, Compare_Command_Line& command) {
  std::vector<Batch_Input> given;  // A B, in order
  bool annotate_value_given = false;
  const std::string error =
      Parse_Options(args, kOptions, given, [&](const Option_Rule<Opt>& rule, const std::string& shown,
                                               const std::string& value) {
        // The stored value cannot show whether the option was used, because "--annotate-value jsd"
        // leaves it at its default; the check below needs this flag.
        if (rule.id == Opt::Annotate_Value) annotate_value_given = true;
        return Apply(rule, shown, value, command);
      });
  if (!error.empty()) return error;
  // Help and version come before the checks on inputs, so "--help" alone is a good command line.
  if (command.help || command.version) return {};
  if (annotate_value_given && command.annotate.empty()) return "--annotate-value needs --annotate OUT";
  // The sides without --a/--b (--a-list/--b-list) take A and B in order.
  const std::size_t open_sides = (command.a.empty() ? 1 : 0) + (command.b.empty() ? 1 : 0);
  // The count must match exactly. With "--a apo1.pdb --a apo2.pdb holo.pdb", A is filled and B is
  // empty, so one side is open and one argument is given: good. A second plain argument would make
  // it 2 against 1, an error.
  if (given.size() != open_sides) {
    if (open_sides == 2) return "expected two inputs, A and B, not " + std::to_string(given.size());
    // The open side is the empty one. With --a given the message asks for B and says that the
    // other side has --a.
    if (open_sides == 1)
      return std::string("expected one input, ") + (command.a.empty() ? "A" : "B") + " (the other side has --" +
             (command.a.empty() ? "b" : "a") + "), not " + std::to_string(given.size());
    return "both sides have --a and --b inputs: " + std::to_string(given.size()) + " more given";
  }
  // Walks through `given`, moving on only when a side takes an argument. With both sides open A
  // gets given[0] and B given[1]; with A already filled B gets given[0]. The count check above
  // keeps the index in range.
  std::size_t next = 0;
  if (command.a.empty()) command.a.push_back(given[next++]);
  if (command.b.empty()) command.b.push_back(given[next++]);
  // Standard input can be read through only once, so two lists cannot share it. The test waits
  // until the plain arguments have their sides, so that a list among them is counted too.
  if (Reads_Standard_Input(command.a) && Reads_Standard_Input(command.b))
    return "standard input can give the list of one side only";
  return {};
}

namespace {

// ---- the steps of a run -----------------------------------------------------------

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The outputs of a run, each named in the run's output set; null when not asked.
struct Compare_Outputs {
  Output_File* table = nullptr;
  Output_File* html = nullptr;
  Output_File* annotate = nullptr;
};

Compare_Outputs Name_Outputs(const Compare_Command_Line& command, Output_Set& set) {
  Compare_Outputs outputs;
  // The table is the one output that is named in every run; its path is "-" unless --output
  // changes it. The address of what add returns is kept while more outputs are added, so the set
  // must not move its outputs.
  outputs.table = &set.add("--output", command.output);
  // The pointer stays null without --html, and Write_Outputs takes that null as "not asked".
  if (!command.html.empty()) outputs.html = &set.add("--html", command.html);
  if (!command.annotate.empty())
    outputs.annotate = &set.add("--annotate", command.annotate, Annotation_Output_Options(command.annotate));
  return outputs;
}

// Turns the command line into the reading settings of one side. Chain, threads and profiles are
// the same for A and B; only the label and the planned copy differ. `side` must be "A" or "B", as
// its first character is tested below.
Frame_Reading Reading_Of(const Compare_Command_Line& command, const char* side) {
  Frame_Reading reading;
  reading.program = "quendle-compare";
  reading.side = std::string(side) + ": ";
  reading.chain_given = command.chain_given;
  reading.chain = command.chain;
  reading.threads = command.threads;
  reading.profiles = command.profiles;
  reading.quiet = command.quiet;
  // The annotated copy is made from A's files, so B never plans one. The plan made while reading A
  // comes back in Frames_Read and is used by Write_Annotation.
  reading.plan_copy = side[0] == 'A' && !command.annotate.empty();
  return reading;
}

}  // namespace

namespace {

// Draws the comparison into the output named for --html. Pages after the first are opened through
// Picture_Files in the same output set, so they are committed or abandoned together with the rest
// of the run.
bool Write_Html(const Compare_Command_Line& command, const Comparison_Picture& picture, const std::string& title,
                Output_File& html, Run_Context& run) {
  Output_Sink first_page(html);
  Picture_Files more_pages(run.outputs(), "--html");
  std::string error;
  // The path is passed on only when the output is a file to be replaced. Standard output, a device
  // or a FIFO has no file name from which further pages could be named, so an empty path goes
  // instead.
  if (Write_Comparison_Html(picture, title, first_page,
                            html.replaces() ? command.html : std::string(), more_pages.opener(), error))
    return true;
  // The causes are tried from the most exact to the least: the first page's own write error, then
  // that of a further page, and the drawing error only when neither output reports one. The status
  // is 2 for each.
  return run.fail(2, html.failed()                  ? html.error()
                     : !more_pages.error().empty() ? more_pages.error()
                                                   : "cannot draw the pictures: " + error);
}

// A's residues in chain order, each with its value (NaN where not compared).
bool Write_Annotation(const Compare_Command_Line& command, const Ensemble_Statistics& a,
                      const Ensemble_Comparison& comparison, const Annotation_Plan& plan, Output_File& out,
                      Run_Context& run) {
  // Starts with NaN for every residue of A, so that place i in `values` is residue i of A and
  // residues that were not compared keep NaN. If A has 5 residues and only those at index_a 1 and
  // 3 were compared, places 0, 2 and 4 stay NaN.
  Residue_Values values;
  values.reserve(a.residues.size());
  for (const Residue_Statistics& residue : a.residues) values.emplace_back(residue.label, kNaN);
  // index_a is used without a range check. It holds because `comparison` was made from the same
  // statistics `a`; do not pass statistics from another reading.
  for (const Residue_Comparison& r : comparison.residues)
    values[r.index_a].second = command.annotate_value == Compare_Value::Jsd ? r.jsd : r.excess;
  // The quendle:: prefix is needed: it picks the namespace's function that writes the copy, not
  // this function of the same name in the unnamed namespace.
  const Annotation_Outcome annotated = quendle::Write_Annotation(plan, out, values, Value_Order::Chain_Order);
  if (annotated.ok()) return true;
  // An output that cannot be written ends with status 2 like the other outputs. Another problem
  // concerns the copy itself and ends with status 1, with the option named in the message.
  if (annotated.problem == Annotation_Problem::Output) return run.fail(2, annotated.error);
  return run.fail(1, "--annotate: " + annotated.error);
}

// Everything the run writes, into its outputs; nothing is committed yet.
bool Write_Outputs(const Compare_Command_Line& command, const Frames_Read& a, const Frames_Read& b,
                   Compare_Outputs& outputs, Run_Context& run, std::size_t& compared) {
  // The statistics are taken once per side and used for the comparison, the pictures and the copy,
  // so the three outputs agree.
  const Ensemble_Statistics sa = a.accumulator.statistics();
  const Ensemble_Statistics sb = b.accumulator.statistics();
  Comparison_Options options;
  options.align_labels = command.align_labels;
  options.profiles = command.profiles;
  Ensemble_Comparison comparison;
  // An empty string means that the ensembles could be compared. Otherwise it is the reason, and
  // the function leaves with status 1 before it writes a byte to an output.
  const std::string differs = Compare_Ensembles(sa, sb, options, comparison);
  if (!differs.empty()) return run.fail(1, differs);
  // Handed back for the summary line. It stays at the caller's 0 when the comparison is refused.
  compared = comparison.residues.size();
  std::string table;
  if (command.jsonl)
    Append_Comparison_Json(comparison, table);
  else
    Append_Comparison_Tsv(comparison, table);
  if (!outputs.table->write(table)) return run.fail(2, outputs.table->error());
  if (outputs.html) {
    const std::string title =
        Comparison_Title(Files_Named(a.first_file, a.last_file, a.files_read), sa.frames,
                         Files_Named(b.first_file, b.last_file, b.files_read), sb.frames, a.chain_name);
    if (!Write_Html(command, Picture_Of_Comparison(sa, sb, comparison, a.chain_name), title, *outputs.html, run))
      return false;
  }
  // The plan comes from reading A, and it was asked for under the same condition that named this
  // output, a non-empty --annotate path.
  if (outputs.annotate && !Write_Annotation(command, sa, comparison, a.annotation, *outputs.annotate, run))
    return false;
  return true;
}

std::string Side_Summary(const char* side, const Frames_Read& read) {
  return std::string(side) + ": " + Count(read.accumulator.frames(), "frame", "frames") + " " + Files_Summary(read);
}

// The last line: what was read and compared, and whether it was written.
void Say_Summary(const Compare_Command_Line& command, const Frames_Read& a, const Frames_Read& b, bool b_read,
                 std::size_t compared, Run_Context& run) {
  if (command.quiet) return;
  // The line ends in one of three ways: the count of compared residues after a commit, "outputs
  // incomplete" when some output was already delivered, or "nothing written".
  std::string line = Side_Summary("A", a);
  // B is left out when reading A failed, because B was then never started and its counts would say
  // nothing.
  if (b_read) line += "; " + Side_Summary("B", b);
  if (run.outputs().committed()) line += "; " + Count(static_cast<long long>(compared), "residue", "residues") + " compared";
  else line += run.outputs().delivered_any() ? "; outputs incomplete" : "; nothing written";
  run.say(line);
}

}  // namespace

int Quendle_Compare_Run(int argc, char** argv) {
  Run_Context run("quendle-compare");
  Compare_Command_Line command;
  const std::string usage_error = Parse_Compare_Command_Line(Command_Arguments(argc, argv), command);
  // Usage errors, help and version return before an output is named, so they leave the output
  // paths untouched.
  if (!usage_error.empty()) return run.usage_error(usage_error, kCompareUsage);
  if (command.help || command.version) return Write_Help_Or_Version("quendle-compare", kCompareHelp, command.help);

  Compare_Outputs outputs = Name_Outputs(command, run.outputs());
  // The inputs of both sides go into one list so that an output that is an input of either side is
  // refused.
  std::vector<Batch_Input> inputs = command.a;
  inputs.insert(inputs.end(), command.b.begin(), command.b.end());
  if (!run.check_outputs(inputs)) return run.status();
  // One feed for each side keeps the files of A and B apart. Their lists are opened before the
  // outputs, so a list that cannot be read stops the run while no output is open yet.
  Path_Feed feed_a(command.a), feed_b(command.b);
  if (!run.open_lists(feed_a) || !run.open_lists(feed_b)) return run.status();
  // Set up before the outputs are opened and held until the function returns, so it covers
  // opening, reading, writing and the commit.
  Stop_Signal_Guard signals;
  if (!run.open_outputs()) return run.status();

  Ensemble_Options options;
  options.profiles = command.profiles;
  options.halves = true;  // the noise floor
  // Both sides use the same options, so their statistics hold the same parts, which the comparison
  // needs.
  Frames_Read a(options), b(options);
  std::size_t compared = 0;
  const bool a_read = Read_Frames(Reading_Of(command, "A"), feed_a, nullptr, run, a);
  // The && chain is the order of the run: B is read only when A was, the writers run only when
  // both were, and the commit is reached only when each step succeeded.
  if (a_read && Read_Frames(Reading_Of(command, "B"), feed_b, nullptr, run, b) &&
      Write_Outputs(command, a, b, outputs, run, compared))
    run.commit_outputs();
  // Says that reading B was started, not that it went well. When B fails, its counts so far still
  // appear in the summary.
  const bool b_read = a_read;
  // Must follow the commit, because the line reports whether the outputs were committed.
  Say_Summary(command, a, b, b_read, compared, run);
  return run.status();
}

}  // namespace quendle
