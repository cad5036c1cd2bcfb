// Line_Input: the lines of a Byte_Source, for the format readers and the
// annotated copies.
//
// A line is the bytes up to a line feed (which is not part of it, unless
// asked for with next_with_end); the last line counts even without one. Two modes keep memory bounded whatever the
// file holds:
//   - keep mode (PDB): only the first `limit` bytes of a line are kept, its
//     full length is still reported;
//   - strict mode (mmCIF): a line longer than `limit` bytes is a failure.
// Line numbers count from 1 in the decompressed text.
//
// A watch bounds the text a reader goes through without finding what it
// looks for, so that input that never ends (a link to /dev/zero, a pipe that
// floods) ends in a failure instead of being read for ever. It is checked
// only when a new chunk is read, never per line.
#ifndef QUENDLE_LINE_INPUT_H
#define QUENDLE_LINE_INPUT_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "read/Byte_Source.h"

namespace quendle {

class Line_Input {
public:
  enum class Mode { Keep, Strict };

  Line_Input(Byte_Source& source, Mode mode, std::size_t limit);

  // The next line: `data` holds min(length, limit) valid bytes, valid until
  // the next call. False at the end or on failure (then failed() is true).
  bool next(const char*& data, std::size_t& length) {
    // Most calls find a whole line in the chunk.
    if (!replay_ && !carrying_ && pos_ < end_ && error_.empty()) {
      const char* start = chunk_.get() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      if (nl) {
        const std::size_t piece = static_cast<std::size_t>(nl - start);
        if (mode_ != Mode::Strict || piece <= limit_) {
          pos_ += piece + 1;
          data = last_data_ = start;
          length = last_length_ = piece;
          line_number_++;
          return true;
        }
      }
    }
    return Next_Slow(data, length);
  }

  // As next(), with the line feed that ends the line held after its bytes
  // and counted in `length`; only an unended last line has none. For
  // copies of the text as it was (a carriage return stays in the line too).
  bool next_with_end(const char*& data, std::size_t& length) {
    if (!next(data, length)) return false;
    if (!unended_) length++;
    return true;
  }

  // Hands out the last line once more on the next call.
  void unread();

  long long line_number() const { return line_number_; }
  bool failed() const { return !error_.empty(); }
  // The reason of a failure (a read error, or a line over the limit).
  const std::string& error() const { return error_; }
  // The failure is a line over the limit (strict mode).
  bool too_long() const { return too_long_; }

  // Lines already consumed before this input took over (they count).
  void set_line_number(long long n) { line_number_ = n; }

  // Starts a watch: once `first` bytes have been read with no renew_watch()
  // call, and afterwards once `window` bytes have been read since the last
  // one, the next read fails with `reason` (at a chunk's end, so a little
  // more may be read).
  void watch(std::size_t first, std::size_t window, std::string reason) {
    deadline_ = bytes_read_ + first;
    window_ = window;
    watch_reason_ = std::move(reason);
  }
  // What the reader looks for is here: the window starts again.
  void renew_watch() { deadline_ = bytes_read_ + window_; }
  // The rest of the reading is bounded otherwise: no watch any more.
  void end_watch() {
    deadline_ = kNoDeadline;
    window_ = kNoDeadline;
  }

private:
  bool Next_Slow(const char*& data, std::size_t& length);
  bool Refill();
  bool Append_Carry(const char* start, std::size_t piece);

  Byte_Source& source_;
  Mode mode_;
  std::size_t limit_;
  std::unique_ptr<char[]> chunk_;
  std::size_t chunk_size_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t bytes_read_ = 0;
  bool eof_ = false;
  std::string carry_;
  std::size_t carry_length_ = 0;
  bool carrying_ = false;
  const char* last_data_ = nullptr;
  std::size_t last_length_ = 0;
  bool replay_ = false;
  // The last line ran to the end of the text without a line feed; no line
  // can follow it, so only the slow path ever sets this.
  bool unended_ = false;
  bool too_long_ = false;
  long long line_number_ = 0;
  std::string error_;
  // Far beyond any file, and no overflow when added to a byte count.
  static constexpr std::size_t kNoDeadline = std::size_t{1} << 62;
  std::size_t deadline_ = kNoDeadline;
  std::size_t window_ = kNoDeadline;
  std::string watch_reason_;
};

}  // namespace quendle

#endif
