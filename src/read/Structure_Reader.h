// Structure_Reader: the reading interface for PDB and PDBx/mmCIF files,
// plain or gzip-compressed, with a choice of chains and models.
//
// The format is told by content, never by file name: gzip by its magic bytes
// (decompressed as a stream), a tar archive by its header (a failure: an
// archive holds many files, which the batch tools read), mmCIF when the first non-blank, non-comment text
// is a data_ block header, PDB otherwise. Both formats go through the same
// selection rules of chains and models, held in Chain_Selection.h and stated
// for users in docs/selection.md (`first` chain in PDB: exactly what the
// Quendle run reads). With first chain and first model reading (and
// decompression) stops as soon as the chain is complete. Read_Models hands each model on as soon as it is
// complete, so that a file of any number of models is read holding one;
// Read_Structure gathers them all.
//
// Input that never ends is bounded: 256 MiB of text without an atom is a
// failure ("256 MiB of text without an ATOM or HETATM record" in PDB, before
// the first record or between two; "... without an _atom_site item" in
// mmCIF, before the category or after its last single item; "only blank
// lines and comments in the first 256 MiB" before any text). The atoms
// themselves are not bounded.
//
// Coordinates are in ångström as written; models count from 1 in file order.
// Failures come back as values naming the file, the line of the decompressed
// text (0 when no line applies) and a one-line reason; nothing here prints or
// exits.
#ifndef QUENDLE_STRUCTURE_READER_H
#define QUENDLE_STRUCTURE_READER_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "read/Byte_Source.h"
#include "engine/XYZ.h"

namespace quendle {

enum class Chain_Choice { First, All };
enum class Model_Choice { First, All };

struct Read_Options {
  Chain_Choice chains = Chain_Choice::First;
  Model_Choice models = Model_Choice::First;
};

enum class Structure_Format { Pdb, Mmcif };

// The residue labels of a chain: the author's residue number as written,
// followed by the insertion code when there is one ("27", "27A", "-3").
// Kept as one text with the end of each label, so a chain of n residues
// costs a few bytes and four more per residue, and no allocation per label.
class Residue_Labels {
public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_.data() + begin, ends_[i] - begin);
  }
  void push_back(std::string_view number, std::string_view insertion = std::string_view()) {
    text_.append(number.data(), number.size());
    text_.append(insertion.data(), insertion.size());
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }
  void reserve(std::size_t residues) {
    ends_.reserve(residues);
    text_.reserve(residues * 3);
  }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  bool operator==(const Residue_Labels& other) const {
    return ends_ == other.ends_ && text_ == other.text_;
  }
  bool operator!=(const Residue_Labels& other) const { return !(*this == other); }

private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// One selected chain of one model.
struct Chain_Trace {
  int model = 1;          // 1 for the first model in the file, 2 for the next, ...
  std::string chain;      // the author's chain ID (PDB column 22, blanks trimmed)
  std::string sequence;   // one-letter codes, 'X' outside the twenty standard names
  std::vector<XYZ> ca;    // one CA per residue, same length as sequence
  Residue_Labels residues;  // one label per residue, same length as sequence
};

struct Read_Failure {
  std::string file;       // the name the caller gave
  long long line = 0;     // 1-based line of the decompressed text, 0 if none
  std::string reason;     // one line, no trailing newline

  // "file:line: reason", or "file: reason" when no line applies.
  std::string message() const;
};

struct Read_Outcome {
  std::vector<Chain_Trace> chains;  // Read_Structure only; Read_Models hands them on
  Structure_Format format = Structure_Format::Pdb;
  bool compressed = false;
  bool ok = true;         // false: `failure` says why, `chains` is empty
  Read_Failure failure;
  int models = 0;         // the models met (all of them when the read went to the end)
};

// Receives each model of a file as soon as it is complete, in file order:
// its number (from 1) and its selected chains in file order, empty when the
// model holds none (an empty MODEL block, a model of waters, a model without
// CA). The handler may move the chains away. Returning false stops the
// reading; the read then ends well with what came before.
using Model_Handler = std::function<bool(int model, std::vector<Chain_Trace>& chains)>;

// Reads the file at `path`. A file that yields no chain under the selection
// is a failure with its reason.
Read_Outcome Read_Structure(const std::string& path, const Read_Options& options = {});

// Reads from an open stream of bytes (a pipe, a tar member, memory); `name`
// is what failures call the file.
Read_Outcome Read_Structure(Byte_Source& source, const std::string& name,
                            const Read_Options& options = {});

// Reads the file at `path` (or from `source`), handing each model to
// `on_model` as it completes. A failure met after some models were handed
// on leaves them handed on: the outcome says where the reading stopped. A
// file that yields no chain under the selection is a failure, as in
// Read_Structure, unless the handler stopped the reading. `chains` of the
// outcome stays empty.
Read_Outcome Read_Models(const std::string& path, const Read_Options& options, const Model_Handler& on_model);
Read_Outcome Read_Models(Byte_Source& source, const std::string& name, const Read_Options& options,
                         const Model_Handler& on_model);

// The reason a tar archive (plain or gzip) is refused as a structure file.
extern const char kTarArchiveReason[];

// True when `source` (plain or gzip) starts as a tar archive. Every byte it
// takes from `source` is appended to `taken`, so that the caller can replay
// them (Prefixed_Source); a source that fails to read is no archive (reading
// it as a structure then says what is wrong).
bool Starts_As_Tar(Byte_Source& source, std::string& taken);

// "first" / "all" as used on command lines; false for anything else.
bool Parse_Chain_Choice(const std::string& text, Chain_Choice& choice);

// True when the chain the reader reports under `reported` is the chain a
// caller names `given`: both compared with the blanks around them trimmed,
// as the reader trims a blank PDB chain column to "", so that " " and ""
// both name the blank chain.
bool Chain_Id_Matches(std::string_view reported, std::string_view given);
bool Parse_Model_Choice(const std::string& text, Model_Choice& choice);

}  // namespace quendle

#endif
