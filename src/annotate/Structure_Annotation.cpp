#include "annotate/Structure_Annotation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "annotate/Annotation_Output.h"
#include "output/Output_Path.h"
#include "output/Text_Encoding.h"
#include "read/Atom_Site_Items.h"
#include "read/Cif_Tokens.h"
#include "read/Line_Input.h"
#include "engine/Pdb_Records.h"

namespace quendle {

namespace {

// Lines longer than this are refused (the mmCIF reader refuses them too):
// it bounds what a line or a row held for rewriting can cost.
const std::size_t kLineLimit = 1 << 22;
// A row of the atom loop that runs over several lines is held until its
// last value; rows longer than this are refused.
const std::size_t kRowLimit = 1 << 24;

const std::size_t kNone = std::numeric_limits<std::size_t>::max();

// ---- input -------------------------------------------------------------------------

// The decompressed bytes of the input, line by line with their line feeds,
// through the readers' line input.
class Input_Lines {
public:
  bool open(const Annotation_Input& input) {
    raw_ = input.open(error_);
    if (!raw_) return false;
    decoded_.reset(new Decoded_Source(*raw_));
    if (!decoded_->open()) {
      error_ = "cannot read: " + raw_->error();
      return false;
    }
    lines_.reset(new Line_Input(*decoded_, Line_Input::Mode::Strict, kLineLimit));
    return true;
  }

  // The next line, its line feed included when it has one. False at the
  // end and on failure (then error() is set).
  bool next(const char*& data, std::size_t& size) {
    if (lines_->next_with_end(data, size)) return true;
    // The failure's place names the line, so the reason does not.
    if (lines_->failed())
      error_ = lines_->too_long() ? "line is longer than " + std::to_string(kLineLimit) + " bytes"
                                  : lines_->error();
    return false;
  }

  // After a failure, the line that failed.
  long long line_number() const { return lines_ ? lines_->line_number() + (error_.empty() ? 0 : 1) : 0; }
  const std::string& error() const { return error_; }

private:
  std::unique_ptr<Byte_Source> raw_;
  std::unique_ptr<Decoded_Source> decoded_;
  std::unique_ptr<Line_Input> lines_;
  std::string error_;
};

// The bytes of a line without its line end (line feed, and a carriage
// return before it).
std::size_t Content_Length(const char* s, std::size_t n) {
  if (n > 0 && s[n - 1] == '\n') n--;
  if (n > 0 && s[n - 1] == '\r') n--;
  return n;
}

// The chosen chain of one model: its residues' keys and labels in the
// reader's order, and the stretch of the model that holds it.
struct Chain_Residues {
  std::vector<std::string> keys;
  std::vector<std::string> labels;
  std::string name;         // the chain ID as the reader reports it
  std::size_t stretch = 0;  // counts the model's stretches from 0
  int first_model = 0;      // the first model whose chain this is

  bool same_as(const Chain_Residues& other) const {
    return stretch == other.stretch && name == other.name && keys == other.keys && labels == other.labels;
  }
};

}  // namespace

struct Annotation_Plan::Survey {
  Survey(const Annotation_Input& input, const Chain_Pick& pick) : input(input), pick(pick) {}

  Annotation_Input input;
  Chain_Pick pick;
  Structure_Format format = Structure_Format::Pdb;
  std::vector<Chain_Residues> lists;  // distinct chains, in order of first model
  std::vector<std::size_t> model_list;  // per model (from 1): its chain in `lists`, or kNone
  // mmCIF: the _atom_site category has no B_iso_or_equiv, so the copy adds it.
  bool add_b_column = false;
  // mmCIF single items: the residue key and label of their one atom.
  std::string single_key;
  std::string single_label;
};

namespace {

using Survey = Annotation_Plan::Survey;

// The values of one copy.
struct Value_Table {
  Value_Order order = Value_Order::By_Label;
  std::vector<std::string> texts;                        // by label: one per distinct label
  std::unordered_map<std::string, std::size_t> by_label;  // label -> texts index
};

// A format's walk over the file, made as a survey (no output: the chain's
// residues in every model, as the reading interface's selection rules take
// them) or as the copy (with the survey's findings and the values).
class Annotator {
public:
  Annotator(Survey& survey, const Value_Table* values, Annotation_Output* output)
      : survey_(survey), pick_(survey.pick), values_(values), output_(output) {
    if (values_) found_.assign(values_->texts.size(), 0);
  }
  virtual ~Annotator() = default;

  bool Run() {
    Input_Lines lines;
    if (!lines.open(survey_.input)) return Fail(0, lines.error());
    if (!Walk(lines)) return false;
    if (!writing()) {
      End_Model();
      return true;
    }
    // The copy meets the models the survey met, unless the file changed.
    if (static_cast<std::size_t>(model_) != survey_.model_list.size())
      return Fail(0, "changed while it was read (the copy finds other models)");
    return true;
  }

  // What failed: the input (failure() says where) or the output (error()).
  bool output_failed() const { return output_failed_; }
  const Read_Failure& failure() const { return failure_; }
  const std::string& error() const { return error_; }
  std::size_t atoms() const { return atoms_; }
  int models() const { return models_; }
  const std::vector<char>& found() const { return found_; }

protected:
  virtual bool Walk(Input_Lines& lines) = 0;

  bool writing() const { return output_ != nullptr; }

  bool Fail(long long line, const std::string& reason) {
    if (error_.empty()) {
      failure_.file = survey_.input.name();
      failure_.line = line;
      failure_.reason = reason;
      error_ = failure_.message();
    }
    return false;
  }

  bool Write(const char* data, std::size_t size) {
    if (output_->write(data, size)) return true;
    if (error_.empty()) {
      error_ = output_->error();
      output_failed_ = true;
    }
    return false;
  }

  // ---- the boundaries and CA records, as the reader's selection rules take them

  // The current chain ends (PDB: TER, or with a chain ID asked for, another
  // ID on a CA record; mmCIF: another label_asym_id). With the first chain
  // asked for, the model's other chains are passed over. A boundary that
  // every record sees (TER, a label_asym_id) also ends the stretch: an atom
  // is its residue's only in the stretch of the chain's CA records, so that
  // a ligand after TER numbered as a residue of the chain is not that
  // residue.
  void End_Chain(bool stretch_ends) {
    if (stretch_ends) stretch_++;
    if (writing() || skipping_) return;
    Close_Chain();
    if (pick_.first) skipping_ = true;
  }

