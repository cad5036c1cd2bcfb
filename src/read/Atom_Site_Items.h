// Atom_Site_Items: the _atom_site items the project reads and writes, the
// same table for the mmCIF reader and for the annotated copies: their
// names as compared (lower case, any case matches) and as the dictionary
// spells them (for messages).
//
// The reader uses the items up to kModel; the annotated copies use them all
// (B_iso_or_equiv is where they write their values).
#ifndef QUENDLE_ATOM_SITE_ITEMS_H
#define QUENDLE_ATOM_SITE_ITEMS_H

#include <cstddef>

#include "read/Cif_Tokens.h"

namespace quendle {
namespace atom_site {

enum Item {
  kGroup,
  kLabelAtom,
  kAuthAtom,
  kType,
  kLabelComp,
  kAuthComp,
  kLabelAsym,
  kAuthAsym,
  kAuthSeq,
  kLabelSeq,
  kInsCode,
  kX,
  kY,
  kZ,
  kModel,
  kBIso,
  kAllItems
};

// Lower case, as compared.
inline const char* const kItemNames[kAllItems] = {
    "group_pdb",     "label_atom_id", "auth_atom_id", "type_symbol",       "label_comp_id",
    "auth_comp_id",  "label_asym_id", "auth_asym_id", "auth_seq_id",       "label_seq_id",
    "pdbx_pdb_ins_code", "cartn_x",   "cartn_y",      "cartn_z",           "pdbx_pdb_model_num",
    "b_iso_or_equiv"};

// Written as in the dictionary, for messages.
inline const char* const kItemSpelling[kAllItems] = {
    "group_PDB",     "label_atom_id", "auth_atom_id", "type_symbol",       "label_comp_id",
    "auth_comp_id",  "label_asym_id", "auth_asym_id", "auth_seq_id",       "label_seq_id",
    "pdbx_PDB_ins_code", "Cartn_x",   "Cartn_y",      "Cartn_z",           "pdbx_PDB_model_num",
    "B_iso_or_equiv"};

inline constexpr char kCategory[] = "_atom_site.";
inline constexpr std::size_t kCategoryLength = sizeof kCategory - 1;

// The item among the first `count` that a tag of _atom_site names (the
// tag's text starts with kCategory), or -1.
inline int Item_Of_Tag(const char* text, std::size_t size, int count) {
  const char* name = text + kCategoryLength;
  const std::size_t n = size - kCategoryLength;
  for (int i = 0; i < count; i++)
    if (cif::Equals_Word(name, n, kItemNames[i])) return i;
  return -1;
}

}  // namespace atom_site
}  // namespace quendle

#endif
