#include "commands/Batch_Command.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "batch/Input_Walk.h"

namespace quendle {

const char kBatchUsage[] =
    "Usage: quendle-batch [OPTION]... INPUT...\n"
    "Writes the conformational letters (CLE) of the chains in many structure files.\n"
    "INPUT: a PDB or mmCIF file (plain or .gz), a directory, a tar archive, or -\n"
    "for a list of paths on standard input.\n"
    "Run 'quendle-batch --help' for every option.\n";

const char kBatchHelp[] =
    "Usage: quendle-batch [OPTION]... INPUT...\n"
    "Writes the conformational letters (CLE) of the chains in many structure files,\n"
    "one record per chain, reading and encoding in parallel.\n"
    "\n"
    "INPUT is any mix of:\n"
    "  FILE        a PDB or PDBx/mmCIF file, plain or gzip-compressed (format by content)\n"
    "  DIRECTORY   searched recursively, in sorted order, for *.pdb *.ent *.cif *.mmcif,\n"
    "              each optionally .gz; symbolic links are followed, loops reported\n"
    "  ARCHIVE     *.tar, *.tar.gz or *.tgz, or any file that holds a tar archive: its\n"
    "              members with those names are read in place and named\n"
    "              archive.tar:member/path; a hard link reads as what it links to\n"
    "  -           a list of paths on standard input, one per line\n"
    "Records come out in the order of the inputs, whatever the number of threads.\n"
    "\n"
    "Options:\n"
    "  -c, --chains first|all   the first chain of each model (default), or every\n"
    "                           chain with a CA atom from an ATOM record\n"
    "                             quendle-batch --chains all 1abc.cif.gz\n"
    "  -m, --models first|all   the first model (default), or every model\n"
    "                             quendle-batch -m all nmr/\n"
    "  -o, --output FILE        write to FILE instead of standard output; FILE is\n"
    "                           replaced when the run reaches its end (files that\n"
    "                           failed included); a run that stops leaves it as it was;\n"
    "                           a device or a FIFO is written as the records come;\n"
    "                           FILE may not be an input\n"
    "                             quendle-batch -o letters.tsv pdb/\n"
    "  -f, --format tsv|fasta|jsonl|html\n"
    "                           tsv (default): a header line, then one line per chain:\n"
    "                           source, model, chain, length, sequence, letters; a\n"
    "                           backslash, tab, line feed, carriage return or NUL in\n"
    "                           source or chain is written \\\\, \\t, \\n, \\r or \\0\n"
    "                           fasta: '>source model chain', then the letters\n"
    "                           jsonl: one JSON object per chain, same fields and\n"
    "                           \"residues\", the residue labels (\"27\", \"27A\")\n"
    "                           html: a page with a section per chain, its letters\n"
    "                           drawn as a coloured strip (SVG); no page is larger\n"
    "                           than 4 MiB: past it, FILE.html goes on in\n"
    "                           FILE.2.html, FILE.3.html ..., which it links (to\n"
    "                           standard output, a device or a pipe: one page)\n"
    "                             quendle-batch -f fasta structures.tar.gz\n"
    "      --fasta-sequence     with fasta: the amino acids first, as '>source model chain aa'\n"
    "                             quendle-batch -f fasta --fasta-sequence 1ubq.pdb\n"
    "      --profiles           with jsonl: \"profile\", per residue the 17 letter\n"
    "                           probabilities (A..Q), null where the letter is R;\n"
    "                           with html: the probabilities drawn as a heat map\n"
    "                             quendle-batch -f jsonl --profiles 1ubq.pdb\n"
    "                             quendle-batch -f html --profiles -o report.html 1ubq.pdb\n"
    "  -j, --threads N          N worker threads (default: the processors available;\n"
    "                           0 means the same); also --jobs\n"
    "                             quendle-batch -j 8 pdb/\n"
    "  -l, --list FILE          read paths from FILE, one per line (- for standard input)\n"
    "                             quendle-batch --list paths.txt\n"
    "                             find pdb -name '*.cif.gz' | quendle-batch -\n"
    "      --fail-fast          stop at the first file that fails; with -o, FILE is\n"
    "                           then left as it was\n"
    "                             quendle-batch --fail-fast -o out.tsv pdb/\n"
    "      --list-inputs        print the files and archives the inputs stand for, in\n"
    "                           the order they would be read, one per line (escaped\n"
    "                           as source in tsv), and read none of them\n"
    "                             quendle-batch --list-inputs pdb/ > inputs.txt\n"
    "  -q, --quiet              no progress line and no summary line (failures are\n"
    "                           still reported)\n"
    "                             quendle-batch -q pdb/ > out.tsv\n"
    "  -h, --help               show this help and exit\n"
    "                             quendle-batch --help\n"
    "  -V, --version            show the version and exit\n"
    "                             quendle-batch --version\n"
    "  --                       end of options: what follows are inputs\n"
    "                             quendle-batch -- -odd-name.pdb\n"
    "\n"
    "Each file that cannot be read, or holds no chain under the selection, gives one\n"
    "line 'quendle-batch: SOURCE[:LINE]: REASON' on standard error and no record; the\n"
    "run goes on. A summary line follows at the end, and a progress line is shown\n"
    "while standard error is a terminal.\n"
    "\n"
    "Exit status: 0 when every file gave a chain, 1 when any file failed, 2 when the\n"
    "run could not go on (a usage error, an output that cannot be opened or written,\n"
    "a list that cannot be read).\n";

namespace {

// ---- the command line ------------------------------------------------------------

enum class Opt { Chains, Models, Output, Format, Fasta_Sequence, Profiles, Threads, List, Fail_Fast, Quiet, List_Inputs, Help, Version };

const Option_Rule<Opt> kOptions[] = {
    {"chains", 'c', true, Opt::Chains},
    {"models", 'm', true, Opt::Models},
    {"output", 'o', true, Opt::Output},
    {"format", 'f', true, Opt::Format},
    {"fasta-sequence", 0, false, Opt::Fasta_Sequence},
    {"profiles", 0, false, Opt::Profiles},
    {"threads", 'j', true, Opt::Threads},
    {"jobs", 0, true, Opt::Threads},
    {"list", 'l', true, Opt::List},
    {"fail-fast", 0, false, Opt::Fail_Fast},
    {"quiet", 'q', false, Opt::Quiet},
    {"list-inputs", 0, false, Opt::List_Inputs},
    {"help", 'h', false, Opt::Help},
    {"version", 'V', false, Opt::Version},
};

std::string Apply(const Option_Rule<Opt>& rule, const std::string& shown, const std::string& value,
                  Batch_Command_Line& command) {
  switch (rule.id) {
    case Opt::Chains: return Take_Value(shown, value, Parse_Chain_Choice, "first or all", command.encode.read.chains);
    case Opt::Models: return Take_Value(shown, value, Parse_Model_Choice, "first or all", command.encode.read.models);
    case Opt::Output: return Take_Path(shown, value, "the output path", command.output);
    case Opt::Format:
      return Take_Value(shown, value, Parse_Output_Format, "tsv, fasta, jsonl or html", command.format.format);
    case Opt::Fasta_Sequence: command.format.fasta_sequence = true; return {};
    case Opt::Profiles: command.format.profiles = command.encode.profiles = true; return {};
    case Opt::Threads: return Take_Threads(shown, value, command.encode.threads);
    case Opt::List: return Take_List(shown, value, command.inputs);
    case Opt::Fail_Fast: command.fail_fast = true; return {};
    case Opt::Quiet: command.quiet = true; return {};
    case Opt::List_Inputs: command.list_inputs = true; return {};
    case Opt::Help: command.help = true; return {};
    case Opt::Version: command.version = true; return {};
  }
  return {};
}

}  // namespace

std::string Parse_Batch_Command_Line(const std::vector<std::string>& args, Batch_Command_Line& command) {
  const std::string error =
      Parse_Options(args, kOptions, command.inputs, [&command](const Option_Rule<Opt>& rule, const std::string& shown,
                                                               const std::string& value) {
        return Apply(rule, shown, value, command);
      });
  if (!error.empty()) return error;
  if (command.help || command.version) return {};
  if (command.format.profiles && command.format.format != Output_Format::Jsonl &&
      command.format.format != Output_Format::Html)
    return "--profiles needs --format jsonl or html";
  if (command.format.fasta_sequence && command.format.format != Output_Format::Fasta)
    return "--fasta-sequence needs --format fasta";
  if (command.inputs.empty()) return "no input given";
  // Records are written as models are read: a file of many models costs a
  // few parts of memory, never the whole file.
  command.encode.file_parts = true;
  return {};
}

namespace {

// ---- messages on standard error ------------------------------------------------

// Counts the files that the inputs stand for, ahead of the run, for the
// progress line's total; only when that is cheap and exact: files and
// directories. Lists and archives are known only as they are read.
class Input_Count {
public:
  explicit Input_Count(const std::vector<Batch_Input>& inputs) {
    for (const Batch_Input& input : inputs)
      if (input.list || Is_Archive_Name(input.path)) return;
    thread_ = std::thread([this, &inputs] {
      long long n = 0;
      const std::function<bool(Walk_Item&)> count = [&](Walk_Item& item) {
        if (item.kind == Walk_Item::Kind::Archive) n = -1;
        n += n >= 0 ? 1 : 0;
        return n >= 0 && !stop_.load();
      };
      for (const Batch_Input& input : inputs)
        if (!Walk_Input(input.path, count)) return;
      total.store(n);
    });
  }
  ~Input_Count() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<long long> total{-1};  // -1 while not known

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Standard error, shared by the run's messages and the progress line.
class Messages {
public:
  explicit Messages(bool progress) : progress_(progress), start_(Clock::now()) {}
  ~Messages() { stop_progress(); }