  // Models as the reader's selection rules count them (Chain_Collector):
  // a model is there once the walk meets it (PDB: a MODEL record, or an
  // atom; mmCIF: a row), and ends at its boundary (PDB: ENDMDL, or a MODEL
  // record after atoms), so that the walks number models as the reader
  // does, the empty ones too.
  void Open_Model() {
    if (model_open_) return;
    model_open_ = true;
    model_++;
    stretch_ = 0;
    if (writing()) {
      Use_Model();
      return;
    }
    skipping_ = false;
    have_last_ca_ = false;
    chosen_ = false;
  }

  // The open model ends, and with it the current chain.
  void End_Model() {
    if (!model_open_) return;
    model_open_ = false;
    if (writing()) return;
    Close_Chain();
    Store_Model();
  }

  // One model ends and the next begins.
  void Start_Model() {
    End_Model();
    Open_Model();
  }

  // The copy enters model_: no residue of it reached yet.
  void Use_Model() {
    reached_.clear();
    last_key_.clear();
    last_position_ = kNone;
    Use_Chain();
  }

  // A CA record (survey), taken as the reader's selection rules take it
  // (Chain_Collector): one whose key is the key of the model's CA record
  // before it is the same residue again; a key that comes back after other
  // residues is a residue of its own. The chain is named by its first.
  void Ca(bool atom_record, std::string_view chain, std::string key, std::string label) {
    if (writing() || skipping_) return;
    if (have_last_ca_ && key == last_ca_key_) return;
    have_last_ca_ = true;
    last_ca_key_ = key;
    if (!open_) {
      open_ = true;
      name_.assign(chain.data(), chain.size());
      current_.stretch = stretch_;
    }
    current_.keys.push_back(std::move(key));
    current_.labels.push_back(std::move(label));
    atom_ca_ = atom_ca_ || atom_record;
  }

  // The B-factor text for an atom record (copy) of the chain's stretch, or
  // null: in chain order, the value of the chain's residue with its key; by
  // label, the value of its label, when it is of the chain's ID (`chain`,
  // where records of other chains can be in the stretch).
  const std::string* Value_Of(const std::string& key, const std::string& label, const std::string_view* chain) {
    if (list_in_use_ == kNone || stretch_ != stretch_in_use_) return nullptr;
    std::size_t value = kNone;
    if (values_->order == Value_Order::Chain_Order) {
      const std::size_t p = Position_Of(key);
      if (p < values_->texts.size()) value = p;
    } else if (!chain || *chain == survey_.lists[list_in_use_].name) {
      const auto found = values_->by_label.find(label);
      if (found != values_->by_label.end()) value = found->second;
    }
    if (value == kNone) return nullptr;
    found_[value] = 1;
    atoms_++;
    if (model_ != last_annotated_model_) {
      last_annotated_model_ = model_;
      models_++;
    }
    return &values_->texts[value];
  }

  // A walk starts before its first model.
  void Begin_Copy() {
    model_ = 0;
    model_open_ = false;
  }

  Survey& survey_;
  const Chain_Pick& pick_;

private:
  // A chain is reported when it holds a CA (with the first chain asked for)
  // or a CA from an ATOM record; the model's chain is the first one
  // reported that is the chain asked for.
  void Close_Chain() {
    if (open_ && !chosen_ && (pick_.first || atom_ca_) && pick_.takes(name_)) {
      chosen_ = true;
      chosen_chain_ = std::move(current_);
      chosen_chain_.name = name_;
    }
    current_ = Chain_Residues();
    open_ = false;
    atom_ca_ = false;
  }

  // The model's chain, shared with the model before when it is the same.
  void Store_Model() {
    std::size_t index = kNone;
    if (chosen_) {
      if (!survey_.lists.empty() && survey_.lists.back().same_as(chosen_chain_)) {
        index = survey_.lists.size() - 1;
      } else {
        chosen_chain_.first_model = model_;
        survey_.lists.push_back(std::move(chosen_chain_));
        index = survey_.lists.size() - 1;
      }
    }
    chosen_chain_ = Chain_Residues();
    survey_.model_list.push_back(index);
  }

  // The residue keys of model_'s chain, unless the model before had them.
  void Use_Chain() {
    const std::size_t m = static_cast<std::size_t>(model_ - 1);
    const std::size_t index = m < survey_.model_list.size() ? survey_.model_list[m] : kNone;
    if (index == list_in_use_) return;
    list_in_use_ = index;
    position_.clear();
    next_same_.clear();
    if (index == kNone) return;
    const Chain_Residues& chain = survey_.lists[index];
    stretch_in_use_ = chain.stretch;
    if (values_->order != Value_Order::Chain_Order) return;
    next_same_.assign(chain.keys.size(), kNone);
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t p = 0; p < chain.keys.size(); p++) {
      const auto first = position_.emplace(chain.keys[p], p);
      if (!first.second) next_same_[last[chain.keys[p]]] = p;
      last[chain.keys[p]] = p;
    }
  }

  // The chain's residue an atom record with `key` belongs to (copy), or
  // kNone: the residue of the record before it when that has the same key,
  // else the next residue with that key the model has not reached yet (the
  // last one once all are reached). While every key of the chain is one
  // residue, that is the residue with the key.
  std::size_t Position_Of(const std::string& key) {
    if (key == last_key_) return last_position_;
    const auto first = position_.find(key);
    std::size_t p = kNone;
    if (first != position_.end()) {
      const auto reached = reached_.find(key);
      p = first->second;
      if (reached != reached_.end())
        p = next_same_[reached->second] != kNone ? next_same_[reached->second] : reached->second;
      reached_[key] = p;
    }
    last_key_ = key;
    last_position_ = p;
    return p;
  }

  const Value_Table* values_;
  Annotation_Output* output_;

