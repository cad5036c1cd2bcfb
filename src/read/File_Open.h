// Opening a file for reading: read-only, closed on exec, the open retried
// when a signal interrupts it. Every reader of the project opens its files
// here (structure files, lists of paths, tar archives).
#ifndef QUENDLE_FILE_OPEN_H
#define QUENDLE_FILE_OPEN_H

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace quendle {

// Whether opening may wait: a FIFO's open waits for a writer unless told
// not to. Without the wait the descriptor is non-blocking (O_NONBLOCK), and a
// FIFO that no writer has opened yet reads as its end: poll() before reading.
enum class Open_Wait { Yes, No };

// The descriptor, or -1 with errno set (never EINTR).
inline int Open_For_Reading(const std::string& path, Open_Wait wait = Open_Wait::Yes) {
  const int flags = O_RDONLY | O_CLOEXEC | (wait == Open_Wait::No ? O_NONBLOCK : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace quendle

#endif