  // Failure lines and the summary: the progress line is cleared first and
  // drawn again at its next update.
  void line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Write_Message_Line(text);
  }

  bool shows_progress() const { return progress_; }

  void start_progress(const Batch_Encoder* encoder) {
    if (!progress_) return;
    encoder_ = encoder;
    thread_ = std::thread([this] { Progress_Loop(); });
  }

  void stop_progress() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
      }
      wake_.notify_all();
      thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Clear_Progress_Line();
  }

  std::atomic<std::size_t> files_done{0};
  std::atomic<std::size_t> chains{0};
  std::atomic<std::size_t> failed{0};
  const Input_Count* ahead = nullptr;  // the count made ahead of the run, if any

private:
  using Clock = std::chrono::steady_clock;

  void Progress_Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; });
      if (stopping_) return;
      const Encode_Progress found = encoder_->progress();
      const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
      const std::size_t done = files_done.load();
      // The total: what the run has found once it has found everything,
      // else the count made ahead of it, if there is one.
      const long long counted = ahead ? ahead->total.load() : -1;
      const bool known = found.all_found || counted >= 0;
      const std::size_t total =
          found.all_found ? found.files_found : std::max<std::size_t>(found.files_found, counted < 0 ? 0 : counted);
      const double rate = elapsed > 0 ? done / elapsed : 0;
      char rate_text[32];
      std::snprintf(rate_text, sizeof rate_text, "%.1f", rate);
      std::string text = "quendle-batch: " + std::to_string(done) + "/" +
                         (known ? std::to_string(total) : std::string("?")) +
                         " files, " + Count(chains.load(), "chain", "chains");
      const std::size_t bad = failed.load();
      if (bad > 0) text += ", " + std::to_string(bad) + " failed";
      text += ", " + std::string(rate_text) + " files/s, " + Duration(elapsed) + " elapsed, ";
      if (known && rate > 0)
        text += Duration((static_cast<double>(total) - done) / rate) + " left";
      else
        text += "? left";
      Draw_Progress_Line(text);
    }
  }

  bool progress_;
  Clock::time_point start_;
  const Batch_Encoder* encoder_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// --list-inputs: what the inputs stand for, walked by the same rules as a
