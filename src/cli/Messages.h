// Messages: what the tools say on standard error: whole lines, written again
// after an interruption, a file's failure, and the progress line ("\r",
// cleared with an escape before any message line and by the stop-signal
// handler), drawn at most four times a second and cut to the terminal's width.
#ifndef QUENDLE_MESSAGES_H
#define QUENDLE_MESSAGES_H

#include <chrono>
#include <string>

namespace quendle {

struct Read_Failure;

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
// Draws `text` as the progress line: "\r", the text, the clearing escape.
// On a terminal the text is cut to one column less than its width (never
// inside a UTF-8 character), so that the line never wraps.
void Draw_Progress_Line(const std::string& text);

// When a progress line drawn as a run goes is due: a quarter of a second
// after the start and after each drawing; never when it is not shown.
class Progress_Pace {
public:
  explicit Progress_Pace(bool shown) : shown_(shown), start_(Clock::now()), last_(start_) {}
  // True when the line is to be drawn now (the time is then noted).
  bool due();
  // Seconds since the start.
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
  using Clock = std::chrono::steady_clock;
  bool shown_;
  Clock::time_point start_, last_;
};

// A file that failed, as every tool names it: "SOURCE[:LINE]: REASON", the
// source escaped.
std::string Failure_Text(const std::string& source, const Read_Failure& failure);
}  // namespace quendle

#endif
