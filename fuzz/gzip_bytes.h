// Gzip compression for tests and fuzz checks: the given bytes as one gzip
// member (zlib, any level 1-9). An empty string comes back if zlib fails.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace quendle_test {

inline std::string Gzip_Member(const char* data, std::size_t size, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
  std::string out(deflateBound(&z, static_cast<uLong>(size)) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

inline std::string Gzip_Member(const std::string& bytes, int level = 6) {
  return Gzip_Member(bytes.data(), bytes.size(), level);
}

}  // namespace quendle_test
