// Search_Index: an index opened for reading. Its catalogue is checked (the
// format and version), every flat file it lists is mapped into memory and
// checked against its recorded size and checksum, and each segment's
// tables are checked for consistency with the catalogue, before anything
// is searched: a damaged index or one of another version is refused with
// one line. The chains' texts stay in the catalogue and are read one chain
// at a time, so memory beyond the mapped pages does not grow with the
// index.
#ifndef QUENDLE_SEARCH_INDEX_H
#define QUENDLE_SEARCH_INDEX_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "read/Structure_Reader.h"

namespace quendle {

// One segment's arrays, as mapped.
struct Index_Segment {
  std::uint64_t id = 0;
  std::uint64_t residues = 0;
  std::uint64_t chains = 0;
  long long first_chain = 0;           // catalogue id of its first chain
  const float* coords = nullptr;       // 3 per residue
  const char* letters = nullptr;       // 1 per residue
  const std::uint32_t* chain_starts = nullptr;  // chains + 1
  const std::uint32_t* seed_starts = nullptr;   // 17^k + 1
  const std::uint32_t* postings = nullptr;
  std::uint64_t posting_count = 0;

  // The chain (0-based within the segment) holding residue `position`.
  std::uint64_t chain_at(std::uint32_t position) const;
};

// A chain's catalogue row.
struct Index_Chain {
  long long id = 0;
  std::string source;
  int model = 0;
  std::string chain;
  std::string sequence;
  std::string letters;
  Residue_Labels residues;
};

struct Index_File_Info {
  std::string name;
  std::string content;
  std::uint64_t bytes = 0;
  std::string checksum;
};

struct Index_Summary {
  int version = 0;
  int seed_length = 0;
  std::string written_by;
  std::uint64_t sources = 0, chains = 0, residues = 0, segments = 0;
  std::uint64_t catalogue_bytes = 0;
  std::vector<Index_File_Info> files;
};

class Search_Index {
public:
  Search_Index();
  ~Search_Index();
  Search_Index(const Search_Index&) = delete;
  Search_Index& operator=(const Search_Index&) = delete;

  // Opens and checks INDEX, hashing its files on `threads` threads. False
  // with error() set: one line naming INDEX or the file at fault.
  bool open(const std::string& path, int threads);

  int seed_length() const;
  const std::vector<Index_Segment>& segments() const;
  // The catalogue row of chain `index` (0-based) of segment `segment`
  // (0-based); false with error() set when it cannot be read.
  bool chain(std::size_t segment, std::uint64_t index, Index_Chain& out);
  // The same row with only the labels of residues first .. first + count - 1
  // in out.residues (a hit's window: a long chain's labels are not all
  // spelled out for it).
  bool chain_window(std::size_t segment, std::uint64_t index, std::size_t first, std::size_t count, Index_Chain& out);
  bool summary(Index_Summary& out);
  const std::string& error() const { return error_; }

private:
  struct State;
  std::unique_ptr<State> state_;
  std::string error_;
};

}  // namespace quendle

#endif
