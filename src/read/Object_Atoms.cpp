/*
 * Feeds a list of atoms through the Chain_Collector that also serves the PDB reader, then turns
 * the chains it hands to `keep` into Object_Chain values. List positions travel as x coordinates
 * and come back as indices.
 */
#include "read/Object_Atoms.h"

#include <cstdint>
#include <map>
#include <tuple>

#include "read/Chain_Selection.h"
#include "read/Residue_Rules.h"

namespace quendle {

std::vector<Object_Chain> Select_Object_Chains(const std::vector<Object_Atom>& atoms) {
  std::vector<Object_Chain> out;
  const Model_Handler keep = [&out](int, std::vector<Chain_Trace>& chains) {
    for (Chain_Trace& c : chains) {
      Object_Chain o;
      o.chain = c.chain;
      o.sequence = std::move(c.sequence);
      o.residues = std::move(c.residues);
      // The collector carries each CA's position in the list as its x.
      for (const XYZ& p : c.ca) o.atoms.push_back(static_cast<std::size_t>(p.x));
      out.push_back(std::move(o));
    }
    return true;
  };
  Read_Options options;
  options.chains = Chain_Choice::All;
  options.models = Model_Choice::First;
  Chain_Collector collector(options, keep);
  collector.open_model();
  // Residue keys as numbers: one per distinct (chain, number, insertion).
  std::map<std::tuple<std::string, long long, std::string>, std::uint64_t> keys;
  const Object_Atom* last = nullptr;
  for (std::size_t i = 0; i < atoms.size(); i++) {
    const Object_Atom& a = atoms[i];
    // Tested before the CA filter, so atoms other than CA also mark where a chain or part changes.
    if (last && (last->chain != a.chain || last->part != a.part)) collector.end_chain();
    last = &a;
    if (a.name != "CA" || !Is_Carbon_Ca(a.element, a.residue_name)) continue;
    // A repeated residue keeps its first number, since emplace leaves an existing entry alone; new
    // ones get 0, 1, 2 and so on.
    const auto key = keys.emplace(std::make_tuple(a.chain, a.residue_number, a.insertion), keys.size()).first->second;
    const std::string number = std::to_string(a.residue_number);
    collector.add_ca(key, !a.hetero, a.chain, Residue_Code(a.residue_name), static_cast<double>(i), 0.0, 0.0,
                     number, a.insertion);
  }
  // No boundary follows the last atom, so the collector must be finished before `out` is returned.
  collector.finish();
  return out;
}

}  // namespace quendle
