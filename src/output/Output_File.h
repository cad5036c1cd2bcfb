// Output_File: one output of a tool, the only way the tools write a file.
//
// The rule for every output: a regular file (or a name that does not exist
// yet) is replaced through a temporary file in its directory, "." + name +
// ".tmp-" and six characters, renamed over it only when the output is
// published; links on the way stay and the file they lead to is replaced,
// with its permissions (a new file gets 0666 less the umask); a file that
// may not be written is not replaced either. Anything else (standard output
// "-", a device, a FIFO, a terminal, a link to one) is written in place and
// never replaced.
//
// In place, the bytes go out as they are written, or with hold_in_place
// they are kept (in memory, past 1 MiB in an unnamed temporary file) and go
// out only when the output is published, so that a run that fails never
// wrote to them. With gzip the bytes are written as one gzip stream.
//
// A temporary file's name is listed for the stop-signal handler for as long
// as the file exists (Stop_Cleanup.h). Every write, sync and close is
// checked; the first failure is kept (error()) and stops further writes.
#ifndef QUENDLE_OUTPUT_FILE_H
#define QUENDLE_OUTPUT_FILE_H

#include <cstddef>
#include <memory>
#include <string>

#include "output/Stop_Cleanup.h"

namespace quendle {

struct Output_Options {
  bool gzip = false;           // one gzip stream of the bytes written
  bool hold_in_place = false;  // in place: nothing goes out before publish()
};

// True for names ending in ".gz" (any case): the annotated copy's rule.
bool Is_Gzip_Name(const std::string& path);

class Output_File {
public:
  enum class Kind { Closed, Replace, In_Place };

  Output_File();
  ~Output_File();  // abandons what is not published
  Output_File(const Output_File&) = delete;
  Output_File& operator=(const Output_File&) = delete;

  // "-" is standard output. False when the target cannot be opened (error()).
  bool open(const std::string& path, const Output_Options& options = Output_Options());

  // Buffered; false once anything has failed.
  bool write(const char* data, std::size_t size);
  bool write(const std::string& text) { return write(text.data(), text.size()); }

  // The two steps of a commit, for a set of outputs committed together:
  // finish() ends the gzip stream and writes out what is buffered (a
  // temporary file is then synced and closed); publish() makes the output
  // what the target holds: the held bytes go out and the target is closed,
  // or the temporary file is renamed over it. False on failure.
  bool finish();
  bool publish();
  // A replaced output's publish() alone, for a caller that holds the
  // Stop_Cleanup_Lock (it allocates nothing): the rename; false with
  // rename_error() (an errno) when it fails.
  bool rename_into_place();
  int rename_error() const { return rename_error_; }
  // finish() and publish(); on failure the output is abandoned.
  bool commit();
  // Closes and removes the temporary file, if any, and drops what is held;
  // the target is untouched (in place, only what went out already stays).
  void abandon();

  Kind kind() const { return kind_; }
  bool replaces() const { return kind_ == Kind::Replace; }
  bool in_place() const { return kind_ == Kind::In_Place; }
  bool compressed() const { return gzip_ != nullptr; }
  bool failed() const { return !error_.empty(); }
  // Whether any byte has reached the target: a replaced file once it is
  // renamed; in place as soon as a write to it succeeds.
  bool delivered_any() const { return delivered_; }
  // "cannot write out.tsv: No space left on device" and the like.
  const std::string& error() const { return error_; }
  // For messages: the path as given (escaped), or "standard output".
  const std::string& name() const { return name_; }
  // The temporary file's path while there is one, else nullptr.
  const char* temporary_path() const { return temporary_.path(); }

private:
  struct Gzip;
  struct Held;

  bool Open_In_Place(const std::string& path, bool standard_output);
  bool Open_Replacement(const std::string& path, bool exists, unsigned mode);
  bool Drain(bool finish);
  bool Emit(const char* data, std::size_t size);
  bool Write_Target(const char* data, std::size_t size);
  bool Publish_Held();
  bool Fail(const char* what, int error_number);

  Kind kind_ = Kind::Closed;
  int fd_ = -1;
  bool owned_ = false;
  bool finished_ = false;
  bool delivered_ = false;
  int rename_error_ = 0;
  std::string name_;
  std::string target_;  // a replaced file: the path renamed over (links resolved)
  Stop_Cleanup_Name temporary_;
  std::unique_ptr<Gzip> gzip_;
  std::unique_ptr<Held> held_;
  std::string buffer_;
  std::string error_;
};

}  // namespace quendle

#endif
