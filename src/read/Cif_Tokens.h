// Cif_Tokens: how CIF 1.1 text is cut into tokens, the same for the mmCIF
// reader and for the annotated copies, so that both see the same tags,
// reserved words and values. Tags and reserved words match in any case;
// values are bare or quoted (a text field is the caller's, since only a ';'
// at the very start of a line opens one); '#' at a token's start opens a
// comment. Header only: the reader's hot loop calls these per token. The
// functions are static and only those marked inline are, so that the
// compiler inlines them where it did while they were the reader's own (its
// speed was tuned on that code); a unit that includes this uses them all.
#ifndef QUENDLE_CIF_TOKENS_H
#define QUENDLE_CIF_TOKENS_H

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quendle {
namespace cif {

// Values are separated by blanks and tabs; a CR before the line feed is cut
// off with the line end. Other control characters (which CIF does not allow
// at all) separate values too, so that a byte test `<= 0x20` finds them all.
static inline bool Is_Space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

static inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Case-insensitive: does [p, p+n) start with the lower-case `word`?
static bool Starts_With_Word(const char* p, std::size_t n, const char* word) {
  const std::size_t k = std::strlen(word);
  if (n < k) return false;
  for (std::size_t i = 0; i < k; i++)
    if (Lower(p[i]) != word[i]) return false;
  return true;
}

static bool Equals_Word(const char* p, std::size_t n, const char* word) {
  return n == std::strlen(word) && Starts_With_Word(p, n, word);
}

enum class Kind {
  End,       // no more tokens on this line (a comment counts as its end)
  Tag,       // _category.item
  Value,     // bare or quoted
  Missing,   // bare ? or .
  Loop,      // loop_
  Data,      // data_name
  Save,      // save_name, or save_ alone (the end of a frame)
  Global,    // global_
  Stop,      // stop_
  Bad_Quote  // a quote that no quote followed by a blank closes
};

struct Token {
  Kind kind = Kind::End;
  const char* text = nullptr;  // the value, without quotes
  std::size_t size = 0;
};

// The reserved word a bare token starting with d, l, s or g may be.
static Kind Classify_Word(const char* p, std::size_t n) {
  switch (Lower(p[0])) {
    case 'd':
      if (Starts_With_Word(p, n, "data_")) return Kind::Data;
      break;
    case 'l':
      if (Equals_Word(p, n, "loop_")) return Kind::Loop;
      break;
    case 's':
      if (Starts_With_Word(p, n, "save_")) return Kind::Save;
      if (Equals_Word(p, n, "stop_")) return Kind::Stop;
      break;
    case 'g':
      if (Equals_Word(p, n, "global_")) return Kind::Global;
      break;
    default:
      break;
  }
  return Kind::Value;
}

// The next token of a line from `p`, which is left just past it. A quote
// that is not closed leaves `p` at the quote, the rest of the line as text.
static inline Token Next_Token(const char*& p, const char* end) {
  Token t;
  while (p < end && Is_Space(*p)) p++;
  if (p == end || *p == '#') {
    p = end;
    return t;
  }
  const char c = *p;
  if (c == '\'' || c == '"') {
    // A quote closes only where a blank or the line end follows it, so
    // 'O5'' style names keep their inner quotes.
    const char* q = p + 1;
    for (;;) {
      q = static_cast<const char*>(std::memchr(q, c, static_cast<std::size_t>(end - q)));
      if (!q) {
        t.kind = Kind::Bad_Quote;
        t.text = p;
        t.size = static_cast<std::size_t>(end - p);
        return t;
      }
      if (q + 1 == end || Is_Space(q[1])) break;
      q++;
    }
    t.kind = Kind::Value;
    t.text = p + 1;
    t.size = static_cast<std::size_t>(q - p - 1);
    p = q + 1;
    return t;
  }
  const char* start = p;
  while (p < end && !Is_Space(*p)) p++;
  t.text = start;
  t.size = static_cast<std::size_t>(p - start);
  if (c == '_') {
    t.kind = Kind::Tag;
  } else if (t.size == 1 && (c == '?' || c == '.')) {
    t.kind = Kind::Missing;
  } else if (t.size >= 5 && ((c | 0x20) == 'd' || (c | 0x20) == 'l' || (c | 0x20) == 's' ||
                              (c | 0x20) == 'g')) {
    t.kind = Classify_Word(start, t.size);
  } else {
    t.kind = Kind::Value;
  }
  return t;
}

// True for a line that opens with the tag of another category and holds no
// other '_' and no quote after it, such as "_cell.length_a 50.84": its
// values can be no tag, no reserved word (each has a '_') and no unclosed
// quote, so it changes nothing outside _atom_site. Most tag lines are such.
static bool Only_Other_Tag(const char* s, std::size_t n) {
  if (n == 0 || s[0] != '_') return false;
  std::size_t i = 1;
#if defined(__SSE2__)
  // Tags are long: their end is looked for 16 bytes at a time.
  const __m128i blank = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const unsigned is_blank =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, blank), blank)));
    if (is_blank != 0) {
      i += static_cast<std::size_t>(__builtin_ctz(is_blank));
      break;
    }
  }
#endif
  while (i < n && !Is_Space(s[i])) i++;
  if (Starts_With_Word(s, i, "_atom_site.")) return false;
  for (; i < n; i++) {
    const char c = s[i];
    if (c == '_' || c == '\'' || c == '"' || c == '#') return false;
  }
  return true;
}

}  // namespace cif
}  // namespace quendle

#endif  // QUENDLE_CIF_TOKENS_H
