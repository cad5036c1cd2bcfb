// Letter_Pattern: the pure letter search (quendle-search --letters), which
// needs no coordinates: every window of the index whose letters, as the
// index stores them ('A'..'Q', and 'R' where a residue has no letter),
// match a pattern position by position.
//
// A pattern is a run of 1 to 40 positions, each one of
//   a letter 'A'..'R'   that letter;
//   '.'                 any letter, 'R' included;
//   '[...]'             any letter of the set (letters 'A'..'R' only).
// A window matches when it lies inside one chain (it never runs from one
// chain into the next) and every position matches. Hits carry no RMSD
// (NaN) and come in index order: the order chains were indexed, then
// position.
#ifndef QUENDLE_LETTER_PATTERN_H
#define QUENDLE_LETTER_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "search/Local_Search.h"
#include "search/Search_Index.h"

namespace quendle {

constexpr std::size_t kMaxPatternLength = kMaxQueryLength;

struct Letter_Pattern {
  std::string text;                  // as given
  std::vector<std::uint32_t> masks;  // per position: bit l for letter 'A' + l (l = 0..17)

  std::size_t size() const { return masks.size(); }
  bool matches(const char* window) const {
    for (std::size_t i = 0; i < masks.size(); i++) {
      const unsigned l = static_cast<unsigned char>(window[i]) - 'A';
      if (l > 17 || !(masks[i] >> l & 1u)) return false;
    }
    return true;
  }
};

// False with `error` set (one line, saying what is wrong where) when `text`
// is not a pattern.
bool Parse_Letter_Pattern(const std::string& text, Letter_Pattern& pattern, std::string& error);

// Every window that matches, in index order. `windows` (when given)
// counts the windows looked at.
std::vector<Search_Hit> Search_Letters(const Search_Index& index, const Letter_Pattern& pattern, int threads,
                                       std::uint64_t* windows = nullptr);

}  // namespace quendle

#endif
