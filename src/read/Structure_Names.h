// Structure_Names: which file names the readers take by name: structure
// files (.pdb .ent .cif .mmcif, each optionally .gz) and tar archives (.tar,
// .tar.gz, .tgz); case is ignored.
#ifndef QUENDLE_STRUCTURE_NAMES_H
#define QUENDLE_STRUCTURE_NAMES_H

#include <string>

namespace quendle {

// True for names ending in .pdb .ent .cif .mmcif, optionally .gz (any case).
bool Is_Structure_Name(const std::string& name);
// True for names ending in .tar, .tar.gz or .tgz (any case).
bool Is_Archive_Name(const std::string& name);

}  // namespace quendle

#endif