  int model_ = 0;  // the model open, or the last one
  bool model_open_ = false;
  std::size_t stretch_ = 0;
  // Survey: the model being read.
  bool have_last_ca_ = false;
  std::string last_ca_key_;  // the key of the model's CA record before
  bool skipping_ = false;
  bool open_ = false;
  bool atom_ca_ = false;
  std::string name_;
  Chain_Residues current_;
  bool chosen_ = false;
  Chain_Residues chosen_chain_;
  // Copy: the model being written.
  std::size_t list_in_use_ = kNone;
  std::size_t stretch_in_use_ = 0;
  std::unordered_map<std::string, std::size_t> position_;  // chain order: key -> its first residue
  std::vector<std::size_t> next_same_;                     // the next residue with the same key
  std::unordered_map<std::string, std::size_t> reached_;   // key -> the residue last reached
  std::string last_key_;
  std::size_t last_position_ = kNone;
  std::vector<char> found_;
  std::size_t atoms_ = 0;
  int models_ = 0;
  int last_annotated_model_ = 0;

  Read_Failure failure_;
  bool output_failed_ = false;
  std::string error_;
};

// ---- PDB ----------------------------------------------------------------------------

using namespace pdb_records;

const std::size_t kOccupancyColumn = 54;  // 0-based start of columns 55-60
const std::size_t kBFactorColumn = 60;    // 0-based start of columns 61-66
const std::size_t kBFactorWidth = 6;

bool Starts_With(const char* s, std::size_t n, const char* word) {
  const std::size_t k = std::strlen(word);
  return n >= k && std::memcmp(s, word, k) == 0;
}

// The records are walked as the reader walks them with every model: TER
// ends a chain, ENDMDL (or a MODEL after a CA record) starts a model, any
// other line starting with END ends the reading; with a chain ID asked for,
// a CA record with another chain ID than the CA record before it ends a
// chain too. Every ATOM/HETATM record between the TER records (or model
// boundaries) around the chain takes the value of the chain's residue with
// its key.
class Pdb_Annotator : public Annotator {
public:
  using Annotator::Annotator;

private:
  bool Walk(Input_Lines& lines) override {
    Begin_Copy();
    const bool by_id = !pick_.first;
    const char* s = nullptr;
    std::size_t n = 0;
    bool atoms_in_model = false;
    bool run_open = false;
    char run_chain = 0;
    bool done = false;
    while (lines.next(s, n)) {
      if (done) {
        if (writing() && !Write(s, n)) return false;
        continue;
      }
      // The reader's line: without the line feed (a carriage return stays).
      const std::size_t len = n > 0 && s[n - 1] == '\n' ? n - 1 : n;
      std::size_t needed = 0;
      const Line_Kind kind = Classify_Line(s, len, needed);
      if (kind == Line_Kind::Stop) {
        if (Starts_With(s, len, "TER")) {
          End_Chain(true);
          run_open = false;
        } else if (Starts_With(s, len, "ENDMDL")) {
          End_Model();
          atoms_in_model = false;
          run_open = false;
        } else {
          done = true;
        }
      } else if (kind == Line_Kind::Malformed) {
        return Fail(lines.line_number(), "line too short: " + std::to_string(len) + " characters where an " +
                                             (needed == kCaRecordMinimum ? "ATOM/HETATM CA record"
                                                                         : "ATOM/HETATM record") +
                                             " needs at least " + std::to_string(needed));
      } else if (kind == Line_Kind::Ca_Record) {
        if (!atoms_in_model) Open_Model();
        atoms_in_model = true;
        const char chain = s[kResidueKey];
        if (by_id) {
          if (run_open && chain != run_chain) End_Chain(false);
          run_open = true;
          run_chain = chain;
        }
        if (!writing()) Ca(s[0] == 'A', Chain_Id(s, len), Key(s, len), Label(s, len));
      } else if (Starts_With(s, len, "ATOM") || Starts_With(s, len, "HETA")) {
        // An atom other than a CA: its model is there, chain or not.
        if (!atoms_in_model) Open_Model();
        atoms_in_model = true;
      } else if (Starts_With(s, len, "MODEL")) {
        // After atoms it ends their model; before any it opens its own.
        if (atoms_in_model) End_Model();
        Open_Model();
        atoms_in_model = false;
        run_open = false;
      }
      if (!writing()) continue;
      if (kind != Line_Kind::Stop && (Starts_With(s, len, "ATOM") || Starts_With(s, len, "HETA"))) {
        const std::string_view chain = Chain_Id(s, len);
        if (const std::string* value = Value_Of(Key(s, len), Label(s, len), pick_.first ? nullptr : &chain)) {
          if (!Write_Record(s, n, *value)) return false;
          continue;
        }
      }
      if (!Write(s, n)) return false;
    }
    if (!lines.error().empty()) return Fail(lines.line_number(), lines.error());
    return true;
  }

  // Column 22, the chain ID, as the reader names it ("" when blank).
  static std::string_view Chain_Id(const char* s, std::size_t len) {
    if (len <= kResidueKey || s[kResidueKey] == ' ') return std::string_view();
    return std::string_view(s + kResidueKey, 1);
  }

  // Columns 22-27, the residue key, blank where the record ends before them.
  static std::string Key(const char* s, std::size_t len) {
    std::string key(kResidueKeyWidth, ' ');
    if (len > kResidueKey)
      key.replace(0, std::min(kResidueKeyWidth, len - kResidueKey), s + kResidueKey,
                  std::min(kResidueKeyWidth, len - kResidueKey));
    return key;
  }

  // Columns 23-26 without blanks and column 27 unless blank, as far as the
  // record reaches.
  static std::string Label(const char* s, std::size_t len) {
    std::size_t begin = kResidueKey + 1;
    std::size_t end = std::min(kResidueKey + 5, len);
    while (begin < end && s[begin] == ' ') begin++;
    while (end > begin && s[end - 1] == ' ') end--;
    std::string label;
    if (begin < end) label.assign(s + begin, end - begin);
    if (len > kResidueKey + 5 && s[kResidueKey + 5] != ' ') label.push_back(s[kResidueKey + 5]);
    return label;
  }

