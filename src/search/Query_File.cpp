/*
 * Turns a file, a chain name and a residue range into a query window. The range's two labels are
 * looked up along the chosen chain, and Make_Search_Query then judges the stretch between them.
 * Each failing step sets the error and returns before query_chain and query_first are written.
 */
#include "search/Query_File.h"

#include "output/Text_Encoding.h"

namespace quendle {

bool Split_Residue_Range(const std::string& text, std::string& first, std::string& last) {
  // The search starts at index 1 so that a leading minus stays with its label: in "-5--1" it finds
  // the dash at index 2.
  const std::size_t dash = text.size() > 1 ? text.find('-', 1) : std::string::npos;
  if (dash == std::string::npos) return false;
  first = text.substr(0, dash);
  last = text.substr(dash + 1);
  return !first.empty() && !last.empty();
}

bool Read_Query_Window(const std::string& file, const std::string& chain_id, const std::string& residues,
                       Search_Query& query, Chain_Trace& query_chain, std::size_t& query_first, std::string& error) {
  Read_Options options;
  options.chains = Chain_Choice::All;
  options.models = Model_Choice::First;
  Read_Outcome outcome = Read_Structure(file, options);
  if (!outcome.ok) {
    error = Escaped(outcome.failure.message());
    return false;
  }
  const Chain_Trace* chain = nullptr;
  std::string known;
  for (const Chain_Trace& c : outcome.chains) {
    // The first chain of that name wins. The space and comma around each name in the list keep "A"
    // from being taken as present when only "AA" is.
    if (!chain && c.chain == chain_id) chain = &c;
    if (known.find(" " + c.chain + ",") == std::string::npos) known += " " + c.chain + ",";
  }
  const std::string where = Escaped(file) + ": ";
  if (!chain) {
    if (!known.empty()) known.pop_back();
    error = where + "no chain '" + Escaped(chain_id) + "' (chains:" + Escaped(known) + ")";
    return false;
  }
  std::string first, last;
  if (!Split_Residue_Range(residues, first, last)) {
    error = "expected residues FIRST-LAST (27-38, 27A-38), not '" + Escaped(residues) + "'";
    return false;
  }
  std::size_t i = 0;
  while (i < chain->residues.size() && chain->residues[i] != first) i++;
  if (i == chain->residues.size()) {
    error = where + "chain " + Escaped(chain->chain) + " has no residue " + Escaped(first);
    return false;
  }
  // Starting at i keeps j from falling below i, so the length j - i + 1 is at least 1. Labels are
  // compared as text, and the first match counts.
  std::size_t j = i;
  while (j < chain->residues.size() && chain->residues[j] != last) j++;
  if (j == chain->residues.size()) {
    bool anywhere = false;
    // Looks before i only to word the error: a reversed range is told apart from a label the chain
    // lacks.
    for (std::size_t k = 0; k < i; k++) anywhere = anywhere || chain->residues[k] == last;
    error = where + "chain " + Escaped(chain->chain) + (anywhere ? " has residue " + Escaped(last) + " only before " +
                                                                       Escaped(first)
                                                                 : " has no residue " + Escaped(last));
    return false;
  }
  if (!Make_Search_Query(*chain, i, j - i + 1, query, error)) {
    error = where + "residues " + Escaped(residues) + " of chain " + Escaped(chain->chain) + ": " + error;
    return false;
  }
  // Copied, since the chain pointed to belongs to the local outcome and ends with this call.
  query_chain = *chain;
  query_first = i;
  return true;
}

}  // namespace quendle