// run, one escaped path a line; failures of the walk as a run reports them.
int List_Inputs(const Batch_Command_Line& command, Path_Feed& feed, Output_File& out, Run_Context& run) {
  std::size_t listed = 0, failed = 0;
  bool write_failed = false;
  std::string text;
  const std::function<bool(Walk_Item&)> emit = [&](Walk_Item& item) {
    if (item.kind == Walk_Item::Kind::Failure) {
      failed++;
      run.say(Escaped(item.path) + ": " + item.reason);
      return true;
    }
    listed++;
    text.clear();
    Append_Tsv_Field(item.path, text);
    text += '\n';
    write_failed = !out.write(text);
    return !write_failed;
  };
  std::string path;
  while (!write_failed && feed.next(path))
    if (!Walk_Input(path, emit)) break;
  if (failed > 0) run.note_failure();
  if (write_failed) run.fail(2, out.error());
  if (!feed.error().empty()) run.fail(2, feed.error());
  run.commit_outputs();
  if (!command.quiet && run.status() != 2)
    run.say(Count(listed, "input", "inputs") + " listed, " + Count(failed, "failure", "failures"));
  return run.status();
}

// What the encoding loop met, for the end of the run.
struct Batch_Tally {
  bool write_failed = false;  // the output failed (its error() says how)
  bool stopped_early = false; // --fail-fast met a failure
  std::string run_error;      // the run could not go on (threads, memory)
  std::string write_error;    // why the output failed: the file's error, a page's, or the drawing's
  std::size_t pages = 1;      // the html report's pages
};

