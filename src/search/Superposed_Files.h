// Superposed_Files: the query's CA atoms and each hit's, superposed onto
// them, as PDB files a viewer opens together (quendle-search --superpose).
//
// DIR/query.pdb holds the query window; DIR/hit-000001.pdb, ... the hits in
// the order they are reported, each CA atom with its residue name, chain ID
// and label, moved by the rotation and translation that superpose the hit
// onto the query. The files are written in a hidden directory beside DIR
// and renamed to DIR at the end: DIR must not exist yet (or be empty), and
// a search that fails leaves nothing behind.
#ifndef QUENDLE_SUPERPOSED_FILES_H
#define QUENDLE_SUPERPOSED_FILES_H

#include <array>
#include <string>
#include <vector>

#include "read/Structure_Reader.h"

namespace quendle {

class Superposed_Files {
public:
  ~Superposed_Files();  // abandons what is not committed
  // False with `error` set when DIR exists and is not empty, or the
  // temporary directory cannot be made.
  bool open(const std::string& dir, std::string& error);
  bool write(const std::string& name, const std::string& text, std::string& error);
  bool commit(std::string& error);
  void abandon();

private:
  std::string dir_, temp_;
  std::vector<std::string> written_;
};

// CA records for residues first .. first + xyz.size() - 1 of a chain, after
// a REMARK line, ended by END.
std::string Ca_Pdb_Text(const std::string& remark, const std::string& chain, const std::string& sequence,
                        const Residue_Labels& labels, std::size_t first,
                        const std::vector<std::array<double, 3>>& xyz);

}  // namespace quendle

#endif
