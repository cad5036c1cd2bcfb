// Query_File: the query of a local-shape search read from a structure file:
// a window of residues FIRST-LAST (labels as read) of one chain in the
// file's first model, as quendle-search --query and quendle.Index's file
// search take it. Coordinates in Å.
#ifndef QUENDLE_QUERY_FILE_H
#define QUENDLE_QUERY_FILE_H

#include <cstddef>
#include <string>

#include "read/Structure_Reader.h"
#include "search/Local_Search.h"

namespace quendle {

// "27-38", "27A-38", "-5--1": the labels before and after the first '-'
// that follows a label's first character. False when either is empty.
bool Split_Residue_Range(const std::string& text, std::string& first, std::string& last);

// The query window: residues FIRST-LAST (labels as read, "27-38") of chain
// `chain` in the first model of `file`, the chain it lies in and its first
// residue there (0-based). False with `error` set: one line naming the file
// and what does not fit.
bool Read_Query_Window(const std::string& file, const std::string& chain, const std::string& residues,
                       Search_Query& query, Chain_Trace& query_chain, std::size_t& query_first, std::string& error);

}  // namespace quendle

#endif
