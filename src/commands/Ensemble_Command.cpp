/*
 * Gathers statistics of the conformational letters of one chain over many frames and writes them
 * as a table, with optional frame letters, pictures and an annotated structure copy. The command
 * line decides which outputs are named in the run's output set, and their pointers, null when not
 * asked, steer the later steps. Read_Frames fills a Frames_Read from the inputs, and the writers
 * work from its statistics. The Run_Context carries the outputs and the exit status through the
 * steps. Outputs are named, checked and opened before reading starts, and committed only after
 * each writer has succeeded.
 */
#include "commands/Ensemble_Command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "ensemble/Ensemble_Frames.h"
#include "ensemble/Ensemble_Pictures.h"
#include "ensemble/Ensemble_Table.h"
#include "batch/Input_Walk.h"
#include "annotate/Structure_Annotation.h"

namespace quendle {

const char kEnsembleUsage[] =
    "Usage: quendle-ensemble [OPTION]... INPUT...\n"
    "Per-residue statistics of the conformational letters (CLE) of one chain over\n"
    "every model of the inputs (an NMR ensemble, the frames of a trajectory).\n"
    "Run 'quendle-ensemble --help' for every option.\n";

// Kept by hand beside the parser: a new option needs an Opt value, a row in kOptions, a case in
// Apply and its lines here. The names of the SVG files are also repeated from kSvgFiles.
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
    "  -o, --output FILE        write to FILE instead of standard output (see Outputs)\n"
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
    "      --html FILE          also a self-contained page of pictures: the strip of\n"
    "                           the consensus, the map of every frame's letters, the\n"
    "                           logo, the neq and change_rate tracks, under a title\n"
    "                           naming the files and frames (keeps every frame's\n"
    "                           letters in memory); no page is larger than 4 MiB: past it,\n"
    "                           the pictures go on, by ranges of residues, in\n"
    "                           FILE.2.html ..., which FILE.html links\n"
    "                             quendle-ensemble --html 1d3z.html 1d3z.pdb\n"
    "      --svg DIR            also each picture as an SVG file in DIR (made if\n"
    "                           missing): strip.svg, map.svg, logo.svg, neq.svg,\n"
    "                           change_rate.svg;\n"
    "                           past 4 MiB a picture goes on in strip.2.svg ...\n"
    "                             quendle-ensemble --svg pictures 1d3z.pdb\n"
    "      --annotate OUT       also a copy of the first file that gave frames (gzip\n"
    "                           when OUT ends in .gz) whose B-factors of the chain's\n"
    "                           atoms, in every model, are their residue's value\n"
    "                           (-1.00 where it is not a number); nothing else changes,\n"
    "                           but a short PDB record padded to its B-factor gets\n"
    "                           occupancy 1.00, and an mmCIF file without\n"
    "                           B_iso_or_equiv gets the column ('?' outside the chain).\n"
    "                           The file (or archive member) is read again: a copy\n"
    "                           that cannot be made stops the run once the file is read\n"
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
    "Outputs (-o, --frames, --html, each --svg file, --annotate) are written together\n"
    "at the end, only when the run ends well or with failed files: a file is\n"
    "replaced through a temporary file beside it (a link keeps leading to it); a\n"
    "device, a FIFO or standard output gets its bytes then, in place. A run that\n"
    "fails or stops leaves every output as it was (and removes an --svg directory\n"
    "it made). Two outputs that are the same file, and an output that is an input,\n"
    "are refused before anything is read.\n"
    "\n"
    "A file that cannot be read gives one line 'quendle-ensemble: SOURCE[:LINE]:\n"
    "REASON' on standard error and no frame (a file that fails after many of its\n"
    "models keeps the frames taken before); a model without the chain (empty, only\n"
    "waters, no CA) gives 'quendle-ensemble: SOURCE: model N has no chain' and no\n"
    "frame, and the frames on either side of it make no pair for change_rate. The\n"
    "run goes on. A frame whose residues differ from the first frame's stops it.\n"
    "The last line counts the frames and files; when nothing was written it says\n"
    "so ('; nothing written', after a stop '; stopped, nothing written').\n"
    "\n"
    "Exit status: 0 when every model of every file gave its frame, 1 when a file\n"
    "failed, a model had no chain, a frame differed or no frame was found (nothing\n"
    "is written then), 2 when the run could not go on (a usage error, outputs that\n"
    "are the same file or an input, an output that cannot be opened or written, a\n"
    "list that cannot be read).\n";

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

// Each row gives the long name, the short letter (0 for none), whether a value follows, and the id
// that Apply switches on. --jobs is a second name for --threads through the shared id.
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

// Stores one option in `command` and returns the usage error, empty when the value is good. Rules
// that join two options are not checked here, since the other one may still follow;
// Parse_Ensemble_Command_Line checks them at the end.
std::string Apply(const Option_Rule<Opt>& rule, const std::string& shown, const std::string& value,
                  Ensemble_Command_Line& command) {
  switch (rule.id) {
    // chain_given tells a blank chain ID from no --chain at all, which the ID alone could not.
    // When --chain is repeated the last ID stays.
    case Opt::Chain: command.chain_given = true; command.chain = value; return {};
    case Opt::Output: return Take_Path(shown, value, "the output path", command.output);
    case Opt::Format: return Take_Choice(shown, value, {{"tsv", false}, {"jsonl", true}}, command.jsonl);
    case Opt::Profiles: command.profiles = true; return {};
    case Opt::Frames: return Take_Path(shown, value, "the frames path", command.frames);
    case Opt::Html: return Take_Path(shown, value, "the html path", command.html);
    case Opt::Svg: return Take_Path(shown, value, "the directory", command.svg_dir);
    case Opt::Frames_Format:
      return Take_Choice(shown, value, {{"tsv", Frames_Format::Tsv}, {"fasta", Frames_Format::Fasta}},
                         command.frames_format);
    case Opt::Annotate: return Take_Path(shown, value, "the annotated copy's path", command.annotate);
    case Opt::Annotate_Value:
      return Take_Choice(shown, value,
                         {{"neq", Annotate_Value::Neq},
                          {"change_rate", Annotate_Value::Change_Rate},
                          {"consensus_probability", Annotate_Value::Consensus_Probability}},
                         command.annotate_value);
    case Opt::Threads: return Take_Threads(shown, value, command.threads);
    // Lists go into the same vector as the plain inputs, so both keep their order on the command
    // line, and with it the order of the frames.
    case Opt::List: return Take_List(shown, value, command.inputs);
    case Opt::Quiet: command.quiet = true; return {};
    case Opt::Help: command.help = true; return {};
    case Opt::Version: command.version = true; return {};
  }
  // Each case above returns, so only an id outside the enum gets here.
  return {};
}

}  // namespace

