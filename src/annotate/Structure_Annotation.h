// Structure_Annotation: a copy of a PDB or PDBx/mmCIF file (plain or gzip)
// in which the B-factor of every atom of one chain, in every model, is a
// per-residue value, so that a molecular viewer can colour the chain by it.
//
// Residues are named by their label: the author residue number as written
// and the insertion code, if any ("27", "27A", "-3"), as the reading
// interface labels them. Nothing but the B-factors of the chain's atoms
// changes:
//   - PDB: columns 61-66 of the chain's ATOM/HETATM records, written
//     "%6.2f"; a record shorter than 66 characters is first padded with
//     blanks to column 60;
//   - mmCIF: the _atom_site.B_iso_or_equiv values of the chain's rows of the
//     first data block, written "%.2f". The new value takes the old one's
//     place: a shorter one is padded with blanks and a longer one uses the
//     blanks after it (keeping one), so the other values stay in their
//     columns wherever there is room.
// Atoms of residues without a value are left as they are. A value that is
// not a number (a residue that never has a letter) is written as -1.00, a
// value below every measure's range; a value that does not fit in six
// characters as "%6.2f" (below -99.995, 999.995 and above, infinities) is
// refused, never written as another number.
//
// The chain is chosen as the reading interface chooses it, with every model
// read: the first chain (PDB: the records of a model up to its first TER;
// mmCIF: the first run of rows sharing one label_asym_id), or, per model, the
// first chain the reader reports under a given author chain ID (in PDB chains
// end at TER and where the chain ID changes, in mmCIF at each change of
// label_asym_id; a run of rows counts only when it holds a CA from an ATOM
// record, so the ligands and waters of chain A are not chain A).
//
// The input is first read by the reading interface, so a file it refuses is
// refused here with its message. Every label given must name a residue of
// the chain. Refused besides: a line longer than 4 MiB, an _atom_site loop
// without a B_iso_or_equiv column, and a value to replace that is written
// as a text field. The output goes through a temporary file renamed over OUT at
// the end (gzip-compressed when OUT ends in ".gz"), or in place, once
// complete, to a device or a FIFO; a failure leaves no output file and OUT
// as it was.
#ifndef QUENDLE_STRUCTURE_ANNOTATION_H
#define QUENDLE_STRUCTURE_ANNOTATION_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Output_File.h"
#include "Structure_Reader.h"

namespace quendle {

// Which chain: the first, or the one with this author chain ID.
struct Chain_Pick {
  bool first = true;
  std::string id;  // when !first

  static Chain_Pick First() { return Chain_Pick(); }
  static Chain_Pick Named(std::string id) {
    Chain_Pick pick;
    pick.first = false;
    pick.id = std::move(id);
    return pick;
  }
};

// Residue label and its value. A label may appear twice only with the same
// value.
using Residue_Values = std::vector<std::pair<std::string, double>>;

enum class Annotation_Problem {
  None,
  Values,  // a value that cannot be written, a label twice or not in the chain,
           // or an output that is the input
  Input,   // the input cannot be read or has no such chain (input_failure)
  Output   // the output cannot be written (or memory ran out)
};

struct Annotation_Outcome {
  Annotation_Problem problem = Annotation_Problem::None;
  bool ok() const { return problem == Annotation_Problem::None; }
  std::string error;          // one line: "file:line: reason", "file: reason", ...
  Read_Failure input_failure; // for an Input problem
  Structure_Format format = Structure_Format::Pdb;
  bool compressed_output = false;
  std::size_t atoms = 0;      // atom records whose B-factor was replaced
  std::size_t residues = 0;   // distinct labels that were found
  int models = 0;             // models with an atom whose B-factor was replaced
};

// Writes `output`, a copy of `input` annotated with `values`, by the tools'
// output rule (Output_File.h): a file is replaced at the end, a device or a
// FIFO gets the copy in place once it is complete. An output that is the
// input file itself (by any name) is refused as a Values problem.
Annotation_Outcome Annotate_Structure(const std::string& input, const std::string& output,
                                      const Residue_Values& values,
                                      const Chain_Pick& chain = Chain_Pick::First());

// The same into `output`, an output the caller has opened (with
// Annotation_Output_Options) and commits or abandons, with the other
// outputs of its run: nothing is committed or abandoned here.
Annotation_Outcome Annotate_Structure(const std::string& input, Output_File& output, const Residue_Values& values,
                                      const Chain_Pick& chain = Chain_Pick::First());

// How an annotated copy is opened: gzip when the name ends in ".gz", and
// held back from a device or FIFO until it is complete.
Output_Options Annotation_Output_Options(const std::string& path);

// The B-factor text of a value: "%.2f" ("-1.00" for not a number, "0.00"
// for a value that rounds to -0.00). False when it does not fit in six
// characters.
bool Format_B_Factor(double value, std::string& text);

}  // namespace quendle

#endif
