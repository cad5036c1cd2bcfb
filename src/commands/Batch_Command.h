// Batch_Command: the command line of quendle-batch and its whole run.
//
// The output streams: a file is replaced at the end through a temporary
// file, standard output, a device or a FIFO gets the records as they come
// (Output_File.h). An output that is an input is refused before anything is
// read.
//
// Exit statuses: 0 when every input file gave at least one chain; 1 when
// any file failed (each named on stderr); 2 when the run itself cannot go on:
// a usage error (with the usage text), an output that is an input, an
// output that cannot be opened or written, or a list of paths that cannot be
// read.
#ifndef QUENDLE_BATCH_COMMAND_H
#define QUENDLE_BATCH_COMMAND_H

#include <string>
#include <vector>

#include "batch/Batch_Encoder.h"
#include "batch/Batch_Output.h"
#include "cli/Command_Support.h"

namespace quendle {

struct Batch_Command_Line {
  std::vector<Batch_Input> inputs;  // in command-line order
  Encode_Options encode;
  Format_Options format;
  std::string output = "-";
  bool fail_fast = false;
  bool quiet = false;
  bool list_inputs = false;  // print the files and archives the run would read, then stop
  bool help = false;
  bool version = false;
};

// Fills `command` from the arguments after the program name. Returns the
// usage error, or an empty string when the command line is good.
std::string Parse_Batch_Command_Line(const std::vector<std::string>& args, Batch_Command_Line& command);

extern const char kBatchUsage[];
extern const char kBatchHelp[];

// The whole run of quendle-batch; returns the exit status.
int Quendle_Batch_Run(int argc, char** argv);

}  // namespace quendle

#endif