// Plain arguments go straight into command.inputs, the vector that --list fills as well. The
// checks on pairs of options wait until the whole line is parsed, so "--frames-format fasta
// --frames f.fa" is as good as the other order.
std::string Parse_Ensemble_Command_Line(const std::vector<std::string>& args, Ensemble_Command_Line& command) {
  bool frames_format_given = false;
  bool annotate_value_given = false;
  const std::string error =
      Parse_Options(args, kOptions, command.inputs, [&](const Option_Rule<Opt>& rule, const std::string& shown,
                                                        const std::string& value) {
        // The two flags record that an option was used. Its value cannot tell, because naming the
        // default choice leaves the field as it was.
        if (rule.id == Opt::Frames_Format) frames_format_given = true;
        if (rule.id == Opt::Annotate_Value) annotate_value_given = true;
        return Apply(rule, shown, value, command);
      });
  if (!error.empty()) return error;
  // Help and version leave before the checks below, so they need no input.
  if (command.help || command.version) return {};
  if (frames_format_given && command.frames.empty()) return "--frames-format needs --frames FILE";
  if (annotate_value_given && command.annotate.empty()) return "--annotate-value needs --annotate OUT";
  // A list counts as an input here, even if it later turns out to name no file.
  if (command.inputs.empty()) return "no input given";
  return {};
}