  // The record with `value` in columns 61-66, its line end as it was. A
  // record that ends before column 61 is padded with blanks to column 60,
  // and gets the occupancy "  1.00" when it wrote none.
  bool Write_Record(const char* s, std::size_t n, const std::string& value) {
    const std::size_t content = Content_Length(s, n);
    line_.assign(s, std::min(content, kBFactorColumn));
    if (line_.size() < kBFactorColumn) {
      const bool no_occupancy = line_.size() <= kOccupancyColumn ||
                                line_.find_first_not_of(' ', kOccupancyColumn) == std::string::npos;
      line_.resize(kBFactorColumn, ' ');
      if (no_occupancy) line_.replace(kOccupancyColumn, kBFactorColumn - kOccupancyColumn, "  1.00");
    }
    line_.append(kBFactorWidth - value.size(), ' ');  // "%6.2f"
    line_ += value;
    if (content > kBFactorColumn + kBFactorWidth)
      line_.append(s + kBFactorColumn + kBFactorWidth, content - kBFactorColumn - kBFactorWidth);
    line_.append(s + content, n - content);
    return Write(line_.data(), line_.size());
  }

  std::string line_;
};

// ---- mmCIF --------------------------------------------------------------------------

using cif::Equals_Word;
using cif::Kind;
using cif::Only_Other_Tag;
using cif::Starts_With_Word;

// A token as the reader cuts it, and where it stands as written (quotes
// included), for the B-factor edits.
struct Token : cif::Token {
  const char* raw = nullptr;
  std::size_t raw_size = 0;
};

Token Next_Token(const char*& p, const char* end) {
  while (p < end && cif::Is_Space(*p)) p++;
  const char* const start = p;
  Token t;
  static_cast<cif::Token&>(t) = cif::Next_Token(p, end);
  if (t.kind == Kind::End) return t;
  t.raw = start;
  if (t.kind == Kind::Bad_Quote) {
    p = end;  // nothing after it on the line is read
    return t;
  }
  t.raw_size = static_cast<std::size_t>(p - start);
  return t;
}

using namespace atom_site;

// A copy sees every item: the reader's, and B_iso_or_equiv where it writes.
constexpr int kItems = kAllItems;

int Item_Of_Tag(const Token& t) { return atom_site::Item_Of_Tag(t.text, t.size, kItems); }

// Parses an optionally signed decimal integer, as the reader takes residue
// numbers.
bool Parse_Integer(const std::string& text, long long& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  unsigned long long m = 0;
  for (; i < text.size(); i++) {
    const unsigned d = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
    if (d > 9 || m > (9223372036854775807ull - d) / 10) return false;
    m = m * 10 + d;
  }
  value = negative ? -static_cast<long long>(m) : static_cast<long long>(m);
  return true;
}

// The _atom_site category of the first data block, walked as the reader
// walks it: a loop (or single items), whose rows start a model at each
// change of pdbx_PDB_model_num and a chain at each change of label_asym_id
// (auth_asym_id when there is no label_asym_id column). Every row of the
// chain's run takes the value of the chain's residue with its key. The
// rest of the file is copied as it is.
class Mmcif_Annotator : public Annotator {
public:
  using Annotator::Annotator;

private:
  enum class State { Other, Loop_Start, Atom_Header, Atom_Values, Item_Value, Save_Frame, Done };

  // Bytes of what is held replaced by `text` (or, inserted, `text` put in
  // at `offset`).
  struct Edit {
    std::size_t offset;
    std::size_t size;
    std::string text;
    bool insert;
  };

  bool Walk(Input_Lines& lines) override {
    Begin_Copy();
    Reset();
    const char* s = nullptr;
    std::size_t n = 0;
    while (lines.next(s, n)) {
      line_number_ = lines.line_number();
      if (state_ == State::Done && !in_text_) {
        if (writing() && (!Flush() || !Write(s, n))) return false;
        continue;
      }
      const std::size_t base = held_;
      if (held_ + n > kRowLimit)
        return Fail(row_line_, "an _atom_site row is longer than " + std::to_string(kRowLimit) + " bytes");
      held_ += n;
      if (writing()) text_held_.append(s, n);
      const std::size_t len = Content_Length(s, n);
      const char* p = s;
      const char* const end = s + len;
      if (in_text_) {
        if (len == 0 || s[0] != ';') {
          if (text_.size() < kTextKeep) {
            if (!text_.empty() || text_line_ + 1 != line_number_) text_.push_back('\n');
            text_.append(s, len);
          }
          if (!End_Line()) return false;
          continue;
        }
        in_text_ = false;
        Token t;
        t.kind = Kind::Value;
        t.text = text_.data();
        t.size = text_.size();
        if (!Take(t, text_offset_, base + 1, true)) return false;
        p = s + 1;
      } else if (len > 0 && s[0] == ';') {
        if (state_ == State::Loop_Start) return Fail(line_number_, "loop_ is not followed by a tag");
        if (state_ == State::Atom_Header && !Start_Values()) return false;
        in_text_ = true;
        text_line_ = line_number_;
        text_offset_ = base;
        text_.assign(s + 1, len - 1);
        if (!End_Line()) return false;
        continue;
      } else if (((state_ == State::Other || state_ == State::Save_Frame) && !std::memchr(s, '_', len)) ||
                 (state_ == State::Other && Only_Other_Tag(s, len))) {
        // Lines the reader passes over: they hold no tag and no reserved word.
        if (!End_Line()) return false;
        continue;
      }
      while (state_ != State::Done) {
        const Token t = Next_Token(p, end);
        if (t.kind == Kind::End) break;
        if (t.kind == Kind::Bad_Quote) {
          // Outside _atom_site the reader looks no further on such a line.
          if (state_ == State::Other || state_ == State::Save_Frame) break;
          return Fail(line_number_, "quoted value is not closed");
        }
        const std::size_t offset = base + static_cast<std::size_t>(t.raw - s);
        if (!Take(t, offset, offset + t.raw_size, false)) return false;
      }
      if (!End_Line()) return false;
    }
    if (!lines.error().empty()) return Fail(lines.line_number(), lines.error());
    if (in_text_) return Fail(text_line_, "text field is not closed");
    switch (state_) {
      case State::Loop_Start:
        return Fail(line_number_, "loop_ is not followed by a tag");
      case State::Item_Value:
        return Fail(line_number_, "an _atom_site item has no value");
      case State::Atom_Header:
        if (!Start_Values()) return false;
        break;
      case State::Atom_Values:
        if (column_ != 0) return Fail(row_line_, "the _atom_site loop ends in the middle of a row");
        break;
      default:
        break;
    }
    if (!loop_found_ && !items_found_) return Fail(0, "no _atom_site category in the first data block");
    if (!loop_found_) {
      // Single items are one row: its model is there.
      Open_Model();
      if (!writing()) {
        survey_.add_b_column = !seen_[kBIso];
        Single_Row();
      }
    }
    return Flush();
  }

