/*
 * Turns a command line into one run over an ensemble: paths are fed to a batch encoder, the frames
 * picked from each result go into one accumulator, and its statistics become the table, the
 * pictures and the annotated copy. The table, frames file and page are opened before any input is
 * read and committed only after the annotated copy has succeeded. While files are read, problems
 * do not return at once: write_failed, stop_reason and run_broken carry them to the end, where
 * outputs are abandoned and the exit status is chosen. A file that fails alone is reported and
 * counted, and the run goes on.
 */
#include "Ensemble_Command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "Ensemble_Pictures.h"
#include "Ensemble_Table.h"
#include "Input_Walk.h"
#include "Structure_Annotation.h"

namespace quendle {

// Follows the message of a usage error on standard error; the long text below is printed only on
// request.
const char kEnsembleUsage[] =
    "Usage: quendle-ensemble [OPTION]... INPUT...\n"
    "Per-residue statistics of the conformational letters (CLE) of one chain over\n"
    "every model of the inputs (an NMR ensemble, the frames of a trajectory).\n"
    "Run 'quendle-ensemble --help' for every option.\n";

// Nothing derives this text from the code, so a change to the option table, to the value names
// accepted in Apply or to the exit statuses has to be repeated here by hand.
const char kEnsembleHelp[] =
    "Usage: quendle-ensemble [OPTION]... INPUT...\n"
    "Per-residue statistics of the conformational letters (CLE) of one chain over\n"
    "every model of the inputs (an NMR ensemble, the frames of a trajectory): each\n"
    "model of each file is one frame, in input order.\n"
    "\n"
    "INPUT is any mix of:\n"
    "  FILE        a PDB or PDBx/mmCIF file, plain or gzip-compressed (format by content)\n"
    "  DIRECTORY   searched recursively, in sorted order, for *.pdb *.ent *.cif *.mmcif,\n"
    "              each optionally .gz\n"
    "  ARCHIVE     *.tar, *.tar.gz or *.tgz: its members with those names, read in place\n"
    "  -           a list of paths on standard input, one per line\n"
    "Every frame must hold the same residues (labels and amino acids, in order).\n"
    "\n"
    "Output, one record per residue:\n"
    "  index residue aa consensus neq change_rate frames A B ... Q R\n"
    "  index counts from 1; residue is the author's number and insertion code (27,\n"
    "  27A); consensus the most frequent letter (the earliest on a tie, R where the\n"
    "  residue never has a letter); neq exp(-sum f ln f) over the letters' shares f\n"
    "  among frames with a letter; change_rate the share of consecutive frame pairs,\n"
    "  both with a letter, whose letters differ; frames the number of frames; A..R\n"
    "  the frames with each letter. nan (null in JSON) where there is no value.\n"
    "\n"
    "Options:\n"
    "      --chain ID           this chain of every model (default: the first chain);\n"
    "                           blanks around ID do not count: ' ' is the blank chain\n"
    "                             quendle-ensemble --chain B 2jo4.cif.gz\n"
    "  -o, --output FILE        write to FILE instead of standard output; FILE is\n"
    "                           replaced when the run ends well or with failed files;\n"
    "                           a run that stops leaves it as it was\n"
    "                             quendle-ensemble -o 1d3z.tsv 1d3z.pdb\n"
    "  -f, --format tsv|jsonl   tsv (default): a header line, then one line per\n"
    "                           residue; jsonl: one JSON object per residue, same names\n"
    "                             quendle-ensemble -f jsonl 1d3z.pdb\n"
    "      --profiles           also p_A .. p_Q: each letter's mean posterior\n"
    "                           probability over the frames where the residue has a letter\n"
    "                             quendle-ensemble --profiles 1d3z.pdb\n"
    "      --frames FILE        also the letters of every frame: a header line, then\n"
    "                           'frame source model letters', tab-separated\n"
    "                             quendle-ensemble --frames frames.tsv 1d3z.pdb\n"
    "      --frames-format tsv|fasta\n"
    "                           fasta: '>frame source model', then the letters\n"
    "                             quendle-ensemble --frames f.fa --frames-format fasta 1d3z.pdb\n"
    "      --html FILE          also one self-contained page of pictures: the strip of\n"
    "                           the consensus, the map of every frame's letters, the\n"
    "                           logo and the neq track (keeps every frame's letters\n"
    "                           in memory)\n"
    "                             quendle-ensemble --html 1d3z.html 1d3z.pdb\n"
    "      --svg DIR            also each picture as an SVG file in DIR (made if\n"
    "                           missing): strip.svg, map.svg, logo.svg, neq.svg\n"
    "                             quendle-ensemble --svg pictures 1d3z.pdb\n"
    "      --annotate OUT       also a copy of the first file that gave frames (gzip\n"
    "                           when OUT ends in .gz) whose B-factors of the chain's\n"
    "                           atoms, in every model, are their residue's value\n"
    "                           (-1.00 where it is not a number); nothing else changes,\n"
    "                           but a short PDB record padded to its B-factor gets\n"
    "                           occupancy 1.00, and an mmCIF file without\n"
    "                           B_iso_or_equiv gets the column ('?' outside the chain).\n"
    "                           The file (or archive member) is read again: a copy\n"
    "                           that cannot be made stops the run when it gives frames\n"
    "                             quendle-ensemble --annotate 2jo4.neq.pdb 2jo4.pdb\n"
    "      --annotate-value neq|change_rate|consensus_probability\n"
    "                           the value (default neq); consensus_probability is the\n"
    "                           consensus letter's share of the frames with a letter\n"
    "                             quendle-ensemble --annotate c.cif.gz --annotate-value change_rate 1d3z.cif.gz\n"
    "  -j, --threads N          N threads reading files (default: the processors\n"
    "                           available; 0 means the same); also --jobs\n"
    "                             quendle-ensemble -j 2 models/\n"
    "  -l, --list FILE          read paths from FILE, one per line (- for standard input)\n"
    "                             quendle-ensemble --list frames.txt\n"
    "  -q, --quiet              no progress line and no summary line (failures are\n"
    "                           still reported)\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "  --                       end of options: what follows are inputs\n"
    "\n"
    "A file that cannot be read, or has a model without the chain, gives one line\n"
    "'quendle-ensemble: SOURCE[:LINE]: REASON' on standard error and no frame; the\n"
    "run goes on. A frame whose residues differ from the first frame's stops it.\n"
    "\n"
    "Exit status: 0 when every file gave its frames, 1 when a file failed, a frame\n"
    "differed or no frame was found (nothing is written then), 2 when the run could\n"
    "not go on (a usage error, an output that cannot be opened or written, a list\n"
    "that cannot be read).\n";

namespace {

// ---- the command line ------------------------------------------------------------

enum class Opt {
  Chain,
  Output,
  Format,
  Profiles,
  Frames,
  Frames_Format,
  Html,
  Svg,
  Annotate,
  Annotate_Value,
  Threads,
  List,
  Quiet,
  Help,
  Version
};

// Columns: long name, short letter (0 for none), whether a value follows, and the id that Apply
// switches on. The rows threads and jobs share an id, which makes them two spellings of one
// setting.
const Option_Rule<Opt> kOptions[] = {
    {"chain", 0, true, Opt::Chain},
    {"output", 'o', true, Opt::Output},
    {"format", 'f', true, Opt::Format},
    {"profiles", 0, false, Opt::Profiles},
    {"frames", 0, true, Opt::Frames},
    {"frames-format", 0, true, Opt::Frames_Format},
    {"html", 0, true, Opt::Html},
    {"svg", 0, true, Opt::Svg},
    {"annotate", 0, true, Opt::Annotate},
    {"annotate-value", 0, true, Opt::Annotate_Value},
    {"threads", 'j', true, Opt::Threads},
    {"jobs", 0, true, Opt::Threads},
    {"list", 'l', true, Opt::List},
    {"quiet", 'q', false, Opt::Quiet},
    {"help", 'h', false, Opt::Help},
    {"version", 'V', false, Opt::Version},
};

// Stores one parsed option in `command` and returns an empty string, or the message that ends the
// run as a usage error. Giving an option twice overwrites the earlier value, except for List,
// which adds another input. `shown` is how the option is named in messages.
std::string Apply(const Option_Rule<Opt>& rule, const std::string& shown, const std::string& value,
                  Ensemble_Command_Line& command) {
  switch (rule.id) {
    case Opt::Chain:
      // The flag is kept apart from the text because a blank ID is a choice of its own and must
      // not fall back to the first chain.
      command.chain_given = true;
      command.chain = value;
      return {};
    case Opt::Output:
      if (value.empty()) return "option " + shown + ": the output path is empty";
      command.output = value;
      return {};
    case Opt::Format:
      if (value == "tsv") command.jsonl = false;
      else if (value == "jsonl") command.jsonl = true;
      else return "option " + shown + ": expected tsv or jsonl, not '" + value + "'";
      return {};
    case Opt::Profiles: command.profiles = true; return {};
    case Opt::Frames:
      // An empty path has to be refused here: later code reads an empty `frames` as "option not
      // given", so the request would be dropped without a word. The same holds for html, svg_dir
      // and annotate.
      if (value.empty()) return "option " + shown + ": the frames path is empty";
      command.frames = value;
      return {};
    case Opt::Html:
      if (value.empty()) return "option " + shown + ": the html path is empty";
      command.html = value;
      return {};
    case Opt::Svg:
      if (value.empty()) return "option " + shown + ": the directory is empty";
      command.svg_dir = value;
      return {};
    case Opt::Frames_Format:
      if (value == "tsv") command.frames_format = Frames_Format::Tsv;
      else if (value == "fasta") command.frames_format = Frames_Format::Fasta;
      else return "option " + shown + ": expected tsv or fasta, not '" + value + "'";
      return {};
    case Opt::Annotate:
      if (value.empty()) return "option " + shown + ": the annotated copy's path is empty";
      command.annotate = value;
      return {};
    case Opt::Annotate_Value:
      if (value == "neq") command.annotate_value = Annotate_Value::Neq;
      else if (value == "change_rate") command.annotate_value = Annotate_Value::Change_Rate;
      else if (value == "consensus_probability") command.annotate_value = Annotate_Value::Consensus_Probability;
      else return "option " + shown + ": expected neq, change_rate or consensus_probability, not '" + value + "'";
      return {};
    case Opt::Threads:
      if (!Parse_Thread_Count(value, command.threads))
        return "option " + shown + ": expected a number of threads from 0 to 1024, not '" + value + "'";
      return {};
    case Opt::List:
      if (value.empty()) return "option " + shown + ": the list path is empty";
      // The flag marks the path as a list whose lines are the real inputs. It joins the same
      // vector as the plain inputs, so both kinds reach Path_Feed through one sequence.
      command.inputs.push_back({true, value});
      return {};
    case Opt::Quiet: command.quiet = true; return {};
    case Opt::Help: command.help = true; return {};
    case Opt::Version: command.version = true; return {};
  }
  // Each enumerator returns inside the switch. Leaving out a default label lets a compiler warn
  // when a new Opt has no case.
  return {};
}

}  // namespace

// Fills `command` and returns an empty string or the reason it cannot be used. Rules that involve
// two options are checked only after all arguments are parsed, so their order does not matter:
// `--frames-format fasta --frames f.fa` is accepted.
std::string Parse_Ensemble_Command_Line(const std::vector<std::string>& args, Ensemble_Command_Line& command) {
  // `command` alone cannot show whether these options were typed, since `--frames-format tsv`
  // leaves the same value as the default. The two flags keep that knowledge for the checks below.
  bool frames_format_given = false;
  bool annotate_value_given = false;
  const std::string error =
      Parse_Options(args, kOptions, command.inputs, [&](const Option_Rule<Opt>& rule, const std::string& shown,
                                                        const std::string& value) {
        if (rule.id == Opt::Frames_Format) frames_format_given = true;
        if (rule.id == Opt::Annotate_Value) annotate_value_given = true;
        return Apply(rule, shown, value, command);
      });
  if (!error.empty()) return error;
  // Help and version come before the checks on combinations, so `--help` alone does not end in "no
  // input given". A malformed option has already returned its error above.
  if (command.help || command.version) return {};
  if (frames_format_given && command.frames.empty()) return "--frames-format needs --frames FILE";
  if (annotate_value_given && command.annotate.empty()) return "--annotate-value needs --annotate OUT";
  // The two files are committed one after the other, so with a shared name the frames would take
  // the place of the table.
  if (!command.frames.empty() && command.frames == command.output)
    return "--frames and --output name the same file";
  // The test for an empty path must come first: with neither --html nor --frames given, both paths
  // are empty and would count as the same file.
  if (!command.html.empty() && (command.html == command.output || command.html == command.frames))
    return "--html names the same file as --output or --frames";
  if (command.inputs.empty()) return "no input given";
  return {};
}

// Appends one object per line, in residue order, to whatever `out` already holds. `profiles`
// should be the setting the accumulator ran with, as the caller passes it, because mean_profile is
// read without a further check.
void Append_Ensemble_Json(const Ensemble_Statistics& s, bool profiles, std::string& out) {
  for (std::size_t i = 0; i < s.residues.size(); i++) {
    const Residue_Statistics& r = s.residues[i];
    out += "{\"index\":" + std::to_string(i + 1) + ",\"residue\":";
    Append_Json_String(r.label, out);
    out += ",\"aa\":";
    Append_Json_String(std::string(1, r.aa), out);
    // The consensus is a single letter from A to R and needs no escaping, unlike the label and
    // amino acid, which come from the input.
    out += ",\"consensus\":\"";
    out += r.consensus;
    out += "\",\"neq\":";
    Append_Json_Number(r.neq, out);
    out += ",\"change_rate\":";
    Append_Json_Number(r.change_rate, out);
    // This is the frame count of the whole ensemble, the same in each record, and not the number
    // of frames in which this residue has a letter.
    out += ",\"frames\":" + std::to_string(s.frames);
    // Slot k stands for the letter 'A' + k, so slot 2 is C. The last slot, R, counts frames
    // without a letter; the profiles below have no such slot and stop at kLetters.
    for (int k = 0; k < kCountSlots; k++) {
      out += ",\"";
      out += static_cast<char>('A' + k);
      out += "\":" + std::to_string(r.counts[k]);
    }
    if (profiles)
      for (int k = 0; k < kLetters; k++) {
        out += ",\"p_";
        out += static_cast<char>('A' + k);
        out += "\":";
        Append_Json_Number(r.mean_profile[k], out);
      }
    out += "}\n";
  }
}

namespace {

// ---- the run ----------------------------------------------------------------------

// Standard error: messages, and a progress line while it is a terminal.
class Messages {
public:
  // Starting the clock at construction delays the first progress line by 250 ms, so a very short
  // run shows none.
  explicit Messages(bool progress) : progress_(progress), last_(Clock::now()) {}
  // Also runs when an exception leaves the run, so the terminal is not left with a stale progress
  // line.
  ~Messages() { clear(); }

