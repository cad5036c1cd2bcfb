// Index_Run: a build or add of an index as quendle-index runs it, and as
// the Python module's quendle.Index.build runs it: the inputs read as
// quendle-batch reads them (files, directories, tar archives, lists;
// --chains, --models, -j), each file's chains written through Index_Writer,
// each file that fails named while the run goes on, and INDEX switched to
// the new state only at the end.
// Exit statuses: 0 when every input file gave a chain; 1 when any file
// failed, or no chain was indexed at all (INDEX is then left as it was); 2
// when the run could not go on: an index that is missing, damaged or of
// another version, a list that cannot be read, a file that cannot be
// written (INDEX is left as it was).
#ifndef QUENDLE_INDEX_RUN_H
#define QUENDLE_INDEX_RUN_H

#include <functional>
#include <string>
#include <vector>

#include "batch/Batch_Encoder.h"
#include "cli/Command_Line.h"

namespace quendle {

// What quendle-index is asked to do (its command line is read by
// commands/Index_Command.h).
struct Index_Command_Line {
  enum class Action { None, Build, Add, Info };
  Action action = Action::None;
  std::string index;
  std::vector<Batch_Input> inputs;
  Encode_Options encode;
  bool fail_fast = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// What a build or add tells its caller and takes from it: each message line
// (a file that failed, the summary, why the index was left as it was), the
// progress line on a terminal, and the stop signals (SIGINT, SIGTERM,
// SIGHUP undo the write and end the process with the signal).
// `warn` takes notes that change no status (a directory an unfinished
// build left beside INDEX); without it they go to `say`.
struct Index_Run_Hooks {
  std::function<void(const std::string&)> say;
  std::function<void(const std::string&)> warn;
  bool progress = false;
  bool stop_signals = false;
};

// A build or add (command.action) with its messages through `hooks`;
// returns the exit status above.
int Write_Index(const Index_Command_Line& command, const Index_Run_Hooks& hooks);

}  // namespace quendle

#endif