// Picks the number that --annotate writes for one residue. NaN stands for "no value" and is passed
// on as it is; giving it a form in the copy is left to the annotation writer.
double Annotation_Value(const Residue_Statistics& residue, Annotate_Value value) {
  switch (value) {
    case Annotate_Value::Neq:
      return residue.neq;
    case Annotate_Value::Change_Rate:
      return residue.change_rate;
    case Annotate_Value::Consensus_Probability:
      // Only the letters A to Q have a share. A residue that never has a letter carries the
      // consensus R, which lies just past Q, so this test also keeps the index below from running
      // beyond Q's place.
      if (residue.consensus < 'A' || residue.consensus > 'Q') return std::nan("");
      // The letter becomes an index by its distance from 'A': consensus 'C' reads frequencies[2],
      // and 'Q' reads frequencies[16].
      return residue.frequencies[residue.consensus - 'A'];
  }
  // Reached only by a value outside the enum, as each case above returns.
  return std::nan("");
}

namespace {

// ---- the steps of a run -----------------------------------------------------------

// The SVG files --svg writes, named up front with the other outputs.
const char* const kSvgFiles[] = {"strip.svg", "map.svg", "logo.svg", "neq.svg", "change_rate.svg"};

// The outputs of a run, each named in the run's output set; null when not asked.
struct Ensemble_Outputs {
  Output_File* table = nullptr;
  Output_File* frames = nullptr;
  Output_File* html = nullptr;
  // Holds one entry for each name in kSvgFiles, in that order, or none without --svg.
  // Write_Pictures finds an output here by its name.
  std::vector<std::pair<std::string, Output_File*>> svg;  // name in the directory, its output
  Output_File* annotate = nullptr;
};

// Names the outputs without opening them, so that check_outputs can compare them with each other
// and with the inputs first. The returned pointers lead into `set`, which must outlive them and
// must not move its outputs when more are added.
Ensemble_Outputs Name_Outputs(const Ensemble_Command_Line& command, Output_Set& set) {
  Ensemble_Outputs outputs;
  outputs.table = &set.add("--output", command.output);
  if (!command.frames.empty()) outputs.frames = &set.add("--frames", command.frames);
  if (!command.html.empty()) outputs.html = &set.add("--html", command.html);
  if (!command.svg_dir.empty()) {
    // The directory joins the set as well, ahead of its files, because it has to exist before a
    // file in it can be opened.
    set.add_directory(command.svg_dir);
    // Each picture is named now, before it is known whether it will be drawn, so a clash with
    // another output or an input shows up before reading. "--svg pictures" names
    // pictures/strip.svg, pictures/map.svg and so on.
    for (const char* file : kSvgFiles) outputs.svg.emplace_back(file, &set.add("--svg", command.svg_dir + "/" + file));
  }
  if (!command.annotate.empty())
    outputs.annotate = &set.add("--annotate", command.annotate, Annotation_Output_Options(command.annotate));
  return outputs;
}

// Draws one picture model into up to two kinds of output: the HTML page first, then the SVG files.
// Pages and parts that are found necessary only while drawing are added to the run's output set,
// so they share its commit.
bool Write_Pictures(const Ensemble_Command_Line& command, const Ensemble_Statistics& statistics,
                    const Frames_Read& read, Ensemble_Outputs& outputs, Run_Context& run) {
  const Ensemble_Picture picture = Picture_Of_Ensemble(statistics, read.chain_name);
  std::string error;
  if (outputs.html) {
    // Written as drawn; past the page limit, on more pages next to it.
    Output_Sink first_page(*outputs.html);
    Picture_Files more_pages(run.outputs(), "--html");
    const std::string title =
        Ensemble_Title(read.first_file, read.last_file, read.files_read, read.chain_name, statistics.frames);
    // The path is given only for an output that is replaced as a file. Standard output, a device
    // or a FIFO has no file name from which further pages could be named, so an empty path goes
    // instead.
    if (!Write_Ensemble_Html(picture, title, first_page,
                             outputs.html->replaces() ? command.html : std::string(), more_pages.opener(), error))
      return run.fail(2, outputs.html->failed()        ? outputs.html->error()
                         : !more_pages.error().empty() ? more_pages.error()
                                                       : "cannot draw the pictures: " + error);
  }
  // Without --svg the work ends here; `error` is still unused or belongs to a page that was drawn
  // well, so the SVG step can use it again.
  if (command.svg_dir.empty()) return true;
  // The files named up front take their pictures; a part past the page
  // limit (strip.2.svg ...) joins the outputs as it is drawn.
  std::vector<bool> written(outputs.svg.size(), false);
  // Owns the sinks whose bare pointers open_file hands out, so it must live until the drawing is
  // done. When the vector grows only the unique_ptrs move; the sinks stay where they are and the
  // pointers handed out remain good.
  std::vector<std::unique_ptr<Output_Sink>> named;
  Picture_Files more_files(run.outputs(), "--svg");
  // Called by the drawing code with a bare file name. A name from kSvgFiles gets the output
  // prepared for it: "strip.svg" matches entry 0. "strip.2.svg" matches none and is opened as a
  // new output in the directory.
  const auto open_file = [&](const std::string& file) -> Text_Sink* {
    for (std::size_t k = 0; k < outputs.svg.size(); k++)
      if (outputs.svg[k].first == file) {
        // Marked when the picture is opened, so the loop at the end drops only the outputs that
        // were never asked for.
        written[k] = true;
        named.emplace_back(new Output_Sink(*outputs.svg[k].second));
        return named.back().get();
      }
    return more_files.open(command.svg_dir + "/" + file);
  };
  if (!Write_Ensemble_Svg_Files(picture, open_file, error)) {
    // Looks for the exact cause first: a named file with a write error, then an error of an added
    // part, and the drawing error only when no output reports one.
    for (const auto& file : outputs.svg)
      if (file.second->failed()) return run.fail(2, file.second->error());
    return run.fail(2, !more_files.error().empty() ? more_files.error() : "cannot draw the pictures: " + error);
  }
  // A picture named up front that is not drawn leaves no empty file.
  for (std::size_t k = 0; k < outputs.svg.size(); k++)
    if (!written[k]) run.outputs().drop(*outputs.svg[k].second);
  return true;
}

// The planned copy, its residues' values in the table's order.
bool Write_Annotation(const Ensemble_Command_Line& command, const Ensemble_Statistics& statistics,
                      const Annotation_Plan& plan, Output_File& out, Run_Context& run) {
  Residue_Values values;
  values.reserve(statistics.residues.size());
  // One value per residue, in the order of the statistics, including residues whose value is NaN.
  // Value_Order::Chain_Order below relies on this order, so no residue may be skipped or moved.
  for (const Residue_Statistics& residue : statistics.residues)
    values.emplace_back(residue.label, Annotation_Value(residue, command.annotate_value));
  // The quendle:: prefix is needed: it picks the namespace's function that writes the copy, not
  // this function of the same name in the unnamed namespace.
  const Annotation_Outcome annotated = quendle::Write_Annotation(plan, out, values, Value_Order::Chain_Order);
  if (annotated.ok()) return true;
  // A file that cannot be written is named as every output is.
  if (annotated.problem == Annotation_Problem::Output) return run.fail(2, annotated.error);
  // The other problems concern the copy itself, not its output, so they end with status 1 and name
  // the option.
  return run.fail(1, "--annotate: " + annotated.error);
}

// Everything the run writes, into its outputs; nothing is committed yet.
bool Write_Outputs(const Ensemble_Command_Line& command, const Frames_Read& read, Ensemble_Outputs& outputs,
                   Run_Context& run) {
  // Taken once after reading has ended and shared by the table, the pictures and the copy, so that
  // they show the same numbers.
  const Ensemble_Statistics statistics = read.accumulator.statistics();
  std::string table;
  if (command.jsonl)
    Append_Ensemble_Json(statistics, command.profiles, table);
  else
    Append_Ensemble_Tsv(statistics, command.profiles, table);
  // The table is built whole in memory and written in one call. It has no null test because
  // Name_Outputs names it in every run.
  if (!outputs.table->write(table)) return run.fail(2, outputs.table->error());
  // html is a pointer and svg_dir a path; either one is enough to draw. The --frames output is not
  // handled here, as Read_Frames has already been given it.
  if ((outputs.html || !command.svg_dir.empty()) &&
      !Write_Pictures(command, statistics, read, outputs, run))
    return false;
  if (outputs.annotate && !Write_Annotation(command, statistics, read.annotation, *outputs.annotate, run))
    return false;
  return true;
}

// The last line: what was read, and whether it was written.
void Say_Summary(const Ensemble_Command_Line& command, const Frames_Read& read, Run_Context& run) {
  if (command.quiet) return;
  std::string line = Count(read.accumulator.frames(), "frame", "frames") + " of " +
                     Count(static_cast<long long>(read.accumulator.size()), "residue", "residues") + " " +
                     Files_Summary(read);
  // After a commit the line ends with the counts. Otherwise it says whether the run was stopped,
  // and "outputs incomplete" replaces "nothing written" when some output had already been
  // delivered.
  if (!run.outputs().committed()) {
    line += read.stopped ? "; stopped, " : "; ";
    line += run.outputs().delivered_any() ? "outputs incomplete" : "nothing written";
  }
  run.say(line);
}

}  // namespace

