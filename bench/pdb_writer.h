// Writes the protein-like chain of synthetic_chain.h as a PDB file: N, CA, C,
// O and the side-chain heavy atoms of each residue (about 8 ATOM lines per
// residue, 81 bytes each), a few header records, TER and END. Residue numbers
// stay distinct past 9999 with hybrid-36 (A000 ... ZZZZ, then a000 ... zzzz)
// and, past those, insertion codes (and then chain letters, all in one run
// of records); atom serial numbers past 99999 likewise.
// About one residue in a hundred carries a second, alternate-location copy of
// its atoms. The same count and seed give the same file, byte for byte.
#ifndef QUENDLE_BENCH_PDB_WRITER_H
#define QUENDLE_BENCH_PDB_WRITER_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "synthetic_chain.h"

namespace synthetic {
namespace detail {

const char kDigits36Upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kDigits36Lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Hybrid-36 text of v in `width` columns: decimal while it fits, then base 36
// starting at A000..., then at a000...; returns false past both ranges.
inline bool Hybrid36(long long v, int width, char* out) {
  long long decimal_limit = 1;
  for (int k = 0; k < width; k++) decimal_limit *= 10;
  if (v < decimal_limit) {
    for (int k = width - 1; k >= 0; k--) {
      out[k] = (v > 0 || k == width - 1) ? static_cast<char>('0' + v % 10) : ' ';
      v /= 10;
    }
    out[width] = '\0';
    return true;
  }
  long long span = 26;
  for (int k = 1; k < width; k++) span *= 36;
  v -= decimal_limit;
  const char* digits = kDigits36Upper;
  if (v >= span) {
    v -= span;
    digits = kDigits36Lower;
    if (v >= span) return false;
  }
  long long first = 10;
  for (int k = 1; k < width; k++) first *= 36;  // value of "A000..." in base 36
  v += first;
  for (int k = width - 1; k >= 0; k--) {
    out[k] = digits[v % 36];
    v /= 36;
  }
  out[width] = '\0';
  return true;
}

// %8.3f for |v| < 10000, without the cost of printf.
inline void Fixed_8_3(double v, char* out) {
  long long t = std::llround(v * 1000.0);
  const bool negative = t < 0;
  if (negative) t = -t;
  char buf[16];
  int len = 0;
  for (int k = 0; k < 3; k++) {
    buf[len++] = static_cast<char>('0' + t % 10);
    t /= 10;
  }
  buf[len++] = '.';
  do {
    buf[len++] = static_cast<char>('0' + t % 10);
    t /= 10;
  } while (t > 0);
  if (negative) buf[len++] = '-';
  for (int k = 0; k < 8; k++) out[k] = ' ';
  for (int k = 0; k < len && k < 8; k++) out[7 - k] = buf[k];
}

class Writer {
public:
  explicit Writer(std::FILE* f) : f_(f) { buf_.reserve(1 << 20); }
  void line(const char* s, std::size_t n) {
    buf_.append(s, n);
    if (buf_.size() > (1 << 20) - 128) flush();
  }
  // False once any write has failed.
  bool flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) ok_ = false;
    buf_.clear();
    return ok_;
  }

private:
  std::FILE* f_;
  std::string buf_;
  bool ok_ = true;
};

inline void Atom_Line(Writer& w, long long serial, const char* atom, char altloc, const char* res,
                      char chain, const char* seq, char icode, const XYZ& p,
                      const char* element) {
  char line[82];
  std::memset(line, ' ', 80);
  std::memcpy(line, "ATOM  ", 6);
  char serial_text[8];
  if (!Hybrid36(serial, 5, serial_text)) std::memcpy(serial_text, "*****", 6);
  std::memcpy(line + 6, serial_text, 5);
  // Atom names of one-letter elements start in column 14.
  const std::size_t name_len = std::strlen(atom);
  std::memcpy(line + 13, atom, name_len < 3 ? name_len : 3);
  line[16] = altloc;
  std::memcpy(line + 17, res, 3);
  line[21] = chain;
  std::memcpy(line + 22, seq, 4);
  line[26] = icode;
  Fixed_8_3(p.x, line + 30);
  Fixed_8_3(p.y, line + 38);
  Fixed_8_3(p.z, line + 46);
  std::memcpy(line + 54, altloc == ' ' ? "  1.00" : "  0.50", 6);
  std::memcpy(line + 60, " 20.00", 6);
  line[77] = element[0];
  line[80] = '\n';
  w.line(line, 81);
}

}  // namespace detail

