/*
 * Turns the arguments of quendle-index into a single action and carries it out.
 * Parse_Index_Command_Line fills an Index_Command_Line or returns an error text, and
 * Quendle_Index_Run then prints the help or version, reports on an existing index, or passes the
 * filled structure to Write_Index for build and add alike. Usage errors are settled before an
 * index is opened. Messages go to standard error through Say, while the info report goes to
 * standard output as tab-separated lines.
 */
#include "commands/Index_Command.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "search/Search_Index.h"

namespace quendle {

// Printed straight after the error text on a usage error, so it has to end with a newline.
const char kIndexUsage[] =
    "Usage: quendle-index build|add INDEX [OPTION]... INPUT...\n"
    "       quendle-index info INDEX\n"
    "Builds an index of backbone shapes for quendle-search, adds to one, or shows one.\n"
    "Run 'quendle-index --help' for every option.\n";

// Written by hand beside kOptions: an option added, renamed or dropped there has to be changed
// here too.
const char kIndexHelp[] =
    "Usage: quendle-index build INDEX [OPTION]... INPUT...\n"
    "       quendle-index add INDEX [OPTION]... INPUT...\n"
    "       quendle-index info INDEX\n"
    "Keeps, for every chain of the inputs, its source, model, chain ID, residue labels,\n"
    "sequence, letters and CA coordinates in INDEX, a directory that quendle-search reads.\n"
    "\n"
    "  build   writes a new index of the inputs in INDEX's place (an existing index\n"
    "          is replaced, anything else is refused)\n"
    "            quendle-index build shapes.idx pdb/\n"
    "  add     adds the inputs' chains to INDEX, after those it holds\n"
    "            quendle-index add shapes.idx new/\n"
    "  info    checks INDEX (versions, sizes, checksums) and says what it holds\n"
    "            quendle-index info shapes.idx\n"
    "A build or add that fails or is stopped leaves INDEX as it was.\n"
    "\n"
    "INPUT is any mix of:\n"
    "  FILE        a PDB or PDBx/mmCIF file, plain or gzip-compressed (format by content)\n"
    "  DIRECTORY   searched recursively, in sorted order, for *.pdb *.ent *.cif *.mmcif,\n"
    "              each optionally .gz\n"
    "  ARCHIVE     *.tar, *.tar.gz or *.tgz, or any file that holds a tar archive: its\n"
    "              members are read in place and named archive.tar:member/path\n"
    "  -           a list of paths on standard input, one per line\n"
    "\n"
    "Options of build and add:\n"
    "  -c, --chains first|all   the first chain of each model (default), or every\n"
    "                           chain with a CA atom from an ATOM record\n"
    "                             quendle-index build --chains all shapes.idx pdb/\n"
    "  -m, --models first|all   the first model (default), or every model\n"
    "                             quendle-index add -m all shapes.idx nmr/\n"
    "  -j, --threads N          N worker threads (default: the processors available;\n"
    "                           0 means the same); also --jobs\n"
    "                             quendle-index build -j 8 shapes.idx pdb/\n"
    "  -l, --list FILE          read paths from FILE, one per line (- for standard input)\n"
    "                             quendle-index build shapes.idx --list paths.txt\n"
    "      --fail-fast          stop at the first file that fails; INDEX is then left\n"
    "                           as it was\n"
    "                             quendle-index build --fail-fast shapes.idx pdb/\n"
    "  -q, --quiet              no progress line and no summary line (failures are\n"
    "                           still reported)\n"
    "                             quendle-index build -q shapes.idx pdb/\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "  --                       end of options: what follows are INDEX and inputs\n"
    "\n"
    "Each file that cannot be read, or holds no chain under the selection, gives one\n"
    "line 'quendle-index: SOURCE[:LINE]: REASON' on standard error and the run goes on.\n"
    "A summary line follows at the end, and a progress line is shown while standard\n"
    "error is a terminal. The index format is described in docs/index-format.md;\n"
    "its catalogue, INDEX/catalogue.sqlite, is an SQLite database any client reads.\n"
    "\n"
    "Exit status: 0 when every file gave a chain (info: the index is sound), 1 when\n"
    "any file failed or no chain was indexed (INDEX is then left as it was), 2 when\n"
    "the run could not go on (a usage error, an index missing, damaged or of another\n"
    "version, a file that cannot be written, a list that cannot be read).\n";

namespace {

// What an option does, apart from how it is spelled; Apply has one case for each.
enum class Opt { Chains, Models, Threads, List, Fail_Fast, Quiet, Help, Version };

// Long name, short letter (0 for none), whether a value follows, and the action. Two spellings may
// share an action: --threads and --jobs both lead to Opt::Threads, so Apply needs no case for the
// second.
const Option_Rule<Opt> kOptions[] = {
    {"chains", 'c', true, Opt::Chains},   {"models", 'm', true, Opt::Models},
    {"threads", 'j', true, Opt::Threads}, {"jobs", 0, true, Opt::Threads},
    {"list", 'l', true, Opt::List},       {"fail-fast", 0, false, Opt::Fail_Fast},
    {"quiet", 'q', false, Opt::Quiet},    {"help", 'h', false, Opt::Help},
    {"version", 'V', false, Opt::Version},
};

// Stores one option in the command and returns an error text, empty when the option was good.
// Lists go to `inputs` and not to the command, because INDEX has yet to be picked out from among
// the plain arguments.
std::string Apply(const Option_Rule<Opt>& rule, const std::string& shown, const std::string& value,
                  Index_Command_Line& command, std::vector<Batch_Input>& inputs) {
  switch (rule.id) {
    case Opt::Chains: return Take_Value(shown, value, Parse_Chain_Choice, "first or all", command.encode.read.chains);
    case Opt::Models: return Take_Value(shown, value, Parse_Model_Choice, "first or all", command.encode.read.models);
    case Opt::Threads: return Take_Threads(shown, value, command.encode.threads);
    case Opt::List: return Take_List(shown, value, inputs);
    case Opt::Fail_Fast: command.fail_fast = true; return {};
    case Opt::Quiet: command.quiet = true; return {};
    case Opt::Help: command.help = true; return {};
    case Opt::Version: command.version = true; return {};
  }
  // Each enumerator returns inside the switch; this covers a value outside the enum, where running
  // off the end would be undefined.
  return {};
}

}  // namespace

// The checks run in a fixed order and the first error is returned: options, then the action word,
// INDEX, and the inputs.
std::string Parse_Index_Command_Line(const std::vector<std::string>& args, Index_Command_Line& command) {
  std::vector<std::string> rest = args;
  // The action word counts only as the very first argument. With "shapes.idx pdb/" the action is
  // not set here, and the error further down names 'shapes.idx' as the unknown command.
  if (!rest.empty() && (rest[0] == "build" || rest[0] == "add" || rest[0] == "info")) {
    command.action = rest[0] == "build" ? Index_Command_Line::Action::Build
                     : rest[0] == "add" ? Index_Command_Line::Action::Add
                                        : Index_Command_Line::Action::Info;
    // Left in place, the word would be parsed as a plain argument and taken for INDEX.
    rest.erase(rest.begin());
  }
  std::vector<Batch_Input> positional;
  const std::string error = Parse_Options(
      rest, kOptions, positional,
      [&](const Option_Rule<Opt>& rule, const std::string& shown, const std::string& value) {
        return Apply(rule, shown, value, command, positional);
      });
  if (!error.empty()) return error;
  // Help and version need no action, INDEX or input, so they leave before those checks; a bad
  // option beside them is still an error.
  if (command.help || command.version) return {};
  if (command.action == Index_Command_Line::Action::None)
    return args.empty() ? "no command given (build, add or info)" : "unknown command '" + args[0] + "'";
  // The first plain argument is INDEX; lists (--list, -) are inputs wherever they stand.
  for (const Batch_Input& p : positional) {
    // For "build --list paths.txt shapes.idx a.pdb", the list is passed over and becomes an input,
    // shapes.idx becomes INDEX, and a.pdb is the second input.
    if (command.index.empty() && !p.list) {
      command.index = p.path;
      continue;
    }
    command.inputs.push_back(p);
  }
  if (command.index.empty()) return "no INDEX given";
  if (command.action == Index_Command_Line::Action::Info) {
    if (!command.inputs.empty()) return "info takes INDEX alone";
    return {};
  }
  if (command.inputs.empty()) return "no input given";
  return {};
}

namespace {

// Also given to Write_Index as a hook, so messages from every action begin alike.
void Say(const std::string& text) { Write_Message_Line("quendle-index: " + text); }

// Returns 0 or 2. The report is gathered in `out` first, so an index that fails to open or to be
// summarised leaves standard output empty.
int Info(const Index_Command_Line& command) {
  Search_Index index;
  if (!index.open(command.index, command.encode.threads > 0 ? command.encode.threads : Available_Processors())) {
    Say(index.error());
    return 2;
  }
  Index_Summary s;
  if (!index.summary(s)) {
    Say(index.error());
    return 2;
  }
  std::string out;
  const auto line = [&out](const std::string& key, const std::string& value) { out += key + "\t" + value + "\n"; };
  line("index", Escaped(command.index));
  line("format version", std::to_string(s.version));
  line("written by", s.written_by);
  line("sources", std::to_string(s.sources));
  line("chains", std::to_string(s.chains));
  line("residues", std::to_string(s.residues));
  line("segments", std::to_string(s.segments));
  line("seed length", std::to_string(s.seed_length));
  // Starts from the catalogue, which is counted apart from s.files: a catalogue of 4096 bytes with
  // files of 1000 and 500 gives 5596.
  std::uint64_t total = s.catalogue_bytes;
  line("file", std::string("catalogue.sqlite\t") + std::to_string(s.catalogue_bytes));
  for (const Index_File_Info& f : s.files) {
    // The key "file" repeats, and these lines carry a checksum that the catalogue's line lacks, so
    // a reader cannot rely on unique keys or an equal number of fields.
    line("file", f.name + "\t" + std::to_string(f.bytes) + "\t" + f.checksum);
    total += f.bytes;
  }
  line("bytes", std::to_string(total));
  char per[32];
  // An index without residues gives 0.00 instead of a division by zero; 5596 bytes over 200
  // residues give 27.98.
  std::snprintf(per, sizeof per, "%.2f", s.residues > 0 ? static_cast<double>(total) / s.residues : 0.0);
  line("bytes per residue", per);
  Output_File stdout_file;
  stdout_file.open("-");
  stdout_file.write(out);
  // Status 0 is returned only once the commit has succeeded.
  if (!stdout_file.commit()) {
    Say(stdout_file.error());
    return 2;
  }
  return 0;
}

}  // namespace

int Quendle_Index_Run(int argc, char** argv) {
  // As in quendle-batch: each file's buffers are allocated again for the
  // next one, and with the allocator's default thresholds the worker
  // threads would hand that memory back and fault it in again every time.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  // Blocks under 16 MiB now normally come from the heap, and up to 64 MiB free at its top is kept.
  // Both are set before any work starts, so they hold for all of the run's buffers.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const std::vector<std::string> args = Command_Arguments(argc, argv);
  Index_Command_Line command;
  const std::string usage_error = Parse_Index_Command_Line(args, command);
  if (!usage_error.empty()) {
    Write_All(STDERR_FILENO, "quendle-index: " + usage_error + "\n" + kIndexUsage);
    return 2;
  }
  // Has to come before the action is looked at: with help or version the parser returned early,
  // and INDEX may be empty.
  if (command.help || command.version) return Write_Help_Or_Version("quendle-index", kIndexHelp, command.help);
  if (command.action == Index_Command_Line::Action::Info) return Info(command);
  Index_Run_Hooks hooks;
  hooks.say = Say;
  hooks.progress = true;
  hooks.stop_signals = true;
  // The action and --quiet travel inside `command`; the hooks are set the same way for build and
  // add.
  return Write_Index(command, hooks);
}

}  // namespace quendle