  void Reset() {
    state_ = State::Other;
    block_open_ = loop_found_ = items_found_ = in_text_ = any_row_ = single_b_added_ = false;
    column_item_.clear();
    for (int i = 0; i < kItems; i++) {
      item_column_[i] = -1;
      value_[i].clear();
      missing_[i] = false;
      seen_[i] = false;
    }
    column_ = 0;
    pending_item_ = -1;
    held_ = 0;
    text_held_.clear();
    edits_.clear();
  }

  // The line is over: what is held goes out unless a row is still open (or
  // the loop's header, where its B_iso_or_equiv tag may be added).
  bool End_Line() {
    if (state_ == State::Atom_Values && (column_ != 0 || in_text_)) return true;
    if (in_text_ && state_ == State::Item_Value) return true;
    if (state_ == State::Atom_Header) return true;
    return Flush();
  }

  bool Take(const Token& t, std::size_t offset, std::size_t end, bool text_field) {
    switch (state_) {
      case State::Atom_Values:
        if (t.kind == Kind::Value || t.kind == Kind::Missing) return Loop_Value(t, offset, end, text_field);
        if (column_ != 0) return Fail(row_line_, "the _atom_site loop ends in the middle of a row");
        state_ = State::Done;
        return true;
      case State::Other:
        switch (t.kind) {
          case Kind::Tag:
            if (Starts_With_Word(t.text, t.size, kCategory)) {
              items_found_ = true;
              pending_item_ = Item_Of_Tag(t);
              state_ = State::Item_Value;
            }
            return true;
          case Kind::Loop:
            state_ = State::Loop_Start;
            return true;
          case Kind::Data:
            if (!block_open_) block_open_ = true;
            else state_ = State::Done;
            return true;
          case Kind::Global:
            state_ = State::Done;
            return true;
          case Kind::Save:
            if (t.size > 5) state_ = State::Save_Frame;
            return true;
          default:
            return true;
        }
      case State::Loop_Start:
        if (t.kind != Kind::Tag) return Fail(line_number_, "loop_ is not followed by a tag");
        if (!Starts_With_Word(t.text, t.size, kCategory)) {
          state_ = State::Other;
          return true;
        }
        if (items_found_) return Fail(line_number_, "_atom_site is given both as single items and as a loop");
        loop_found_ = true;
        state_ = State::Atom_Header;
        return Take(t, offset, end, text_field);
      case State::Atom_Header:
        if (t.kind == Kind::Tag) {
          if (!Starts_With_Word(t.text, t.size, kCategory))
            return Fail(line_number_, "the _atom_site loop also holds another category's tag");
          const int item = Item_Of_Tag(t);
          if (item >= 0) {
            if (item_column_[item] >= 0) return Fail(line_number_, "the _atom_site loop has a column twice");
            item_column_[item] = static_cast<int>(column_item_.size());
          }
          column_item_.push_back(item);
          last_tag_end_ = end;
          return true;
        }
        if (!Start_Values()) return false;
        return Take(t, offset, end, text_field);
      case State::Item_Value:
        return Item_Value(t, offset, end, text_field);
      case State::Save_Frame:
        if (t.kind == Kind::Save && t.size == 5) {
          state_ = State::Other;
        } else if (t.kind == Kind::Data) {
          state_ = State::Other;
          return Take(t, offset, end, text_field);
        }
        return true;
      case State::Done:
        return true;
    }
    return true;
  }

  // The value of a single _atom_site item.
  bool Item_Value(const Token& t, std::size_t offset, std::size_t end, bool text_field) {
    if (t.kind != Kind::Value && t.kind != Kind::Missing)
      return Fail(line_number_, "an _atom_site item has no value");
    state_ = State::Other;
    if (pending_item_ == kBIso && text_field) return Fail(line_number_, "the B_iso_or_equiv value is a text field");
    if (pending_item_ >= 0) {
      value_[pending_item_].assign(t.text, t.size);
      missing_[pending_item_] = t.kind == Kind::Missing;
      seen_[pending_item_] = true;
    }
    if (!writing()) return true;
    if (pending_item_ == kBIso) {
      if (const std::string* value = Single_Value()) edits_.push_back(Edit{offset, t.raw_size, *value, false});
    } else if (survey_.add_b_column && !single_b_added_) {
      // The added item goes after the first one, on its line.
      single_b_added_ = true;
      const std::string* value = Single_Value();
      edits_.push_back(Edit{end, 0, " _atom_site.B_iso_or_equiv " + (value ? *value : std::string("?")), true});
    }
    return true;
  }

  bool Start_Values() {
    if (!writing()) survey_.add_b_column = item_column_[kBIso] < 0;
    if (writing() && survey_.add_b_column) Add_B_Tag();
    for (int i = 0; i < kItems; i++) seen_[i] = item_column_[i] >= 0;
    column_ = 0;
    state_ = State::Atom_Values;
    return true;
  }

  // The B_iso_or_equiv tag after the loop's last tag: on a line of its own
  // (ended as that tag's line is) when nothing follows that tag on its
  // line, and after it on the line otherwise.
  void Add_B_Tag() {
    static const char kTag[] = "_atom_site.B_iso_or_equiv";
    std::size_t q = last_tag_end_;
    while (q < text_held_.size() && (text_held_[q] == ' ' || text_held_[q] == '\t' || text_held_[q] == '\r')) q++;
    if (q < text_held_.size() && text_held_[q] == '\n') {
      const bool crlf = q > last_tag_end_ && text_held_[q - 1] == '\r';
      edits_.push_back(Edit{q + 1, 0, std::string(kTag) + (crlf ? "\r\n" : "\n"), true});
    } else {
      edits_.push_back(Edit{last_tag_end_, 0, std::string(" ") + kTag, true});
    }
  }

