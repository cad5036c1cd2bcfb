// Command_Support: what the commands built on the batch library share: their
// inputs on the command line and the option parser, messages on standard
// error, and the run context that gives each run one way to fail.
//
// Units: Parse_Options (the option rules), Path_Feed (the inputs' paths,
// lists read as needed), the message helpers (one line each, the progress
// line cleared first), Run_Context (program name, outputs, fail()).
//
// A stop signal (SIGINT, SIGTERM, SIGHUP), while a Stop_Signal_Guard
// stands, removes every temporary output and every directory a run made
// (Stop_Cleanup.h), clears a progress line that is shown, and ends the
// process with the signal.
#ifndef QUENDLE_COMMAND_SUPPORT_H
#define QUENDLE_COMMAND_SUPPORT_H

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Input_Walk.h"
#include "Output_Set.h"
#include "Stop_Cleanup.h"
#include "Text_Encoding.h"

namespace quendle {

struct Batch_Input {
  bool list = false;  // a list of paths (--list FILE, or "-" for standard input)
  std::string path;
};

// ---- the command line ------------------------------------------------------------

template <class Id>
struct Option_Rule {
  const char* long_name;
  char short_name;  // 0: none
  bool takes_value;
  Id id;
};

// Reads `args` (after the program name): inputs go to `inputs` ("-" is a list
// on standard input), options to apply(rule, shown, value), which returns the
// usage error or an empty string. Long options take "--name=value" or
// "--name value"; short ones run together (-qj4). Returns the first usage error.
template <class Id, std::size_t N, class Apply>
std::string Parse_Options(const std::vector<std::string>& args, const Option_Rule<Id> (&rules)[N],
                          std::vector<Batch_Input>& inputs, Apply apply) {
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
      if (arg.empty()) return "an input path is empty";
      inputs.push_back({arg == "-" && !options_end, arg});
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg[1] == '-') {
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const Option_Rule<Id>* rule = nullptr;
      for (const Option_Rule<Id>& o : rules)
        if (name == o.long_name) {
          rule = &o;
          break;
        }
      const std::string shown = "--" + name;
      if (!rule) return "unknown option '" + shown + "'";
      std::string value;
      if (rule->takes_value) {
        if (eq != std::string::npos) {
          value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return "option " + shown + " needs a value";
        }
      } else if (eq != std::string::npos) {
        return "option " + shown + " takes no value";
      }
      const std::string error = apply(*rule, shown, value);
      if (!error.empty()) return error;
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); k++) {
      const Option_Rule<Id>* rule = nullptr;
      for (const Option_Rule<Id>& o : rules)
        if (o.short_name == arg[k]) {
          rule = &o;
          break;
        }
      const std::string shown = std::string("-") + arg[k];
      if (!rule) return "unknown option '" + shown + "'";
      if (!rule->takes_value) {
        const std::string error = apply(*rule, shown, std::string());
        if (!error.empty()) return error;
        continue;
      }
      std::string value;
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return "option " + shown + " needs a value";
      }
      const std::string error = apply(*rule, shown, value);
      if (!error.empty()) return error;
      break;
    }
  }
  return {};
}

// The arguments after the program name.
std::vector<std::string> Command_Arguments(int argc, char** argv);

// --help or --version on standard output, as `program` shows them; returns
// the exit status (2 when standard output cannot be written).
int Write_Help_Or_Version(const char* program, const char* help, bool help_asked);

// Hands out the inputs' paths in order, lists read as they are needed.
class Path_Feed {
public:
  explicit Path_Feed(const std::vector<Batch_Input>& inputs) : inputs_(inputs) {}

  // Opens every list up front, so that a missing one stops the run before it starts.
  bool open_lists(std::string& error);
  // The next path; false at the end, when `stop` is set, or when a list
  // cannot be read (then error() says why).
  bool next(std::string& path);
  std::string error() const;

  std::atomic<bool> stop{false};

private:
  const std::vector<Batch_Input>& inputs_;
  std::vector<std::unique_ptr<Path_List>> lists_;
  std::size_t index_ = 0;
  std::size_t list_index_ = 0;
  mutable std::mutex mutex_;
  std::string error_;
};

// -j N: a number of threads from 0 to 1024. False when `value` is not one.
bool Parse_Thread_Count(const std::string& value, int& threads);

// ---- messages on standard error ----------------------------------------------------

// Writes all of `text`, again after an interruption; a failure has nowhere
// else to be reported.
void Write_All(int fd, const std::string& text);

// "1 file", "2 files".
std::string Count(long long n, const char* one, const char* many);

// Seconds as m:ss, or h:mm:ss from an hour on.
std::string Duration(double seconds);

// The progress line: drawn with "\r" and ended with the clearing escape; a
// message line clears it first.
extern const char kClearLine[];
void Note_Progress_Shown();
// One message line, after clearing the progress line if it is shown.
void Write_Message_Line(const std::string& text);
// Clears the progress line if it is shown.
void Clear_Progress_Line();

// ---- the run -------------------------------------------------------------------------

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
  bool check_outputs(const std::vector<Batch_Input>& inputs);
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
