// A guard for tests that read a FIFO: should the reader still wait for a
// writer after a while (the fault the test is about), the guard opens the
// FIFO for writing and closes it, so the reader sees the end and the test
// fails instead of hanging.
#ifndef QUENDLE_TESTS_FIFO_WATCHDOG_H
#define QUENDLE_TESTS_FIFO_WATCHDOG_H

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class Fifo_Watchdog {
public:
  Fifo_Watchdog(const std::string& fifo, std::chrono::seconds after)
      : thread_([this, fifo, after] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (done_cv_.wait_for(lock, after, [this] { return done_; })) return;
          // Until the test is over: a reader may open the FIFO only later.
          while (!done_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
          }
        }) {}
  ~Fifo_Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Fifo_Watchdog(const Fifo_Watchdog&) = delete;
  Fifo_Watchdog& operator=(const Fifo_Watchdog&) = delete;

private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

#endif
