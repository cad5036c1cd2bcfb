/*
 * Delivers bytes from a descriptor, from memory or from another source through one read call, and
 * stacks such sources so that gzip input is decoded on the way. Decoded_Source takes the first
 * bytes off the raw source, puts them back in front of the rest, and lays the decompressor over
 * that when they carry the gzip magic. A read then passes down the stack, and a failure's reason
 * comes back up through error(). Wrapped sources are held by reference, so they must outlive what
 * wraps them.
 */
#include "read/Byte_Source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "read/File_Open.h"
#include "read/Gzip_Stream.h"

namespace quendle {

// ---- files ---------------------------------------------------------------------

File_Source::~File_Source() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool File_Source::open(const std::string& path) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
    owned_ = false;
  } else {
    // A FIFO without a writer opens at once, rather than in a wait that
    // nothing could cut short; reads wait in poll() instead.
    fd_ = Open_For_Reading(path, Open_Wait::No);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return false;
    }
    owned_ = true;
  }
  struct stat st;
  if (::fstat(fd_, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error_ = "is a directory";
      return false;
    }
    may_wait_ = !S_ISREG(st.st_mode);
  }
  return true;
}

bool File_Source::Wait_For_Data() {
  struct pollfd p;
  p.fd = fd_;
  p.events = POLLIN;
  for (;;) {
    p.revents = 0;
    const int rc = ::poll(&p, 1, interrupt_ ? kInterruptCheckMs : -1);
    // Data, the end (POLLHUP) or an error: the read tells which.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      error_ = std::strerror(errno);
      return false;
    }
    // Reached on a timeout (rc 0) and on EINTR alike; without a check both simply poll again.
    if (interrupt_ && interrupt_()) {
      error_ = "interrupted";
      return false;
    }
  }
}

long File_Source::read(char* buffer, std::size_t size) {
  if (fd_ < 0) {
    if (error_.empty()) error_ = "file not open";
    return -1;
  }
  if (size > static_cast<std::size_t>(LONG_MAX)) size = static_cast<std::size_t>(LONG_MAX);
  for (;;) {
    // A FIFO nobody has opened for writing yet reads as its end: only poll()
    // tells the wait for a writer from the end.
    if (may_wait_ && !Wait_For_Data()) return -1;
    const ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Covers a non-blocking descriptor not marked as waiting, for instance when fstat failed:
      // the next turn waits in poll() instead of spinning.
      may_wait_ = true;
      continue;
    }
    if (errno != EINTR) {
      error_ = std::strerror(errno);
      return -1;
    }
    if (interrupt_ && interrupt_()) {
      error_ = "interrupted";
      return -1;
    }
  }
}

// ---- memory ------------------------------------------------------------------------

long Memory_Source::read(char* buffer, std::size_t size) {
  // pos_ never passes size_, so this cannot wrap; at the end it is 0, which is also the return
  // value.
  std::size_t n = size_ - pos_;
  if (n > size) n = size;
  if (n > static_cast<std::size_t>(LONG_MAX)) n = static_cast<std::size_t>(LONG_MAX);
  std::memcpy(buffer, data_ + pos_, n);
  pos_ += n;
  return static_cast<long>(n);
}

long Prefixed_Source::read(char* buffer, std::size_t size) {
  // One read never spans both parts: with a 2-byte prefix, a request for 100 returns 2, and the
  // next goes to rest_.
  if (pos_ < prefix_.size()) {
    std::size_t n = prefix_.size() - pos_;
    if (n > size) n = size;
    std::memcpy(buffer, prefix_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  return rest_.read(buffer, size);
}

bool Decoded_Source::open() {
  std::string head;
  char two[2];
  // An input shorter than two bytes leaves a short head, which counts as not gzip and is still
  // replayed.
  while (head.size() < 2) {
    const long got = raw_.read(two, 2 - head.size());
    if (got < 0) return false;
    if (got == 0) break;
    head.append(two, static_cast<std::size_t>(got));
  }
  // Tested before the move below empties head.
  const bool gzip = Looks_Gzipped(head.data(), head.size());
  whole_.reset(new Prefixed_Source(std::move(head), raw_));
  if (gzip) gzip_.reset(new Gzip_Source(*whole_));
  return true;
}

long Decoded_Source::read(char* buffer, std::size_t size) {
  if (gzip_) return gzip_->read(buffer, size);
  return whole_ ? whole_->read(buffer, size) : raw_.read(buffer, size);
}

const std::string& Decoded_Source::error() const {
  if (gzip_) return gzip_->error();
  return raw_.error();
}

bool Looks_Gzipped(const char* data, std::size_t size) {
  // Where char is signed, 0x8b would read as -117 and never match without the cast.
  return size >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

bool Looks_Like_Tar(const char* data, std::size_t size) {
  // 263 bytes reach the NUL at offset 262; the GNU form ends at 265, so it needs its own size
  // check.
  if (size < 263 || std::memcmp(data + 257, "ustar", 5) != 0) return false;
  if (data[262] == '\0') return true;
  return size >= kTarMagicEnd && std::memcmp(data + 262, "  \0", 3) == 0;
}

// ---- gzip ------------------------------------------------------------------------------

// The build's default decoder behind the framing both decoders share.
struct Gzip_Source::State {
  explicit State(Byte_Source& compressed) : stream(compressed, Default_Gzip_Decoder()) {}
  Gzip_Stream stream;
};

Gzip_Source::Gzip_Source(Byte_Source& compressed) : state_(new State(compressed)) {}

// Defined here because unique_ptr can delete State only where its type is complete.
Gzip_Source::~Gzip_Source() = default;

long Gzip_Source::read(char* buffer, std::size_t size) {
  const long got = state_->stream.read(buffer, size);
  if (got < 0) error_ = state_->stream.error();
  return got;
}

}  // namespace quendle
