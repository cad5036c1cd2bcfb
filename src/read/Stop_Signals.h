// Holding back the signals that stop a run (SIGINT, SIGTERM, SIGHUP) in the
// calling thread, for the lifetime of a Stop_Signals_Blocked. Around making,
// renaming and removing a temporary output file, so that a stop-signal
// handler sees either no name or the name of a file that exists.
#ifndef QUENDLE_STOP_SIGNALS_H
#define QUENDLE_STOP_SIGNALS_H

#include <pthread.h>
#include <signal.h>

namespace quendle {

class Stop_Signals_Blocked {
public:
  Stop_Signals_Blocked() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, &old_);
  }
  ~Stop_Signals_Blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  Stop_Signals_Blocked(const Stop_Signals_Blocked&) = delete;
  Stop_Signals_Blocked& operator=(const Stop_Signals_Blocked&) = delete;

private:
  sigset_t old_;
};

}  // namespace quendle

#endif
