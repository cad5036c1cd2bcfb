/*
 * Turns option values into settings and inputs, where an empty returned string means success and
 * other text is the usage error. Values are checked before they are stored, so a refused one
 * leaves the caller's variable or list unchanged. Help and version text counts as written only
 * once the output commits.
 */
#include "cli/Command_Line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/Messages.h"
#include "output/Output_File.h"
#include "read/Quendle_Version.h"

namespace quendle {

std::vector<std::string> Command_Arguments(int argc, char** argv) {
  // With argc 0 both offsets are 0, which gives an empty list.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

int Write_Help_Or_Version(const char* program, const char* help, bool help_asked) {
  Output_File out;
  out.open("-");
  out.write(help_asked ? std::string(help) : std::string(program) + " " + QUENDLE_VERSION + "\n");
  if (!out.commit()) {
    Write_All(STDERR_FILENO, std::string(program) + ": " + out.error() + "\n");
    return 2;
  }
  return 0;
}

bool Parse_Thread_Count(const std::string& value, int& threads) {
  char* end = nullptr;
  errno = 0;
  // strtol would skip a leading space and accept a sign, so these become -1 first and "+4" is
  // refused.
  const long n = value.empty() || value[0] == '-' || value[0] == '+' || value[0] == ' '
                     ? -1
                     : std::strtol(value.c_str(), &end, 10);
  // Parsing must stop at the terminator: "8x" fails at the x. The range test also keeps the cast
  // to int lossless.
  if (n < 0 || n > 1024 || errno != 0 || !end || *end != '\0') return false;
  threads = static_cast<int>(n);
  return true;
}

std::string Expected_Error(const std::string& shown, const std::string& expected, const std::string& value) {
  return "option " + shown + ": expected " + expected + ", not '" + value + "'";
}

std::string Take_Path(const std::string& shown, const std::string& value, const char* what, std::string& into) {
  if (value.empty()) return "option " + shown + ": " + what + " is empty";
  into = value;
  return {};
}

std::string Take_Threads(const std::string& shown, const std::string& value, int& into) {
  return Take_Value(shown, value, Parse_Thread_Count, "a number of threads from 0 to 1024", into);
}

std::string Take_List(const std::string& shown, const std::string& value, std::vector<Command_Input>& inputs) {
  if (value.empty()) return "option " + shown + ": the list path is empty";
  inputs.push_back({true, value});
  return {};
}

std::string Take_Input(const std::string& shown, const std::string& value, std::vector<Command_Input>& inputs) {
  if (value.empty()) return "option " + shown + ": the input path is empty";
  // "-" stays as the path and sets the list flag, which Take_List sets for every path.
  inputs.push_back({value == "-", value});
  return {};
}

}  // namespace quendle
