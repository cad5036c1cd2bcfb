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

namespace {

// What the signal handler needs: the temporary outputs to remove and
// whether a progress line is on the terminal.
const char* volatile g_temporary[kTemporarySlots] = {};
volatile sig_atomic_t g_progress_shown = 0;

const int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void On_Stop_Signal(int sig) {
  for (int i = 0; i < kTemporarySlots; i++) {
    const char* temp = g_temporary[i];
    if (temp && temp[0]) ::unlink(temp);
  }
  if (g_progress_shown) {
    ssize_t ignored = ::write(STDERR_FILENO, kClearLine, sizeof kClearLine - 1);
    (void)ignored;
  }
  // The handler was installed for one delivery: the default action now ends
  // the process with the signal, as the caller expects.
  ::raise(sig);
}

}  // namespace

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

bool Path_Feed::open_lists(std::string& error) {
  for (const Batch_Input& input : inputs_) {
    if (!input.list) continue;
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

std::string Escaped(const std::string& text) {
  std::string out;
  Append_Tsv_Field(text, out);
  return out;
}

std::string Count(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Duration(double seconds) {
  long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

void Note_Progress_Shown() { g_progress_shown = 1; }

void Write_Message_Line(const std::string& text) {
  std::string out;
  if (g_progress_shown) out = kClearLine;
  g_progress_shown = 0;
  out += text;
  out += '\n';
  Write_All(STDERR_FILENO, out);
}

void Clear_Progress_Line() {
  if (g_progress_shown) Write_All(STDERR_FILENO, kClearLine);
  g_progress_shown = 0;
}

void Publish_Temporary(int slot, const char* path) { g_temporary[slot] = path; }

void Withdraw_Temporaries() {
  for (int i = 0; i < kTemporarySlots; i++) g_temporary[i] = nullptr;
}

Stop_Signal_Guard::Stop_Signal_Guard() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = On_Stop_Signal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; i++) sigaction(kStopSignals[i], &action, &old_[i]);
}

Stop_Signal_Guard::~Stop_Signal_Guard() {
  for (int i = 0; i < 3; i++) sigaction(kStopSignals[i], &old_[i], nullptr);
  Withdraw_Temporaries();
}

}  // namespace quendle
