// Chain_Selection: the selection rules every format shares. A format reader
// turns its records into calls on a Chain_Collector: atoms in file order,
// and the boundaries it sees (a chain ends, a model starts). The collector
// decides what is kept and tells the reader when nothing more can be
// selected, so that reading stops early.
//
// Rules held here:
//   - per model, the first CA of a residue key wins (alternate locations and
//     repeats are dropped);
//   - `first` chain: the atoms up to the first chain boundary of a model;
//     `all`: every chain between boundaries that holds a CA from an ATOM
//     record;
//   - `first` model: only the first; `all`: each in file order, counted
//     from 1.
// The formats decide what a boundary is and what a CA is (PDB by its name
// columns, mmCIF by name and element).
#ifndef QUENDLE_CHAIN_SELECTION_H
#define QUENDLE_CHAIN_SELECTION_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Residue_Key_Set.h"
#include "Structure_Reader.h"

namespace quendle {

class Chain_Collector {
public:
  explicit Chain_Collector(const Read_Options& options) : options_(options) {}

  const Read_Options& options() const { return options_; }

  // A CA atom of the current chain. `residue_key` identifies (author chain,
  // author residue number, insertion code) within a model; `code` is the
  // residue's one-letter code; `from_atom_record` is false for HETATM;
  // `number` and `insertion` make the residue's label (no blanks; an empty
  // insertion when there is no code).
  // Returns false when nothing more can be selected: stop reading.
  bool add_ca(std::uint64_t residue_key, bool from_atom_record, std::string_view chain_name,
              char code, double x, double y, double z, std::string_view number,
              std::string_view insertion);

  // The current chain ends (PDB: TER, a new chain ID; mmCIF: a new
  // label_asym_id). Returns false when nothing more can be selected.
  bool end_chain();

  // A new model starts (PDB: MODEL after the first; mmCIF: a new
  // pdbx_PDB_model_num). Ends the current chain. Returns false when nothing
  // more can be selected.
  bool start_model();

  // True while another atom could still be selected.
  bool wants_more() const { return !done_; }

  // True when the current chain (of a model still selected) is being skipped:
  // `first` chain mode past the first chain of the model. Readers may skip
  // atoms without calling add_ca until the next start_model().
  bool skipping_chains() const { return skipping_; }

  // Ends the current chain and hands over what was selected.
  std::vector<Chain_Trace> finish();

private:
  void close_chain();

  Read_Options options_;
  std::vector<Chain_Trace> chains_;
  Chain_Trace current_;
  bool current_has_atom_ca_ = false;
  bool current_open_ = false;
  int model_ = 1;
  bool skipping_ = false;  // first-chain mode: this model's first chain is done
  bool done_ = false;
  Residue_Key_Set keys_;
};

}  // namespace quendle

#endif
