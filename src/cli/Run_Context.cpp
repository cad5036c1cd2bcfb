/*
 * Gives the steps of a run one shared failure path: a step that fails goes through fail(), which
 * abandons the outputs before it reports the reason. After that, commit_outputs() returns false
 * without a second message.
 */
#include "cli/Run_Context.h"

#include <unistd.h>

#include "cli/Messages.h"
#include "read/Structure_Names.h"

namespace quendle {

void Run_Context::say(const std::string& text) const { Write_Message_Line(std::string(program_) + ": " + text); }

int Run_Context::usage_error(const std::string& text, const char* usage) {
  failed_ = true;
  raise_status(2);
  Write_All(STDERR_FILENO, std::string(program_) + ": " + text + "\n" + usage);
  return status_;
}

bool Run_Context::fail(int status, const std::string& text) {
  outputs_.abandon();
  failed_ = true;
  raise_status(status);
  say(text);
  return false;
}

bool Run_Context::check_outputs(const std::vector<Command_Input>& inputs) {
  std::vector<std::string> paths;
  // A list on standard input has no path to compare with the outputs, so it is left out.
  for (const Command_Input& input : inputs)
    if (!(input.list && input.path == "-")) paths.push_back(input.path);
  const std::string refused = outputs_.check(paths, Is_Structure_Name);
  return refused.empty() || fail(2, refused);
}

bool Run_Context::open_lists(Path_Feed& feed) {
  std::string error;
  return feed.open_lists(error) || fail(2, error);
}

bool Run_Context::open_outputs() { return outputs_.open() || fail(2, outputs_.error()); }

bool Run_Context::commit_outputs() {
  // A usage error sets failed_ as well, so it also blocks the commit.
  if (failed_) return false;
  if (!outputs_.commit()) return fail(2, outputs_.error());
  return true;
}

}  // namespace quendle
