// Residue_Rules: what every reading route (PDB, mmCIF, the atoms of a
// simulation library's object) takes a residue to be.
//   - Residue_Code: the one-letter amino-acid code of a residue name: the
//     twenty standard names, the names simulation packages give protonation
//     and disulfide states (HSD, HIE, HISB, CYX, CYS2, LYSH, ASPH, GLUH ...),
//     the force fields' N- and C-terminal names (NALA, CGLY ...) and common
//     modified residues (MSE, SEP, TPO, PTR, HYP, MLY, CSO, D-amino acids
//     ...), each as the letter of its parent residue. 'X' for any other name.
//     Names are compared exactly (case and all), without surrounding blanks.
//   - Is_Carbon_Ca: whether an atom already known to be named CA is the alpha
//     carbon: of element carbon when an element is given, otherwise not the
//     calcium ion (residue name CA).
// The Quendle run keeps its own classic table (Pdb_Records.h): the twenty
// standard names alone.
#ifndef QUENDLE_RESIDUE_RULES_H
#define QUENDLE_RESIDUE_RULES_H

#include <string_view>
#include <utility>
#include <vector>

namespace quendle {

// The one-letter code of a residue name (blanks around it are ignored), or 'X'.
char Residue_Code(std::string_view name);

// Every (name, letter) pair of the table, in name order.
const std::vector<std::pair<std::string_view, char>>& Residue_Code_Table();

// An atom named CA is the alpha carbon: element C (either case) when an
// element is given (non-empty), else any residue but the calcium ion "CA".
inline bool Is_Carbon_Ca(std::string_view element, std::string_view residue_name) {
  if (!element.empty()) return element.size() == 1 && (element[0] == 'C' || element[0] == 'c');
  return residue_name != "CA";
}

}  // namespace quendle

#endif
