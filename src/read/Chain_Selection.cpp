#include "read/Chain_Selection.h"

namespace quendle {

void Chain_Collector::Open_Model() {
  model_open_ = true;
  model_++;
  skipping_ = false;
  have_key_ = false;
}

bool Chain_Collector::add_ca(std::uint64_t residue_key, bool from_atom_record,
                             std::string_view chain_name, char code, double x, double y,
                             double z, std::string_view number, std::string_view insertion) {
  if (done_) return false;
  if (skipping_) return true;
  open_model();
  // Records of one residue lie together: the first CA of a run of records
  // with one key wins, and a key met again later is another residue.
  if (have_key_ && residue_key == last_key_) return true;
  have_key_ = true;
  last_key_ = residue_key;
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
      model_chains_.push_back(std::move(current_));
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

bool Chain_Collector::end_model() {
  if (!model_open_) return !done_;
  close_chain();
  model_open_ = false;
  if (!stopped_) {
    handed_ += static_cast<long long>(model_chains_.size());
    if (!on_model_(model_, model_chains_)) {
      stopped_ = true;
      done_ = true;
    }
  }
  model_chains_.clear();
  if (options_.models == Model_Choice::First) done_ = true;
  return !done_;
}

void Chain_Collector::finish() {
  end_model();
  done_ = true;
}

}  // namespace quendle
