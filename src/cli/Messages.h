// Messages: what the tools say on standard error: whole lines, written again
// after an interruption, and the progress line ("\r", cleared with an escape
// before any message line and by the stop-signal handler).
#ifndef QUENDLE_MESSAGES_H
#define QUENDLE_MESSAGES_H

#include <string>

namespace quendle {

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
}  // namespace quendle

#endif
