// Annotation_Output: the file an annotated structure is written to, plain or
// gzip-compressed (when its name ends in ".gz").
//
// Bytes go to a temporary file next to the target ("." + name + ".tmp-"
// and six characters), which is renamed over the target only by commit();
// anything else (a failed write, abandon(), the destructor) removes it, so a
// failure leaves neither a partial file nor a changed target. An existing
// target is replaced where its links lead, and only when it may be written;
// the new file gets its permissions, or 0666 less the umask.
#ifndef QUENDLE_ANNOTATION_OUTPUT_H
#define QUENDLE_ANNOTATION_OUTPUT_H

#include <cstddef>
#include <memory>
#include <string>

namespace quendle {

class Annotation_Output {
public:
  Annotation_Output();
  ~Annotation_Output();
  Annotation_Output(const Annotation_Output&) = delete;
  Annotation_Output& operator=(const Annotation_Output&) = delete;

  // Where the temporary file's name is kept while the file exists, for a
  // stop-signal handler to remove it: `size` bytes the caller owns, written
  // and cleared with the stop signals held back. Set before open().
  void publish_temporary_name(char* buffer, std::size_t size) {
    published_ = buffer;
    published_size_ = size;
  }
  // False when the temporary file cannot be made (error() says why).
  bool open(const std::string& path);
  // Buffered; false once anything has failed.
  bool write(const char* data, std::size_t size);
  // Ends the gzip stream, writes out, syncs, closes and renames. False on
  // failure, and then nothing is left behind.
  bool commit();
  void abandon();

  bool compressed() const { return compressed_; }
  // "cannot write out.pdb: No space left on device" and the like.
  const std::string& error() const { return error_; }

private:
  bool Flush(bool finish);
  bool Write_All(const char* data, std::size_t size);
  void Drop_Temporary(bool renamed);
  void Fail(const char* what, int error_number);

  struct Deflate;
  std::unique_ptr<Deflate> deflate_;
  bool compressed_ = false;
  int fd_ = -1;
  std::string target_;  // as given, for messages
  std::string real_;    // the file replaced (links resolved)
  std::string temporary_;
  char* published_ = nullptr;
  std::size_t published_size_ = 0;
  std::string buffer_;
  std::string error_;
};

}  // namespace quendle

#endif
