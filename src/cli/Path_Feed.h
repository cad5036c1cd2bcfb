// Path_Feed: the inputs' paths in command-line order, each list of paths
// (a file, or standard input) read as it is needed.
//
// Lists hold one path per line; a CR before the line feed is dropped and
// empty lines are skipped. A line is at most 64 KiB, far beyond any path
// the system accepts, so memory stays bounded whatever a list holds.
#ifndef QUENDLE_PATH_FEED_H
#define QUENDLE_PATH_FEED_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/Command_Line.h"

namespace quendle {

// Reads a list of paths line by line from a file or standard input ("-"),
// waiting on a pipe or terminal in short steps so that a stop request is
// seen even while no line comes.
class Path_List {
public:
  Path_List() = default;
  ~Path_List();
  Path_List(const Path_List&) = delete;
  Path_List& operator=(const Path_List&) = delete;

  // False when the list cannot be opened (error() says why).
  bool open(const std::string& path);
  // The next non-empty line. False at the end, on failure (error() is then
  // set) or once *stop is true.
  bool next(std::string& line, const std::atomic<bool>* stop = nullptr);
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

private:
  bool Fill(const std::atomic<bool>* stop);

  int fd_ = -1;
  bool owned_ = false;
  bool eof_ = false;
  std::string name_;
  std::string error_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  long long line_number_ = 0;
};

// Hands out the inputs' paths in order, lists read as they are needed.
class Path_Feed {
public:
  explicit Path_Feed(const std::vector<Command_Input>& inputs) : inputs_(inputs) {}

  // Opens every list up front, so that a missing one stops the run before it starts.
  bool open_lists(std::string& error);
  // The next path; false at the end, when `stop` is set, or when a list
  // cannot be read (then error() says why).
  bool next(std::string& path);
  std::string error() const;

  std::atomic<bool> stop{false};

private:
  const std::vector<Command_Input>& inputs_;
  std::vector<std::unique_ptr<Path_List>> lists_;
  std::size_t index_ = 0;
  std::size_t list_index_ = 0;
  mutable std::mutex mutex_;
  std::string error_;
};

}  // namespace quendle

#endif
