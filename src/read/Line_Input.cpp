#include "read/Line_Input.h"

#include <cstring>

namespace quendle {

namespace {
// Reads start small, since a typical entry is read only up to its first
// chain, and grow for long files. 256 KiB reads a 640 MB file as fast as
// 1 MiB did and keeps 0.75 MB less in memory per file in flight.
const std::size_t kFirstChunk = 1 << 16;
const std::size_t kChunk = 1 << 18;
const std::size_t kGrowAfter = 1 << 19;
}  // namespace

Line_Input::Line_Input(Byte_Source& source, Mode mode, std::size_t limit)
    : source_(source), mode_(mode), limit_(limit) {}

bool Line_Input::Next_Slow(const char*& data, std::size_t& length) {
  if (replay_) {
    replay_ = false;
    data = last_data_;
    length = last_length_;
    line_number_++;
    return true;
  }
  if (failed()) return false;
  for (;;) {
    if (pos_ < end_) {
      const char* start = chunk_.get() + pos_;
      const std::size_t avail = end_ - pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
      const std::size_t piece = nl ? static_cast<std::size_t>(nl - start) : avail;
      pos_ += nl ? piece + 1 : piece;
      if (nl && !carrying_) {
        if (mode_ == Mode::Strict && piece > limit_) {
          too_long_ = true;
          error_ = "line " + std::to_string(line_number_ + 1) + " is longer than " +
                   std::to_string(limit_) + " bytes";
          return false;
        }
        data = last_data_ = start;
        length = last_length_ = piece;
        line_number_++;
        return true;
      }
      if (!Append_Carry(start, piece)) return false;
      if (nl) {
        // Kept after a whole line for next_with_end; not counted in it.
        if (carry_.size() == carry_length_) carry_.push_back('\n');
        break;
      }
      continue;
    }
    if (!Refill()) {
      if (failed()) return false;
      if (!carrying_) return false;
      unended_ = true;
      break;
    }
  }
  carrying_ = false;
  data = last_data_ = carry_.data();
  length = last_length_ = carry_length_;
  line_number_++;
  return true;
}

void Line_Input::unread() {
  replay_ = true;
  line_number_--;
}

bool Line_Input::Append_Carry(const char* start, std::size_t piece) {
  if (!carrying_) {
    carrying_ = true;
    carry_length_ = 0;
    carry_.clear();
  }
  if (mode_ == Mode::Strict && carry_length_ + piece > limit_) {
    too_long_ = true;
    error_ = "line " + std::to_string(line_number_ + 1) + " is longer than " +
             std::to_string(limit_) + " bytes";
    return false;
  }
  if (carry_.size() < limit_) {
    const std::size_t room = limit_ - carry_.size();
    carry_.append(start, piece < room ? piece : room);
  }
  carry_length_ += piece;
  return true;
}

bool Line_Input::Refill() {
  if (eof_) return false;
  if (bytes_read_ >= deadline_) {
    error_ = watch_reason_;
    return false;
  }
  if (!chunk_) {
    chunk_size_ = kFirstChunk;
    chunk_.reset(new char[chunk_size_]);
  } else if (chunk_size_ < kChunk && bytes_read_ >= kGrowAfter) {
    chunk_.reset(new char[kChunk]);
    chunk_size_ = kChunk;
  }
  // A source may hand out fewer bytes than asked for before its end (a pipe,
  // a decompressor); only 0 means the end.
  const long got = source_.read(chunk_.get(), chunk_size_);
  pos_ = 0;
  end_ = 0;
  if (got < 0) {
    error_ = source_.error().empty() ? "read failed" : source_.error();
    return false;
  }
  if (got == 0) {
    eof_ = true;
    return false;
  }
  end_ = static_cast<std::size_t>(got);
  bytes_read_ += end_;
  return true;
}

}  // namespace quendle
