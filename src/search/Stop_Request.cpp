/*
 * Catches the stop signals by recording the first in a flag that signal() polls, and later raises
 * it again from finish() under the default action.
 */
#include "search/Stop_Request.h"

#include <cstring>

namespace quendle {

namespace {

volatile sig_atomic_t g_stop_signal = 0;
const int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void On_Stop_Request(int sig) {
  // The first signal wins: SIGINT followed by SIGTERM leaves SIGINT for finish() to raise.
  if (!g_stop_signal) g_stop_signal = sig;
}

}  // namespace

Stop_Request::Stop_Request() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = On_Stop_Request;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; i++) sigaction(kStopSignals[i], &action, &old_[i]);
}

Stop_Request::~Stop_Request() {
  for (int i = 0; i < 3; i++) sigaction(kStopSignals[i], &old_[i], nullptr);
}

int Stop_Request::signal() { return g_stop_signal; }

void Stop_Request::finish() {
  const int sig = g_stop_signal;
  if (!sig) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // A signal still blocked would stay pending after raise(), and the process would run on.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace quendle
