#include "Structure_Annotation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Annotation_Output.h"
#include "Output_Path.h"
#include "Text_Encoding.h"
#include "Byte_Source.h"
#include "Cif_Tokens.h"
#include "Pdb_Records.h"

namespace quendle {

namespace {

// Lines longer than this are refused (the mmCIF reader refuses them too):
// it bounds what a line or a row held for rewriting can cost.
const std::size_t kLineLimit = 1 << 22;
// A row of the atom loop that runs over several lines is held until its
// last value; rows longer than this are refused.
const std::size_t kRowLimit = 1 << 24;

// ---- input -------------------------------------------------------------------------

// The decompressed bytes of a file, line by line with their line feeds.
class Input_Lines {
public:
  bool open(const std::string& path) {
    if (!file_.open(path)) {
      error_ = "cannot open: " + file_.error();
      return false;
    }
    std::string head;
    char buf[2];
    while (head.size() < 2) {
      const long got = file_.read(buf, 2 - head.size());
      if (got < 0) {
        error_ = "cannot read: " + file_.error();
        return false;
      }
      if (got == 0) break;
      head.append(buf, static_cast<std::size_t>(got));
    }
    const bool gzip = Looks_Gzipped(head.data(), head.size());
    whole_.reset(new Prefixed_Source(head, file_));
    if (gzip) gzip_.reset(new Gzip_Source(*whole_));
    source_ = gzip ? static_cast<Byte_Source*>(gzip_.get()) : whole_.get();
    return true;
  }

  // The next line, its line feed included when it has one. False at the
  // end and on failure (then error() is set).
  bool next(const char*& data, std::size_t& size) {
    if (pos_ > 0 && pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = scanned_ = 0;
    }
    for (;;) {
      const char* start = buffer_.data() + pos_;
      const char* nl = static_cast<const char*>(
          std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_));
      std::size_t line = 0;
      if (nl) {
        line = static_cast<std::size_t>(nl - start) + 1;
      } else if (eof_) {
        line = buffer_.size() - pos_;
        if (line == 0) return false;
      }
      if (line > 0) {
        if (line > kLineLimit + 1) return Fail_Long();
        data = start;
        size = line;
        pos_ += line;
        scanned_ = pos_;
        line_number_++;
        return true;
      }
      if (buffer_.size() - pos_ > kLineLimit + 1) return Fail_Long();
      if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
      }
      scanned_ = buffer_.size();
      const std::size_t old = buffer_.size();
      buffer_.resize(old + kChunk);
      const long got = source_->read(&buffer_[old], kChunk);
      if (got < 0) {
        buffer_.resize(old);
        error_ = source_->error().empty() ? "read failed" : source_->error();
        line_number_++;
        return false;
      }
      buffer_.resize(old + static_cast<std::size_t>(got));
      if (got == 0) eof_ = true;
    }
  }

  long long line_number() const { return line_number_; }
  const std::string& error() const { return error_; }

private:
  static const std::size_t kChunk = 1 << 16;

  bool Fail_Long() {
    line_number_++;
    error_ = "line is longer than " + std::to_string(kLineLimit) + " bytes";
    return false;
  }

  File_Source file_;
  std::unique_ptr<Prefixed_Source> whole_;
  std::unique_ptr<Gzip_Source> gzip_;
  Byte_Source* source_ = nullptr;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  long long line_number_ = 0;
  std::string error_;
};

// The bytes of a line without its line end (line feed, and a carriage
// return before it).
std::size_t Content_Length(const char* s, std::size_t n) {
  if (n > 0 && s[n - 1] == '\n') n--;
  if (n > 0 && s[n - 1] == '\r') n--;
  return n;
}

// ---- what both formats share ----------------------------------------------------------

struct Run_Info {
  int model = 1;
  int index_in_model = 0;
  bool named = false;
  std::string name;       // the author chain of its first CA
  bool atom_ca = false;   // it holds a CA from an ATOM record
  bool selected = false;
};

