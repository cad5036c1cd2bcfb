// PDB records into the selection rules. With the first chain of the first
// model this reads exactly what the Quendle run reads: the CA records up to
// the first line starting with TER or END.
#include <cstring>

#include "read/Format_Readers.h"
#include "engine/Pdb_Records.h"
#include "read/Residue_Rules.h"

namespace quendle {

using namespace pdb_records;

namespace {

bool Starts_With(const char* s, std::size_t len, const char* word) {
  const std::size_t n = std::strlen(word);
  return len >= n && std::memcmp(s, word, n) == 0;
}

// Column 22, the chain identifier; a blank one reads as "".
std::string_view Chain_Id(const char* s, std::size_t len) {
  if (len <= kResidueKey || s[kResidueKey] == ' ') return std::string_view();
  return std::string_view(s + kResidueKey, 1);
}

// Columns 23-26, the residue number without its blanks, and column 27, the
// insertion code (empty when blank). A CA record always reaches them.
std::string_view Residue_Number(const char* s) {
  std::size_t begin = kResidueKey + 1;
  std::size_t end = kResidueKey + 5;
  while (begin < end && s[begin] == ' ') begin++;
  while (end > begin && s[end - 1] == ' ') end--;
  return std::string_view(s + begin, end - begin);
}

std::string_view Insertion_Code(const char* s) {
  const char* c = s + kResidueKey + 5;
  return std::string_view(c, *c == ' ' ? 0 : 1);
}

}  // namespace

bool Read_Pdb(Line_Input& input, Chain_Collector& collector, Format_Failure& failure) {
  const bool all_chains = collector.options().chains == Chain_Choice::All;
  // The Quendle run's rules know no MODEL record: only TER and END lines end
  // its chain.
  const bool legacy = !all_chains && collector.options().models == Model_Choice::First;
  const char* s = nullptr;
  std::size_t len = 0;
  bool atoms_in_model = false;  // an ATOM/HETATM line since the model began (any atom)
  bool run_open = false;        // an ATOM/HETATM line since the last chain boundary
  char run_chain = 0;
  while (collector.wants_more() && input.next(s, len)) {
    std::size_t needed = 0;
    const Line_Kind kind = Classify_Line(s, len, needed);
    if (kind == Line_Kind::Stop) {
      if (Starts_With(s, len, "TER")) {
        collector.end_chain();
        run_open = false;
        continue;
      }
      // ENDMDL closes a model; in first-model mode that ends the reading,
      // as any END line does (in the Quendle run's mode at once, even
      // before any atom: its reading ends at the first END line).
      if (!legacy && Starts_With(s, len, "ENDMDL")) {
        collector.end_model();
        atoms_in_model = false;
        run_open = false;
        continue;
      }
      break;
    }
    if (kind == Line_Kind::Skip) {
      if (Starts_With(s, len, "ATOM") || Starts_With(s, len, "HETA")) {
        // An atom other than a CA: its model is there, chain or not.
        if (!atoms_in_model) collector.open_model();
        atoms_in_model = true;
        continue;
      }
      if (!legacy && Starts_With(s, len, "MODEL")) {
        // A MODEL record after atoms with no ENDMDL before it ends their
        // model; one before any atom opens its own (which may stay empty).
        if (atoms_in_model) collector.end_model();
        collector.open_model();
        atoms_in_model = false;
        run_open = false;
      }
      continue;
    }
    if (kind == Line_Kind::Malformed) {
      failure.line = input.line_number();
      failure.reason = "line too short: " + std::to_string(len) + " characters where an " +
                       (needed == kCaRecordMinimum ? "ATOM/HETATM CA record" : "ATOM/HETATM record") +
                       " needs at least " + std::to_string(needed);
      return false;
    }
    // An ATOM/HETATM record of at least 13 characters.
    if (!atoms_in_model) collector.open_model();
    atoms_in_model = true;
    input.renew_watch();
    if (all_chains) {
      const char chain = len > kResidueKey ? s[kResidueKey] : ' ';
      if (run_open && chain != run_chain) collector.end_chain();
      run_open = true;
      run_chain = chain;
    }
    if (kind != Line_Kind::Ca_Record || collector.skipping_chains()) continue;
    XYZ point;
    char code = 'X';
    Store_Residue(s, len, point, code);
    // Columns 18-21: three-letter names end at 20, four-letter ones (HISB,
    // CYS2) reach 21. The reading interface's table, not the classic one.
    code = Residue_Code(std::string_view(s + kResidueName, 4));
    collector.add_ca(Residue_Key(s), s[0] == 'A', Chain_Id(s, len), code, point.x, point.y,
                     point.z, Residue_Number(s), Insertion_Code(s));
  }
  if (input.failed()) {
    failure.line = input.line_number() + 1;
    failure.reason = input.error();
    return false;
  }
  return true;
}

}  // namespace quendle
