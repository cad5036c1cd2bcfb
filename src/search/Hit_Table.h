// Hit_Table: the records of a search's hits as users read them, the one
// place their fields are formed and written (quendle-search and the Python
// module alike).
//
// A record: source, model, chain, first and last (the labels of the hit's
// first and last residues), index (the 1-based position of its first
// residue in its chain as read), rmsd (Å; NaN for a letter search, which
// has none), sequence and letters (those of its residues).
//   tsv    a header line "source\tmodel\tchain\tfirst\tlast\tindex\trmsd\t
//          sequence\tletters", then one line per hit; source, chain and the
//          labels take the tab-separated escapes (Text_Encoding.h), rmsd has
//          three decimals, or is empty when there is none;
//   jsonl  one object per hit with the same names, rmsd a number with three
//          decimals or null.
#ifndef QUENDLE_HIT_TABLE_H
#define QUENDLE_HIT_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "search/Local_Search.h"
#include "search/Search_Index.h"

namespace quendle {

struct Hit_Record {
  std::string source;
  int model = 0;
  std::string chain;
  std::string first, last;
  std::uint64_t index = 0;
  double rmsd = 0;  // NaN: none
  std::string sequence, letters;
  std::vector<std::string> residues;  // every label of the window
  std::uint32_t segment = 0;          // where it lies in the index
  std::uint64_t offset = 0;           // of its first residue in its chain, 0-based
};

// Reads hits' records from the index's catalogue, a chain at a time (hits
// of one chain in a row cost one read).
class Hit_Records {
public:
  Hit_Records(Search_Index& index, std::size_t length) : index_(index), length_(length) {}
  // False with error() set when the catalogue cannot be read.
  bool read(const Search_Hit& hit, Hit_Record& out);
  const std::string& error() const { return index_.error(); }

private:
  Search_Index& index_;
  std::size_t length_;
  Index_Chain chain_;  // with the labels of the last hit's window
  std::int64_t segment_ = -1;
  std::size_t offset_ = 0;
};

void Append_Hit_Tsv_Header(std::string& out);
void Append_Hit_Tsv(const Hit_Record& hit, std::string& out);
void Append_Hit_Jsonl(const Hit_Record& hit, std::string& out);

}  // namespace quendle

#endif