  void line(const std::string& text) { Write_Message_Line(text); }

  void progress(long long files, long long frames) {
    if (!progress_) return;
    const Clock::time_point now = Clock::now();
    // Calls that come within 250 ms of the last update are dropped, which limits the terminal to
    // about four writes a second however small the files are.
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    // The carriage return goes back to the start of the line and the escape sequence erases what
    // follows the new text, so a shorter line leaves no tail of a longer one. There is no newline,
    // because the next update overwrites this one.
    Write_All(STDERR_FILENO, "\rquendle-ensemble: " + Count(files, "file", "files") + ", " +
                                 Count(frames, "frame", "frames") + "\033[K");
    Note_Progress_Shown();
  }

  void clear() { Clear_Progress_Line(); }

private:
  using Clock = std::chrono::steady_clock;
  bool progress_;
  Clock::time_point last_;
};

// Both the choice of frames and the annotated copy take their chain from here, so they cannot
// disagree about which one is meant.
Chain_Pick Pick_Of(const Ensemble_Command_Line& command) {
  return command.chain_given ? Chain_Pick::Named(command.chain) : Chain_Pick::First();
}

// The bytes a result was read from, for the annotated copy: read again from
// where they came from (an archive member from its archive).
Annotation_Input Annotation_Input_Of(const File_Result& result) {
  // The origin is copied and captured by value because the reader can be called after the loop has
  // overwritten `result` with the next file.
  const File_Origin origin = result.origin;
  Annotation_Input input(result.source, origin.path,
                         [origin](std::string& error) { return Open_Origin(origin, error); });
  return input.read_before(result.format);
}

// The records of one file that are its frames: per model, the chosen chain
// (the first record of the model holding it). Empty with `why` set when a
// model lacks it.
std::vector<const Chain_Record*> Frames_Of(const File_Result& result, const Ensemble_Command_Line& command,
                                           std::string& why) {
  // These point into result.records and are valid only until `result` receives the next file. For
  // chain B and records (1, A), (1, B), (2, A), the first is skipped, the second is taken, and
  // model 2 ends with `found` false, so the file is refused.
  std::vector<const Chain_Record*> frames;
  int model = 0;
  // `found` tells whether the current model has given its frame. It starts true so that the first
  // change of model is not mistaken for the end of a model without the chain.
  bool found = true;
  for (const Chain_Record& record : result.records) {
    if (record.model != model) {
      // The model just finished lacks the chain. Leaving before `model` is updated keeps its
      // number for the message.
      if (!found) break;
      model = record.model;
      found = false;
    }
    // Once a model has given its frame, its remaining records are passed over, so a repeated chain
    // name cannot add a second frame.
    if (found || !Pick_Of(command).takes(record.chain)) continue;
    frames.push_back(&record);
    found = true;
  }
  // A file without records never clears `found`, which separates this case from a model that lacks
  // the chain.
  if (frames.empty() && found) why = "no chain";
  if (!found) {
    why = "model " + std::to_string(model) + " has no chain '" + Escaped(command.chain) + "'";
    // A file gives a frame for each of its models or none at all, so frames gathered from earlier
    // models are dropped as well.
    frames.clear();
  }
  return frames;
}

}  // namespace

// Picks the number that becomes a residue's B-factor in the annotated copy. NaN means that there
// is no value, which the copy shows as -1.00.
double Annotation_Value(const Residue_Statistics& residue, Annotate_Value value) {
  switch (value) {
    case Annotate_Value::Neq:
      return residue.neq;
    case Annotate_Value::Change_Rate:
      return residue.change_rate;
    case Annotate_Value::Consensus_Probability:
      // R means that the residue never had a letter, so there is no share to give. The test also
      // keeps the index below within 0 to 16: consensus C reads frequencies[2].
      if (residue.consensus < 'A' || residue.consensus > 'Q') return std::nan("");
      return residue.frequencies[residue.consensus - 'A'];
  }
  return std::nan("");
}

// Until the encoder starts, a failure returns 2 on the spot and must itself abandon the outputs
// already opened. After that, failures are only recorded, and the clean-up at the end handles them
// together.
int Quendle_Ensemble_Run(int argc, char** argv) {
  const std::vector<std::string> args = Command_Arguments(argc, argv);
  Ensemble_Command_Line command;
  const std::string usage_error = Parse_Ensemble_Command_Line(args, command);
  if (!usage_error.empty()) {
    Write_All(STDERR_FILENO, "quendle-ensemble: " + usage_error + "\n" + kEnsembleUsage);
    return 2;
  }
  if (command.help || command.version) return Write_Help_Or_Version("quendle-ensemble", kEnsembleHelp, command.help);

  Path_Feed feed(command.inputs);
  std::string list_error;
  // Lists are opened before any output, so an unreadable list ends the run with no temporary file
  // to remove.
  if (!feed.open_lists(list_error)) {
    Write_All(STDERR_FILENO, "quendle-ensemble: " + list_error + "\n");
    return 2;
  }

  // Declared before the outputs and therefore destroyed after them, so the guard covers their
  // whole lifetime.
  Stop_Signal_Guard signals;
  Output_File out;
  Output_File frames_out;
  // Known to the handler before the files exist: each output fills its name
  // in with the stop signals held back (no other thread runs yet).
  Publish_Temporary(0, out.temporary_path_buffer());
  // Slot numbers are fixed per output: 0 for the table, 1 for the frames file, 2 for the page and
  // 3 for the annotated copy.
  Publish_Temporary(1, frames_out.temporary_path_buffer());
  if (!out.open(command.output)) {
    Write_All(STDERR_FILENO, "quendle-ensemble: " + out.error() + "\n");
    return 2;
  }
  const bool keep_frames = !command.frames.empty();
  if (keep_frames) {
    if (!frames_out.open(command.frames)) {
      // This return bypasses the clean-up at the end, so the table's output has to be given up
      // here.
      out.abandon();
      Write_All(STDERR_FILENO, "quendle-ensemble: " + frames_out.error() + "\n");
      return 2;
    }
  }
  Output_File html_out;
  if (!command.html.empty()) {
    if (!html_out.open(command.html)) {
      out.abandon();
      frames_out.abandon();
      Publish_Temporary(0, nullptr);
      Publish_Temporary(1, nullptr);
      Write_All(STDERR_FILENO, "quendle-ensemble: " + html_out.error() + "\n");
      return 2;
    }
    Publish_Temporary(2, html_out.temporary_path());
  }
  if (!command.svg_dir.empty()) {
    // The directory is made (one level) before the run, so that a path that
    // cannot hold the pictures stops it at once.
    struct stat info;
    std::string svg_error;
    // stat follows symbolic links, so a link to a directory is accepted as the directory.
    if (::stat(command.svg_dir.c_str(), &info) == 0) {
      // A successful stat sets no errno to take a reason from, so the wording is supplied here.
      if (!S_ISDIR(info.st_mode)) svg_error = "cannot write " + Escaped(command.svg_dir) + ": Not a directory";
    } else if (::mkdir(command.svg_dir.c_str(), 0777) != 0) {
      svg_error = "cannot make " + Escaped(command.svg_dir) + ": " + std::strerror(errno);
    }
    if (!svg_error.empty()) {
      out.abandon();
      frames_out.abandon();
      html_out.abandon();
      Withdraw_Temporaries();
      Write_All(STDERR_FILENO, "quendle-ensemble: " + svg_error + "\n");
      return 2;
    }
  }
  const bool pictures = !command.html.empty() || !command.svg_dir.empty();

  // Progress needs a terminal and no --quiet. Failure messages do not depend on this flag.
  Messages messages(!command.quiet && ::isatty(STDERR_FILENO));
  Ensemble_Options options;
  options.profiles = command.profiles;
  options.keep_letters = pictures;  // the map draws every frame
  Ensemble_Accumulator accumulator(options);
  std::string chain_name;  // the chain of the first frame, for the pictures' tooltips
  Encode_Options encode;
  // A named chain is picked afterwards by Frames_Of, so all chains have to be encoded for it.
  // Without a name, the first chain is enough and the others need no work.
  encode.read.chains = command.chain_given ? Chain_Choice::All : Chain_Choice::First;
  encode.read.models = Model_Choice::All;
  encode.threads = command.threads;
  encode.profiles = command.profiles;

  long long files_read = 0;
  long long files_failed = 0;
  bool write_failed = false;   // which output: the one whose failed() is true
  std::string stop_reason;     // a frame that differs, or the run cannot go on
  std::string picture_error;   // the html page or an SVG file could not be written
  bool run_broken = false;     // status 2
  // Holds frames text that is not yet written. It is emptied whenever it has grown past 65536
  // bytes after a file, and the remainder is written after the loop.
  std::string text;
  Annotation_Plan annotation;  // the copy of the first file that gave frames
  if (keep_frames && command.frames_format == Frames_Format::Tsv) Append_Frames_Header(text);
  try {
    // `feed` is captured by reference and declared outside the try block, so it outlives the
    // encoder even when an exception unwinds the loop.
    Batch_Encoder encoder([&feed](std::string& path) { return feed.next(path); }, encode);
    File_Result result;
    // The order in which results arrive is the frame order. Frame numbers and change_rate, which
    // compares consecutive frames, both depend on it.
    while (encoder.next(result)) {
      std::string why;
      std::vector<const Chain_Record*> frames;
      if (result.ok) frames = Frames_Of(result, command, why);
      // An unreadable file and one without usable frames are treated alike: one message, one more
      // failed file, and on to the next. Only the source of the reason differs.
      if (!result.ok || frames.empty()) {
        files_failed++;
        std::string line = "quendle-ensemble: " + Escaped(result.source);
        if (!result.ok && result.failure.line > 0) line += ":" + std::to_string(result.failure.line);
        line += ": " + (result.ok ? why : result.failure.reason);
        messages.line(line);
        continue;
      }
      // Failed files have already left through `continue`, so the first file to get here is the
      // first that gives frames. Once the plan is ready, later files skip this block.
      if (!command.annotate.empty() && !annotation.ready()) {
        // What the copy needs is checked now, before the table's work.
        const Annotation_Outcome planned = Plan_Annotation(Annotation_Input_Of(result), Pick_Of(command), annotation);
        if (!planned.ok()) {
          stop_reason = "--annotate: " + planned.error;
          // A problem with the output makes the status 2; any other problem with the copy makes it
          // 1.
          run_broken = planned.problem == Annotation_Problem::Output;
          break;
        }
      }
      for (const Chain_Record* frame : frames) {
        // The first frame of the run sets the residues for the whole table, and each later frame
        // is held against them.
        if (!accumulator.has_residues()) {
          accumulator.set_residues(frame->residues, frame->sequence);
          chain_name = frame->chain;
        } else {
          const std::string differs = accumulator.mismatch(frame->residues, frame->sequence);
          if (!differs.empty()) {
            // The differing frame has not been added yet, hence the 1: after four accepted frames,
            // the message speaks of frame 5.
            stop_reason = Escaped(result.source) + ": model " + std::to_string(frame->model) + " (frame " +
                          std::to_string(accumulator.frames() + 1) + "): " + differs;
            break;
          }
        }
        // Comes before the frame's text is appended, because the number written there is the
        // accumulator's count with this frame included. The profile is passed only when profiles
        // were asked for.
        accumulator.add_letters(frame->letters.data(), command.profiles ? frame->profile.data() : nullptr);
        if (keep_frames) {
          if (command.frames_format == Frames_Format::Tsv)
            Append_Frame_Tsv(accumulator.frames(), result.source, frame->model, frame->letters, text);
          else
            Append_Frame_Fasta(accumulator.frames(), result.source, frame->model, frame->letters, text);
        }
      }
      // The break on a mismatch leaves only the loop over frames; this one leaves the loop over
      // files.
      if (!stop_reason.empty()) break;
      if (keep_frames && text.size() > (1 << 16)) {
        // Only the flag is set here. The reason stays in frames_out and is fetched when the final
        // message is built.
        if (!frames_out.write(text)) {
          write_failed = true;
          break;
        }
        text.clear();
      }
      // Reached only when the whole file was accepted, so a file that stops the run counts neither
      // as read nor as failed.
      files_read++;
      messages.progress(files_read + files_failed, accumulator.frames());
    }
    // A break may leave paths unread. The feed is told to stop before the encoder is cancelled, so
    // that no further path is handed out in between.
    feed.stop = true;
    encoder.cancel();
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the encoder at this point. An exception such as
    // std::bad_alloc thus ends in the ordinary clean-up with status 2.
    stop_reason = "cannot go on: " + std::string(e.what());
    run_broken = true;
  }
  messages.clear();
  // The encoder's callback reports only whether there is another path, so a list that broke off
  // has to be asked about separately. Its error replaces any earlier reason.
  if (!feed.error().empty()) {
    stop_reason = feed.error();
    run_broken = true;
  }
  // Covers empty inputs as well as runs in which each file failed. run_broken stays false, so the
  // status is 1 and nothing is written.
  if (stop_reason.empty() && !write_failed && accumulator.frames() == 0) stop_reason = "no frame found";

  // Provisional: a failed write or a stop replaces it below.
  int status = files_failed > 0 ? 1 : 0;
  if (stop_reason.empty() && !write_failed) {
    if (keep_frames && !frames_out.write(text)) write_failed = true;
    std::string table;
    const Ensemble_Statistics statistics = accumulator.statistics();
    if (command.jsonl)
      Append_Ensemble_Json(statistics, command.profiles, table);
    else
      Append_Ensemble_Tsv(statistics, command.profiles, table);
    if (!write_failed && !out.write(table)) write_failed = true;
    if (!write_failed && !command.annotate.empty()) {
      // The annotated copy is made before the other outputs are committed,
      // so that its failure leaves them as they were too.
      Residue_Values values;
      // One pair per residue, in the table's order, since the copy is told below to expect chain
      // order.
      values.reserve(statistics.residues.size());
      for (const Residue_Statistics& residue : statistics.residues)
        values.emplace_back(residue.label, Annotation_Value(residue, command.annotate_value));
      // Its temporary file is named to the stop-signal handler as the others are.
      char annotation_temporary[4096] = {0};
      Publish_Temporary(3, annotation_temporary);
      const Annotation_Outcome annotated =
          Write_Annotation(annotation, command.annotate, values, Value_Order::Chain_Order, annotation_temporary,
                           sizeof annotation_temporary);
      // The buffer ends with this block, so the slot must stop pointing to it first.
      Publish_Temporary(3, nullptr);
      if (!annotated.ok()) {
        stop_reason = "--annotate: " + annotated.error;
        run_broken = annotated.problem == Annotation_Problem::Output;
      }
    }
    // Each commit is tried only when all earlier steps succeeded, and pictures are not even built
    // before the table and the frames file are in place.
    if (!write_failed && stop_reason.empty() && !out.commit()) write_failed = true;
    if (!write_failed && stop_reason.empty() && keep_frames && !frames_out.commit()) write_failed = true;
    if (!write_failed && stop_reason.empty() && pictures) {
      const Ensemble_Picture picture = Picture_Of_Ensemble(statistics, chain_name);
      if (!command.html.empty()) {
        std::string page;
        Append_Ensemble_Html(picture, "quendle-ensemble, chain " + chain_name, page);
        if (!html_out.write(page) || !html_out.commit()) {
          write_failed = true;
          picture_error = html_out.error();
        }
      }
      if (!write_failed && !command.svg_dir.empty()) {
        for (const Ensemble_Svg& svg : Ensemble_Svg_Files(picture)) {
          Output_File file;
          if (!file.open(command.svg_dir + "/" + svg.file) || !file.write(svg.text) || !file.commit()) {
            write_failed = true;
            // `file` ends with this pass of the loop, so its error text must be copied out for the
            // final message.
            picture_error = file.error();
            break;
          }
        }
      }
    }
  }
  if (write_failed || !stop_reason.empty()) {
    out.abandon();
    frames_out.abandon();
    html_out.abandon();
  }
  // Done while the outputs still exist, because the slots point to path buffers that belong to
  // them.
  Withdraw_Temporaries();
  if (write_failed) {
    // The table's error is preferred, then that of the frames file. If neither failed, the page or
    // an SVG file did, and its text was saved in picture_error.
    messages.line("quendle-ensemble: " + (out.failed()          ? out.error()
                                          : frames_out.failed() ? frames_out.error()
                                                                : picture_error));
    status = 2;
  } else if (!stop_reason.empty()) {
    messages.line("quendle-ensemble: " + stop_reason);
    // Replaces the status set for failed files: a differing frame or an empty run gives 1, and a
    // run that could not go on gives 2.
    status = run_broken ? 2 : 1;
  }
  if (!command.quiet) {
    // Also printed after a stop, where the counts show how far the run came.
    messages.line("quendle-ensemble: " + Count(accumulator.frames(), "frame", "frames") + " of " +
                  Count(static_cast<long long>(accumulator.size()), "residue", "residues") + " from " +
                  Count(files_read, "file", "files") + ", " + Count(files_failed, "file", "files") +
                  " failed");
  }
  return status;
}

}  // namespace quendle
