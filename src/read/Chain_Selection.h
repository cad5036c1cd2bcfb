// Chain_Selection: the selection rules every format shares. A format reader
// turns its records into calls on a Chain_Collector: atoms in file order,
// and the boundaries it sees (a chain ends, a model starts or ends). The
// collector decides what is kept, hands each model on as soon as it is
// complete, and tells the reader when nothing more can be selected, so that
// reading stops early.
//
// Rules held here:
//   - a CA record whose residue key (author chain, author residue number,
//     insertion code) is the key of the CA record right before it is the
//     same residue again (an alternate location, a repeat) and is dropped;
//     a key that comes back after other residues is a new residue (residue
//     numbers that wrap past 9999 in large systems);
//   - `first` chain: the atoms up to the first chain boundary of a model;
//     `all`: every chain between boundaries that holds a CA from an ATOM
//     record;
//   - `first` model: only the first; `all`: each in file order, counted
//     from 1. A model is there once the reader has met it (a MODEL record,
//     an atom), whether or not it holds a chain: a model without one is
//     handed on empty.
// The formats decide what a boundary is and what a CA is (PDB by its name
// columns, mmCIF by name and element).
#ifndef QUENDLE_CHAIN_SELECTION_H
#define QUENDLE_CHAIN_SELECTION_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "read/Structure_Reader.h"

namespace quendle {

class Chain_Collector {
public:
  // `on_model` receives each model as it completes (see Model_Handler); it
  // must outlive the collector.
  Chain_Collector(const Read_Options& options, const Model_Handler& on_model)
      : options_(options), on_model_(on_model) {}

  const Read_Options& options() const { return options_; }

  // A CA atom of the current chain. `residue_key` identifies (author chain,
  // author residue number, insertion code); `code` is the residue's
  // one-letter code; `from_atom_record` is false for HETATM; `number` and
  // `insertion` make the residue's label (no blanks; an empty insertion when
  // there is no code). Opens a model when none is open.
  // Returns false when nothing more can be selected: stop reading.
  bool add_ca(std::uint64_t residue_key, bool from_atom_record, std::string_view chain_name,
              char code, double x, double y, double z, std::string_view number,
              std::string_view insertion);

  // The current chain ends (PDB: TER, a new chain ID; mmCIF: a new
  // label_asym_id). Returns false when nothing more can be selected.
  bool end_chain();

  // A model is there (PDB: a MODEL record, or an atom; mmCIF: a row): the
  // next model in file order, unless one is open already.
  void open_model() {
    if (!model_open_ && !done_) Open_Model();
  }

  // The open model ends (PDB: ENDMDL, or a MODEL record after atoms) and is
  // handed on. Returns false when nothing more can be selected.
  bool end_model();

  // One model ends and the next begins (mmCIF: a new pdbx_PDB_model_num).
  // Returns false when nothing more can be selected.
  bool start_model() {
    if (!end_model()) return false;
    open_model();
    return true;
  }

  // True while another atom could still be selected.
  bool wants_more() const { return !done_; }

  // True when the current chain (of a model still selected) is being skipped:
  // `first` chain mode past the first chain of the model. Readers may skip
  // atoms without calling add_ca until the next model opens.
  bool skipping_chains() const { return skipping_; }

  // Ends the open model, if any, and the reading.
  void finish();

  int models() const { return model_; }                 // models met so far
  long long chains_handed() const { return handed_; }   // chains handed on so far
  bool stopped() const { return stopped_; }             // the handler asked to stop

private:
  void Open_Model();
  void close_chain();

  Read_Options options_;
  const Model_Handler& on_model_;
  std::vector<Chain_Trace> model_chains_;  // the open model's chains so far
  Chain_Trace current_;
  bool current_has_atom_ca_ = false;
  bool current_open_ = false;
  int model_ = 0;
  bool model_open_ = false;
  bool skipping_ = false;  // first-chain mode: this model's first chain is done
  bool done_ = false;
  bool stopped_ = false;
  long long handed_ = 0;
  // The key of the model's last CA record.
  bool have_key_ = false;
  std::uint64_t last_key_ = 0;
};

}  // namespace quendle

#endif
