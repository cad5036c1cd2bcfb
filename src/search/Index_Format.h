// Index_Format: what an index directory holds, as both its writer and its
// reader know it (docs/index-format.md describes it for users).
//
// INDEX/catalogue.sqlite   the catalogue (SQLite): format and version,
//                          segments, files with their sizes and checksums,
//                          sources, chains (source, model, chain, length,
//                          residue labels, sequence, letters, where their
//                          residues sit in their segment)
// INDEX/segment-N.coords   float32 x, y, z (Å) per residue, chains end to end
// INDEX/segment-N.letters  one letter per residue ('A'..'Q', 'R'), same order
// INDEX/segment-N.seeds    the segment's tables: a 64-byte header, where each
//                          chain starts (uint32, chains + 1), where each
//                          letter k-mer's positions start (uint32, 17^k + 1),
//                          and the positions (uint32), grouped by k-mer
// Numbers in the flat files are little-endian. A segment is what one build
// or add wrote; it holds fewer than 2^31 residues.
#ifndef QUENDLE_INDEX_FORMAT_H
#define QUENDLE_INDEX_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "read/Structure_Reader.h"

namespace quendle {

// The format's version: a reader refuses any other.
constexpr int kIndexFormatVersion = 1;
extern const char kIndexFormatName[];  // meta 'format'
extern const char kCatalogueName[];    // "catalogue.sqlite"

// Residues per segment at most.
constexpr std::uint64_t kSegmentResiduesLimit = (1ull << 31) - 1;

// The seeds file.
constexpr std::size_t kSeedsHeaderBytes = 64;
extern const char kSeedsMagic[8];  // "QNDLSEED"
constexpr int kLetterCount = 17;   // 'A'..'Q'; 'R' starts no k-mer

enum class Segment_File { Coords, Letters, Seeds };
// "segment-N.coords", "segment-N.letters", "segment-N.seeds".
std::string Segment_File_Name(std::uint64_t segment, Segment_File file);
const char* Segment_File_Content(Segment_File file);  // "coords", "letters", "seeds"

// 17^k.
std::uint64_t Seed_Table_Size(int k);

// Residue labels as the catalogue keeps them: tokens separated by one
// blank; "A..B" stands for the integers A to B (a run of two or more
// labels, each one more than the one before, written as plain integers);
// any other token is one label, with '\' written "\\", a blank "\s", '.'
// "\." and an empty label "\e".
std::string Encode_Labels(const Residue_Labels& labels);
// Appends to `labels` what `text` stands for; false when it is not a
// well-formed text of that kind.
bool Decode_Labels(const std::string& text, Residue_Labels& labels);
// The same check of the whole text, appending only the labels of positions
// first .. first + count - 1 (a window), and setting `total` to how many the
// text holds: a run "a..b" costs the same whatever its length.
bool Decode_Labels(const std::string& text, std::size_t first, std::size_t count, Residue_Labels& labels,
                   std::size_t& total);

}  // namespace quendle

#endif
