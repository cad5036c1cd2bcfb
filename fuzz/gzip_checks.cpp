#include "gzip_checks.h"

#include <zlib.h>

#include <string>

#include "read/Gzip_Stream.h"
#include "gzip_bytes.h"
#include "piece_source.h"

namespace {

using quendle::Gzip_Decoder;

// Output beyond this is not compared: a small input may inflate to a lot.
// Reads of a few bytes each stop sooner, as millions of them would take most
// of the run's time and find nothing more than the first thousands.
const std::size_t kOutputLimit = 1 << 20;
const std::size_t kReadsLimit = 1 << 13;
// How far apart the decoders may stop on a cut stream: two longest matches
// and then some.
const std::size_t kCutSlack = 1024;

using quendle_test::Piece_Source;

struct Decoded {
  std::string bytes;
  std::string error;
  bool operator==(const Decoded& o) const { return bytes == o.bytes && error == o.error; }
};

// `expected_size`: the text the stream must give back, which is read whole
// whatever the limits.
Decoded Decode(const std::string& gz, Gzip_Decoder decoder, std::size_t in_piece, std::size_t out_piece,
               std::size_t expected_size = 0) {
  Piece_Source source(gz, in_piece);
  quendle::Gzip_Stream stream(source, decoder);
  Decoded d;
  std::string buffer(out_piece, '\0');
  std::size_t limit = out_piece < kOutputLimit / kReadsLimit ? out_piece * kReadsLimit : kOutputLimit;
  if (limit <= expected_size) limit = expected_size + 1;
  while (d.bytes.size() < limit) {
    const long got = stream.read(&buffer[0], out_piece);
    if (got < 0) {
      d.error = stream.error();
      if (d.error.empty()) d.error = "(failure without a reason)";
      // A failed stream stays failed.
      if (stream.read(&buffer[0], out_piece) != -1) d.error += " (then read again)";
      break;
    }
    if (got == 0) break;
    if (static_cast<std::size_t>(got) > out_piece) {
      d.error = "(more bytes than asked for)";
      break;
    }
    d.bytes.append(buffer, 0, static_cast<std::size_t>(got));
  }
  return d;
}

std::string Show(const Decoded& d) {
  return std::to_string(d.bytes.size()) + " bytes, " + (d.error.empty() ? "no failure" : d.error);
}

// The bytes `s` and `intact` share as far as the shorter goes.
bool Agree(const std::string& s, const std::string& intact) {
  const std::size_t n = s.size() < intact.size() ? s.size() : intact.size();
  return s.compare(0, n, intact, 0, n) == 0;
}

// Both decoders on `gz`; `expected` (when given) is what it must give back.
// On a cut stream ISA-L may hand out a few bytes fewer (kCutSlack).
// On damaged deflate data each decoder may hand out its own bytes before it
// notices, and may call a damaged stream that is also cut short either
// damaged or cut: there both must fail, and the bytes must agree with
// `intact` (when given: the text before the damage).
std::string Compare(const char* what, const std::string& gz, std::size_t in_piece, std::size_t out_piece,
                    const std::string* expected, const std::string* intact = nullptr) {
  const std::size_t expected_size = expected ? expected->size() : 0;
  const Decoded z = Decode(gz, Gzip_Decoder::Zlib, in_piece, out_piece, expected_size);
  if (expected && (z.bytes != *expected || !z.error.empty()))
    return std::string(what) + ": zlib gives " + Show(z) + " for " + std::to_string(expected->size()) +
           " bytes compressed";
  if (z.error.find('\n') != std::string::npos) return std::string(what) + ": reason of more than one line";
  if (!quendle::Gzip_Decoder_Built(Gzip_Decoder::Isal)) return "";
  const Decoded i = Decode(gz, Gzip_Decoder::Isal, in_piece, out_piece, expected_size);
  if (i == z) return "";
  // A cut stream: ISA-L may stop a symbol or two short of zlib, as it wants
  // a few more bits of look-ahead than the last codes need.
  if (z.error == i.error && z.error == "gzip stream is truncated") {
    const Decoded& shorter = z.bytes.size() < i.bytes.size() ? z : i;
    const Decoded& longer = z.bytes.size() < i.bytes.size() ? i : z;
    if (longer.bytes.size() - shorter.bytes.size() <= kCutSlack && Agree(longer.bytes, shorter.bytes) &&
        (!intact || Agree(longer.bytes, *intact)))
      return "";
  }
  // Damage: one decoder may notice it where the other still waits for more
  // input, so a stream both damaged and cut may be called either; and ISA-L
  // takes some deflate data that zlib calls invalid (a code set zlib refuses)
  // as a complete member, whose damaged remainder is then not gzip.
  const std::string corrupt = "corrupt gzip data", cut = "gzip stream is truncated",
                    trailing = "trailing data after the gzip stream is not gzip";
  const auto damage = [&](const std::string& e) { return e == corrupt || e == cut || e == trailing; };
  if ((z.error == corrupt && damage(i.error)) || (i.error == corrupt && damage(z.error))) {
    if (!intact || (Agree(z.bytes, *intact) && Agree(i.bytes, *intact))) return "";
  }
  // Such a code set may also carry the right bytes: ISA-L then reads the
  // member whole, its CRC and length checked, where zlib refuses it.
  if (z.error == corrupt && i.error.empty()) {
    if (!intact || (Agree(z.bytes, *intact) && Agree(i.bytes, *intact))) return "";
  }
  std::size_t same = 0;
  while (same < z.bytes.size() && same < i.bytes.size() && z.bytes[same] == i.bytes[same]) same++;
  return std::string(what) + " (" + std::to_string(gz.size()) + " bytes, pieces " + std::to_string(in_piece) +
         "/" + std::to_string(out_piece) + "): zlib " + Show(z) + "; ISA-L " + Show(i) + "; the same for " +
         std::to_string(same) + " bytes";
}

}  // namespace

