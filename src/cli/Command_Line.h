// Command_Line: the option rules every tool shares: inputs and options on
// the command line (Parse_Options), the values options take (Take_Path,
// Take_Choice, Take_Threads, Take_List ...), --help and --version, and -j.
//
// An input is a path, or a list of paths (--list FILE, or "-" for standard
// input). Long options take "--name=value" or "--name value"; short ones run
// together (-qj4). Every usage error is one line (the tool adds its usage).
#ifndef QUENDLE_COMMAND_LINE_H
#define QUENDLE_COMMAND_LINE_H

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quendle {

struct Command_Input {
  bool list = false;  // a list of paths (--list FILE, or "-" for standard input)
  std::string path;
};
// The name the batch tool's library gave it first.
using Batch_Input = Command_Input;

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
                          std::vector<Command_Input>& inputs, Apply apply) {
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

// ---- the values options take ------------------------------------------------------
// Each stores the value of option `shown` ("-o", "--output") and returns
// the usage error, or an empty string; on an error nothing is stored.

// "option SHOWN: expected EXPECTED, not 'VALUE'".
std::string Expected_Error(const std::string& shown, const std::string& expected, const std::string& value);

// A path that may not be empty: "option -o: the output path is empty" for
// what = "the output path".
std::string Take_Path(const std::string& shown, const std::string& value, const char* what, std::string& into);

// A value read by `parse` (bool parse(const std::string&, T&)); `expected`
// names what it takes ("first or all").
template <class T, class Parse>
std::string Take_Value(const std::string& shown, const std::string& value, Parse parse, const char* expected,
                       T& into) {
  T read = into;
  if (!parse(value, read)) return Expected_Error(shown, expected, value);
  into = read;
  return {};
}

// One of a few words, each standing for a value; the error lists the words
// ("expected tsv or jsonl, not 'x'").
template <class T>
std::string Take_Choice(const std::string& shown, const std::string& value,
                        std::initializer_list<std::pair<const char*, T>> choices, T& into) {
  std::string words;
  std::size_t k = 0;
  for (const std::pair<const char*, T>& choice : choices) {
    if (value == choice.first) {
      into = choice.second;
      return {};
    }
    words += k == 0 ? "" : k + 1 == choices.size() ? " or " : ", ";
    words += choice.first;
    k++;
  }
  return Expected_Error(shown, words, value);
}

// -j N: a number of threads from 0 to 1024.
std::string Take_Threads(const std::string& shown, const std::string& value, int& into);
// --list FILE: a list of paths as one more input.
std::string Take_List(const std::string& shown, const std::string& value, std::vector<Command_Input>& inputs);
// An input given with an option (--a PATH): a path, or "-" for a list on
// standard input.
std::string Take_Input(const std::string& shown, const std::string& value, std::vector<Command_Input>& inputs);

// The arguments after the program name.
std::vector<std::string> Command_Arguments(int argc, char** argv);

// --help or --version on standard output, as `program` shows them; returns
// the exit status (2 when standard output cannot be written).
int Write_Help_Or_Version(const char* program, const char* help, bool help_asked);
// -j N: a number of threads from 0 to 1024. False when `value` is not one.
bool Parse_Thread_Count(const std::string& value, int& threads);

}  // namespace quendle

#endif
