// Stop_Request: a stop signal (SIGINT, SIGTERM, SIGHUP) asks a long run to
// stop at its next step, so that it can undo what it wrote before it ends;
// finish() then ends the process with that signal, as its caller expects.
#ifndef QUENDLE_STOP_REQUEST_H
#define QUENDLE_STOP_REQUEST_H

#include <signal.h>

namespace quendle {

class Stop_Request {
public:
  Stop_Request();   // installs the handlers
  ~Stop_Request();  // puts the old ones back
  Stop_Request(const Stop_Request&) = delete;
  Stop_Request& operator=(const Stop_Request&) = delete;

  // The signal that asked to stop, or 0.
  static int signal();
  // With a signal caught: ends the process with it (the default action).
  void finish();

private:
  struct sigaction old_[3];
};

}  // namespace quendle

#endif
