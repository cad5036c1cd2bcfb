#include "Byte_Source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "File_Open.h"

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
  std::size_t n = size_ - pos_;
  if (n > size) n = size;
  if (n > static_cast<std::size_t>(LONG_MAX)) n = static_cast<std::size_t>(LONG_MAX);
  std::memcpy(buffer, data_ + pos_, n);
  pos_ += n;
  return static_cast<long>(n);
}

long Prefixed_Source::read(char* buffer, std::size_t size) {
  if (pos_ < prefix_.size()) {
    std::size_t n = prefix_.size() - pos_;
    if (n > size) n = size;
    std::memcpy(buffer, prefix_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  return rest_.read(buffer, size);
}

bool Looks_Gzipped(const char* data, std::size_t size) {
  return size >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

bool Looks_Like_Tar(const char* data, std::size_t size) {
  if (size < 263 || std::memcmp(data + 257, "ustar", 5) != 0) return false;
  if (data[262] == '\0') return true;
  return size >= kTarMagicEnd && std::memcmp(data + 262, "  \0", 3) == 0;
}

// ---- gzip ------------------------------------------------------------------------------

struct Gzip_Source::State {
  z_stream z{};
  bool initialised = false;
  bool finished = false;      // the last member ended and nothing follows
  bool input_done = false;    // the compressed source is at its end
  bool member_ended = false;  // a member ended; another may follow
  unsigned char in[1 << 16];
};

Gzip_Source::Gzip_Source(Byte_Source& compressed) : state_(new State), compressed_(compressed) {
  // 16 + 15: gzip wrapper only, largest window.
  if (inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK) state_->initialised = true;
}

Gzip_Source::~Gzip_Source() {
  if (state_->initialised) inflateEnd(&state_->z);
}

long Gzip_Source::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.initialised) {
    error_ = "cannot start the gzip decompressor";
    return -1;
  }
  if (!error_.empty()) return -1;
  if (s.finished || size == 0) return 0;
  if (size > UINT_MAX) size = UINT_MAX;
  s.z.next_out = reinterpret_cast<Bytef*>(buffer);
  s.z.avail_out = static_cast<uInt>(size);
  while (s.z.avail_out > 0) {
    if (s.z.avail_in == 0 && !s.input_done) {
      const long got = compressed_.read(reinterpret_cast<char*>(s.in), sizeof s.in);
      if (got < 0) {
        error_ = compressed_.error();
        return -1;
      }
      if (got == 0) {
        s.input_done = true;
      } else {
        s.z.next_in = s.in;
        s.z.avail_in = static_cast<uInt>(got);
      }
    }
    if (s.member_ended) {
      // What follows a member: another member, zero padding, or the end.
      while (s.z.avail_in > 0 && *s.z.next_in == 0) {
        s.z.next_in++;
        s.z.avail_in--;
      }
      if (s.z.avail_in == 0) {
        if (s.input_done) {
          s.finished = true;
          break;
        }
        continue;
      }
      if (s.z.avail_in < 2 && !s.input_done) {
        // Need the second magic byte: keep what is here and read more.
        s.in[0] = *s.z.next_in;
        const long got = compressed_.read(reinterpret_cast<char*>(s.in) + 1, sizeof s.in - 1);
        if (got < 0) {
          error_ = compressed_.error();
          return -1;
        }
        if (got == 0) s.input_done = true;
        s.z.next_in = s.in;
        s.z.avail_in = 1 + static_cast<uInt>(got);
      }
      if (s.z.avail_in < 2 || s.z.next_in[0] != 0x1f || s.z.next_in[1] != 0x8b) {
        error_ = "trailing data after the gzip stream is not gzip";
        return -1;
      }
      inflateReset(&s.z);
      s.member_ended = false;
    }
    if (s.z.avail_in == 0 && s.input_done) {
      error_ = "gzip stream is truncated";
      return -1;
    }
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.member_ended = true;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // No progress possible without more input.
      if (s.z.avail_in == 0 && !s.input_done) continue;
      error_ = "gzip stream is truncated";
      return -1;
    }
    if (rc == Z_MEM_ERROR) {
      error_ = "out of memory while decompressing";
      return -1;
    }
    error_ = std::string("corrupt gzip data: ") + (s.z.msg ? s.z.msg : "invalid stream");
    return -1;
  }
  return static_cast<long>(size - s.z.avail_out);
}

}  // namespace quendle
