/*
 * Classifies file names by suffix alone, ignoring the case of ASCII letters and opening no file.
 */
#include "read/Structure_Names.h"

#include <cstring>

namespace quendle {

namespace {

// Only the name's letters are folded, so `suffix` must be in lower case.
bool Ends_With_Nocase(const std::string& s, std::size_t end, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (end < n) return false;
  for (std::size_t i = 0; i < n; i++) {
    char c = s[end - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool Is_Structure_Name(const std::string& name) {
  std::size_t end = name.size();
  // "x.pdb.gz" shrinks from 8 to 5 characters, leaving ".pdb" to match.
  if (Ends_With_Nocase(name, end, ".gz")) end -= 3;
  // A bare ".pdb" or "dir/.pdb" is refused: some stem must precede the suffix.
  for (const char* suffix : {".pdb", ".ent", ".cif", ".mmcif"})
    if (Ends_With_Nocase(name, end, suffix) && end > std::strlen(suffix) &&
        name[end - std::strlen(suffix) - 1] != '/')
      return true;
  return false;
}

bool Is_Archive_Name(const std::string& name) {
  const std::size_t end = name.size();
  return Ends_With_Nocase(name, end, ".tar") || Ends_With_Nocase(name, end, ".tar.gz") ||
         Ends_With_Nocase(name, end, ".tgz");
}

}  // namespace quendle
