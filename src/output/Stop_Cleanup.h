// Stop_Cleanup: what a stop signal (SIGINT, SIGTERM, SIGHUP) undoes before
// the process ends: every temporary output file and every directory the run
// made, however many there are.
//
// Units:
//   Stop_Cleanup_Name   one name the handler removes (a file is unlinked; a
//                       directory is removed after the files, when empty);
//                       an intrusive list, so there is no limit on names;
//   Stop_Cleanup_Lock   held around every change of the list and of what it
//                       names (making, renaming, removing the file);
//   Stop_Signal_Guard   installs the handler for one delivery: it removes
//                       every listed name, writes the stop text (a progress
//                       line's clearing) and ends the process with the signal.
//
// Why the lock: a handler may run in any thread. The lock holds the stop
// signals back in its own thread, and a handler run by another thread waits
// for the lock (and then keeps it, until the process ends). So the handler
// sees the list and the file system either before or after a change, never
// in between: a temporary file exists only while its name is listed, and a
// series of renames made under one lock is done either whole or not at all.
// Only async-signal-safe calls and lock-free atomics are used by the handler.
#ifndef QUENDLE_STOP_CLEANUP_H
#define QUENDLE_STOP_CLEANUP_H

#include <signal.h>

#include <memory>
#include <string>

namespace quendle {

// Re-entrant within a thread; keep what runs under it short (no waits on
// pipes or terminals: a stop would wait as long) and free of allocation (a
// handler waiting for the lock may have stopped its thread inside the
// allocator).
class Stop_Cleanup_Lock {
public:
  Stop_Cleanup_Lock();
  ~Stop_Cleanup_Lock();
  Stop_Cleanup_Lock(const Stop_Cleanup_Lock&) = delete;
  Stop_Cleanup_Lock& operator=(const Stop_Cleanup_Lock&) = delete;

private:
  sigset_t old_mask_;  // the calling thread's mask before the stop signals were held back
};

class Stop_Cleanup_Name {
public:
  enum class Kind { File, Directory };

  Stop_Cleanup_Name() = default;
  ~Stop_Cleanup_Name() { withdraw(); }
  Stop_Cleanup_Name(const Stop_Cleanup_Name&) = delete;
  Stop_Cleanup_Name& operator=(const Stop_Cleanup_Name&) = delete;

  // Keeps `path` for list() and returns its bytes, which the caller may
  // change in place (mkostemp's template). Allocates: call it before taking
  // the lock, since a handler waiting for the lock may hold the allocator's.
  char* prepare(const std::string& path);
  // Puts the prepared name on the list. Call with a Stop_Cleanup_Lock held,
  // right after the file or directory is made.
  void list(Kind kind);
  // Takes the name off the list (the lock is taken here if not held); the
  // bytes are kept, so nothing is freed under the lock.
  void withdraw();
  bool listed() const { return linked_; }
  const char* path() const { return linked_ ? path_.get() : nullptr; }

private:
  friend struct Stop_Cleanup_List;
  Kind kind_ = Kind::File;
  std::unique_ptr<char[]> path_;
  Stop_Cleanup_Name* prev_ = nullptr;
  Stop_Cleanup_Name* next_ = nullptr;
  bool linked_ = false;
};

// Text the handler writes to standard error before the process ends (a
// static string: the progress line's clearing escape while one is shown),
// or nullptr for none.
void Set_Stop_Text(const char* text);

// Installs the stop-signal handler for one delivery; the old handlers come
// back when it goes.
class Stop_Signal_Guard {
public:
  Stop_Signal_Guard();
  ~Stop_Signal_Guard();
  Stop_Signal_Guard(const Stop_Signal_Guard&) = delete;
  Stop_Signal_Guard& operator=(const Stop_Signal_Guard&) = delete;

private:
  struct sigaction old_[3];
};

}  // namespace quendle

#endif
