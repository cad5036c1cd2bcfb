// Input_Walk: what one input path of a batch stands for.
//
// An input path is a structure file, a tar archive (by name: *.tar, *.tar.gz,
// *.tgz) or a directory, searched recursively: each directory's entries in
// byte order of their names, regular files kept when their names end in
// .pdb, .ent, .cif or .mmcif, each optionally followed by .gz (case ignored).
// Symbolic links are followed; each directory is searched once, and a link
// that leads back to a directory above it is reported as a loop. A directory
// that cannot be read, and an entry that cannot be looked at (no search
// permission, a path past the system's limit), are reported, so no subtree
// is left out unsaid; only a dangling link without a structure name, which
// leads nowhere, is passed over.
//
// Which names are structure files and archives: read/Structure_Names.h.
#ifndef QUENDLE_INPUT_WALK_H
#define QUENDLE_INPUT_WALK_H

#include <functional>
#include <string>

#include "read/Structure_Names.h"

namespace quendle {

struct Walk_Item {
  enum class Kind { Structure, Archive, Failure };
  Kind kind = Kind::Structure;
  std::string path;    // as given, or the given directory joined with the names below it
  std::string reason;  // Failure: one line, why `path` could not be searched
};

// Calls `emit` for what `path` stands for: the path itself (a structure or an
// archive), or the files found below a directory, with a Failure item for
// each directory that cannot be read, each entry that cannot be looked at
// and each loop. A directory holding no structure file at all, and no such
// failure, is a Failure. Stops and returns false as soon as
// `emit` returns false.
bool Walk_Input(const std::string& path, const std::function<bool(Walk_Item&)>& emit);

}  // namespace quendle

#endif