std::string Check_Gzip_Input(const std::uint8_t* data, std::size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  // The first two bytes choose the pieces, the level and the cut; the whole
  // input is also taken as it is.
  static const std::size_t kIn[] = {1, 2, 7, 64, 1000, 1 << 16};
  static const std::size_t kOut[] = {1, 3, 100, 1 << 14, 1 << 16};
  const unsigned a = size > 0 ? data[0] : 0;
  const unsigned b = size > 1 ? data[1] : 0;
  const std::size_t in_piece = kIn[a % 6];
  const std::size_t out_piece = kOut[(a / 6) % 5];
  std::string m = Compare("as given", all, in_piece, out_piece, nullptr);
  if (!m.empty()) return m;

  const std::string body = size > 2 ? all.substr(2) : std::string();
  // A valid member header with the bytes as deflate data.
  static const char kHeader[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03";
  m = Compare("junk as deflate data", std::string(kHeader, 10) + body, in_piece, out_piece, nullptr);
  if (!m.empty()) return m;

  static const int kStrategy[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const std::string gz = quendle_test::Gzip_Member(body, static_cast<int>(b % 10), kStrategy[(b / 10) % 5]);
  m = Compare("gzip", gz, in_piece, out_piece, &body);
  if (!m.empty()) return m;

  const std::string twice = body + body.substr(0, body.size() / 2);
  const std::string members = gz + quendle_test::Gzip_Member(body.substr(0, body.size() / 2), 1, Z_DEFAULT_STRATEGY) +
                              std::string(b % 17, '\0');
  m = Compare("two members and padding", members, in_piece, out_piece, &twice);
  if (!m.empty()) return m;

  // A cut and a changed byte, where the bytes say.
  unsigned long h = 5381;
  for (unsigned char c : body) h = h * 33 + c;
  if (!gz.empty()) {
    m = Compare("cut gzip", gz.substr(0, h % gz.size()), in_piece, out_piece, nullptr);
    if (!m.empty()) return m;
    std::string changed = gz;
    const std::size_t at = (h / 7) % gz.size();
    changed[at] ^= static_cast<char>(1 + (h >> 8) % 255);
    const std::string intact = Decode(gz.substr(0, at), Gzip_Decoder::Zlib, 1 << 16, 1 << 16).bytes;
    m = Compare("changed gzip", changed, in_piece, out_piece, nullptr, &intact);
    if (!m.empty()) return m;
  }
  return "";
}
