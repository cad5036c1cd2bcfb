/*
 * Turns a command's inputs into a stream of paths, passing plain ones straight through and cutting
 * each list into lines from a 64 KiB buffer. open_lists() must succeed before next() is called,
 * because next() matches list inputs to opened lists by a second index that advances only when a
 * list ends. A list's error is passed up with its escaped name.
 */
#include "cli/Path_Feed.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output/Text_Encoding.h"
#include "read/File_Open.h"

namespace quendle {

namespace {

// Longest list line taken: far beyond any path the system accepts, and a
// bound on memory whatever the list holds.
const std::size_t kListLineLimit = 1 << 16;
const std::size_t kListBuffer = 1 << 16;

}  // namespace

Path_List::~Path_List() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool Path_List::open(const std::string& path) {
  name_ = path == "-" ? "standard input" : path;
  buffer_.reset(new char[kListBuffer]);
  if (path == "-") {
    fd_ = STDIN_FILENO;
    owned_ = false;
    return true;
  }
  fd_ = Open_For_Reading(path);
  if (fd_ < 0) {
    error_ = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  owned_ = true;
  // Opening a directory for reading can succeed, so it is refused here; the descriptor is already
  // owned and the destructor closes it.
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    error_ = "cannot read: is a directory";
    return false;
  }
  return true;
}

// True means that bytes were added or eof_ was set; false means a stop, or a failure with error_
// set. The caller must have fewer than 65536 unread bytes, or the read would have no room and its
// zero would pass for the end.
bool Path_List::Fill(const std::atomic<bool>* stop) {
  // Keeps the unread part of the buffer at its front.
  if (pos_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  for (;;) {
    if (stop && stop->load()) return false;
    pollfd p{fd_, POLLIN, 0};
    // A silent pipe gives 0 after 100 ms, and the loop then looks at the stop flag again.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      error_ = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd_, buffer_.get() + end_, kListBuffer - end_);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error_ = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) eof_ = true;
    end_ += static_cast<std::size_t>(got);
    return true;
  }
}

bool Path_List::next(std::string& line, const std::atomic<bool>* stop) {
  if (!error_.empty() || fd_ < 0) return false;
  for (;;) {
    if (stop && stop->load()) return false;
    const char* start = buffer_.get() + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    std::size_t length;
    if (nl) {
      length = static_cast<std::size_t>(nl - start);
      pos_ += length + 1;
    } else if (eof_) {
      // A last line without a line feed still counts as a line.
      if (pos_ == end_) return false;
      length = end_ - pos_;
      pos_ = end_;
    } else {
      if (end_ - pos_ >= kListLineLimit) {
        error_ = "line " + std::to_string(line_number_ + 1) + " is longer than " +
                 std::to_string(kListLineLimit) + " bytes";
        return false;
      }
      if (!Fill(stop)) return false;
      continue;
    }
    line_number_++;
    if (length > 0 && start[length - 1] == '\r') length--;
    if (length == 0) continue;
    line.assign(start, length);
    return true;
  }
}

bool Path_Feed::open_lists(std::string& error) {
  for (const Command_Input& input : inputs_) {
    if (!input.list) continue;
    lists_.emplace_back(new Path_List);
    if (!lists_.back()->open(input.path)) {
      error = Escaped(lists_.back()->name()) + ": " + lists_.back()->error();
      return false;
    }
  }
  return true;
}

bool Path_Feed::next(std::string& path) {
  while (index_ < inputs_.size()) {
    const Command_Input& input = inputs_[index_];
    if (!input.list) {
      index_++;
      path = input.path;
      return true;
    }
    Path_List& list = *lists_[list_index_];
    if (list.next(path, &stop)) return true;
    // The list's false has three meanings: failure, stop and end. Only the end may move both
    // indexes on to the next input.
    if (!list.error().empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = Escaped(list.name()) + ": " + list.error();
      return false;
    }
    if (stop.load()) return false;
    index_++;
    list_index_++;
  }
  return false;
}

std::string Path_Feed::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}
}  // namespace quendle
