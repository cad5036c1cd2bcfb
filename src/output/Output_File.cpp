/*
 * Carries bytes from write() to a target through a buffer, an optional deflate step and an
 * optional holding store. A regular or absent target is built as a temporary file and renamed into
 * place, while anything else is written through its own descriptor. The calls run open(), write(),
 * finish(), publish(), with commit() joining the last two; abandon(), which the destructor also
 * calls, drops whatever is unpublished. The first failure stays in error_, and write(), finish()
 * and publish() then return false until open() clears it.
 */
#include "output/Output_File.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "output/Output_Path.h"
#include "output/Text_Encoding.h"

namespace quendle {

namespace {

// A threshold, not a limit: write() appends its whole argument first, so the buffer can grow past
// this before it is drained.
const std::size_t kFlushAt = 1 << 20;
// Held bytes past this go to an unnamed temporary file.
const std::size_t kHoldInMemory = 1 << 20;

// Writes all of it, again after an interruption; false with errno set.
bool Write_Fully(int fd, const char* data, std::size_t size, bool* some = nullptr) {
  // A write may take only part of the data: if 4 of 10 bytes go out, the next call starts at data
  // + 4 with 6 left. `some` is set even when a later call fails, so the caller knows that bytes
  // got out.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n > 0 && some) *some = true;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Setting bit 0x20 lowers an ASCII letter: 'G' (0x47) becomes 'g' (0x67).
bool Is_Gzip_Name(const std::string& path) {
  const std::size_t n = path.size();
  return n >= 3 && path[n - 3] == '.' && (path[n - 2] | 0x20) == 'g' && (path[n - 1] | 0x20) == 'z';
}

struct Output_File::Gzip {
  z_stream stream{};
  // Set only once deflateInit2 has succeeded, so the destructor does not end a stream that was
  // never started.
  bool ready = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(1 << 16);
  ~Gzip() {
    if (ready) deflateEnd(&stream);
  }
};

// Bytes of an in-place output kept until it is published: in memory, and
// past kHoldInMemory in a file without a name (nothing to clean up).
struct Output_File::Held {
  // The newest held bytes. Whatever is in the spill file came before them, so publishing sends the
  // spill first.
  std::string memory;
  int spill = -1;
  std::string spill_dir;
  ~Held() {
    if (spill >= 0) ::close(spill);
  }
};

Output_File::Output_File() = default;

Output_File::~Output_File() { abandon(); }

bool Output_File::Fail(const char* what, int error_number) {
  // Only the first message is kept, since later failures tend to follow from it. The result is
  // false so that callers can return it directly.
  if (error_.empty()) error_ = std::string(what) + " " + name_ + ": " + std::strerror(error_number);
  return false;
}

bool Output_File::open(const std::string& path, const Output_Options& options) {
  abandon();
  kind_ = Kind::Closed;
  finished_ = false;
  delivered_ = false;
  error_.clear();
  const bool standard_output = path == "-";
  name_ = standard_output ? std::string("standard output") : Escaped(path);
  struct stat st;
  // stat follows links, so a link to a device is opened in place, while a dangling link counts as
  // absent and is handled as a replacement.
  const bool exists = !standard_output && ::stat(path.c_str(), &st) == 0;
  bool ok;
  if (exists && S_ISDIR(st.st_mode))
    ok = Fail("cannot open", EISDIR);
  else if (standard_output || (exists && !S_ISREG(st.st_mode)))
    ok = Open_In_Place(path, standard_output);
  else
    ok = Open_Replacement(path, exists, exists ? st.st_mode & 07777 : 0);
  if (!ok) return false;
  // A replacement needs no holding, because its target does not change before the rename.
  if (options.hold_in_place && in_place()) held_.reset(new Held);
  if (options.gzip) {
    gzip_.reset(new Gzip);
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&gzip_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      gzip_.reset();
      Fail("cannot open", ENOMEM);
      abandon();
      return false;
    }
    gzip_->ready = true;
  }
  return true;
}

bool Output_File::Open_In_Place(const std::string& path, bool standard_output) {
  if (standard_output) {
    fd_ = STDOUT_FILENO;
    // Keeps abandon() from closing the process's standard output; publish() does close it.
    owned_ = false;
  } else {
    // A device or a FIFO: written as it is (opening a FIFO waits for its reader).
    do {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return Fail("cannot open", errno);
    owned_ = true;
  }
  kind_ = Kind::In_Place;
  return true;
}

bool Output_File::Open_Replacement(const std::string& path, bool exists, unsigned mode) {
  // One that may not be written is not replaced either.
  if (exists && ::access(path.c_str(), W_OK) != 0) return Fail("cannot open", errno);
  // The temporary file goes beside the resolved target, since rename works only within one file
  // system. For /d/a.tsv the template is /d/.a.tsv.tmp-XXXXXX, and mkostemp fills in the X's in
  // the prepared buffer itself, so the listed name is the real one.
  target_ = Resolve_Output_Path(path);
  const std::size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  const std::string temp = dir + "." + base + ".tmp-XXXXXX";
  if (temp.size() >= PATH_MAX) return Fail("cannot open", ENAMETOOLONG);
  char* name = temporary_.prepare(temp);
  int error_number = 0;
  {
    // The file exists only while the handler knows its name.
    Stop_Cleanup_Lock lock;
    fd_ = ::mkostemp(name, O_CLOEXEC);
    if (fd_ >= 0)
      temporary_.list(Stop_Cleanup_Name::Kind::File);
    else
      error_number = errno;
  }
  if (fd_ < 0) return Fail("cannot open", error_number);
  owned_ = true;
  kind_ = Kind::Replace;
  if (!exists) {
    // The umask can be read only by setting it, so it is put back at once. With a mask of 022, a
    // new file gets 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // mkostemp creates the file with mode 0600, so the wanted permissions have to be set explicitly.
  if (::fchmod(fd_, mode) != 0) {
    Fail("cannot open", errno);
    abandon();
    return false;
  }
  return true;
}

bool Output_File::Write_Target(const char* data, std::size_t size) {
  bool some = false;
  const bool ok = Write_Fully(fd_, data, size, &some);
  // Counts a partial write too, as bytes sent in place cannot be taken back. Bytes in a temporary
  // file count only after the rename.
  if (some && in_place()) delivered_ = true;
  return ok || Fail("cannot write", errno);
}

bool Output_File::Emit(const char* data, std::size_t size) {
  if (size == 0) return true;
  if (!held_) return Write_Target(data, size);
  Held& held = *held_;
  // Held bytes gather in memory and move to the spill file as a whole on reaching 1 MiB, so after
  // each success less than that remains in memory.
  held.memory.append(data, size);
  if (held.memory.size() < kHoldInMemory) return true;
  if (held.spill < 0) {
    const char* dir = std::getenv("TMPDIR");
    held.spill_dir = dir && *dir ? dir : "/tmp";
    // O_TMPFILE makes a file with no directory entry, which the system frees when the descriptor
    // closes.
    held.spill = ::open(held.spill_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (held.spill < 0) {
      // No unnamed files there: a named one, removed at once (a stop
      // between the two waits for the lock).
      std::string name = held.spill_dir + "/.quendle-held-XXXXXX";
      int error_number = 0;
      {
        Stop_Cleanup_Lock lock;
        held.spill = ::mkostemp(&name[0], O_CLOEXEC);
        if (held.spill >= 0) ::unlink(name.c_str());
        // Releasing the lock could change errno, so the reason is saved inside the scope and
        // restored for the message below.
        error_number = errno;
      }
      errno = error_number;
    }
  }
  if (held.spill < 0 || !Write_Fully(held.spill, held.memory.data(), held.memory.size())) {
    if (error_.empty())
      error_ = "cannot keep " + name_ + " until the run ends: " + Escaped(held.spill_dir) + ": " +
               std::strerror(errno);
    return false;
  }
  held.memory.clear();
  return true;
}

bool Output_File::Drain(bool finish) {
  if (!gzip_) {
    const bool ok = Emit(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }
  z_stream& z = gzip_->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(buffer_.data()));
  z.avail_in = static_cast<uInt>(buffer_.size());
  int status;
  bool ok = true;
  // A full output block (avail_out == 0) means deflate may have more to give, so it runs again;
  // room left over means the input is used up. When finishing, the loop also waits for
  // Z_STREAM_END, because the gzip trailer is complete only then.
  do {
    z.next_out = gzip_->out.data();
    z.avail_out = static_cast<uInt>(gzip_->out.size());
    status = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) {
      ok = Fail("cannot write", EIO);
      break;
    }
    const std::size_t have = gzip_->out.size() - z.avail_out;
    if (!Emit(reinterpret_cast<const char*>(gzip_->out.data()), have)) {
      ok = false;
      break;
    }
  } while (z.avail_out == 0 || (finish && status != Z_STREAM_END));
  buffer_.clear();
  return ok;
}

bool Output_File::write(const char* data, std::size_t size) {
  if (failed()) return false;
  if (fd_ < 0 || finished_) return Fail("cannot write", EBADF);
  buffer_.append(data, size);
  if (buffer_.size() >= kFlushAt) return Drain(false);
  return true;
}

bool Output_File::finish() {
  if (failed()) return false;
  if (finished_) return true;
  if (fd_ < 0) return Fail("cannot write", EBADF);
  if (!Drain(true)) return false;
  if (replaces()) {
    // Synced before the rename, so that a crash cannot leave the target's name on a file whose
    // data never reached the disk.
    if (::fsync(fd_) != 0) return Fail("cannot write", errno);
    const int fd = fd_;
    // Forgotten before the close, so that a later abandon() cannot close a descriptor number that
    // may since have been reused. An interrupted close counts as done and is not retried.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Fail("cannot write", errno);
  }
  finished_ = true;
  return true;
}

bool Output_File::Publish_Held() {
  Held& held = *held_;
  if (held.spill >= 0) {
    // The spill's offset stands at its end after the writes, so it is rewound before reading.
    if (::lseek(held.spill, 0, SEEK_SET) != 0) return Fail("cannot write", errno);
    std::vector<char> chunk(1 << 20);
    for (;;) {
      const ssize_t n = ::read(held.spill, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("cannot write", errno);
      if (n == 0) break;
      if (!Write_Target(chunk.data(), static_cast<std::size_t>(n))) return false;
    }
  }
  return Write_Target(held.memory.data(), held.memory.size());
}

bool Output_File::publish() {
  if (!finish()) return false;
  if (in_place()) {
    // finish() leaves an in-place descriptor open, so a missing one here means that an earlier
    // publish() closed it.
    if (fd_ < 0) return true;  // published already
    if (held_ && !Publish_Held()) return false;
    held_.reset();
    // Standard output is closed too: a delayed write error shows only there.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Fail("cannot write", errno);
    return true;
  }
  bool renamed;
  {
    Stop_Cleanup_Lock lock;
    renamed = rename_into_place();
  }
  return renamed || Fail("cannot write", rename_error_);
}

bool Output_File::rename_into_place() {
  if (!temporary_.listed()) return true;  // published already
  // The name goes off the list with the rename, under the caller's lock: a
  // handler must not remove the name once it is no longer the temporary
  // file's.
  if (::rename(temporary_.path(), target_.c_str()) != 0) {
    rename_error_ = errno;
    return false;
  }
  temporary_.withdraw();
  delivered_ = true;
  return true;
}

bool Output_File::commit() {
  if (finish() && publish()) return true;
  abandon();
  return false;
}

void Output_File::abandon() {
  // The error, name and kind are left alone, so the caller can still report what failed. After a
  // publish no temporary name is listed, so nothing is removed.
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
  if (temporary_.listed()) {
    // The removal and the withdrawal share one lock, so the handler does not act on a name that
    // another file may have taken.
    Stop_Cleanup_Lock lock;
    ::unlink(temporary_.path());
    temporary_.withdraw();
  }
  held_.reset();
  gzip_.reset();
  buffer_.clear();
}

}  // namespace quendle
