#include "search/Index_Run.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>

#include "cli/Messages.h"
#include "cli/Path_Feed.h"
#include "output/Text_Encoding.h"
#include "read/Quendle_Version.h"
#include "search/Index_Writer.h"
#include "search/Stop_Request.h"

namespace quendle {

namespace {

// The progress line, drawn at most four times a second.
class Progress {
public:
  explicit Progress(bool shown) : pace_(shown) {}
  void update(const Batch_Encoder& encoder, std::size_t files, std::size_t failed, std::uint64_t chains) {
    if (!pace_.due()) return;
    const Encode_Progress found = encoder.progress();
    std::string text = "quendle-index: " + std::to_string(files) + "/" +
                       (found.all_found ? std::to_string(found.files_found) : std::string("?")) + " files, " +
                       Count(static_cast<long long>(chains), "chain", "chains");
    if (failed > 0) text += ", " + std::to_string(failed) + " failed";
    Draw_Progress_Line(text + ", " + Duration(pace_.elapsed()) + " elapsed");
  }
  void clear() { Clear_Progress_Line(); }

private:
  Progress_Pace pace_;
};

// One build or add: what it was asked, its writer, its counts, and one way
// to fail: fail() abandons what was written (INDEX stays as it was), says
// why and keeps the status, so no step has clean-up of its own to forget.
struct Index_Run {
  Index_Run(const Index_Command_Line& command_, const Index_Run_Hooks& hooks_) : command(command_), hooks(hooks_) {}

  const Index_Command_Line& command;
  const Index_Run_Hooks& hooks;
  std::unique_ptr<Stop_Request> stop;  // before the writer: the handlers outlive it
  Index_Writer writer;
  std::size_t files = 0, failed = 0;
  std::uint64_t chains = 0, residues = 0;
  bool stopped_early = false;  // at the first failure, with --fail-fast
  int status = 0;

  bool build() const { return command.action == Index_Command_Line::Action::Build; }
  void say(const std::string& text) const {
    if (hooks.say) hooks.say(text);
  }
  void warn(const std::string& text) const {
    if (hooks.warn)
      hooks.warn(text);
    else
      say(text);
  }
  std::string left_as_it_was() const { return Escaped(command.index) + " left as it was"; }
  // A stop signal arrived: what was written is undone and the process ends with it.
  void stop_if_signalled() {
    if (!stop || !Stop_Request::signal()) return;
    writer.abandon();
    stop->finish();
  }
  bool fail(int code, std::initializer_list<std::string> lines) {
    writer.abandon();
    for (const std::string& line : lines) say(line);
    status = code;
    return false;
  }
};

bool Open_Lists(Path_Feed& feed, Index_Run& run) {
  std::string error;
  return feed.open_lists(error) || run.fail(2, {error});
}

// From here a stop signal undoes the write. A directory a killed build
// left beside INDEX is named, and left: it may be a build running elsewhere.
bool Begin_Writing(Index_Run& run) {
  if (run.hooks.stop_signals) run.stop.reset(new Stop_Request);
  if (!run.writer.begin(run.build() ? Index_Writer::Kind::Build : Index_Writer::Kind::Add, run.command.index,
                        std::string("quendle-index ") + QUENDLE_VERSION))
    return run.fail(2, {run.writer.error()});
  for (const std::string& directory : run.writer.unfinished_builds())
    run.warn(Escaped(directory) + ": left by a build of " + Escaped(run.command.index) +
             " that did not finish, or one still running; remove it when none is");
  return true;
}

// The files in input order into the writer, each that fails named, until
// the inputs end, a stop signal arrives, --fail-fast stops at a failure,
// or the writer fails (`error`).
void Add_Files(Batch_Encoder& encoder, Progress& progress, Index_Run& run, std::string& error) {
  File_Result result;
  for (;;) {
    if (run.stop && Stop_Request::signal()) return;
    if (!encoder.wait(std::chrono::milliseconds(100))) {
      progress.update(encoder, run.files, run.failed, run.writer.chains_added());
      continue;
    }
    if (!encoder.next(result)) return;
    run.files++;
    if (!result.ok) {
      run.failed++;
      run.say(Failure_Text(result.source, result.failure));
      if (run.command.fail_fast) {
        run.stopped_early = true;
        return;
      }
      continue;
    }
    if (!run.writer.add_file(result.source, result.records)) {
      error = run.writer.error();
      return;
    }
    progress.update(encoder, run.files, run.failed, run.writer.chains_added());
  }
}

// The inputs read and encoded as quendle-batch does, with their
// coordinates, and written; fails when the run could not go on or stopped
// at the first failure.
bool Add_Inputs(Path_Feed& feed, Index_Run& run) {
  Encode_Options encode = run.command.encode;
  encode.coordinates = true;
  Progress progress(run.hooks.progress && !run.command.quiet && ::isatty(STDERR_FILENO));
  std::string error;
  try {
    Batch_Encoder encoder([&feed](std::string& path) { return feed.next(path); }, encode);
    Add_Files(encoder, progress, run, error);
    feed.stop = true;
    encoder.cancel();
  } catch (const std::exception& e) {
    error = std::string("cannot go on: ") + e.what();
  }
  progress.clear();
  if (error.empty()) error = feed.error();
  run.stop_if_signalled();
  if (!error.empty()) return run.fail(2, {error, run.left_as_it_was()});
  if (run.stopped_early) return run.fail(1, {"stopped at the first failure; " + run.left_as_it_was()});
  return true;
}

// INDEX switched to its new state, when there is a chain to add.
bool Commit_Index(Index_Run& run) {
  run.chains = run.writer.chains_added();
  run.residues = run.writer.residues_added();
  if (run.chains == 0) return run.fail(1, {"no chain to index; " + run.left_as_it_was()});
  if (!run.writer.commit()) return run.fail(2, {run.writer.error(), run.left_as_it_was()});
  // The index has changed: a signal that came meanwhile still ends the run.
  if (run.stop && Stop_Request::signal()) run.stop->finish();
  return true;
}

void Say_Summary(const Index_Run& run) {
  if (run.command.quiet) return;
  run.say(Count(static_cast<long long>(run.files - run.failed), "file", "files") + " read, " +
          Count(static_cast<long long>(run.chains), "chain", "chains") + " (" +
          Count(static_cast<long long>(run.residues), "residue", "residues") + ") " +
          (run.build() ? "indexed" : "added") + ", " + Count(static_cast<long long>(run.failed), "file", "files") +
          " failed");
}

}  // namespace

int Write_Index(const Index_Command_Line& command, const Index_Run_Hooks& hooks) {
  Path_Feed feed(command.inputs);
  Index_Run run(command, hooks);
  if (!(Open_Lists(feed, run) && Begin_Writing(run) && Add_Inputs(feed, run) && Commit_Index(run)))
    return run.status;
  Say_Summary(run);
  return run.failed > 0 ? 1 : 0;
}

}  // namespace quendle
