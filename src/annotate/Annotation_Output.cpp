/*
 * Writes an output file so that the target name shows either its old content or the complete new
 * one. Data goes through a memory buffer, and through zlib when the name ends in .gz, into a
 * temporary file beside the target, which commit renames into place. Calls run open, write as
 * often as needed, then commit; anything else ends in abandon, which removes the temporary file.
 * The first error is kept and makes later writes and the commit fail. The temporary name is also
 * published for a stop-signal handler, so changes to it happen with those signals blocked.
 */
#include "Annotation_Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Stop_Signals.h"

namespace quendle {

namespace {

const std::size_t kFlushAt = 1 << 16;

bool Ends_With_Gz(const std::string& path) {
  const std::size_t n = path.size();
  // Setting bit 0x20 folds ASCII case, so "A.GZ" is compressed too.
  return n >= 3 && path[n - 3] == '.' && (path[n - 2] | 0x20) == 'g' && (path[n - 1] | 0x20) == 'z';
}

}  // namespace

struct Annotation_Output::Deflate {
  z_stream stream{};
  // Set only after deflateInit2 succeeds, so the destructor never ends a stream that was not
  // initialised.
  bool ready = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(1 << 16);
  ~Deflate() {
    if (ready) deflateEnd(&stream);
  }
};

Annotation_Output::Annotation_Output() = default;

// After a successful commit there is no descriptor or temporary name left, so this does nothing to
// the finished file.
Annotation_Output::~Annotation_Output() { abandon(); }

void Annotation_Output::Fail(const char* what, int error_number) {
  // Only the first failure is recorded; later ones are often just its consequences.
  if (error_.empty()) error_ = std::string(what) + " " + target_ + ": " + std::strerror(error_number);
}

bool Annotation_Output::open(const std::string& path) {
  target_ = path;
  error_.clear();
  compressed_ = Ends_With_Gz(path);
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    Fail("cannot write", EISDIR);
    return false;
  }
  std::string real = path;
  if (exists) {
    // The file the name leads to is replaced, links on the way stay; one
    // that may not be written is not replaced either.
    if (::access(path.c_str(), W_OK) != 0) {
      Fail("cannot write", errno);
      return false;
    }
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      real = resolved;
      std::free(resolved);
    }
  }
  const std::size_t slash = real.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : real.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
  // The same directory keeps the rename within one file system. "out/a.gz" gives
  // "out/.a.gz.tmp-XXXXXX".
  std::string name = dir + "." + base + ".tmp-XXXXXX";
  // mkostemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // Checked before the file is created, terminator included, so the copy below cannot overrun the
  // published buffer.
  if (published_ && buffer.size() > published_size_) {
    Fail("cannot write", ENAMETOOLONG);
    return false;
  }
  {
    // A stop signal now waits until the name is where its handler looks.
    Stop_Signals_Blocked blocked;
    fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd_ < 0) {
      Fail("cannot write", errno);
      return false;
    }
    if (published_) std::memcpy(published_, buffer.data(), buffer.size());
  }
  temporary_ = buffer.data();
  real_ = real;
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    // umask can only be read by setting it, so the old value is put back at once. A mask of 022
    // gives mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // mkostemp creates the file for its owner alone; this gives it the replaced file's permissions
  // or the usual ones for a new file. From here on a failure must abandon, because a temporary
  // file exists.
  if (::fchmod(fd_, mode) != 0) {
    Fail("cannot write", errno);
    abandon();
    return false;
  }
  if (compressed_) {
    deflate_.reset(new Deflate);
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&deflate_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      Fail("cannot write", ENOMEM);
      abandon();
      return false;
    }
    deflate_->ready = true;
  }
  return true;
}

bool Annotation_Output::Write_All(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0) {
      // A signal before any byte was written is no failure, and a short write just moves done
      // forward.
      if (errno == EINTR) continue;
      Fail("cannot write", errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Annotation_Output::Flush(bool finish) {
  if (!compressed_) {
    const bool ok = Write_All(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }
  z_stream& z = deflate_->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(buffer_.data()));
  z.avail_in = static_cast<uInt>(buffer_.size());
  int status;
  // A full output block may mean more is pending, so the loop goes on; when finishing it also runs
  // until the trailer is out. Z_BUF_ERROR only says that no progress was possible and is not
  // treated as a failure.
  do {
    z.next_out = deflate_->out.data();
    z.avail_out = static_cast<uInt>(deflate_->out.size());
    status = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) {
      Fail("cannot write", EIO);
      buffer_.clear();
      return false;
    }
    const std::size_t have = deflate_->out.size() - z.avail_out;
    if (!Write_All(reinterpret_cast<const char*>(deflate_->out.data()), have)) {
      buffer_.clear();
      return false;
    }
  } while (z.avail_out == 0 || (finish && status != Z_STREAM_END));
  buffer_.clear();
  return true;
}

bool Annotation_Output::write(const char* data, std::size_t size) {
  // True may mean only that the data was buffered; a disk error can surface in a later write or in
  // commit.
  if (!error_.empty() || fd_ < 0) return false;
  buffer_.append(data, size);
  if (buffer_.size() >= kFlushAt) return Flush(false);
  return true;
}

bool Annotation_Output::commit() {
  if (!error_.empty() || fd_ < 0) {
    abandon();
    return false;
  }
  // Runs even with an empty buffer, since a gzip stream still needs its header and trailer.
  bool ok = Flush(true);
  // The content must reach the disk before the rename makes it visible under the target name.
  if (ok && ::fsync(fd_) != 0) {
    Fail("cannot write", errno);
    ok = false;
  }
  const int fd = fd_;
  // Cleared before closing so that abandon cannot close the same descriptor twice.
  fd_ = -1;
  if (::close(fd) != 0 && ok && errno != EINTR) {
    Fail("cannot write", errno);
    ok = false;
  }
  if (ok) {
    // The name is dropped with the rename: a handler must not remove the
    // name once it is the target's.
    Stop_Signals_Blocked blocked;
    if (::rename(temporary_.c_str(), real_.c_str()) == 0) {
      Drop_Temporary(true);
    } else {
      Fail("cannot write", errno);
      ok = false;
    }
  }
  if (!ok) {
    abandon();
    return false;
  }
  deflate_.reset();
  return true;
}

// Can be called repeatedly: each resource is released only if still held. The error text stays for
// the caller.
void Annotation_Output::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    Stop_Signals_Blocked blocked;
    Drop_Temporary(false);
  }
  deflate_.reset();
  buffer_.clear();
}

// Callers hold the stop signals blocked, so a handler cannot run between the unlink or rename and
// the clearing of the published name.
void Annotation_Output::Drop_Temporary(bool renamed) {
  if (!renamed) ::unlink(temporary_.c_str());
  if (published_) published_[0] = '\0';
  temporary_.clear();
}

}  // namespace quendle
