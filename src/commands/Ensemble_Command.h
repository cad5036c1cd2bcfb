// Ensemble_Command: the command line of quendle-ensemble and its whole run:
// the frames of one chain from every model of every input file, in input
// order, gathered into per-residue statistics (Ensemble_Statistics.h).
//
// Inputs are taken as quendle-batch takes them (files, directories, tar
// archives, lists), each file read a part at a time as its models are read;
// a file that cannot be read is named on standard error and left out (the
// frames of parts taken before a late failure stay), and so is each model
// without the chain (Ensemble_Frames.h), with no pair across it for
// change_rate. A frame whose residues differ from the first frame's stops
// the run.
//
// With --annotate, a copy of the first file that gave frames carries a
// per-residue value as the chain's B-factors (Structure_Annotation.h).
//
// The run's steps: name the outputs and refuse those that are the same file
// or an input; open them; read the frames; write every output; commit them
// together (Output_Set.h). Any failure goes through the run context
// (Run_Context), which abandons every output: nothing is written unless all
// of it is.
//
// Exit statuses: 0 when every model of every file gave its frame; 1 when any
// file failed, a model had no chain, a frame's residues differed, or no
// frame was found (then nothing is written); 2 when the run itself cannot go on: a usage error, outputs that
// are the same file or an input, an output that cannot be opened or
// written, a list that cannot be read.
#ifndef QUENDLE_ENSEMBLE_COMMAND_H
#define QUENDLE_ENSEMBLE_COMMAND_H

#include <string>
#include <vector>

#include "commands/Batch_Command.h"
#include "commands/Ensemble_Reading.h"
#include "ensemble/Ensemble_Statistics.h"

namespace quendle {

// The per-residue value --annotate writes as B-factors: neq, the change
// rate, or the consensus letter's share of the frames with a letter (NaN
// where there is none, written -1.00).
enum class Annotate_Value { Neq, Change_Rate, Consensus_Probability };

double Annotation_Value(const Residue_Statistics& residue, Annotate_Value value);

struct Ensemble_Command_Line {
  std::vector<Batch_Input> inputs;  // in command-line order
  bool chain_given = false;         // --chain: this chain of every model, else the first
  std::string chain;
  int threads = 0;
  bool jsonl = false;               // per-residue records as JSON lines, else TSV
  bool profiles = false;
  std::string output = "-";
  std::string frames;               // --frames FILE, empty when not asked
  Frames_Format frames_format = Frames_Format::Tsv;
  std::string html;                 // --html FILE, empty when not asked
  std::string svg_dir;              // --svg DIR, empty when not asked
  std::string annotate;             // --annotate OUT, empty when not asked
  Annotate_Value annotate_value = Annotate_Value::Neq;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Fills `command` from the arguments after the program name. Returns the
// usage error, or an empty string when the command line is good.
std::string Parse_Ensemble_Command_Line(const std::vector<std::string>& args, Ensemble_Command_Line& command);

extern const char kEnsembleUsage[];
extern const char kEnsembleHelp[];

// The whole run of quendle-ensemble; returns the exit status.
int Quendle_Ensemble_Run(int argc, char** argv);

}  // namespace quendle

#endif
