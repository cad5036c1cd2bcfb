// Run_Context: one run of a command: the program name in its messages, its
// outputs (committed together, output/Output_Set.h), its exit status, and
// one way to fail.
//
// Statuses: 0 success; 1 an input failed and the run went on; 2 the run
// itself cannot go on (usage, outputs). The higher status is kept.
#ifndef QUENDLE_RUN_CONTEXT_H
#define QUENDLE_RUN_CONTEXT_H

#include <string>
#include <vector>

#include "cli/Command_Line.h"
#include "cli/Path_Feed.h"
#include "output/Output_Set.h"

namespace quendle {

// One run of a command: its name in messages, its outputs (committed
// together, Output_Set.h), its status, and one way to fail: fail() says why
// on standard error, abandons every output and keeps the higher status, so
// no step has clean-up of its own to forget.
class Run_Context {
public:
  // hold_in_place: see Output_Set.
  explicit Run_Context(const char* program, bool hold_in_place = true)
      : program_(program), outputs_(hold_in_place) {}

  const char* program() const { return program_; }
  Output_Set& outputs() { return outputs_; }

  // "program: text" on standard error, after clearing a progress line.
  void say(const std::string& text) const;
  // A usage error: the line and the usage text; status 2.
  int usage_error(const std::string& text, const char* usage);
  // The run gives no outputs: says why (once per call), abandons them all,
  // and keeps the higher of the statuses. Returns false, for a step to
  // return it.
  bool fail(int status, const std::string& text);
  // A file failed and the run goes on: status 1 at least.
  void note_failure() { raise_status(1); }
  void raise_status(int status) { status_ = status > status_ ? status : status_; }

  // Refuses, before anything is read, outputs that are the same file or an
  // input given on the command line (status 2).
  bool check_outputs(const std::vector<Command_Input>& inputs);
  // Opens the lists of paths `feed` reads; status 2 when one cannot be read.
  bool open_lists(Path_Feed& feed);
  // Opens them all; status 2 when one cannot be opened.
  bool open_outputs();
  // Commits every output; status 2 when one cannot be written.
  bool commit_outputs();

  bool failed() const { return failed_; }
  int status() const { return status_; }

private:
  const char* program_;
  Output_Set outputs_;
  bool failed_ = false;
  int status_ = 0;
};

}  // namespace quendle

#endif
