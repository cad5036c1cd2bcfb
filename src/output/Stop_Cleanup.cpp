#include "output/Stop_Cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace quendle {

namespace {

const int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
thread_local int t_lock_depth = 0;
std::atomic<const char*> g_stop_text{nullptr};

static_assert(std::atomic<const char*>::is_always_lock_free, "the handler reads it");

}  // namespace

// The list's head; changed only under the lock.
struct Stop_Cleanup_List {
  static Stop_Cleanup_Name* head;

  static void Remove_All() {
    // Files first, then directories, newest first (a directory made inside
    // another comes off before it).
    for (Stop_Cleanup_Name* n = head; n; n = n->next_)
      if (n->kind_ == Stop_Cleanup_Name::Kind::File) ::unlink(n->path_.get());
    for (Stop_Cleanup_Name* n = head; n; n = n->next_)
      if (n->kind_ == Stop_Cleanup_Name::Kind::Directory) ::rmdir(n->path_.get());
  }
};

Stop_Cleanup_Name* Stop_Cleanup_List::head = nullptr;

namespace {

extern "C" void On_Stop_Signal(int sig) {
  // The holder of the lock is another thread (this one holds the signal
  // back while it has the lock); it is done in a moment. The lock is kept:
  // nothing may change the list or the files until the process ends.
  while (g_lock.test_and_set(std::memory_order_acquire)) {
  }
  Stop_Cleanup_List::Remove_All();
  if (const char* text = g_stop_text.load()) {
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
  }
  // The handler was installed for one delivery: the default action now ends
  // the process with the signal, as the caller expects.
  ::raise(sig);
}

}  // namespace

Stop_Cleanup_Lock::Stop_Cleanup_Lock() {
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : kStopSignals) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, &old_mask_);
  if (t_lock_depth++ == 0)
    while (g_lock.test_and_set(std::memory_order_acquire)) {
      // Another thread is changing the list, or a handler is ending the process.
    }
}

Stop_Cleanup_Lock::~Stop_Cleanup_Lock() {
  if (--t_lock_depth == 0) g_lock.clear(std::memory_order_release);
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

char* Stop_Cleanup_Name::prepare(const std::string& path) {
  withdraw();
  std::unique_ptr<char[]> text(new char[path.size() + 1]);
  std::memcpy(text.get(), path.c_str(), path.size() + 1);
  path_ = std::move(text);
  return path_.get();
}

void Stop_Cleanup_Name::list(Kind kind) {
  Stop_Cleanup_Lock lock;
  if (linked_ || !path_) return;
  kind_ = kind;
  prev_ = nullptr;
  next_ = Stop_Cleanup_List::head;
  if (next_) next_->prev_ = this;
  Stop_Cleanup_List::head = this;
  linked_ = true;
}

void Stop_Cleanup_Name::withdraw() {
  if (!linked_) return;
  Stop_Cleanup_Lock lock;
  if (prev_)
    prev_->next_ = next_;
  else
    Stop_Cleanup_List::head = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  linked_ = false;
}

void Set_Stop_Text(const char* text) { g_stop_text.store(text); }

Stop_Signal_Guard::Stop_Signal_Guard() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = On_Stop_Signal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // One stop at a time: a second stop signal waits while the first is handled.
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  for (int i = 0; i < 3; i++) sigaction(kStopSignals[i], &action, &old_[i]);
}

Stop_Signal_Guard::~Stop_Signal_Guard() {
  for (int i = 0; i < 3; i++) sigaction(kStopSignals[i], &old_[i], nullptr);
}

}  // namespace quendle
