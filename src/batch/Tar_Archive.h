// Tar_Archive: the members of a tar archive (plain, or compressed as a whole
// with gzip or any other filter libarchive knows), read in order straight
// from the archive; nothing is unpacked to disk.
//
// Failures (an unreadable file, something that is not a tar archive, a
// truncated or corrupt stream) come back as a one-line reason.
#ifndef QUENDLE_TAR_ARCHIVE_H
#define QUENDLE_TAR_ARCHIVE_H

#include <cstddef>
#include <string>

#include "Byte_Source.h"

struct archive;

namespace quendle {

struct Tar_Member {
  std::string name;      // the member's path inside the archive
  bool regular = false;  // a regular file with its own data (not a link, directory, ...)
  long long size = -1;   // bytes of data as the header states, -1 if it does not
};

class Tar_Archive {
public:
  Tar_Archive();
  ~Tar_Archive();
  Tar_Archive(const Tar_Archive&) = delete;
  Tar_Archive& operator=(const Tar_Archive&) = delete;

  // False when the file cannot be opened or is not an archive (error() says why).
  bool open(const std::string& path);

  enum class Step { Member, End, Failed };
  // Moves to the next member (skipping what is left of the current one).
  Step next(Tar_Member& member);

  // The current member's data, from where it was left.
  Byte_Source& data() { return data_; }

  // All of the current member's data into `bytes`; false on failure.
  bool read_all(std::string& bytes);

  const std::string& error() const { return error_; }

private:
  class Member_Source : public Byte_Source {
  public:
    explicit Member_Source(Tar_Archive& owner) : owner_(owner) {}
    long read(char* buffer, std::size_t size) override;

  private:
    Tar_Archive& owner_;
  };

  void Set_Error(const char* what);

  int fd_ = -1;
  struct archive* archive_ = nullptr;
  Member_Source data_;
  std::string error_;
};

}  // namespace quendle

#endif
