#include "cli/Messages.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "output/Stop_Cleanup.h"
#include "output/Text_Encoding.h"
#include "read/Structure_Reader.h"

namespace quendle {

const char kClearLine[] = "\r\033[K";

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

void Draw_Progress_Line(const std::string& text) {
  // One terminal line, never wrapped: at most one column less than the
  // terminal is wide, cut between characters. Where the width is not
  // known (not a terminal), the text as it is.
  std::size_t keep = text.size();
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && keep >= ws.ws_col) {
    keep = ws.ws_col - 1u;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) keep--;
  }
  Write_All(STDERR_FILENO, "\r" + text.substr(0, keep) + "\033[K");
  Set_Progress_Shown(true);
}

bool Progress_Pace::due() {
  if (!shown_) return false;
  const Clock::time_point now = Clock::now();
  if (now - last_ < std::chrono::milliseconds(250)) return false;
  last_ = now;
  return true;
}

std::string Failure_Text(const std::string& source, const Read_Failure& failure) {
  std::string text = Escaped(source);
  if (failure.line > 0) text += ":" + std::to_string(failure.line);
  return text + ": " + failure.reason;
}
}  // namespace quendle
