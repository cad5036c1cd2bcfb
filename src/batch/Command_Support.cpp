/*
 * Supplies the commands with input paths, messages on standard error and a common route for
 * failures. Path_Feed needs open_lists() to succeed before next(), which then hands out plain
 * paths and the contents of lists in command-line order. The message helpers share one flag for a
 * progress line on the terminal, so a message wipes that line first. The output steps of
 * Run_Context pass their errors to fail(), which abandons the outputs, raises the status and
 * prints the reason.
 */
#include "Command_Support.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Batch_Output.h"
#include "Quendle_Version.h"

namespace quendle {

const char kClearLine[] = "\r\033[K";

std::vector<std::string> Command_Arguments(int argc, char** argv) {
  // An argc of 0 gives an empty range instead of one that starts past its end.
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

bool Path_Feed::open_lists(std::string& error) {
  for (const Batch_Input& input : inputs_) {
    if (!input.list) continue;
    // Only list inputs get an entry here, so lists_ is shorter than inputs_ when plain paths are
    // mixed in; next() therefore keeps list_index_ apart from index_.
    lists_.emplace_back(new Path_List);
    if (!lists_.back()->open(input.path)) {
      error = Escaped(lists_.back()->name()) + ": " + lists_.back()->error();
      return false;
    }
  }
  return true;
}

bool Path_Feed::next(std::string& path) {
  while (index_ < inputs_.size()) {
    const Batch_Input& input = inputs_[index_];
    if (!input.list) {
      index_++;
      path = input.path;
      return true;
    }
    Path_List& list = *lists_[list_index_];
    if (list.next(path, &stop)) return true;
    if (!list.error().empty()) {
      // The lock covers error_ alone, so error() may be called from another thread; the two
      // indexes are unguarded, so next() must not run in two threads at once.
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = Escaped(list.name()) + ": " + list.error();
      return false;
    }
    if (stop.load()) return false;
    index_++;
    list_index_++;
  }
  return false;
}

std::string Path_Feed::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool Parse_Thread_Count(const std::string& value, int& threads) {
  char* end = nullptr;
  errno = 0;
  // strtol would accept a sign, so "+4" is turned into -1 here and refused below; "4x" is refused
  // because end stops at the x.
  const long n = value.empty() || value[0] == '-' || value[0] == '+' || value[0] == ' '
                     ? -1
                     : std::strtol(value.c_str(), &end, 10);
  if (n < 0 || n > 1024 || errno != 0 || !end || *end != '\0') return false;
  threads = static_cast<int>(n);
  return true;
}

void Write_All(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report it
    done += static_cast<std::size_t>(n);
  }
}

std::string Count(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Duration(double seconds) {
  // Rounds to the nearest second before splitting: 59.6 becomes 60 and shows as 1:00, 3725.2 shows
  // as 1:02:05.
  long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

namespace {

// Whether a progress line is on the terminal; the stop-signal handler
// clears it too (Set_Stop_Text).
bool g_progress_shown = false;

void Set_Progress_Shown(bool shown) {
  g_progress_shown = shown;
  Set_Stop_Text(shown ? kClearLine : nullptr);
}

}  // namespace

void Note_Progress_Shown() { Set_Progress_Shown(true); }

void Write_Message_Line(const std::string& text) {
  std::string out;
  // The flag must be read before the next line resets it; the escape and the message then go out
  // in one buffer.
  if (g_progress_shown) out = kClearLine;
  Set_Progress_Shown(false);
  out += text;
  out += '\n';
  Write_All(STDERR_FILENO, out);
}

void Clear_Progress_Line() {
  if (g_progress_shown) Write_All(STDERR_FILENO, kClearLine);
  Set_Progress_Shown(false);
}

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

bool Run_Context::check_outputs(const std::vector<Batch_Input>& inputs) {
  std::vector<std::string> paths;
  // A list read from standard input has no file to compare; a named list file is checked like any
  // other input.
  for (const Batch_Input& input : inputs)
    if (!(input.list && input.path == "-")) paths.push_back(input.path);
  const std::string refused = outputs_.check(paths, Is_Structure_Name);
  // fail() returns false, so a refusal is both reported and returned by this one expression.
  return refused.empty() || fail(2, refused);
}

bool Run_Context::open_outputs() { return outputs_.open() || fail(2, outputs_.error()); }

bool Run_Context::commit_outputs() {
  // The failure was reported when it happened, so nothing is printed again.
  if (failed_) return false;
  if (!outputs_.commit()) return fail(2, outputs_.error());
  return true;
}

}  // namespace quendle
