// Compare_Command: the command line of quendle-compare and its whole run:
// two ensembles of one chain (A and B, each read as quendle-ensemble reads
// its inputs, Ensemble_Reading.h) compared residue by residue
// (Ensemble_Comparison.h), as a table, a page of pictures and an annotated
// copy of A's first file.
//
// The run's steps: name the outputs and refuse those that are the same file
// or an input; open them; read A's frames, then B's; compare; write every
// output; commit them together (Output_Set.h). Any failure goes through the
// run context (Run_Context), which abandons every output.
//
// Exit statuses: 0 when every model of every file of both gave its frame; 1
// when a file failed or a model had no chain (the rest is compared), or when
// nothing can be compared: a side without frames, frames of a side that
// differ from its first, residues of B that differ from A's (without
// --align-labels), no residue label in common (nothing is written then); 2
// when the run itself cannot go on: a usage error, outputs that are the same
// file or an input, an output that cannot be opened or written, a list that
// cannot be read.
#ifndef QUENDLE_COMPARE_COMMAND_H
#define QUENDLE_COMPARE_COMMAND_H

#include <string>
#include <vector>

#include "cli/Command_Support.h"
#include "pictures/Comparison_Picture.h"
#include "ensemble/Ensemble_Comparison.h"

namespace quendle {

enum class Compare_Value { Jsd, Excess };

struct Compare_Command_Line {
  std::vector<Batch_Input> a, b;  // each side's inputs, in command-line order
  bool chain_given = false;       // --chain: this chain of every model, else the first
  std::string chain;
  bool align_labels = false;
  bool profiles = false;
  int threads = 0;
  bool jsonl = false;
  std::string output = "-";
  std::string html;               // --html FILE, empty when not asked
  std::string annotate;           // --annotate OUT, empty when not asked
  Compare_Value annotate_value = Compare_Value::Jsd;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Fills `command` from the arguments after the program name. Returns the
// usage error, or an empty string when the command line is good.
std::string Parse_Compare_Command_Line(const std::vector<std::string>& args, Compare_Command_Line& command);

extern const char kCompareUsage[];
extern const char kCompareHelp[];

// The whole run of quendle-compare; returns the exit status.
int Quendle_Compare_Run(int argc, char** argv);

}  // namespace quendle

#endif