  bool Loop_Value(const Token& t, std::size_t offset, std::size_t end, bool text_field) {
    if (column_ == 0) row_line_ = text_field ? text_line_ : line_number_;
    const int item = column_item_[column_];
    if (item >= 0) {
      value_[item].assign(t.text, t.size);
      missing_[item] = t.kind == Kind::Missing;
      if (item == kBIso) {
        if (text_field) return Fail(row_line_, "the B_iso_or_equiv value is a text field");
        b_offset_ = offset;
        b_size_ = t.raw_size;
      }
    }
    row_end_ = end;
    if (++column_ < column_item_.size()) return true;
    column_ = 0;
    return Row();
  }

  bool usable(int item) const { return seen_[item] && !missing_[item]; }

  // One complete row: its boundaries, then (survey) whether it is a CA,
  // or (copy) its new B-factor.
  bool Row() {
    const std::string& run = seen_[kLabelAsym] ? value_[kLabelAsym] : value_[kAuthAsym];
    if (!any_row_) {
      any_row_ = true;
      last_model_ = seen_[kModel] ? value_[kModel] : std::string();
      last_run_ = run;
      Open_Model();
    } else if (seen_[kModel] && value_[kModel] != last_model_) {
      last_model_ = value_[kModel];
      last_run_ = run;
      Start_Model();
    } else if (run != last_run_) {
      last_run_ = run;
      End_Chain(true);
    }
    if (!writing()) {
      Survey_Row();
      return true;
    }
    std::string key;
    Row_Key(key);
    const std::string* value = Value_Of(key, Row_Label(), nullptr);
    if (survey_.add_b_column)
      edits_.push_back(Edit{row_end_, 0, " " + (value ? *value : std::string("?")), true});
    else if (value)
      edits_.push_back(Edit{b_offset_, b_size_, *value, false});
    return true;
  }

  std::string Row_Label() const {
    const int number = usable(kAuthSeq) ? kAuthSeq : kLabelSeq;
    if (!usable(number)) return std::string();
    std::string label = value_[number];
    if (usable(kInsCode)) label += value_[kInsCode];
    return label;
  }

  // The residue key of the row as the reader makes it (author chain, the
  // number as an integer, insertion code); false without a number.
  bool Row_Key(std::string& key) const {
    const int number_item = usable(kAuthSeq) ? kAuthSeq : kLabelSeq;
    long long number = 0;
    if (!usable(number_item) || !Parse_Integer(value_[number_item], number)) return false;
    const int author = usable(kAuthAsym) ? kAuthAsym : kLabelAsym;
    key = usable(author) ? value_[author] : std::string();
    key.push_back('\0');
    key += std::to_string(number);
    key.push_back('\0');
    if (usable(kInsCode)) key += value_[kInsCode];
    return true;
  }

  // A CA as the reader sees one: named CA, of element carbon (or, with no
  // element given, not in a residue named CA).
  void Survey_Row() {
    const int atom = usable(kLabelAtom) ? kLabelAtom : kAuthAtom;
    if (!usable(atom) || value_[atom] != "CA") return;
    const int residue = usable(kLabelComp) ? kLabelComp : kAuthComp;
    if (usable(kType)) {
      if (value_[kType] != "C" && value_[kType] != "c") return;
    } else if (usable(residue) && value_[residue] == "CA") {
      return;
    }
    std::string key;
    if (!Row_Key(key)) return;
    const bool hetero = usable(kGroup) && Equals_Word(value_[kGroup].data(), value_[kGroup].size(), "hetatm");
    const int author = usable(kAuthAsym) ? kAuthAsym : kLabelAsym;
    const std::string chain = usable(author) ? value_[author] : std::string();
    Ca(!hetero, chain, std::move(key), Row_Label());
  }

  // The single-item form: one atom, in the first chain of the first model.
  void Single_Row() {
    Survey_Row();
    Row_Key(survey_.single_key);
    survey_.single_label = Row_Label();
  }

  const std::string* Single_Value() {
    Open_Model();
    return Value_Of(survey_.single_key, survey_.single_label, nullptr);
  }

  // Writes what is held with its edits: each new value in its old one's
  // place, padded to its width or taking blanks after it (one is kept).
  bool Flush() {
    held_ = 0;
    if (!writing() || text_held_.empty()) return true;
    if (edits_.empty()) {
      const bool ok = Write(text_held_.data(), text_held_.size());
      text_held_.clear();
      return ok;
    }
    out_.clear();
    std::size_t from = 0;
    for (const Edit& e : edits_) {
      out_.append(text_held_, from, e.offset - from);
      const std::string& text = e.text;
      out_ += text;
      if (e.insert) {
        from = e.offset;
        continue;
      }
      std::size_t after = e.offset + e.size;
      const auto at_line_end = [&](std::size_t i) {
        return i >= text_held_.size() || text_held_[i] == '\n' || text_held_[i] == '\r';
      };
      if (text.size() <= e.size) {
        if (!at_line_end(after)) out_.append(e.size - text.size(), ' ');
      } else {
        std::size_t blanks = 0;
        while (after + blanks < text_held_.size() && text_held_[after + blanks] == ' ') blanks++;
        const std::size_t spare = at_line_end(after + blanks) ? blanks : (blanks > 0 ? blanks - 1 : 0);
        after += std::min(spare, text.size() - e.size);
      }
      from = after;
    }
    out_.append(text_held_, from, std::string::npos);
    text_held_.clear();
    edits_.clear();
    return Write(out_.data(), out_.size());
  }

  static const std::size_t kTextKeep = 1 << 20;

