// Structure_Annotation: a copy of a PDB or PDBx/mmCIF file (plain or gzip)
// in which the B-factor of every atom of one chain, in every model, is a
// per-residue value, so that a molecular viewer can colour the chain by it.
//
// The chain is chosen as the reading interface chooses it, with every model
// read: the first chain, or per model the first chain the reader reports
// under a given author chain ID, blanks around it trimmed (the rules:
// docs/selection.md; so the ligands and waters of chain A are not chain A). The chain's residues are its CA records as the
// reader takes them (a CA record whose residue key, PDB columns 22-27 or
// mmCIF author chain, number and insertion code, is the key of the CA
// record right before it in the model is the same residue again and is
// passed over; a key that comes back after other residues, as when residue
// numbers wrap past 9999, is a residue of its own), in models as the reader
// counts them (a MODEL record or an atom opens one). The chain's atoms
// are the atom records of its stretch (PDB: between the TER records, or
// model boundaries, around its CA records; mmCIF: its run of rows), so that
// a ligand after TER numbered as a residue of the chain is not that
// residue.
//
// Values find their atoms in one of two ways:
//   - by label (Value_Order::By_Label): the author residue number as written
//     and the insertion code ("27", "27A", "-3"), as the reading interface
//     labels residues; a label gives its value to every atom of the chain's
//     stretch with that label (in PDB with a chain ID asked for, of that
//     chain ID): the atoms of a residue without a CA too, and residue 97 of
//     both chains A and B in a first chain without TER; each label must be
//     found;
//   - in chain order (Value_Order::Chain_Order): the values are the chain's
//     residues in order, as a table of the chain lists them: the i-th value
//     goes to the atoms of the stretch with the i-th residue's key (the N
//     before its CA as much as the side chain after it, never the residue of
//     the same number in another chain), in every model, which must hold as
//     many residues; a label given with a value must be its residue's.
//
// Nothing but the B-factors of the chain's atoms changes:
//   - PDB: columns 61-66 of the chain's ATOM/HETATM records, written
//     "%6.2f". A record shorter than 66 characters is first padded with
//     blanks to column 60, and when its occupancy (columns 55-60) was not
//     written at all it becomes "  1.00": the occupancy a record without one
//     stands for, which other readers would otherwise take as 0.00;
//   - mmCIF: the _atom_site.B_iso_or_equiv values of the chain's rows of the
//     first data block, written "%.2f". The new value takes the old one's
//     place: a shorter one is padded with blanks and a longer one uses the
//     blanks after it (keeping one), so the other values stay in their
//     columns wherever there is room. An _atom_site loop without a
//     B_iso_or_equiv column gets one: its tag on a line after the loop's
//     last tag, and in every row a value after the row's last, the residue's
//     value in the chain's rows and "?" (unknown) in every other row; single
//     _atom_site items get the item after their first one.
// Atoms of residues without a value are left as they are. A value that is
// not a number (a residue that never has a letter) is written as -1.00, a
// value below every measure's range; a value that does not fit in six
// characters as "%6.2f" (below -99.995, 999.995 and above, infinities) is
// refused, never written as another number.
//
// The input is read more than once, so it must be a regular file (a file
// named "-" is that file, never standard input), or bytes the caller can
// give again (an archive member read again from its archive). Unless the
// caller has read it with the reading interface already, it is first read
// so, and a file the reader refuses is refused here with its message.
// Refused besides: a line longer than 4 MiB, an _atom_site row longer than
// 16 MiB, and a B_iso_or_equiv value written as a text field. All of this is
// found by Plan_Annotation before anything is written, so that a caller can
// ask before long work whose end is the copy. The output is written by the
// tools' output rule (Output_File.h): through a temporary file renamed over
// OUT at the end (gzip-compressed when OUT ends in ".gz"), or in place, once
// complete, to a device or a FIFO; a failure leaves no output file and OUT
// as it was. An output that is the input file itself (by any name) is
// refused.
#ifndef QUENDLE_STRUCTURE_ANNOTATION_H
#define QUENDLE_STRUCTURE_ANNOTATION_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "read/Byte_Source.h"
#include "output/Output_File.h"
#include "read/Structure_Reader.h"

namespace quendle {

// Which chain: the first, or the one with this author chain ID.
struct Chain_Pick {
  bool first = true;
  std::string id;  // when !first, as given

