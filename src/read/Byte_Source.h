// Byte_Source: where the bytes of a structure file come from (a file, a
// pipe, memory, a gzip stream over any of these), kept apart from the
// formats' rules.
//
// A source hands out bytes in order until its end; a failed read reports a
// one-line reason. Gzip_Source decompresses another source as a stream
// (concatenated members included) with ISA-L, or zlib where the build has no
// ISA-L, and checks every member's CRC and length, so a truncated or corrupt
// stream is a failure, never a short file. What was decoded before a failure
// is handed out first; the failure comes with the next read.
#ifndef QUENDLE_BYTE_SOURCE_H
#define QUENDLE_BYTE_SOURCE_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace quendle {

class Byte_Source {
public:
  virtual ~Byte_Source() = default;
  // Up to `size` bytes into `buffer`: the number read, 0 at the end, -1 on
  // failure (then error() says why).
  virtual long read(char* buffer, std::size_t size) = 0;
  virtual const std::string& error() const { return error_; }

protected:
  std::string error_;
};

// A file opened by path, or standard input when path is "-".
//
// Opening never waits: a FIFO without a writer opens at once, and a read
// from anything but a regular file (a FIFO, pipe, socket or device) waits
// for data in poll(), where an interrupt check can end the wait.
class File_Source : public Byte_Source {
public:
  File_Source() = default;
  ~File_Source() override;
  File_Source(const File_Source&) = delete;
  File_Source& operator=(const File_Source&) = delete;

  // False when the file cannot be opened (error() says why: the system's
  // reason, or "is a directory").
  bool open(const std::string& path);
  long read(char* buffer, std::size_t size) override;

  // Asked about every `kInterruptCheckMs` while a read waits for data, and
  // when a signal cuts a wait short; true ends the wait, and the read fails
  // with "interrupted". Without one a read waits as long as it takes.
  void set_interrupt(std::function<bool()> check) { interrupt_ = std::move(check); }
  static constexpr int kInterruptCheckMs = 100;

private:
  bool Wait_For_Data();

  int fd_ = -1;
  bool owned_ = false;
  bool may_wait_ = false;  // not a regular file: poll before reading
  std::function<bool()> interrupt_;
};

// Bytes the caller keeps alive.
class Memory_Source : public Byte_Source {
public:
  Memory_Source(const char* data, std::size_t size) : data_(data), size_(size) {}
  long read(char* buffer, std::size_t size) override;

private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Replays bytes already taken from a source (to look at its start), then
// the rest of that source.
class Prefixed_Source : public Byte_Source {
public:
  Prefixed_Source(std::string prefix, Byte_Source& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  long read(char* buffer, std::size_t size) override;
  const std::string& error() const override { return rest_.error(); }

private:
  std::string prefix_;
  std::size_t pos_ = 0;
  Byte_Source& rest_;
};

// The decompressed bytes of a gzip stream.
class Gzip_Source : public Byte_Source {
public:
  explicit Gzip_Source(Byte_Source& compressed);
  ~Gzip_Source() override;
  Gzip_Source(const Gzip_Source&) = delete;
  Gzip_Source& operator=(const Gzip_Source&) = delete;
  long read(char* buffer, std::size_t size) override;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// A source whose first two bytes tell whether it is gzip (1f 8b): its bytes
// as they come, or decompressed. open() takes those two bytes (a source may
// hand them out one by one); reads then give the decoded bytes, the two
// included. Every reader that takes gzip by content opens its bytes here.
class Decoded_Source : public Byte_Source {
public:
  explicit Decoded_Source(Byte_Source& raw) : raw_(raw) {}
  // False when the first bytes cannot be read (error() says why).
  bool open();
  bool compressed() const { return gzip_ != nullptr; }
  long read(char* buffer, std::size_t size) override;
  const std::string& error() const override;

private:
  Byte_Source& raw_;
  std::unique_ptr<Prefixed_Source> whole_;
  std::unique_ptr<Gzip_Source> gzip_;
};

// True when the bytes start with the gzip magic (1f 8b).
bool Looks_Gzipped(const char* data, std::size_t size);

// Bytes a tar header needs before it can be told (Looks_Like_Tar).
const std::size_t kTarMagicEnd = 265;

// True when the bytes start with a tar header: the magic "ustar" at offset
// 257, followed as POSIX writes it (NUL) or as GNU tar does ("  " NUL). Text
// holds no NUL, so no structure file is taken for an archive.
bool Looks_Like_Tar(const char* data, std::size_t size);

}  // namespace quendle

#endif
