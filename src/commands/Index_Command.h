// Index_Command: the command line of quendle-index and its runs.
//
//   quendle-index build INDEX [OPTION]... INPUT...   a new index of the inputs
//   quendle-index add INDEX [OPTION]... INPUT...     the inputs added to INDEX
//   quendle-index info INDEX                         what INDEX holds, checked
//
// Inputs are read as quendle-batch reads them (files, directories, tar
// archives, lists; --chains, --models, -j), each file that fails named on
// standard error while the run goes on.
// Exit statuses: 0 when every input file gave a chain (info: the index is
// sound); 1 when any file failed, or no chain was indexed at all (INDEX is
// then left as it was); 2 when the run could not go on: a usage error, an
// index that is missing, damaged or of another version, a file that cannot
// be written (INDEX is left as it was).
#ifndef QUENDLE_INDEX_COMMAND_H
#define QUENDLE_INDEX_COMMAND_H

#include <functional>
#include <string>
#include <vector>

#include "batch/Batch_Encoder.h"
#include "cli/Command_Support.h"

namespace quendle {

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

// Fills `command` from the arguments after the program name; returns the
// usage error, or an empty string.
std::string Parse_Index_Command_Line(const std::vector<std::string>& args, Index_Command_Line& command);

extern const char kIndexUsage[];
extern const char kIndexHelp[];

// What a build or add tells its caller and takes from it: each message line
// (a file that failed, the summary, why the index was left as it was), the
// progress line on a terminal, and the stop signals (SIGINT, SIGTERM,
// SIGHUP undo the write and end the process with the signal).
struct Index_Run_Hooks {
  std::function<void(const std::string&)> say;
  bool progress = false;
  bool stop_signals = false;
};

// A build or add (command.action) with its messages through `hooks`;
// returns the exit status above.
int Write_Index(const Index_Command_Line& command, const Index_Run_Hooks& hooks);

// The whole run of quendle-index; returns the exit status.
int Quendle_Index_Run(int argc, char** argv);

}  // namespace quendle

#endif
