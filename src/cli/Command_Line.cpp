#include "cli/Command_Line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/Messages.h"
#include "output/Output_File.h"
#include "read/Quendle_Version.h"

namespace quendle {

std::vector<std::string> Command_Arguments(int argc, char** argv) {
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
  const long n = value.empty() || value[0] == '-' || value[0] == '+' || value[0] == ' '
                     ? -1
                     : std::strtol(value.c_str(), &end, 10);
  if (n < 0 || n > 1024 || errno != 0 || !end || *end != '\0') return false;
  threads = static_cast<int>(n);
  return true;
}

}  // namespace quendle
