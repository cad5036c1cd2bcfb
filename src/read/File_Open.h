// Opening a file for reading: read-only, closed on exec, the open retried
// when a signal interrupts it. Every reader of the project opens its files
// here (structure files, lists of paths, tar archives).
#ifndef QUENDLE_FILE_OPEN_H
#define QUENDLE_FILE_OPEN_H

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace quendle {

// The descriptor, or -1 with errno set (never EINTR).
inline int Open_For_Reading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace quendle

#endif
