// Ensemble_Reading: the frames of one chain from every model of every input
// file, in input order, gathered by an Ensemble_Accumulator: the reading
// quendle-ensemble does, and quendle-compare does for each of its two
// ensembles.
//
// Inputs are taken as quendle-batch takes them (files, directories, tar
// archives, lists), each file read a part at a time as its models are read;
// a file that cannot be read is named on standard error and left out (the
// frames of parts taken before a late failure stay), and so is each model
// without the chain (Ensemble_Frames.h), with no pair across it for
// change_rate: the run's status becomes 1 and it goes on. A frame whose
// residues differ from the first frame's, or no frame at all, stops the run
// (status 1); so does a list that cannot be read (status 2).
#ifndef QUENDLE_ENSEMBLE_READING_H
#define QUENDLE_ENSEMBLE_READING_H

#include <string>

#include "cli/Command_Support.h"
#include "ensemble/Ensemble_Statistics.h"
#include "output/Output_File.h"
#include "annotate/Structure_Annotation.h"

namespace quendle {

enum class Frames_Format { Tsv, Fasta };

// How the frames are read and named.
struct Frame_Reading {
  const char* program = "quendle-ensemble";  // the name messages begin with
  std::string side;          // put before the reasons the run stops ("A: "), or empty
  bool chain_given = false;  // this chain of every model, else the first
  std::string chain;
  int threads = 0;
  bool profiles = false;     // the accumulator keeps profiles
  bool quiet = false;        // no progress line
  bool plan_copy = false;    // plan the annotated copy of the first file that gave frames
  Frames_Format frames_format = Frames_Format::Tsv;  // of the frame records, when written
};

// What the frames gave.
struct Frames_Read {
  explicit Frames_Read(const Ensemble_Options& options) : accumulator(options) {}
  Ensemble_Accumulator accumulator;
  std::string chain_name;       // the chain of the first frame, for the pictures' tooltips
  std::string first_file, last_file;  // the first and the last file that gave frames, as given
  Annotation_Plan annotation;   // plan_copy: the copy of the first file that gave frames
  long long files_read = 0;     // files that gave frames (one that stopped the run after some, too)
  long long files_failed = 0;
  long long models_left_out = 0;  // models without the chain, named and left out
  bool stopped = false;         // the run stopped before the end of its inputs
};

// Reads the frames of every input `feed` gives into `read`; their records
// go to `frames_out` (when not null) as they come. False when the run
// cannot give its outputs (run.fail() has said why).
bool Read_Frames(const Frame_Reading& reading, Path_Feed& feed, Output_File* frames_out, Run_Context& run,
                 Frames_Read& read);

// What the summary line says of the files read: "from 3 files, 1 file
// failed", and ", 2 models left out" when any were.
std::string Files_Summary(const Frames_Read& read);

}  // namespace quendle

#endif
