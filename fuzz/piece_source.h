// Piece_Source for tests and fuzz checks: a byte source over a string that
// hands out at most `piece` bytes per read, so that a reader meets its input
// cut at every place a slow file or pipe could cut it. The string must
// outlive the source.
#pragma once

#include <cstddef>
#include <string>

#include "read/Byte_Source.h"

namespace quendle_test {

class Piece_Source : public quendle::Byte_Source {
public:
  Piece_Source(const std::string& bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  long read(char* buffer, std::size_t size) override {
    std::size_t n = bytes_.size() - pos_;
    if (n > size) n = size;
    if (n > piece_) n = piece_;
    bytes_.copy(buffer, n, pos_);
    pos_ += n;
    return static_cast<long>(n);
  }

private:
  const std::string& bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

}  // namespace quendle_test
