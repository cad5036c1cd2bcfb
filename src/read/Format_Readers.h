// Format_Readers: the two format readers behind Read_Structure. Each reads
// lines from `input` (already past any leading blank and comment lines) and
// feeds a Chain_Collector, stopping when the collector wants no more. On
// failure they return false with the 1-based line (0 when none applies) and a
// one-line reason. They renew the input's watch where they find atoms: PDB
// at every ATOM/HETATM record, mmCIF at every _atom_site item, and mmCIF
// ends it at the _atom_site loop, with which its reading ends.
#ifndef QUENDLE_FORMAT_READERS_H
#define QUENDLE_FORMAT_READERS_H

#include <string>

#include "read/Chain_Selection.h"
#include "read/Line_Input.h"

namespace quendle {

struct Format_Failure {
  long long line = 0;
  std::string reason;
};

// PDB: fixed-column ATOM/HETATM records; TER, MODEL, ENDMDL and END lines
// (`input` in keep mode with a limit of at least 64 bytes).
bool Read_Pdb(Line_Input& input, Chain_Collector& collector, Format_Failure& failure);

// PDBx/mmCIF: the _atom_site loop of the first data block (`input` in
// strict mode; the first line it hands out is the data_ header).
bool Read_Mmcif(Line_Input& input, Chain_Collector& collector, Format_Failure& failure);

}  // namespace quendle

#endif
