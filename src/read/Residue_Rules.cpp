#include "read/Residue_Rules.h"

#include <algorithm>
#include <string>

namespace quendle {

namespace {

struct Named_Code {
  const char* name;
  char code;
};

// The twenty standard residues; the force fields' terminal names are made
// from these (and from the state names marked below) with N and C in front.
const Named_Code kStandard[] = {
    {"ALA", 'A'}, {"ARG", 'R'}, {"ASN", 'N'}, {"ASP", 'D'}, {"CYS", 'C'}, {"GLN", 'Q'}, {"GLU", 'E'},
    {"GLY", 'G'}, {"HIS", 'H'}, {"ILE", 'I'}, {"LEU", 'L'}, {"LYS", 'K'}, {"MET", 'M'}, {"PHE", 'F'},
    {"PRO", 'P'}, {"SER", 'S'}, {"THR", 'T'}, {"TRP", 'W'}, {"TYR", 'Y'}, {"VAL", 'V'},
};

// Protonation and disulfide states as simulation packages name them; the
// three-letter ones also come with terminal N/C prefixes.
const Named_Code kStates[] = {
    {"HID", 'H'}, {"HIE", 'H'}, {"HIP", 'H'}, {"CYX", 'C'}, {"CYM", 'C'},
    {"LYN", 'K'}, {"ASH", 'D'}, {"GLH", 'E'},
};

const Named_Code kOtherNames[] = {
    // Histidine: CHARMM, GROMACS.
    {"HSD", 'H'}, {"HSE", 'H'}, {"HSP", 'H'}, {"HISA", 'H'}, {"HISB", 'H'}, {"HISH", 'H'},
    {"HISD", 'H'}, {"HISE", 'H'}, {"HISP", 'H'}, {"HIS1", 'H'}, {"HIS2", 'H'},
    // Cysteine, lysine, aspartate, glutamate, arginine states.
    {"CYS1", 'C'}, {"CYS2", 'C'}, {"CYSH", 'C'}, {"CYN", 'C'}, {"LYSH", 'K'}, {"LSN", 'K'},
    {"ASPH", 'D'}, {"ASPP", 'D'}, {"GLUH", 'E'}, {"GLUP", 'E'}, {"ARGN", 'R'},
    // Modified residues, as the letter of the residue they come from.
    {"MSE", 'M'}, {"FME", 'M'}, {"SEP", 'S'}, {"SAC", 'S'}, {"TPO", 'T'}, {"PTR", 'Y'}, {"TYS", 'Y'},
    {"HYP", 'P'}, {"MLY", 'K'}, {"MLZ", 'K'}, {"M3L", 'K'}, {"ALY", 'K'}, {"KCX", 'K'}, {"LLP", 'K'},
    {"PYL", 'K'}, {"CSO", 'C'}, {"CSD", 'C'}, {"CME", 'C'}, {"OCS", 'C'}, {"SMC", 'C'}, {"CSX", 'C'},
    {"SEC", 'C'}, {"CGU", 'E'}, {"HIC", 'H'}, {"NLE", 'L'}, {"AIB", 'A'}, {"ABA", 'A'},
    // D-amino acids.
    {"DAL", 'A'}, {"DAR", 'R'}, {"DSG", 'N'}, {"DAS", 'D'}, {"DCY", 'C'}, {"DGN", 'Q'}, {"DGL", 'E'},
    {"DHI", 'H'}, {"DIL", 'I'}, {"DLE", 'L'}, {"DLY", 'K'}, {"MED", 'M'}, {"DPN", 'F'}, {"DPR", 'P'},
    {"DSN", 'S'}, {"DTH", 'T'}, {"DTR", 'W'}, {"DTY", 'Y'}, {"DVA", 'V'},
};

std::vector<std::pair<std::string, char>> Build_Owned() {
  std::vector<std::pair<std::string, char>> t;
  for (const Named_Code* group : {kStandard, kStates}) {
    const std::size_t count = group == kStandard ? std::size(kStandard) : std::size(kStates);
    for (std::size_t i = 0; i < count; i++) {
      t.emplace_back(group[i].name, group[i].code);
      t.emplace_back(std::string("N") + group[i].name, group[i].code);
      t.emplace_back(std::string("C") + group[i].name, group[i].code);
    }
  }
  for (const Named_Code& c : kOtherNames) t.emplace_back(c.name, c.code);
  std::sort(t.begin(), t.end());
  return t;
}

const std::vector<std::pair<std::string, char>>& Owned() {
  static const std::vector<std::pair<std::string, char>> table = Build_Owned();
  return table;
}

}  // namespace

const std::vector<std::pair<std::string_view, char>>& Residue_Code_Table() {
  static const std::vector<std::pair<std::string_view, char>> table = [] {
    std::vector<std::pair<std::string_view, char>> t;
    for (const auto& e : Owned()) t.emplace_back(e.first, e.second);
    return t;
  }();
  return table;
}

char Residue_Code(std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  const auto& t = Residue_Code_Table();
  const auto at = std::lower_bound(t.begin(), t.end(), name,
                                   [](const std::pair<std::string_view, char>& e, std::string_view n) {
                                     return e.first < n;
                                   });
  return at != t.end() && at->first == name ? at->second : 'X';
}

}  // namespace quendle
