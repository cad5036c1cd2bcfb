#include "Chain_Selection.h"

namespace quendle {

bool Chain_Collector::add_ca(std::uint64_t residue_key, bool from_atom_record,
                             std::string_view chain_name, char code, double x, double y,
                             double z, std::string_view number, std::string_view insertion) {
  if (done_) return false;
  if (skipping_) return true;
  if (!keys_.insert(residue_key)) return true;  // the first CA of a residue wins
  if (!current_open_) {
    current_open_ = true;
    current_.model = model_;
    current_.chain.assign(chain_name.data(), chain_name.size());
  }
  current_.sequence.push_back(code);
  current_.ca.emplace_back(x, y, z);
  current_.residues.push_back(number, insertion);
  current_has_atom_ca_ = current_has_atom_ca_ || from_atom_record;
  return true;
}

void Chain_Collector::close_chain() {
  if (current_open_) {
    // In `first` mode the first chain is taken as it stands; in `all` mode a
    // chain of HETATM CAs alone is a ligand, not a chain.
    if (options_.chains == Chain_Choice::First || current_has_atom_ca_)
      chains_.push_back(std::move(current_));
  }
  current_ = Chain_Trace();
  current_open_ = false;
  current_has_atom_ca_ = false;
}

bool Chain_Collector::end_chain() {
  if (done_) return false;
  if (skipping_) return true;
  close_chain();
  if (options_.chains == Chain_Choice::First) {
    skipping_ = true;
    if (options_.models == Model_Choice::First) done_ = true;
  }
  return !done_;
}

bool Chain_Collector::start_model() {
  if (done_) return false;
  close_chain();
  if (options_.models == Model_Choice::First) {
    done_ = true;
    return false;
  }
  model_++;
  skipping_ = false;
  keys_.clear();
  return true;
}

std::vector<Chain_Trace> Chain_Collector::finish() {
  close_chain();
  done_ = true;
  return std::move(chains_);
}

}  // namespace quendle
