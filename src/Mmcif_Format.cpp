// PDBx/mmCIF: the _atom_site loop of the first data block.
#include "Format_Readers.h"

namespace quendle {

bool Read_Mmcif(Line_Input& input, Chain_Collector&, Format_Failure& failure) {
  failure.line = input.line_number() + 1;
  failure.reason = "mmCIF is not read yet";
  return false;
}

}  // namespace quendle