// Returns early on a failed step up to the opening of the outputs. From there on a failure skips
// the remaining steps but still reaches the summary, and the status comes from the run context.
int Quendle_Ensemble_Run(int argc, char** argv) {
  Run_Context run("quendle-ensemble");
  Ensemble_Command_Line command;
  const std::string usage_error = Parse_Ensemble_Command_Line(Command_Arguments(argc, argv), command);
  // Usage errors, help and version return before an output is named, so they leave the output
  // paths untouched.
  if (!usage_error.empty()) return run.usage_error(usage_error, kEnsembleUsage);
  if (command.help || command.version) return Write_Help_Or_Version("quendle-ensemble", kEnsembleHelp, command.help);

  Ensemble_Outputs outputs = Name_Outputs(command, run.outputs());
  // Has to come after the outputs are named and before they are opened: an output that is also an
  // input would otherwise be opened for writing while it is still to be read.
  if (!run.check_outputs(command.inputs)) return run.status();
  Path_Feed feed(command.inputs);
  // Lists are opened before the outputs, so a list that cannot be read stops the run while no
  // output is open yet.
  if (!run.open_lists(feed)) return run.status();
  // Held until the function returns, so it covers opening the outputs, reading, writing and the
  // commit.
  Stop_Signal_Guard signals;
  if (!run.open_outputs()) return run.status();

  Ensemble_Options options;
  options.profiles = command.profiles;
  // Keeping the letters takes memory that grows with frames times residues, so it is done only for
  // pictures. outputs.html is tested as a pointer, which is why the outputs must be named before
  // this line.
  options.keep_letters = outputs.html || !command.svg_dir.empty();  // the map draws every frame
  Frames_Read read(options);
  Frame_Reading reading;
  reading.chain_given = command.chain_given;
  reading.chain = command.chain;
  reading.threads = command.threads;
  reading.profiles = command.profiles;
  reading.quiet = command.quiet;
  // The copy has to be planned during reading, as only then is it known which file first gave
  // frames. The plan comes back as read.annotation.
  reading.plan_copy = !command.annotate.empty();
  reading.frames_format = command.frames_format;
  // The letters of each frame go to outputs.frames during reading, a null pointer when --frames
  // was not given. The && keeps the order: a failed reading writes no table, and a failed writer
  // prevents the commit.
  if (Read_Frames(reading, feed, outputs.frames, run, read) && Write_Outputs(command, read, outputs, run))
    run.commit_outputs();
  // Follows the commit because its wording depends on whether the outputs were committed. It also
  // runs after a failure, to say what was read.
  Say_Summary(command, read, run);
  return run.status();
}

}  // namespace quendle