  State state_ = State::Other;
  long long line_number_ = 0;
  bool block_open_ = false;
  bool loop_found_ = false;
  bool items_found_ = false;
  bool in_text_ = false;
  long long text_line_ = 0;
  std::size_t text_offset_ = 0;
  std::string text_;
  std::vector<int> column_item_;
  int item_column_[kItems];
  std::size_t column_ = 0;
  long long row_line_ = 0;
  int pending_item_ = -1;
  std::string value_[kItems];
  bool missing_[kItems] = {};
  bool seen_[kItems] = {};
  std::size_t b_offset_ = 0;
  std::size_t b_size_ = 0;
  std::size_t row_end_ = 0;
  std::size_t last_tag_end_ = 0;
  bool any_row_ = false;
  bool single_b_added_ = false;
  std::string last_model_;
  std::string last_run_;
  std::size_t held_ = 0;    // bytes held (the survey counts them too)
  std::string text_held_;   // the copy: the bytes held
  std::vector<Edit> edits_;
  std::string out_;
};

// Per model, the chain the reading interface chose, by its labels.
std::vector<const Chain_Trace*> Reader_Chains(const Read_Outcome& read, const Chain_Pick& pick, std::size_t models) {
  std::vector<const Chain_Trace*> chains(models, nullptr);
  for (const Chain_Trace& chain : read.chains) {
    const std::size_t m = static_cast<std::size_t>(chain.model - 1);
    if (m >= chains.size()) chains.resize(m + 1, nullptr);
    if (!chains[m] && pick.takes(chain.chain)) chains[m] = &chain;
  }
  return chains;
}

// Empty when the survey found, in every model, the residues the reader
// gave; otherwise where it did not.
std::string Differs_From_Reader(const Read_Outcome& read, const Survey& survey) {
  const std::vector<const Chain_Trace*> chains = Reader_Chains(read, survey.pick, survey.model_list.size());
  for (std::size_t m = 0; m < chains.size(); m++) {
    const std::size_t index = m < survey.model_list.size() ? survey.model_list[m] : kNone;
    const Chain_Trace* chain = chains[m];
    bool same = (index == kNone) == (chain == nullptr);
    if (same && chain) {
      const std::vector<std::string>& labels = survey.lists[index].labels;
      same = labels.size() == chain->residues.size();
      for (std::size_t i = 0; same && i < labels.size(); i++) same = labels[i] == chain->residues[i];
    }
    if (!same) return "model " + std::to_string(m + 1) + ": the copy does not find the residues the reader reads";
  }
  return std::string();
}

std::string Chain_Words(const Chain_Pick& pick) { return pick.first ? "the first chain" : "chain " + pick.id; }

// Values in chain order that do not fit the planned chains, or empty.
std::string Values_Misfit(const Survey& survey, const Residue_Values& values) {
  const std::string& name = survey.input.name();
  for (const Chain_Residues& chain : survey.lists) {
    const std::string model = name + ": model " + std::to_string(chain.first_model) + ": ";
    if (chain.labels.size() != values.size())
      return model + Chain_Words(survey.pick) + " has " + std::to_string(chain.labels.size()) +
             " residues where the values are for " + std::to_string(values.size());
    for (std::size_t i = 0; i < values.size(); i++) {
      if (!values[i].first.empty() && values[i].first != chain.labels[i])
        return model + "residue " + std::to_string(i + 1) + " of " + Chain_Words(survey.pick) + " is " +
               chain.labels[i] + " where the values have " + values[i].first;
    }
  }
  return std::string();
}

std::unique_ptr<Annotator> Annotator_For(Survey& survey, const Value_Table* values, Annotation_Output* output) {
  if (survey.format == Structure_Format::Pdb) return std::make_unique<Pdb_Annotator>(survey, values, output);
  return std::make_unique<Mmcif_Annotator>(survey, values, output);
}

}  // namespace

bool Chain_Pick::takes(std::string_view chain) const { return first || Chain_Id_Matches(chain, id); }

Annotation_Input Annotation_Input::File(const std::string& path) {
  // "-" is the file of that name: the copy cannot read standard input twice.
  const std::string file = path == "-" ? "./-" : path;
  return Annotation_Input(path, file, [file](std::string& error) -> std::unique_ptr<Byte_Source> {
    auto source = std::make_unique<File_Source>();
    if (!source->open(file)) {
      error = "cannot open: " + source->error();
      return nullptr;
    }
    return source;
  });
}

std::unique_ptr<Byte_Source> Annotation_Input::open(std::string& error) const {
  struct stat info;
  if (::stat(backing_.c_str(), &info) != 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    error = "not a regular file, which an annotated copy needs: it reads its input more than once";
    return nullptr;
  }
  return open_(error);
}

Annotation_Plan::Annotation_Plan() = default;
Annotation_Plan::~Annotation_Plan() = default;
Annotation_Plan::Annotation_Plan(Annotation_Plan&&) noexcept = default;
Annotation_Plan& Annotation_Plan::operator=(Annotation_Plan&&) noexcept = default;
void Annotation_Plan::keep(std::unique_ptr<Survey> survey) { survey_ = std::move(survey); }

bool Format_B_Factor(double value, std::string& text) {
  if (std::isnan(value)) {
    text = "-1.00";
    return true;
  }
  if (!std::isfinite(value)) return false;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", value);
  if (n < 0 || n > 6) return false;
  text.assign(buf, static_cast<std::size_t>(n));
  if (text == "-0.00") text = "0.00";
  return true;
}

Annotation_Outcome Plan_Annotation(const Annotation_Input& input, const Chain_Pick& chain, Annotation_Plan& plan) {
  Annotation_Outcome outcome;
  plan.keep(nullptr);
  const auto fail_input = [&](const Read_Failure& failure) {
    outcome.problem = Annotation_Problem::Input;
    outcome.input_failure = failure;
    outcome.error = failure.message();
    return outcome;
  };
  try {
    auto survey = std::make_unique<Survey>(input, chain);
    // The reading interface's verdict on the file comes first, so a file it
    // refuses is refused here in the same words.
    Read_Outcome read;
    if (input.was_read_before()) {
      survey->format = input.format();
    } else {
      std::string error;
      std::unique_ptr<Byte_Source> source = input.open(error);
      if (!source) return fail_input(Read_Failure{input.name(), 0, error});
      Read_Options options;
      options.chains = chain.first ? Chain_Choice::First : Chain_Choice::All;
      options.models = Model_Choice::All;
      read = Read_Structure(*source, input.name(), options);
      if (!read.ok) return fail_input(read.failure);
      survey->format = read.format;
    }
    std::unique_ptr<Annotator> annotator = Annotator_For(*survey, nullptr, nullptr);
    if (!annotator->Run()) return fail_input(annotator->failure());
    if (survey->lists.empty())
      return fail_input(
          Read_Failure{input.name(), 0, chain.first ? "no CA atom in the first chain" : "no chain " + chain.id});
    if (!input.was_read_before()) {
      const std::string differs = Differs_From_Reader(read, *survey);
      if (!differs.empty()) return fail_input(Read_Failure{input.name(), 0, differs});
    }
    outcome.format = survey->format;
    plan.keep(std::move(survey));
    return outcome;
  } catch (const std::bad_alloc&) {
    outcome.problem = Annotation_Problem::Output;
    outcome.error = input.name() + ": out of memory";
    return outcome;
  }
}

