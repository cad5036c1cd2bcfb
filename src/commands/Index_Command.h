// Index_Command: the command line of quendle-index and its runs (a build or
// add is the search library's Write_Index, Index_Run.h).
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

#include <string>
#include <vector>

#include "cli/Command_Support.h"
#include "search/Index_Run.h"

namespace quendle {

// Fills `command` from the arguments after the program name; returns the
// usage error, or an empty string.
std::string Parse_Index_Command_Line(const std::vector<std::string>& args, Index_Command_Line& command);

extern const char kIndexUsage[];
extern const char kIndexHelp[];

// The whole run of quendle-index; returns the exit status.
int Quendle_Index_Run(int argc, char** argv);

}  // namespace quendle

#endif