// Writes n residues; false (with errno set by the failing call) when the file
// cannot be written.
inline bool Write_Pdb(const char* path, long long n, unsigned long long seed) {
  using namespace detail;
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const Chain chain = Make_Chain(static_cast<std::size_t>(n), seed);
  const auto& types = Residue_Types();
  Rng rng(seed ^ 0x5DEECE66Dull);
  bool ok = true;
  {
    Writer w(f);
    char text[96];
    const int header = std::snprintf(
        text, sizeof text, "%-80s\n",
        "HEADER    SYNTHETIC PROTEIN-LIKE CHAIN                                 XXXX");
    w.line(text, static_cast<std::size_t>(header));
    std::snprintf(text, sizeof text, "REMARK   1 %lld RESIDUES, SEED %llu", n, seed);
    char padded[96];
    const int r = std::snprintf(padded, sizeof padded, "%-80s\n", text);
    w.line(padded, static_cast<std::size_t>(r));

    // Residue numbers 1 ... 9999, then hybrid-36 A000 ... zzzz: 2,436,111
    // values in four columns; each further round of them gets the next
    // insertion code, and every 26 rounds the next chain letter.
    const long long per_round = 9999 + 2LL * 26 * 36 * 36 * 36;
    long long serial = 1;
    for (long long i = 0; i < n; i++) {
      const long long number = 1 + i % per_round;
      const long long round = i / per_round;
      char seq[8];
      Hybrid36(number, 4, seq);  // always fits: number <= per_round
      const char icode = round == 0 ? ' ' : static_cast<char>('A' + (round - 1) % 26);
      const char chain_id = static_cast<char>('A' + (round == 0 ? 0 : (round - 1) / 26) % 26);
      const auto& type = types[static_cast<std::size_t>(chain.type[static_cast<std::size_t>(i)])];
      const XYZ& ca = chain.ca[static_cast<std::size_t>(i)];
      const bool alternate = rng.uniform() < 0.01;
      for (int copy = 0; copy < (alternate ? 2 : 1); copy++) {
        const char altloc = alternate ? static_cast<char>('A' + copy) : ' ';
        const double shift = 0.3 * copy;
        auto near = [&](double spread) {
          return XYZ(ca.x + spread * rng.normal() + shift, ca.y + spread * rng.normal(),
                     ca.z + spread * rng.normal());
        };
        Atom_Line(w, serial++, "N", altloc, type.name, chain_id, seq, icode, near(0.9), "N");
        Atom_Line(w, serial++, "CA", altloc, type.name, chain_id, seq, icode,
                  XYZ(ca.x + shift, ca.y, ca.z), "C");
        Atom_Line(w, serial++, "C", altloc, type.name, chain_id, seq, icode, near(0.9), "C");
        Atom_Line(w, serial++, "O", altloc, type.name, chain_id, seq, icode, near(1.5), "O");
        for (const char* atom : type.side)
          Atom_Line(w, serial++, atom, altloc, type.name, chain_id, seq, icode, near(2.0), atom);
      }
    }
    const int ter = std::snprintf(padded, sizeof padded, "%-80s\n", "TER");
    w.line(padded, static_cast<std::size_t>(ter));
    const int end = std::snprintf(padded, sizeof padded, "%-80s\n", "END");
    w.line(padded, static_cast<std::size_t>(end));
    ok = w.flush();
  }
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

}  // namespace synthetic

#endif
