#include "Tar_Archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "File_Open.h"

namespace quendle {

namespace {
const std::size_t kBlock = 1 << 16;
}  // namespace

Tar_Archive::Tar_Archive() : data_(*this) {}

Tar_Archive::~Tar_Archive() {
  if (archive_) archive_read_free(archive_);
  if (fd_ >= 0) ::close(fd_);
}

void Tar_Archive::Set_Error(const char* what) {
  const char* detail = archive_ ? archive_error_string(archive_) : nullptr;
  error_ = what;
  if (detail && *detail) {
    error_ += ": ";
    error_ += detail;
  }
  // libarchive's reasons may span lines; a reason is one line.
  for (char& c : error_)
    if (c == '\n' || c == '\r') c = ' ';
}

bool Tar_Archive::open(const std::string& path) {
  // Opened here, so that a missing file is named with the system's reason.
  fd_ = Open_For_Reading(path);
  if (fd_ < 0) {
    error_ = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  archive_ = archive_read_new();
  if (!archive_) {
    error_ = "out of memory";
    return false;
  }
  archive_read_support_filter_all(archive_);
  archive_read_support_format_tar(archive_);
  if (archive_read_open_fd(archive_, fd_, kBlock) != ARCHIVE_OK) {
    Set_Error("cannot open archive");
    return false;
  }
  return true;
}

Tar_Archive::Step Tar_Archive::next(Tar_Member& member) {
  if (!archive_ || !error_.empty()) return Step::Failed;
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(archive_, &entry);
  if (rc == ARCHIVE_EOF) return Step::End;
  if (rc < ARCHIVE_WARN || !entry) {
    Set_Error("cannot read archive");
    return Step::Failed;
  }
  const char* name = archive_entry_pathname(entry);
  member.name = name ? name : "";
  member.regular = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
  member.size = archive_entry_size_is_set(entry) ? static_cast<long long>(archive_entry_size(entry)) : -1;
  return Step::Member;
}

long Tar_Archive::Member_Source::read(char* buffer, std::size_t size) {
  if (size > static_cast<std::size_t>(LONG_MAX)) size = static_cast<std::size_t>(LONG_MAX);
  const la_ssize_t got = archive_read_data(owner_.archive_, buffer, size);
  if (got < 0) {
    owner_.Set_Error("cannot read archive");
    error_ = owner_.error_;
    return -1;
  }
  return static_cast<long>(got);
}

bool Tar_Archive::read_all(std::string& bytes) {
  bytes.clear();
  std::size_t used = 0;
  for (;;) {
    if (bytes.size() - used < kBlock) bytes.resize(used + kBlock);
    const long got = data_.read(&bytes[used], bytes.size() - used);
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return true;
}

}  // namespace quendle