namespace {

// The copy into `out`. With `path`, `out` is opened there once the values
// have passed, and committed or abandoned here; without it, `out` is the
// caller's, open, and neither.
Annotation_Outcome Write_Into(const Annotation_Plan& plan, Output_File& out, const std::string* path,
                              const Residue_Values& values, Value_Order order) {
  Annotation_Outcome outcome;
  const auto fail = [&](Annotation_Problem problem, std::string error) {
    outcome.problem = problem;
    outcome.error = std::move(error);
    outcome.atoms = 0;
    outcome.residues = 0;
    outcome.models = 0;
    return outcome;
  };
  if (!plan.ready()) return fail(Annotation_Problem::Input, "no annotated copy was planned");
  // Written to only by the copy's walk, which finds what the survey found.
  Survey& survey = const_cast<Survey&>(*plan.survey());
  outcome.format = survey.format;
  try {
    // The values first: what cannot be written stops the copy before its
    // output is opened.
    Value_Table table;
    table.order = order;
    std::vector<double> numbers;
    for (const auto& entry : values) {
      std::string text;
      if (!Format_B_Factor(entry.second, text)) {
        char shown[64];
        std::snprintf(shown, sizeof shown, "%g", entry.second);
        return fail(Annotation_Problem::Values, "value " + std::string(shown) + " of residue " + entry.first +
                                                    " does not fit in a B-factor column (-99.99 to 999.99)");
      }
      if (order == Value_Order::By_Label) {
        const auto found = table.by_label.find(entry.first);
        if (found != table.by_label.end()) {
          const double other = numbers[found->second];
          if (!(other == entry.second || (std::isnan(other) && std::isnan(entry.second))))
            return fail(Annotation_Problem::Values, "residue " + entry.first + " is given two values");
          continue;
        }
        table.by_label.emplace(entry.first, table.texts.size());
      }
      table.texts.push_back(text);
      numbers.push_back(entry.second);
    }
    if (order == Value_Order::Chain_Order) {
      const std::string misfit = Values_Misfit(survey, values);
      if (!misfit.empty()) return fail(Annotation_Problem::Values, misfit);
    }

    if (path && !out.open(*path, Annotation_Output_Options(*path)))
      return fail(Annotation_Problem::Output, out.error());
    outcome.compressed_output = out.compressed();
    std::unique_ptr<Annotator> annotator = Annotator_For(survey, &table, &out);
    if (!annotator->Run()) {
      if (path) out.abandon();
      if (annotator->output_failed()) return fail(Annotation_Problem::Output, annotator->error());
      outcome.input_failure = annotator->failure();
      return fail(Annotation_Problem::Input, annotator->error());
    }
    if (order == Value_Order::By_Label) {
      const std::vector<char>& found = annotator->found();
      for (const auto& entry : table.by_label) {
        if (!found[entry.second]) {
          if (path) out.abandon();
          return fail(Annotation_Problem::Values, survey.input.name() + ": residue " + entry.first + " is not in " +
                                                      Chain_Words(survey.pick));
        }
      }
    }
    if (path && !out.commit()) return fail(Annotation_Problem::Output, out.error());
    outcome.atoms = annotator->atoms();
    outcome.residues = table.texts.size();
    outcome.models = annotator->models();
    return outcome;
  } catch (const std::bad_alloc&) {
    if (path) out.abandon();
    return fail(Annotation_Problem::Output, survey.input.name() + ": out of memory");
  }
}

// An output that is the input's file (or the archive it is read from) by
// any name: it would be replaced before the copy has read it.
bool Output_Is_Input(const Annotation_Input& input, const std::string& output, Annotation_Outcome& outcome) {
  if (!Identity_Of_Output(output).same_as(Identity_Of(input.backing()))) return false;
  outcome.problem = Annotation_Problem::Values;
  outcome.error = "the output " + Escaped(output) + " is the input file " + Escaped(input.name());
  return true;
}

}  // namespace

Output_Options Annotation_Output_Options(const std::string& path) {
  Output_Options options;
  options.gzip = Is_Gzip_Name(path);
  options.hold_in_place = true;
  return options;
}

Annotation_Outcome Write_Annotation(const Annotation_Plan& plan, const std::string& output,
                                    const Residue_Values& values, Value_Order order) {
  Annotation_Outcome outcome;
  if (plan.ready() && Output_Is_Input(plan.survey()->input, output, outcome)) return outcome;
  Output_File out;
  return Write_Into(plan, out, &output, values, order);
}

Annotation_Outcome Write_Annotation(const Annotation_Plan& plan, Output_File& output, const Residue_Values& values,
                                    Value_Order order) {
  return Write_Into(plan, output, nullptr, values, order);
}

Annotation_Outcome Annotate_Structure(const Annotation_Input& input, const std::string& output,
                                      const Residue_Values& values, const Chain_Pick& chain, Value_Order order) {
  Annotation_Outcome outcome;
  if (Output_Is_Input(input, output, outcome)) return outcome;
  Annotation_Plan plan;
  const Annotation_Outcome planned = Plan_Annotation(input, chain, plan);
  if (!planned.ok()) return planned;
  return Write_Annotation(plan, output, values, order);
}

Annotation_Outcome Annotate_Structure(const std::string& input, const std::string& output,
                                      const Residue_Values& values, const Chain_Pick& chain) {
  return Annotate_Structure(Annotation_Input::File(input), output, values, chain);
}

Annotation_Outcome Annotate_Structure(const std::string& input, Output_File& output, const Residue_Values& values,
                                      const Chain_Pick& chain) {
  Annotation_Plan plan;
  const Annotation_Outcome planned = Plan_Annotation(Annotation_Input::File(input), chain, plan);
  if (!planned.ok()) return planned;
  return Write_Annotation(plan, output, values);
}

}  // namespace quendle