  static Chain_Pick First() { return Chain_Pick(); }
  static Chain_Pick Named(std::string id) {
    Chain_Pick pick;
    pick.first = false;
    pick.id = std::move(id);
    return pick;
  }

  // True when a chain the reader reports under `chain` is this one (any
  // chain for the first), by the reader's Chain_Id_Matches.
  bool takes(std::string_view chain) const;
};

// Residue label and its value. By label, a label may appear twice only with
// the same value.
using Residue_Values = std::vector<std::pair<std::string, double>>;

enum class Value_Order { By_Label, Chain_Order };

// The bytes of the file to copy, which can be had more than once.
class Annotation_Input {
public:
  // A fresh source over the whole file, or null with `error` set.
  using Opener = std::function<std::unique_ptr<Byte_Source>(std::string& error)>;

  // The file at `path`.
  static Annotation_Input File(const std::string& path);
  // Bytes `open` gives each time it is called, named `name` in messages,
  // read from the file at `backing` (which must be a regular file, as a
  // pipe cannot give its bytes twice).
  Annotation_Input(std::string name, std::string backing, Opener open)
      : name_(std::move(name)), backing_(std::move(backing)), open_(std::move(open)) {}

  // The reading interface has read these bytes already and took them as
  // `format` (they gave frames): they are not read by it again.
  Annotation_Input& read_before(Structure_Format format) {
    read_before_ = true;
    format_ = format;
    return *this;
  }

  const std::string& name() const { return name_; }
  // The file the bytes are read from (for an archive member, its archive).
  const std::string& backing() const { return backing_; }
  bool was_read_before() const { return read_before_; }
  Structure_Format format() const { return format_; }
  // "cannot open: ..." and the like when it cannot be had.
  std::unique_ptr<Byte_Source> open(std::string& error) const;

private:
  std::string name_;
  std::string backing_;
  Opener open_;
  bool read_before_ = false;
  Structure_Format format_ = Structure_Format::Pdb;
};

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
  std::size_t residues = 0;   // distinct labels found (chain order: values)
  int models = 0;             // models with an atom whose B-factor was replaced
};

// What a copy of one input needs, found by reading it once: its format and,
// per model, the chain's residues (models whose chains are the same share
// one list, so an ensemble of one chain costs one list).
class Annotation_Plan {
public:
  Annotation_Plan();
  ~Annotation_Plan();
  Annotation_Plan(Annotation_Plan&&) noexcept;
  Annotation_Plan& operator=(Annotation_Plan&&) noexcept;

  // True once Plan_Annotation has succeeded with it.
  bool ready() const { return survey_ != nullptr; }

  // What the reading found (held here, defined where it is used).
  struct Survey;
  const Survey* survey() const { return survey_.get(); }
  void keep(std::unique_ptr<Survey> survey);

private:
  std::unique_ptr<Survey> survey_;
};

// Reads `input` to find what its copy needs: that it can be had again,
// reads as PDB or mmCIF (as the reader reads it, unless it was read before),
// has the chain, and holds nothing the copy refuses. Nothing is written.
Annotation_Outcome Plan_Annotation(const Annotation_Input& input, const Chain_Pick& chain, Annotation_Plan& plan);

// Writes `output`, the planned copy annotated with `values`, by the tools'
// output rule: a file is replaced at the end, a device or a FIFO gets the
// copy in place once it is complete. An output that is the input (its file,
// or the archive it is read from) is refused as a Values problem.
Annotation_Outcome Write_Annotation(const Annotation_Plan& plan, const std::string& output,
                                    const Residue_Values& values, Value_Order order = Value_Order::By_Label);

// The same into `output`, an output the caller has opened (with
// Annotation_Output_Options) and commits or abandons, with the other
// outputs of its run: nothing is committed or abandoned here.
Annotation_Outcome Write_Annotation(const Annotation_Plan& plan, Output_File& output, const Residue_Values& values,
                                    Value_Order order = Value_Order::By_Label);

// Both at once.
Annotation_Outcome Annotate_Structure(const Annotation_Input& input, const std::string& output,
                                      const Residue_Values& values, const Chain_Pick& chain = Chain_Pick::First(),
                                      Value_Order order = Value_Order::By_Label);
Annotation_Outcome Annotate_Structure(const std::string& input, const std::string& output,
                                      const Residue_Values& values,
                                      const Chain_Pick& chain = Chain_Pick::First());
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
