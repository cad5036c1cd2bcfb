/*
 * Turns a pattern's text into one bit mask per position, then slides those masks over the chains
 * of an index. Parsing has to succeed first, because the search uses the masks without checking
 * them. The search cuts the segments into chunks, which threads draw from a shared counter. Hits
 * are kept per chunk, so they need no lock and their order does not depend on thread count or
 * timing.
 */
#include "search/Letter_Pattern.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "output/Text_Encoding.h"

namespace quendle {

// On failure `pattern` keeps the text and the masks read so far, so it must not be searched with;
// on success `error` is left untouched.
bool Parse_Letter_Pattern(const std::string& text, Letter_Pattern& pattern, std::string& error) {
  pattern = Letter_Pattern();
  pattern.text = text;
  const std::string where = "letter pattern '" + Escaped(text) + "': ";
  const auto bad = [&](std::size_t at, const std::string& what) {
    error = where + what + " at character " + std::to_string(at + 1);
    return false;
  };
  const auto letter_bit = [](char c) -> std::uint32_t {
    return c >= 'A' && c <= 'R' ? std::uint32_t{1} << (c - 'A') : 0;
  };
  constexpr std::uint32_t kAny = (std::uint32_t{1} << 18) - 1;
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '.') {
      pattern.masks.push_back(kAny);
    } else if (c == '[') {
      std::uint32_t mask = 0;
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != ']'; j++) {
        if (!letter_bit(text[j]))
          return bad(j, "'" + Escaped(text.substr(j, 1)) + "' in a set is not a letter A to R");
        mask |= letter_bit(text[j]);
      }
      if (j == text.size()) return bad(i, "a set '[' not closed by ']'");
      if (mask == 0) return bad(i, "an empty set '[]'");
      pattern.masks.push_back(mask);
      // Leaves i on the ']', which the loop's own step then passes: in "[AC]D" i goes from 0 to 3,
      // and D is read next at 4.
      i = j;
    } else if (letter_bit(c)) {
      pattern.masks.push_back(letter_bit(c));
    } else {
      return bad(i, "'" + Escaped(text.substr(i, 1)) + "' is not a letter A to R, '.' or a set [..]");
    }
  }
  // Counts positions, not characters: "[ACD]." holds two. Empty text gets through the loop and is
  // refused here.
  if (pattern.masks.empty() || pattern.masks.size() > kMaxPatternLength) {
    error = where + "a pattern holds 1 to " + std::to_string(kMaxPatternLength) + " positions, not " +
            std::to_string(pattern.masks.size());
    return false;
  }
  return true;
}

std::vector<Search_Hit> Search_Letters(const Search_Index& index, const Letter_Pattern& pattern, int threads,
                                       std::uint64_t* windows) {
  // Work in chunks of whole chains of one segment, taken in turn by the threads.
  struct Chunk {
    std::uint32_t segment;
    std::uint64_t first_chain, end_chain;
  };
  constexpr std::uint64_t kChunkResidues = 1 << 18;
  const std::vector<Index_Segment>& segments = index.segments();
  std::vector<Chunk> chunks;
  for (std::size_t s = 0; s < segments.size(); s++) {
    const Index_Segment& seg = segments[s];
    for (std::uint64_t c = 0; c < seg.chains;) {
      // A chunk takes at least one chain, so a chain longer than kChunkResidues forms a chunk
      // alone and the loop still advances.
      std::uint64_t e = c + 1;
      while (e < seg.chains && seg.chain_starts[e + 1] - seg.chain_starts[c] <= kChunkResidues) e++;
      chunks.push_back({static_cast<std::uint32_t>(s), c, e});
      c = e;
    }
  }
  const std::size_t n = pattern.size();
  const double no_rmsd = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<Search_Hit>> found(chunks.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> looked{0};
  const auto work = [&] {
    std::uint64_t count = 0;
    for (std::size_t i; (i = next++) < chunks.size();) {
      const Chunk& k = chunks[i];
      const Index_Segment& seg = segments[k.segment];
      for (std::uint64_t c = k.first_chain; c < k.end_chain; c++) {
        const std::uint64_t begin = seg.chain_starts[c], end = seg.chain_starts[c + 1];
        // Lengths are unsigned: without this test a shorter chain would wrap the count below. A
        // chain of 10 residues and a pattern of 4 give 7 windows.
        if (end - begin < n) continue;
        count += end - begin - n + 1;
        for (std::uint64_t p = begin; p + n <= end; p++)
          if (pattern.matches(seg.letters + p))
            found[i].push_back({k.segment, static_cast<std::uint32_t>(p), no_rmsd});
      }
    }
    looked += count;
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too; with `threads` at 1 or less it does
  // everything itself.
  for (int t = 1; t < threads; t++) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  // Chunks are in index order, and so are the hits within each.
  std::vector<Search_Hit> hits;
  for (const std::vector<Search_Hit>& f : found) hits.insert(hits.end(), f.begin(), f.end());
  if (windows) *windows = looked;
  return hits;
}

}  // namespace quendle
