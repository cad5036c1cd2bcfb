// Gzip for tests and fuzz checks: the given bytes as one gzip member (zlib,
// any level 0-9 and strategy; an empty string comes back if zlib fails), and
// a gzip file's text as zlib reads it.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace quendle_test {

inline std::string Gzip_Member(const char* data, std::size_t size, int level = 6,
                               int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, strategy) != Z_OK) return std::string();
  // deflateBound is enough for a single deflate call with Z_FINISH.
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

inline std::string Gzip_Member(const std::string& bytes, int level = 6, int strategy = Z_DEFAULT_STRATEGY) {
  return Gzip_Member(bytes.data(), bytes.size(), level, strategy);
}

// "<cannot open>" when zlib cannot open the file.
inline std::string Gunzip_File(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<cannot open>";
  std::string text;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return text;
}

}  // namespace quendle_test
