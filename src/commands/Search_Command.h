// Search_Command: the command line of quendle-search and its run.
//
// The query is a window of a structure file (--query, --chain, --residues),
// or a letter pattern (--letters, Letter_Pattern.h), never both; one
// INDEX or more, searched as one. Hits go out as tsv or jsonl records
// (Hit_Table.h) or as an html page of strips (split into linked pages past
// 4 MiB, Picture_Pages.h).
// Exit statuses: 0 when the search found at least one hit; 1 when it found
// none; 2 when it could not run: a usage error, a letter pattern that does
// not parse (one line, no usage text), a query that cannot be read or does not fit (an
// unknown chain or residue, a range out of 5-40 residues or across a chain
// break), an index that is missing, damaged or of another version, an
// output that cannot be written.
#ifndef QUENDLE_SEARCH_COMMAND_H
#define QUENDLE_SEARCH_COMMAND_H

#include <cstddef>
#include <string>
#include <vector>

#include "search/Local_Search.h"
#include "search/Query_File.h"
#include "read/Structure_Reader.h"

namespace quendle {

struct Search_Command_Line {
  // One index or more, searched as one index holding them all in this
  // order (shards of an archive give what one index of it gives).
  std::vector<std::string> indexes;
  std::string query;     // --query FILE
  std::string chain;     // --chain ID
  bool chain_given = false;
  std::string residues;  // --residues FIRST-LAST
  std::string letters;   // --letters PATTERN
  bool letters_given = false;
  bool rmsd_given = false;
  double rmsd = 1.0;
  std::size_t max_hits = 0;  // 0: all
  bool exhaustive = false;
  std::string output = "-";
  std::string superpose;  // --superpose DIR
  enum class Format { Tsv, Jsonl, Html };
  Format format = Format::Tsv;
  int threads = 0;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

std::string Parse_Search_Command_Line(const std::vector<std::string>& args, Search_Command_Line& command);

extern const char kSearchUsage[];
extern const char kSearchHelp[];

int Quendle_Search_Run(int argc, char** argv);

}  // namespace quendle

#endif