// A format's walk over the file. The walk is made twice: a survey that
// finds the chain's runs of records, then the copy that rewrites them.
class Annotator {
public:
  Annotator(const std::string& input, const Chain_Pick& pick, const std::vector<std::string>& texts,
            const std::unordered_map<std::string, std::size_t>& index)
      : input_(input), pick_(pick), texts_(texts), index_(index), found_(texts.size(), 0) {}
  virtual ~Annotator() = default;

  bool Run(Annotation_Output& output) {
    output_ = nullptr;
    if (!Pass()) return false;
    Select();
    if (!any_selected_) return Fail(0, "no chain " + pick_.id);
    After_Survey();
    output_ = &output;
    return Pass();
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
      failure_.file = input_;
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

  void New_Model() {
    model_++;
    run_in_model_ = 0;
    Next_Run();
    keys_.clear();
  }

  void New_Run() {
    run_in_model_++;
    Next_Run();
  }

  // A CA record of the current run (survey): the first CA of a residue in a
  // model counts, as in the reader.
  void Ca(bool atom_record, std::string_view chain, const std::string& key) {
    if (writing() || !keys_.insert(key).second) return;
    Run_Info& run = runs_[run_];
    if (!run.named) {
      run.named = true;
      run.name.assign(chain.data(), chain.size());
    }
    run.atom_ca = run.atom_ca || atom_record;
  }

  bool selected() const { return runs_[run_].selected; }

  // The B-factor text for a label, or null (and the label counted as found).
  const std::string* Value_Of(const std::string& label) {
    const auto it = index_.find(label);
    if (it == index_.end()) return nullptr;
    found_[it->second] = 1;
    atoms_++;
    if (model_ != last_annotated_model_) {
      last_annotated_model_ = model_;
      models_++;
    }
    return &texts_[it->second];
  }

  // Called between the survey and the copy, the chain's runs known.
  virtual void After_Survey() {}
  bool run_selected(std::size_t run) const { return run < runs_.size() && runs_[run].selected; }

  const std::string& input_;
  const Chain_Pick& pick_;
  Annotation_Output* output_ = nullptr;

private:
  bool Pass() {
    Input_Lines lines;
    if (!lines.open(input_)) return Fail(0, lines.error());
    model_ = 1;
    run_in_model_ = 0;
    run_ = 0;
    keys_.clear();
    atoms_ = 0;
    models_ = 0;
    last_annotated_model_ = 0;
    std::fill(found_.begin(), found_.end(), 0);
    if (!writing()) {
      runs_.clear();
      runs_.emplace_back();
    }
    return Walk(lines);
  }

  void Next_Run() {
    run_++;
    if (!writing()) {
      runs_.emplace_back();
      runs_.back().model = model_;
      runs_.back().index_in_model = run_in_model_;
    }
  }

  // The first run of each model, or the first of each model that the
  // reader reports under the ID (one holding a CA from an ATOM record).
  void Select() {
    any_selected_ = false;
    int model_done = 0;
    for (Run_Info& run : runs_) {
      run.selected = pick_.first ? run.index_in_model == 0
                                 : run.model != model_done && run.atom_ca && run.named && run.name == pick_.id;
      if (run.selected) model_done = run.model;
      any_selected_ = any_selected_ || run.selected;
    }
  }

  const std::vector<std::string>& texts_;
  const std::unordered_map<std::string, std::size_t>& index_;
  std::vector<char> found_;
  std::vector<Run_Info> runs_;
  bool any_selected_ = false;
  int model_ = 1;
  int run_in_model_ = 0;
  std::size_t run_ = 0;
  std::unordered_set<std::string> keys_;
  std::size_t atoms_ = 0;
  int models_ = 0;
  int last_annotated_model_ = 0;
  Read_Failure failure_;
  bool output_failed_ = false;
  std::string error_;
};

// ---- PDB ----------------------------------------------------------------------------

using namespace pdb_records;

const std::size_t kBFactorColumn = 60;  // 0-based start of columns 61-66
const std::size_t kBFactorWidth = 6;

bool Starts_With(const char* s, std::size_t n, const char* word) {
  const std::size_t k = std::strlen(word);
  return n >= k && std::memcmp(s, word, k) == 0;
}

// The records are walked as the reader walks them with every model: TER
// ends a chain, ENDMDL (or a MODEL after atoms) starts a model, any other
// line starting with END ends the reading; with a chain ID asked for, a
// change of column 22 ends a chain too.
class Pdb_Annotator : public Annotator {
public:
  using Annotator::Annotator;

private:
  bool Walk(Input_Lines& lines) override {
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
      bool atom = false;
      if (kind == Line_Kind::Stop) {
        if (Starts_With(s, len, "TER")) {
          New_Run();
          run_open = false;
        } else if (Starts_With(s, len, "ENDMDL")) {
          New_Model();
          atoms_in_model = false;
          run_open = false;
        } else {
          done = true;
        }
      } else if (kind == Line_Kind::Malformed) {
        return Fail(lines.line_number(), "line too short: " + std::to_string(len) +
                                             " characters where an ATOM/HETATM record needs at least " +
                                             std::to_string(needed));
      } else if (len >= kCandidateMinimum && (Starts_With(s, len, "ATOM") || Starts_With(s, len, "HETA"))) {
        atom = true;
        const char chain = len > kResidueKey ? s[kResidueKey] : ' ';
        if (by_id) {
          // Every record's chain ID counts here, so that the first atoms of
          // the next chain never join the chain before it.
          if (run_open && chain != run_chain) New_Run();
          run_open = true;
          run_chain = chain;
        }
        if (kind == Line_Kind::Ca_Record) {
          // Only CA records make a model hold atoms, as in the reader.
          atoms_in_model = true;
          if (!writing())
            Ca(s[0] == 'A', chain == ' ' ? std::string_view() : std::string_view(s + kResidueKey, 1),
               std::string(s + kResidueKey, kResidueKeyWidth));
        }
      } else if (atoms_in_model && Starts_With(s, len, "MODEL")) {
        New_Model();
        atoms_in_model = false;
        run_open = false;
      }
      if (!writing()) continue;
      if (atom && selected()) {
        const std::string* value = Value_Of(Label(s, len));
        if (value) {
          if (!Write_Record(s, n, *value)) return false;
          continue;
        }
      }
      if (!Write(s, n)) return false;
    }
    if (!lines.error().empty()) return Fail(lines.line_number(), lines.error());
    return true;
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

