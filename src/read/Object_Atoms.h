// Object_Atoms: the residues of a simulation library's object (the atoms of
// a topology, in the object's order, as MDAnalysis or MDTraj hold them),
// chosen by the rules every file is read by (Chain_Selection.h,
// Residue_Rules.h): an atom named CA of element carbon (not the calcium
// ion) whatever its residue name; of CA atoms in a row with one residue
// key (chain, residue number, insertion code) the first wins (alternate
// locations); a chain ends where the chain ID (or part) changes, and a chain whose CA
// atoms all come from HETATM records is a ligand, not a chain. Residues keep
// the object's order. No coordinates here: each residue is the position of
// its CA atom in the list given.
#ifndef QUENDLE_OBJECT_ATOMS_H
#define QUENDLE_OBJECT_ATOMS_H

#include <cstddef>
#include <string>
#include <vector>

#include "read/Structure_Reader.h"

namespace quendle {

struct Object_Atom {
  std::string name;          // atom name as the object holds it ("CA")
  std::string element;       // "" when the object gives none
  std::string residue_name;  // "ALA", "HSD", "CYS2", "MSE" ...
  long long residue_number = 0;
  std::string insertion;     // "" when none
  std::string chain;         // chain ID (or segment ID), "" when none
  long long part = 0;        // where the object splits chains itself (MDTraj's chain index)
  bool hetero = false;       // from a HETATM record
};

struct Object_Chain {
  std::string chain;
  std::vector<std::size_t> atoms;  // one per residue: its CA's position in the list given
  Residue_Labels residues;         // "27", "27A", "-3"
  std::string sequence;            // one-letter codes (Residue_Code)
};

// The chains of `atoms` in order, each with at least one residue.
std::vector<Object_Chain> Select_Object_Chains(const std::vector<Object_Atom>& atoms);

}  // namespace quendle

#endif