// Reads every input and writes its records as they come, in input order.
Batch_Tally Encode_Inputs(const Batch_Command_Line& command, Path_Feed& feed, Output_File& out,
                          Picture_Files& pages, Messages& messages) {
  Batch_Tally tally;
  // The records as they come; an html report's later pages are more outputs.
  Record_Writer writer(command.format, out, command.output, pages);
  if (!writer.header()) tally.write_failed = true;
  std::unique_ptr<Batch_Encoder> encoder;
  std::unique_ptr<Input_Count> ahead;
  try {
    encoder.reset(new Batch_Encoder([&feed](std::string& path) { return feed.next(path); }, command.encode));
    if (messages.shows_progress()) {
      ahead.reset(new Input_Count(command.inputs));
      messages.ahead = ahead.get();
    }
    messages.start_progress(encoder.get());
    File_Result result;
    while (!tally.write_failed && encoder->next(result)) {
      if (!result.ok) {
        messages.failed++;
        messages.files_done++;
        messages.line("quendle-batch: " + Failure_Text(result.source, result.failure));
        if (!writer.failure(result.failure)) {
          tally.write_failed = true;
          break;
        }
        if (command.fail_fast) {
          tally.stopped_early = true;
          break;
        }
        continue;
      }
      // One part of a file: its last part says the file is done (a failure
      // after parts, above, ends the file too).
      if (!writer.records(result.source, result.records)) {
        tally.write_failed = true;
        break;
      }
      messages.chains += result.records.size();
      if (!result.more) messages.files_done++;
    }
  } catch (const std::exception& e) {
    tally.run_error = e.what();
  }
  if (!tally.write_failed && tally.run_error.empty() && !writer.footer()) tally.write_failed = true;
  if (tally.write_failed) tally.write_error = writer.error();
  tally.pages = writer.pages();
  feed.stop = true;
  if (encoder) encoder->cancel();
  messages.stop_progress();
  messages.ahead = nullptr;
  ahead.reset();
  encoder.reset();
  return tally;
}

// Commits the output, or says why not; then the summary line.
void Finish_Batch(const Batch_Command_Line& command, const Batch_Tally& tally, const Path_Feed& feed,
                  Output_File& out, const Messages& messages, Run_Context& run) {
  if (messages.failed > 0) run.note_failure();
  if (tally.write_failed) run.fail(2, tally.write_error);
  if (!feed.error().empty()) run.fail(2, feed.error());
  if (!tally.run_error.empty()) run.fail(2, "cannot go on: " + tally.run_error);
  if (!run.failed() && tally.stopped_early && out.replaces())
    run.fail(1, "stopped at the first failure; " + Escaped(command.output) + " left as it was");
  run.commit_outputs();
  if (command.quiet) return;
  const std::size_t read = messages.files_done - messages.failed;
  // The chains count as written only when the output is complete; an
  // output that failed or was given up says so instead.
  const std::string chains = Count(messages.chains, "chain", "chains");
  const std::string fate = run.outputs().committed() ? chains + " written"
                           : out.delivered_any()     ? chains + " found, output incomplete"
                                                     : chains + " found, nothing written";
  run.say(Count(read, "file", "files") + " read, " + fate + ", " + Count(messages.failed, "file", "files") +
          " failed");
  if (run.outputs().committed() && tally.pages > 1)
    run.say("the report is " + std::to_string(tally.pages) + " pages, " + Escaped(command.output) + " linking " +
            Escaped(Page_Path(command.output, 2)) + " to " + Escaped(Page_Path(command.output, tally.pages)));
}

}  // namespace

int Quendle_Batch_Run(int argc, char** argv) {
  // Each file's buffers are freed and allocated again for the next one: with
  // the allocator's default thresholds, worker threads hand that memory back
  // to the system and fault it in again for every file, which costs as much
  // as reading a typical entry. Keep up to 64 MiB per thread's heap instead.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // The records stream out: standard output, a device or a pipe gets them
  // as they come (a reader of the pipe need not wait for the end).
  Run_Context run("quendle-batch", /*hold_in_place=*/false);
  Batch_Command_Line command;
  const std::string usage_error = Parse_Batch_Command_Line(Command_Arguments(argc, argv), command);
  if (!usage_error.empty()) return run.usage_error(usage_error, kBatchUsage);
  if (command.help || command.version) return Write_Help_Or_Version("quendle-batch", kBatchHelp, command.help);

  Output_File& out = run.outputs().add("--output", command.output);
  if (!run.check_outputs(command.inputs)) return run.status();
  Path_Feed feed(command.inputs);
  if (!run.open_lists(feed)) return run.status();
  Stop_Signal_Guard signals;
  if (!run.open_outputs()) return run.status();
  if (command.list_inputs) return List_Inputs(command, feed, out, run);

  Messages messages(!command.quiet && ::isatty(STDERR_FILENO));
  Picture_Files pages(run.outputs(), "--output");
  const Batch_Tally tally = Encode_Inputs(command, feed, out, pages, messages);
  Finish_Batch(command, tally, feed, out, messages, run);
  return run.status();
}

}  // namespace quendle