  // The record with `value` in columns 61-66 (padded to column 60 first
  // when it is shorter), its line end as it was.
  bool Write_Record(const char* s, std::size_t n, const std::string& value) {
    const std::size_t content = Content_Length(s, n);
    line_.assign(s, std::min(content, kBFactorColumn));
    line_.resize(kBFactorColumn, ' ');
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

enum Item {
  kGroup,
  kLabelAtom,
  kAuthAtom,
  kType,
  kLabelComp,
  kAuthComp,
  kLabelAsym,
  kAuthAsym,
  kAuthSeq,
  kLabelSeq,
  kInsCode,
  kModel,
  kBIso,
  kItems
};

const char* const kItemNames[kItems] = {
    "group_pdb",    "label_atom_id", "auth_atom_id", "type_symbol",       "label_comp_id",
    "auth_comp_id", "label_asym_id", "auth_asym_id", "auth_seq_id",       "label_seq_id",
    "pdbx_pdb_ins_code", "pdbx_pdb_model_num", "b_iso_or_equiv"};

const char kCategory[] = "_atom_site.";
const std::size_t kCategoryLength = sizeof kCategory - 1;

int Item_Of_Tag(const Token& t) {
  const char* name = t.text + kCategoryLength;
  const std::size_t n = t.size - kCategoryLength;
  for (int i = 0; i < kItems; i++)
    if (Equals_Word(name, n, kItemNames[i])) return i;
  return -1;
}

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
// (auth_asym_id when there is no label_asym_id column). The rest of the
// file is copied as it is.
class Mmcif_Annotator : public Annotator {
public:
  Mmcif_Annotator(const std::string& input, const Chain_Pick& pick, const std::vector<std::string>& texts,
                  const std::unordered_map<std::string, std::size_t>& index)
      : Annotator(input, pick, texts, index) {}

private:
  enum class State { Other, Loop_Start, Atom_Header, Atom_Values, Item_Value, Save_Frame, Done };

  struct Edit {
    std::size_t offset;
    std::size_t size;
    const std::string* text;
  };

  bool Walk(Input_Lines& lines) override {
    Reset();
    const char* s = nullptr;
    std::size_t n = 0;
    while (lines.next(s, n)) {
      line_number_ = lines.line_number();
      if (state_ == State::Done && !in_text_) {
        if (writing() && (!Flush() || !Write(s, n))) return false;
        continue;
      }
      const std::size_t base = held_.size();
      if (writing()) {
        if (base + n > kRowLimit) return Fail(row_line_, "an _atom_site row is longer than " + std::to_string(kRowLimit) + " bytes");
        held_.append(s, n);
      }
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
        if (!Take(t, text_offset_, true)) return false;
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
        if (!Take(t, base + static_cast<std::size_t>(t.raw - s), false)) return false;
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
    if (!loop_found_ && !seen_[kBIso]) return Fail(0, "the _atom_site category has no B_iso_or_equiv item");
    if (!loop_found_ && !writing()) Single_Row();
    return !writing() || Flush();
  }

  void Reset() {
    state_ = State::Other;
    block_open_ = loop_found_ = items_found_ = in_text_ = any_row_ = false;
    column_item_.clear();
    for (int i = 0; i < kItems; i++) {
      item_column_[i] = -1;
      value_[i].clear();
      missing_[i] = false;
      seen_[i] = false;
    }
    column_ = 0;
    pending_item_ = -1;
    held_.clear();
    edits_.clear();
  }

  // The line is over: what is held goes out unless a row is still open.
  bool End_Line() {
    if (!writing()) return true;
    if (state_ == State::Atom_Values && (column_ != 0 || in_text_)) return true;
    if (in_text_ && state_ == State::Item_Value) return true;
    return Flush();
  }

  bool Take(const Token& t, std::size_t offset, bool text_field) {
    switch (state_) {
      case State::Atom_Values:
        if (t.kind == Kind::Value || t.kind == Kind::Missing) return Loop_Value(t, offset, text_field);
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
        return Take(t, offset, text_field);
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
          return true;
        }
        if (!Start_Values()) return false;
        return Take(t, offset, text_field);
      case State::Item_Value:
        if (t.kind != Kind::Value && t.kind != Kind::Missing)
          return Fail(line_number_, "an _atom_site item has no value");
        state_ = State::Other;
        if (pending_item_ >= 0) {
          value_[pending_item_].assign(t.text, t.size);
          missing_[pending_item_] = t.kind == Kind::Missing;
          seen_[pending_item_] = true;
          const std::string* value =
              pending_item_ == kBIso && writing() && single_selected_ ? Value_Of(single_label_) : nullptr;
          if (value) {
            if (text_field) return Fail(line_number_, "the B_iso_or_equiv value is a text field");
            edits_.push_back(Edit{offset, t.raw_size, value});
          }
        }
        return true;
      case State::Save_Frame:
        if (t.kind == Kind::Save && t.size == 5) {
          state_ = State::Other;
        } else if (t.kind == Kind::Data) {
          state_ = State::Other;
          return Take(t, offset, text_field);
        }
        return true;
      case State::Done:
        return true;
    }
    return true;
  }

  bool Start_Values() {
    if (item_column_[kBIso] < 0) return Fail(line_number_, "the _atom_site loop has no B_iso_or_equiv column");
    for (int i = 0; i < kItems; i++) seen_[i] = item_column_[i] >= 0;
    column_ = 0;
    state_ = State::Atom_Values;
    return true;
  }

  bool Loop_Value(const Token& t, std::size_t offset, bool text_field) {
    if (column_ == 0) row_line_ = text_field ? text_line_ : line_number_;
    const int item = column_item_[column_];
    if (item >= 0) {
      value_[item].assign(t.text, t.size);
      missing_[item] = t.kind == Kind::Missing;
      if (item == kBIso) {
        b_offset_ = offset;
        b_size_ = t.raw_size;
        b_text_field_ = text_field;
      }
    }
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
    } else if (seen_[kModel] && value_[kModel] != last_model_) {
      last_model_ = value_[kModel];
      last_run_ = run;
      New_Model();
    } else if (run != last_run_) {
      last_run_ = run;
      New_Run();
    }
    if (!writing()) {
      Survey_Row();
      return true;
    }
    if (!selected()) return true;
    const std::string* value = Value_Of(Row_Label());
    if (!value) return true;
    if (b_text_field_) return Fail(row_line_, "the B_iso_or_equiv value is a text field");
    edits_.push_back(Edit{b_offset_, b_size_, value});
    return true;
  }

  std::string Row_Label() const {
    const int number = usable(kAuthSeq) ? kAuthSeq : kLabelSeq;
    if (!usable(number)) return std::string();
    std::string label = value_[number];
    if (usable(kInsCode)) label += value_[kInsCode];
    return label;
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
    const int number_item = usable(kAuthSeq) ? kAuthSeq : kLabelSeq;
    long long number = 0;
    if (!usable(number_item) || !Parse_Integer(value_[number_item], number)) return;
    const bool hetero = usable(kGroup) && Equals_Word(value_[kGroup].data(), value_[kGroup].size(), "hetatm");
    const int author = usable(kAuthAsym) ? kAuthAsym : kLabelAsym;
    const std::string chain = usable(author) ? value_[author] : std::string();
    std::string key = chain;
    key.push_back('\0');
    key += std::to_string(number);
    key.push_back('\0');
    if (usable(kInsCode)) key += value_[kInsCode];
    Ca(!hetero, chain, key);
  }

  // The single-item form: one atom, in the first chain of the first model.
  void Single_Row() {
    Survey_Row();
    single_label_ = Row_Label();
    single_row_ = true;
  }

  void After_Survey() override { single_selected_ = single_row_ && run_selected(0); }

  // Writes what is held with its edits: each new value in its old one's
  // place, padded to its width or taking blanks after it (one is kept).
  bool Flush() {
    if (held_.empty()) return true;
    if (edits_.empty()) {
      const bool ok = Write(held_.data(), held_.size());
      held_.clear();
      return ok;
    }
    out_.clear();
    std::size_t from = 0;
    for (const Edit& e : edits_) {
      out_.append(held_, from, e.offset - from);
      const std::string& text = *e.text;
      std::size_t after = e.offset + e.size;
      const auto at_line_end = [&](std::size_t i) {
        return i >= held_.size() || held_[i] == '\n' || held_[i] == '\r';
      };
      out_ += text;
      if (text.size() <= e.size) {
        if (!at_line_end(after)) out_.append(e.size - text.size(), ' ');
      } else {
        std::size_t blanks = 0;
        while (after + blanks < held_.size() && held_[after + blanks] == ' ') blanks++;
        const std::size_t spare = at_line_end(after + blanks) ? blanks : (blanks > 0 ? blanks - 1 : 0);
        after += std::min(spare, text.size() - e.size);
      }
      from = after;
    }
    out_.append(held_, from, std::string::npos);
    held_.clear();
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
  bool b_text_field_ = false;
  bool any_row_ = false;
  std::string last_model_;
  std::string last_run_;
  std::string held_;
  std::vector<Edit> edits_;
  std::string out_;
  std::string single_label_;
  bool single_row_ = false;
  bool single_selected_ = false;
};

}  // namespace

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

namespace {

// The copy into `out`. With `path`, `out` is opened there once the values
// and the input have passed, and committed or abandoned here; without it,
// `out` is the caller's, open, and neither.
Annotation_Outcome Annotate_Into(const std::string& input, Output_File& out, const std::string* path,
                                 const Residue_Values& values, const Chain_Pick& chain) {
  Annotation_Outcome outcome;
  const auto fail = [&](Annotation_Problem problem, std::string error) {
    outcome.problem = problem;
    outcome.error = std::move(error);
    outcome.atoms = 0;
    outcome.residues = 0;
    outcome.models = 0;
    return outcome;
  };
  const auto fail_input = [&](const Read_Failure& failure) {
    outcome.input_failure = failure;
    return fail(Annotation_Problem::Input, failure.message());
  };
  try {
    // The values first: one that cannot be written stops the run before
    // anything is read.
    std::vector<std::string> texts;
    std::vector<double> numbers;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& entry : values) {
      std::string text;
      if (!Format_B_Factor(entry.second, text)) {
        char shown[64];
        std::snprintf(shown, sizeof shown, "%g", entry.second);
        return fail(Annotation_Problem::Values, "value " + std::string(shown) + " of residue " + entry.first +
                                                    " does not fit in a B-factor column (-99.99 to 999.99)");
      }
      const auto found = index.find(entry.first);
      if (found != index.end()) {
        const double other = numbers[found->second];
        if (!(other == entry.second || (std::isnan(other) && std::isnan(entry.second))))
          return fail(Annotation_Problem::Values, "residue " + entry.first + " is given two values");
        continue;
      }
      index.emplace(entry.first, texts.size());
      texts.push_back(text);
      numbers.push_back(entry.second);
    }

    // The reading interface's verdict on the file comes first, so a file it
    // refuses is refused here in the same words.
    Read_Options options;
    options.chains = chain.first ? Chain_Choice::First : Chain_Choice::All;
    options.models = Model_Choice::All;
    const Read_Outcome read = Read_Structure(input, options);
    if (!read.ok) return fail_input(read.failure);
    outcome.format = read.format;

    if (path && !out.open(*path, Annotation_Output_Options(*path)))
      return fail(Annotation_Problem::Output, out.error());
    outcome.compressed_output = out.compressed();

    std::unique_ptr<Annotator> annotator;
    if (read.format == Structure_Format::Pdb)
      annotator = std::make_unique<Pdb_Annotator>(input, chain, texts, index);
    else
      annotator = std::make_unique<Mmcif_Annotator>(input, chain, texts, index);
    if (!annotator->Run(out)) {
      if (path) out.abandon();
      if (annotator->output_failed()) return fail(Annotation_Problem::Output, annotator->error());
      return fail_input(annotator->failure());
    }
    const std::vector<char>& found = annotator->found();
    for (const auto& entry : index) {
      if (!found[entry.second]) {
        if (path) out.abandon();
        return fail(Annotation_Problem::Values,
                    input + ": residue " + entry.first + " is not in " +
                        (chain.first ? std::string("the first chain") : "chain " + chain.id));
      }
    }
    if (path && !out.commit()) return fail(Annotation_Problem::Output, out.error());
    outcome.atoms = annotator->atoms();
    outcome.residues = index.size();
    outcome.models = annotator->models();
    return outcome;
  } catch (const std::bad_alloc&) {
    if (path) out.abandon();
    return fail(Annotation_Problem::Output, input + ": out of memory");
  }
}

}  // namespace

Output_Options Annotation_Output_Options(const std::string& path) {
  Output_Options options;
  options.gzip = Is_Gzip_Name(path);
  options.hold_in_place = true;
  return options;
}

Annotation_Outcome Annotate_Structure(const std::string& input, const std::string& output,
                                      const Residue_Values& values, const Chain_Pick& chain) {
  if (Identity_Of_Output(output).same_as(Identity_Of(input))) {
    Annotation_Outcome outcome;
    outcome.problem = Annotation_Problem::Values;
    outcome.error = "the output " + Escaped(output) + " is the input file " + Escaped(input);
    return outcome;
  }
  Output_File out;
  return Annotate_Into(input, out, &output, values, chain);
}

Annotation_Outcome Annotate_Structure(const std::string& input, Output_File& output, const Residue_Values& values,
                                      const Chain_Pick& chain) {
  return Annotate_Into(input, output, nullptr, values, chain);
}

}  // namespace quendle
