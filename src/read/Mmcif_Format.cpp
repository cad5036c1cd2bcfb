// PDBx/mmCIF: the _atom_site category of the first data block, read as CIF
// 1.1 text (tags and reserved words in any case, values bare, quoted or in
// ';' text fields, comments, CR LF line ends) and fed row by row to the
// selection rules. Coordinates are in ångström, converted exactly as strtod
// converts them.
//
// Outside _atom_site the reader only looks for what could locate it: tags,
// reserved words, quotes and text fields on lines that hold a '_'. Lines
// without one cannot hold a tag, so they are passed over unread, and so are
// lines of another category's tag and a plain value; this keeps the other
// categories cheap. In the atom loop, a row that is no CA is read only as
// far as its model, chain and atom name. The reading ends at the end of the
// _atom_site loop, at the next data block, or as soon as nothing more can be
// selected.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "read/Atom_Site_Items.h"
#include "read/Cif_Tokens.h"
#include "read/Format_Readers.h"
#include "engine/Pdb_Records.h"
#include "read/Residue_Rules.h"

namespace quendle {

namespace {

// ---- tokens ----------------------------------------------------------------------

using cif::Classify_Word;
using cif::Equals_Word;
using cif::Is_Space;
using cif::Kind;
using cif::Next_Token;
using cif::Only_Other_Tag;
using cif::Starts_With_Word;
using cif::Token;

// A value as a message shows it: at most 40 bytes, anything but printable
// ASCII escaped, so that a reason stays one readable line.
std::string Show(const char* text, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  const std::size_t keep = size < 40 ? size : 40;
  for (std::size_t i = 0; i < keep; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      shown.push_back(static_cast<char>(c));
    } else {
      shown += "\\x";
      shown.push_back(kHex[c >> 4]);
      shown.push_back(kHex[c & 15]);
    }
  }
  if (keep < size) shown += "...";
  return shown;
}

// ---- lines of the atom loop ------------------------------------------------------------

// The number of set bits (no instruction for it can be assumed).
inline std::size_t Count_Bits(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

// Where the value that starts at byte `start` of a mapped line ends: at its
// next blank, which the bitmap always holds.
inline __attribute__((always_inline)) std::size_t Value_End(const std::uint64_t* bits, std::size_t start) {
  std::size_t v = start >> 6;
  std::uint64_t blanks = ~bits[v] & (~std::uint64_t{0} << (start & 63));
  while (blanks == 0) blanks = ~bits[++v];
  return v * 64 + static_cast<std::size_t>(__builtin_ctzll(blanks));
}

// Sets bit i of `bits` (n / 64 + 1 words) for each non-blank byte i of the
// line. False when the line holds a quote or a '#': their rules need the
// token scanner. Rows of the atom loop rarely hold either, and a bitmap
// finds their values in a few operations each. `underscore` tells whether
// the line holds a '_', without which it holds no tag and no reserved word.
bool Map_Line(const char* s, std::size_t n, std::uint64_t* bits, bool& underscore) {
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(0x20);
  const __m128i single_quote = _mm_set1_epi8('\'');
  const __m128i double_quote = _mm_set1_epi8('"');
  const __m128i hash = _mm_set1_epi8('#');
  const __m128i low_line = _mm_set1_epi8('_');
  __m128i special = _mm_setzero_si128();
  __m128i word_end = _mm_setzero_si128();
  // The non-blank bytes of 16 as bits.
  const auto map_block = [&](const char* block) -> std::uint64_t {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    // v <= 0x20, as unsigned bytes: max(v, 0x20) == 0x20.
    const unsigned is_blank =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, blank), blank)));
    special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v, hash),
                                                 _mm_or_si128(_mm_cmpeq_epi8(v, single_quote),
                                                              _mm_cmpeq_epi8(v, double_quote))));
    word_end = _mm_or_si128(word_end, _mm_cmpeq_epi8(v, low_line));
    return ~is_blank & 0xFFFFu;
  };
  std::size_t i = 0;
  std::size_t w = 0;
  for (; i + 64 <= n; i += 64) {
    bits[w++] = map_block(s + i) | map_block(s + i + 16) << 16 | map_block(s + i + 32) << 32 |
                map_block(s + i + 48) << 48;
  }
  // The last word: whatever bytes are left (perhaps none).
  std::uint64_t word = 0;
  for (; i + 16 <= n; i += 16) word |= map_block(s + i) << (i & 63);
  if (i < n) {
    // The bytes past the line end must not be read. The last block of a
    // line of 16 bytes or more is read as the line's last 16 bytes and its
    // mask shifted down; only a shorter line goes through a copy.
    if (n >= 16) {
      word |= (map_block(s + n - 16) >> (16 - (n - i))) << (i & 63);
    } else {
      char tail[16];
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, s, n);
      word = map_block(tail);
    }
  }
  bits[w] = word;
  underscore = _mm_movemask_epi8(word_end) != 0;
  return _mm_movemask_epi8(special) == 0;
#else
  for (std::size_t w = 0; w <= n / 64; w++) bits[w] = 0;
  underscore = false;
  for (std::size_t i = 0; i < n; i++) {
    const char c = s[i];
    if (c == '\'' || c == '"' || c == '#') return false;
    if (c == '_') underscore = true;
    if (!Is_Space(c)) bits[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  return true;
#endif
}

// ---- the _atom_site items ----------------------------------------------------------

using namespace atom_site;

// The reader's items: up to the model number.
constexpr int kItems = kModel + 1;

bool Is_Atom_Site_Tag(const Token& t) { return Starts_With_Word(t.text, t.size, kCategory); }

// The used item a tag of _atom_site names, or -1.
int Item_Of_Tag(const Token& t) { return atom_site::Item_Of_Tag(t.text, t.size, kItems); }

// One value of a row as the reader sees it.
struct Field {
  const char* text = nullptr;
  std::size_t size = 0;
  bool present = false;  // the category has this item
  bool missing = false;  // a bare ? or .
  long long line = 0;

  bool usable() const { return present && !missing; }
  std::string_view view() const { return std::string_view(text, size); }
};

// Model numbers and chain IDs are a few bytes: a loop beats a call.
inline bool Same(const Field& f, const std::string& s) {
  if (f.size != s.size()) return false;
  const char* a = f.text;
  const char* b = s.data();
  for (std::size_t i = 0; i < f.size; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// ---- numbers ----------------------------------------------------------------------

// A CIF number: an optional sign, digits with at most one decimal point (at
// least one digit), an optional exponent, an optional standard uncertainty in
// parentheses (ignored). Converted exactly as strtod converts the number
// without its uncertainty.
//
// Coordinates are nearly always short plain decimals: m / 10^k with m below
// 10^15 and k at most 15, both exact doubles, so the one rounding of the
// division gives the correctly rounded value that strtod returns. Others go
// to strtod itself.
bool Parse_Number(const char* p, std::size_t n, std::string& scratch, double& value) {
  static const double kPowerOfTen[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* q = p;
  const char* const end = p + n;
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) {
    negative = *q == '-';
    q++;
  }
  // The digits, as one integer; it may wrap when there are more than 19,
  // but then the number goes to strtod.
  std::uint64_t mantissa = 0;
  const auto take_digits = [&]() {
    const char* const first = q;
    for (; q < end; q++) {
      const unsigned d = static_cast<unsigned char>(*q) - static_cast<unsigned>('0');
      if (d > 9) break;
      mantissa = mantissa * 10 + d;
    }
    return static_cast<std::size_t>(q - first);
  };
  std::size_t digits = take_digits();
  std::size_t decimals = 0;
  if (q < end && *q == '.') {
    q++;
    decimals = take_digits();
    digits += decimals;
  }
  if (digits == 0) return false;
  bool exponent = false;
  if (q < end && (*q == 'e' || *q == 'E')) {
    const char* e = q + 1;
    if (e < end && (*e == '+' || *e == '-')) e++;
    const char* first = e;
    while (e < end && static_cast<unsigned>(*e - '0') <= 9) e++;
    if (e == first) return false;
    exponent = true;
    q = e;
  }
  const char* const number_end = q;
  if (q < end && *q == '(') {
    const char* u = q + 1;
    const char* first = u;
    while (u < end && static_cast<unsigned>(*u - '0') <= 9) u++;
    if (u == first || u == end || *u != ')') return false;
    q = u + 1;
  }
  if (q != end) return false;
  if (!exponent && digits <= 15 && decimals <= 15) {
    const double magnitude = static_cast<double>(mantissa) / kPowerOfTen[decimals];
    value = negative ? -magnitude : magnitude;
    return true;
  }
  scratch.assign(p, static_cast<std::size_t>(number_end - p));
  value = std::strtod(scratch.c_str(), nullptr);
  return true;
}

// A CIF integer: an optional sign and digits. False when it is none, or
// when it does not fit in 64 bits (`overflow` set).
bool Parse_Integer(const char* p, std::size_t n, long long& value, bool& overflow) {
  overflow = false;
  const char* q = p;
  const char* const end = p + n;
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) {
    negative = *q == '-';
    q++;
  }
  if (q == end) return false;
  unsigned long long m = 0;
  for (; q < end; q++) {
    const unsigned d = static_cast<unsigned char>(*q) - static_cast<unsigned>('0');
    if (d > 9) return false;
    if (m > (9223372036854775807ull - d) / 10) overflow = true;
    else m = m * 10 + d;
  }
  if (overflow) return false;
  value = negative ? -static_cast<long long>(m) : static_cast<long long>(m);
  return true;
}

// ---- the reader --------------------------------------------------------------------

// Text field values of a used item longer than this are refused (a name or a
// number in a text field is odd already; this keeps the copy bounded).
const std::size_t kTextFieldKeep = 1 << 20;
// The archive's files have about twenty _atom_site columns; a loop of
// thousands is no coordinate file, and keeping its column table bounded
// keeps memory bounded.
const std::size_t kMaxColumns = 4096;

class Mmcif_Reader {
public:
  Mmcif_Reader(Line_Input& input, Chain_Collector& collector, Format_Failure& failure)
      : input_(input), collector_(collector), failure_(failure) {
    column_item_.reserve(32);
    row_scratch_.reserve(256);
  }

  bool Run();

private:
  enum class State {
    Other,        // the block outside _atom_site
    Loop_Start,   // after loop_, before its first tag
    Atom_Header,  // the tags of the _atom_site loop
    Atom_Values,  // its values
    Item_Value,   // after a single _atom_site item: its value comes next
    Save_Frame    // inside a save frame: passed over
  };

  enum class Step { Go_On, Stop, Fail };

  Step Take_Token(const Token& t);
  Step Take_Block_Token(const Token& t);
  Step Start_Loop(const Token& t);
  Step Take_Header_Token(const Token& t);
  // A value of the loop that lies in the current line.
  Step Take_Loop_Value(const char* text, std::size_t size, bool missing) {
    if (column_ == 0) row_line_ = input_.line_number();
    const int item = column_item_[column_];
    if (item >= 0) {
      Field& f = row_[item];
      f.text = text;
      f.size = size;
      f.missing = missing;
      f.line = input_.line_number();
      kept_ &= ~(1u << item);
      in_line_ |= 1u << item;
    }
    if (++column_ < columns_) return Step::Go_On;
    return Finish_Row();
  }
  Step Take_Text_Value(const char* text, std::size_t size);
  bool Locate_Values(const std::uint64_t* bits, std::size_t words);
  void Fill_Item(int item, bool mark_missing);
  void Fill_All();
  Step Finish_Row();
  Step Take_Item_Value(const char* text, std::size_t size, bool missing, long long line);
  Step Start_Values();
  Step End_Loop();
  // Rows whose values are all in place.
  struct Filled {
    void operator()(int, bool = true) const {}
    void all() const {}
  };
  // A one-line row, whose values are taken as they are needed.
  struct Fill_From_Line {
    Mmcif_Reader* reader;
    void operator()(int item, bool mark_missing = true) const { reader->Fill_Item(item, mark_missing); }
    void all() const { reader->Fill_All(); }
  };
  Step Row(const Field* fields);
  // `fill(item)` makes f[item] hold the row's value before it is read
  // (`fill(item, false)`: all but whether it is missing), `fill.all()`
  // every value. Always inlined, so that the hot loop, which reads most
  // rows, makes no call for them.
  template <class Fill>
  inline __attribute__((always_inline)) Step Row_Of(const Field* f, const Fill& fill);
  Step Single_Row();
  Step Fail(long long line, std::string reason);
  void Keep_Row_Values();
  bool Scan_Line(const char* p, const char* end);
  inline __attribute__((always_inline)) bool Scan_Atom_Line(const char* p, const char* end);
  bool Take_Mapped_Values(const char* p, std::size_t words, bool underscore);
  bool Scan_Atom_Tokens(const char* p, const char* end);
  bool Unclosed_Quote(const Token& t);
  bool Take_Line(const char* s, std::size_t len);
  bool Keep_Text_Line(const char* s, std::size_t len);
  bool Close_Text_Field();
  bool Open_Text_Field(const char* s, std::size_t len);
  bool Finish();
  bool End_Block();
  // True when the step goes on; else false, with the step kept as status_.
  bool Went_On(Step step) {
    if (step == Step::Go_On) return true;
    status_ = step;
    return false;
  }

  std::string Name_Of(int item) const { return std::string("_atom_site.") + kItemSpelling[item]; }
  std::uint64_t Residue_Key(std::string_view chain, long long number, const Field& insertion);

  Line_Input& input_;
  Chain_Collector& collector_;
  Format_Failure& failure_;
  Step status_ = Step::Go_On;

  State state_ = State::Other;
  bool block_open_ = false;
  std::string block_name_;
  bool loop_found_ = false;
  bool items_found_ = false;  // single _atom_site items (no loop)

  // Text field being read.
  bool in_text_ = false;
  long long text_line_ = 0;
  bool text_kept_ = false;  // its content is a used value
  std::string text_;

  // The _atom_site loop: the item of each column (-1: not used).
  std::vector<int> column_item_;
  int item_column_[kItems];
  std::size_t column_ = 0;
  // The current row: values that lie in the current line point into it;
  // those of a row that goes on past its line are copied to row_scratch_.
  Field row_[kItems];
  std::size_t row_offset_[kItems];
  std::uint32_t kept_ = 0;     // items whose value is in row_scratch_
  std::uint32_t in_line_ = 0;  // items whose value still points into the line
  std::size_t columns_ = 0;
  long long row_line_ = 0;  // where the current row starts
  std::string row_scratch_;

  // Single items: item -> value.
  int pending_item_ = -1;
  std::string item_value_[kItems];
  bool item_seen_[kItems] = {};
  bool item_missing_[kItems] = {};
  long long item_line_[kItems] = {};

  // Boundaries between rows.
  bool any_row_ = false;
  std::string last_model_;
  std::string last_run_;

  // Residue keys.
  std::string last_chain_;
  std::uint32_t last_chain_index_ = 0;
  bool chain_cached_ = false;
  std::unordered_map<std::string, std::uint32_t> chain_index_;
  std::unordered_map<std::string, std::uint64_t> odd_keys_;
  std::string number_scratch_;
  std::vector<std::uint64_t> line_bits_;
  // A one-line row: the bits of its values' starts per word of the line
  // bitmap, the number of values in each word, and the line.
  std::vector<std::uint64_t> start_bits_;
  std::vector<std::size_t> starts_in_;
  const char* row_text_ = nullptr;
};

Mmcif_Reader::Step Mmcif_Reader::Fail(long long line, std::string reason) {
  failure_.line = line;
  failure_.reason = std::move(reason);
  status_ = Step::Fail;
  return Step::Fail;
}

// The items no row can do without: the coordinates, and an atom name, a
// residue name, a chain and a residue number, each from the label or the
// author item. Empty when `has` holds them all, else what is missing
// (`whole` and `part`: "loop" and "column", or "category" and "item").
std::string Missing_Item(const bool* has, const char* whole, const char* part) {
  const std::string start = std::string("the _atom_site ") + whole + " has no ";
  for (int item : {kX, kY, kZ})
    if (!has[item]) return start + "_atom_site." + kItemSpelling[item] + " " + part;
  struct Either {
    Item first, second;
    const char* what;
  };
  for (const Either& e : {Either{kLabelAtom, kAuthAtom, "atom name"},
                          Either{kLabelComp, kAuthComp, "residue name"},
                          Either{kLabelAsym, kAuthAsym, "chain"},
                          Either{kAuthSeq, kLabelSeq, "residue number"}}) {
    if (!has[e.first] && !has[e.second])
      return start + e.what + " " + part + " (_atom_site." + kItemSpelling[e.first] + " or _atom_site." +
             kItemSpelling[e.second] + ")";
  }
  return std::string();
}

// The loop's header is complete: check its columns and start the rows.
Mmcif_Reader::Step Mmcif_Reader::Start_Values() {
  bool has[kItems];
  for (int i = 0; i < kItems; i++) has[i] = item_column_[i] >= 0;
  const std::string missing = Missing_Item(has, "loop", "column");
  if (!missing.empty()) return Fail(input_.line_number(), missing);
  for (int i = 0; i < kItems; i++) {
    row_[i] = Field();
    row_[i].present = item_column_[i] >= 0;
  }
  columns_ = column_item_.size();
  column_ = 0;
  kept_ = 0;
  in_line_ = 0;
  row_scratch_.clear();
  state_ = State::Atom_Values;
  return Step::Go_On;
}

Mmcif_Reader::Step Mmcif_Reader::End_Loop() {
  if (column_ != 0)
    return Fail(row_line_, "the _atom_site loop ends in the middle of a row (" + std::to_string(column_) +
                               " of " + std::to_string(columns_) + " values)");
  return Step::Stop;
}

// Copies the values of an unfinished row that still point into the line, so
// that the row can go on in the next one.
void Mmcif_Reader::Keep_Row_Values() {
  while (in_line_ != 0) {
    const int i = __builtin_ctz(in_line_);
    in_line_ &= in_line_ - 1;
    row_offset_[i] = row_scratch_.size();
    row_scratch_.append(row_[i].text, row_[i].size);
    kept_ |= 1u << i;
  }
}

Mmcif_Reader::Step Mmcif_Reader::Finish_Row() {
  column_ = 0;
  for (std::uint32_t k = kept_; k != 0; k &= k - 1) {
    const int i = __builtin_ctz(k);
    row_[i].text = row_scratch_.data() + row_offset_[i];
  }
  const Step step = Row(row_);
  in_line_ = 0;
  if (kept_ != 0) {
    kept_ = 0;
    row_scratch_.clear();
  }
  return step;
}

Mmcif_Reader::Step Mmcif_Reader::Take_Text_Value(const char* text, std::size_t size) {
  if (column_ == 0) row_line_ = text_line_;
  const int item = column_item_[column_];
  if (item >= 0) {
    // Its content moves to the row's own storage now.
    Field& f = row_[item];
    f.missing = false;
    f.line = text_line_;
    f.size = size;
    row_offset_[item] = row_scratch_.size();
    row_scratch_.append(text, size);
    kept_ |= 1u << item;
    in_line_ &= ~(1u << item);
  }
  if (++column_ < columns_) return Step::Go_On;
  return Finish_Row();
}

Mmcif_Reader::Step Mmcif_Reader::Take_Item_Value(const char* text, std::size_t size, bool missing,
                                                 long long line) {
  const int item = pending_item_;
  pending_item_ = -1;
  state_ = State::Other;
  if (item < 0) return Step::Go_On;
  if (item_seen_[item]) return Fail(line, Name_Of(item) + " is given twice");
  item_seen_[item] = true;
  item_missing_[item] = missing;
  item_line_[item] = line;
  if (size > kTextFieldKeep) return Fail(line, Name_Of(item) + " value is too long");
  item_value_[item].assign(text, size);
  return Step::Go_On;
}

Mmcif_Reader::Step Mmcif_Reader::Take_Token(const Token& t) {
  switch (state_) {
    case State::Atom_Values:
      if (t.kind == Kind::Value || t.kind == Kind::Missing)
        return Take_Loop_Value(t.text, t.size, t.kind == Kind::Missing);
      return End_Loop();  // a tag or a reserved word ends the loop
    case State::Other:
      return Take_Block_Token(t);
    case State::Loop_Start:
      return Start_Loop(t);
    case State::Atom_Header:
      return Take_Header_Token(t);
    case State::Item_Value:
      if (t.kind == Kind::Value || t.kind == Kind::Missing)
        return Take_Item_Value(t.text, t.size, t.kind == Kind::Missing, input_.line_number());
      return Fail(input_.line_number(),
                  (pending_item_ >= 0 ? Name_Of(pending_item_) : std::string("an _atom_site item")) +
                      " has no value");
    case State::Save_Frame:
      if (t.kind == Kind::Save && t.size == 5) state_ = State::Other;
      else if (t.kind == Kind::Data) {
        state_ = State::Other;
        return Take_Token(t);
      }
      return Step::Go_On;
  }
  return Step::Go_On;
}

// A token of the block outside _atom_site: only what could lead to it, or
// end the block, matters.
Mmcif_Reader::Step Mmcif_Reader::Take_Block_Token(const Token& t) {
  switch (t.kind) {
    case Kind::Tag:
      if (Is_Atom_Site_Tag(t)) {
        input_.renew_watch();
        items_found_ = true;
        pending_item_ = Item_Of_Tag(t);
        state_ = State::Item_Value;
      }
      return Step::Go_On;
    case Kind::Loop:
      state_ = State::Loop_Start;
      return Step::Go_On;
    case Kind::Data:
      if (!block_open_) {
        block_open_ = true;
        block_name_ = Show(t.text + 5, t.size - 5);
        return Step::Go_On;
      }
      return Step::Stop;  // the next block: only the first is read
    case Kind::Global:
      return Step::Stop;
    case Kind::Save:
      if (t.size > 5) state_ = State::Save_Frame;
      return Step::Go_On;
    default:
      return Step::Go_On;  // values of other categories
  }
}

// The first tag after loop_: a tag of _atom_site starts the atom loop.
Mmcif_Reader::Step Mmcif_Reader::Start_Loop(const Token& t) {
  if (t.kind != Kind::Tag) return Fail(input_.line_number(), "loop_ is not followed by a tag");
  if (!Is_Atom_Site_Tag(t)) {
    state_ = State::Other;
    return Step::Go_On;
  }
  if (items_found_)
    return Fail(input_.line_number(), "_atom_site is given both as single items and as a loop");
  loop_found_ = true;
  input_.end_watch();  // the reading ends with this loop
  for (int i = 0; i < kItems; i++) item_column_[i] = -1;
  column_item_.clear();
  state_ = State::Atom_Header;
  return Take_Header_Token(t);
}

// A tag of the atom loop's header names a column; anything else ends the
// header and is the first value.
Mmcif_Reader::Step Mmcif_Reader::Take_Header_Token(const Token& t) {
  if (t.kind != Kind::Tag) {
    const Step step = Start_Values();
    return step != Step::Go_On ? step : Take_Token(t);
  }
  if (!Is_Atom_Site_Tag(t))
    return Fail(input_.line_number(), "the _atom_site loop also holds " + Show(t.text, t.size));
  const int item = Item_Of_Tag(t);
  if (item >= 0) {
    if (item_column_[item] >= 0)
      return Fail(input_.line_number(), "the _atom_site loop has two " + Name_Of(item) + " columns");
    item_column_[item] = static_cast<int>(column_item_.size());
  }
  if (column_item_.size() == kMaxColumns)
    return Fail(input_.line_number(),
                "the _atom_site loop has more than " + std::to_string(kMaxColumns) + " columns");
  column_item_.push_back(item);
  return Step::Go_On;
}

// Finds where the values of a line with no tag and no quote (`bits` maps
// it) start; false when the line holds more or fewer values than a row.
// Only the values a row turns out to need are then taken (Fill_Item): most
// rows are no CA and need no more than their model, chain and atom name.
bool Mmcif_Reader::Locate_Values(const std::uint64_t* bits, std::size_t words) {
  if (start_bits_.size() < words) {
    start_bits_.resize(words);
    starts_in_.resize(words);
  }
  std::size_t count = 0;
  std::uint64_t carry = 0;  // the last byte of the word before is not blank
  for (std::size_t w = 0; w < words; w++) {
    const std::uint64_t word = bits[w];
    const std::uint64_t starts = word & ~((word << 1) | carry);
    carry = word >> 63;
    start_bits_[w] = starts;
    const std::size_t in = Count_Bits(starts);
    starts_in_[w] = in;
    count += in;
  }
  return count == columns_;
}

// Takes the value of `item` from the located row in the current line (all
// but its line number, which Fill_All sets for the rows that can fail).
inline __attribute__((always_inline)) void Mmcif_Reader::Fill_Item(int item, bool mark_missing) {
  const int column = item_column_[item];
  if (column < 0) return;
  // The word that holds the value's start, then the start within it: bits
  // cleared from whichever end is nearer.
  const std::size_t* const in = starts_in_.data();
  std::size_t k = static_cast<std::size_t>(column);
  std::size_t w = 0;
  while (k >= in[w]) k -= in[w++];
  std::uint64_t starts = start_bits_[w];
  std::size_t above = in[w] - 1 - k;
  std::size_t start;
  if (k <= above) {
    for (; k != 0; k--) starts &= starts - 1;
    start = w * 64 + static_cast<std::size_t>(__builtin_ctzll(starts));
  } else {
    for (; above != 0; above--) starts ^= std::uint64_t{1} << (63 - __builtin_clzll(starts));
    start = w * 64 + static_cast<std::size_t>(63 - __builtin_clzll(starts));
  }
  const std::size_t stop = Value_End(line_bits_.data(), start);
  Field& f = row_[item];
  f.text = row_text_ + start;
  f.size = stop - start;
  if (mark_missing) f.missing = f.size == 1 && (f.text[0] == '?' || f.text[0] == '.');
}

// Takes every used value of the located row in the current line.
void Mmcif_Reader::Fill_All() {
  const std::uint64_t* const bits = line_bits_.data();
  const int* const item_of = column_item_.data();
  const long long line = input_.line_number();
  std::size_t column = 0;
  for (std::size_t w = 0; column < columns_; w++) {
    for (std::uint64_t starts = start_bits_[w]; starts != 0; starts &= starts - 1) {
      const int item = item_of[column++];
      if (item < 0) continue;
      const std::size_t start = w * 64 + static_cast<std::size_t>(__builtin_ctzll(starts));
      const std::size_t stop = Value_End(bits, start);
      Field& f = row_[item];
      f.text = row_text_ + start;
      f.size = stop - start;
      f.missing = f.size == 1 && (f.text[0] == '?' || f.text[0] == '.');
      f.line = line;
    }
  }
}

// The tokens of one line (or of what follows a text field's closing ';').
bool Mmcif_Reader::Scan_Line(const char* p, const char* end) {
  while (state_ != State::Atom_Values) {
    const Token t = Next_Token(p, end);
    if (t.kind == Kind::End) return true;
    if (t.kind == Kind::Bad_Quote) return Unclosed_Quote(t);
    if (!Went_On(Take_Token(t))) return false;
  }
  return Scan_Atom_Line(p, end);  // the rest of the line is values of the atom loop
}

// A line of the atom loop's values: the reader's hot loop. A line with no
// quote and no '#' is read from its bitmap, others by the token scanner.
inline __attribute__((always_inline)) bool Mmcif_Reader::Scan_Atom_Line(const char* p, const char* end) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  const std::size_t words = n / 64 + 1;
  if (line_bits_.size() < words) line_bits_.resize(words);
  std::uint64_t* const bits = line_bits_.data();
  bool underscore = false;
  if (!Map_Line(p, n, bits, underscore)) return Scan_Atom_Tokens(p, end);
  // Most often a line is one row: its values go straight to the row.
  if (!underscore && column_ == 0 && Locate_Values(bits, words)) {
    row_text_ = p;
    return Went_On(Row_Of(row_, Fill_From_Line{this}));
  }
  if (!Take_Mapped_Values(p, words, underscore)) return false;
  if (column_ != 0) Keep_Row_Values();
  return true;
}

// The values of a mapped line that is not one whole row, one by one. Where
// the line holds a '_', a tag or a reserved word ends the loop.
bool Mmcif_Reader::Take_Mapped_Values(const char* p, std::size_t words, bool underscore) {
  const std::uint64_t* const bits = line_bits_.data();
  std::uint64_t carry = 0;  // the last byte of the word before is not blank
  for (std::size_t w = 0; w < words; w++) {
    const std::uint64_t word = bits[w];
    std::uint64_t starts = word & ~((word << 1) | carry);
    carry = word >> 63;
    for (; starts != 0; starts &= starts - 1) {
      const std::size_t start = w * 64 + static_cast<std::size_t>(__builtin_ctzll(starts));
      const std::size_t size = Value_End(bits, start) - start;
      const char* text = p + start;
      const char c = text[0];
      const bool ends_loop =
          underscore && (c == '_' || (size >= 5 && Classify_Word(text, size) != Kind::Value));
      if (!Went_On(ends_loop ? End_Loop() : Take_Loop_Value(text, size, size == 1 && (c == '?' || c == '.'))))
        return false;
    }
  }
  return true;
}

// A line of the atom loop that holds a quote or a '#'.
bool Mmcif_Reader::Scan_Atom_Tokens(const char* p, const char* end) {
  for (;;) {
    const Token t = Next_Token(p, end);
    if (t.kind == Kind::End) break;
    if (t.kind == Kind::Bad_Quote) return Unclosed_Quote(t);
    const bool value = t.kind == Kind::Value || t.kind == Kind::Missing;
    if (!Went_On(value ? Take_Loop_Value(t.text, t.size, t.kind == Kind::Missing) : End_Loop())) return false;
    if (state_ != State::Atom_Values) break;
  }
  if (column_ != 0) Keep_Row_Values();
  return true;
}

bool Mmcif_Reader::Unclosed_Quote(const Token& t) {
  Fail(input_.line_number(), "quoted value is not closed: " + Show(t.text, t.size));
  return false;
}

bool Mmcif_Reader::Run() {
  const char* s = nullptr;
  std::size_t len = 0;
  while (input_.next(s, len)) {
    if (len > 0 && s[len - 1] == '\r') len--;
    if (!Take_Line(s, len)) break;
  }
  return Finish();
}

// One line of the file; false when the reading ends with it (status_ set).
bool Mmcif_Reader::Take_Line(const char* s, std::size_t len) {
  if (in_text_) {
    if (len == 0 || s[0] != ';') return Keep_Text_Line(s, len);
    // The closing ';': the field is one value; the line goes on after it.
    return Close_Text_Field() && Scan_Line(s + 1, s + len);
  }
  if (len > 0 && s[0] == ';') return Open_Text_Field(s, len);
  // No tag, no reserved word: nothing that matters here.
  if ((state_ == State::Other || state_ == State::Save_Frame) && !std::memchr(s, '_', len)) return true;
  if (state_ == State::Other && Only_Other_Tag(s, len)) return true;
  return Scan_Line(s, s + len);
}

// A line inside a text field, kept when the field is a used value.
bool Mmcif_Reader::Keep_Text_Line(const char* s, std::size_t len) {
  if (!text_kept_) return true;
  if (text_.size() + len + 1 > kTextFieldKeep) {
    Fail(text_line_, "text field is too long for an _atom_site value");
    return false;
  }
  if (!text_.empty() || text_line_ + 1 != input_.line_number()) text_.push_back('\n');
  text_.append(s, len);
  return true;
}

bool Mmcif_Reader::Close_Text_Field() {
  in_text_ = false;
  if (state_ == State::Atom_Values) return Went_On(Take_Text_Value(text_.data(), text_.size()));
  if (state_ == State::Item_Value)
    return Went_On(Take_Item_Value(text_.data(), text_.size(), false, text_line_));
  return true;
}

// A text field opens: a value wherever one may stand.
bool Mmcif_Reader::Open_Text_Field(const char* s, std::size_t len) {
  if (state_ == State::Loop_Start) {
    Fail(input_.line_number(), "loop_ is not followed by a tag");
    return false;
  }
  if (state_ == State::Atom_Header && Start_Values() != Step::Go_On) return false;
  in_text_ = true;
  text_line_ = input_.line_number();
  text_kept_ = (state_ == State::Atom_Values && column_item_[column_] >= 0) ||
               (state_ == State::Item_Value && pending_item_ >= 0);
  text_.clear();
  if (text_kept_) text_.append(s + 1, len - 1);
  if (state_ == State::Atom_Values && column_ != 0) Keep_Row_Values();
  return true;
}

// The reading has ended: stopped, failed, or at the end of the input.
bool Mmcif_Reader::Finish() {
  if (status_ == Step::Fail) return false;
  if (input_.failed()) {
    failure_.line = input_.line_number() + 1;
    failure_.reason = input_.error();
    return false;
  }
  if (status_ == Step::Stop && !collector_.wants_more()) return true;
  return End_Block();
}

// The end of the block (or of the file, or of the atom loop): what it opened
// must be complete, and it must have held _atom_site.
bool Mmcif_Reader::End_Block() {
  if (in_text_) {
    Fail(text_line_, "text field is not closed");
    return false;
  }
  switch (state_) {
    case State::Loop_Start:
      Fail(input_.line_number(), "loop_ is not followed by a tag");
      return false;
    case State::Item_Value:
      Fail(input_.line_number(), Name_Of(pending_item_ >= 0 ? pending_item_ : kX) + " has no value");
      return false;
    case State::Atom_Header:
      return Start_Values() == Step::Go_On;  // a loop with no rows
    case State::Atom_Values:
      return End_Loop() != Step::Fail;
    default:
      break;
  }
  if (loop_found_) return true;
  if (items_found_) return Single_Row() != Step::Fail;
  Fail(0, "no _atom_site category in data block '" + block_name_ + "'");
  return false;
}

// The single-row form: items written one by one instead of as a loop.
Mmcif_Reader::Step Mmcif_Reader::Single_Row() {
  Field fields[kItems];
  for (int i = 0; i < kItems; i++) {
    fields[i].present = item_seen_[i];
    fields[i].missing = item_missing_[i];
    fields[i].text = item_value_[i].data();
    fields[i].size = item_value_[i].size();
    fields[i].line = item_line_[i];
  }
  const std::string missing = Missing_Item(item_seen_, "category", "item");
  if (!missing.empty()) return Fail(0, missing);
  return Row(fields);
}

std::uint64_t Mmcif_Reader::Residue_Key(std::string_view chain, long long number,
                                        const Field& insertion) {
  // The author chain as a small index, in order of appearance, so that keys
  // of a chain numbered upwards ascend (which the key set handles best).
  if (!chain_cached_ || chain != last_chain_) {
    auto found = chain_index_.find(std::string(chain));
    if (found == chain_index_.end())
      found = chain_index_.emplace(std::string(chain), static_cast<std::uint32_t>(chain_index_.size())).first;
    last_chain_.assign(chain.data(), chain.size());
    last_chain_index_ = found->second;
    chain_cached_ = true;
  }
  const bool no_code = !insertion.usable() || insertion.size == 0;
  const bool one_byte = insertion.usable() && insertion.size == 1 && insertion.text[0] != '\0';
  if (last_chain_index_ < (1u << 23) && number >= INT32_MIN && number <= INT32_MAX &&
      (no_code || one_byte)) {
    // chain (23 bits) | number, offset to be unsigned (32 bits) | code (8 bits)
    const std::uint64_t shifted = static_cast<std::uint32_t>(static_cast<std::int32_t>(number)) ^ 0x80000000u;
    const std::uint64_t code = no_code ? 0 : static_cast<unsigned char>(insertion.text[0]);
    return (static_cast<std::uint64_t>(last_chain_index_) << 40) | (shifted << 8) | code;
  }
  // Anything else (a long insertion code, a huge number) gets a key of its
  // own from a table, with the top bit set so that it meets no packed key.
  std::string whole;
  whole.append(reinterpret_cast<const char*>(&last_chain_index_), sizeof last_chain_index_);
  whole.append(reinterpret_cast<const char*>(&number), sizeof number);
  if (!no_code) whole.append(insertion.text, insertion.size);
  const auto found = odd_keys_.emplace(whole, (std::uint64_t{1} << 63) | odd_keys_.size()).first;
  return found->second;
}

// One row of _atom_site: boundaries first, then, for a CA, the residue.
template <class Fill>
inline __attribute__((always_inline)) Mmcif_Reader::Step Mmcif_Reader::Row_Of(const Field* f,
                                                                             const Fill& fill) {
  const int run_item = f[kLabelAsym].present ? kLabelAsym : kAuthAsym;
  fill(kModel, false);  // model and chain are compared as they stand
  fill(run_item, false);
  const Field& model = f[kModel];
  const Field& run = f[kLabelAsym].present ? f[kLabelAsym] : f[kAuthAsym];
  if (!any_row_) {
    any_row_ = true;
    last_model_.assign(model.text ? model.text : "", model.size);
    last_run_.assign(run.text, run.size);
    collector_.open_model();
  } else if (model.present && !Same(model, last_model_)) {
    last_model_.assign(model.text, model.size);
    last_run_.assign(run.text, run.size);
    if (!collector_.start_model()) return Step::Stop;
  } else if (!Same(run, last_run_)) {
    last_run_.assign(run.text, run.size);
    if (!collector_.end_chain()) return Step::Stop;
  }
  if (collector_.skipping_chains()) return Step::Go_On;

  fill(kLabelAtom);
  if (!f[kLabelAtom].usable()) fill(kAuthAtom);
  const Field& atom = f[kLabelAtom].usable() ? f[kLabelAtom] : f[kAuthAtom];
  if (!atom.usable() || atom.size != 2 || atom.text[0] != 'C' || atom.text[1] != 'A') return Step::Go_On;
  fill.all();
  const Field& residue = f[kLabelComp].usable() ? f[kLabelComp] : f[kAuthComp];
  const Field& element = f[kType];
  if (!Is_Carbon_Ca(element.usable() ? element.view() : std::string_view(),
                    residue.usable() ? residue.view() : std::string_view()))
    return Step::Go_On;  // a calcium ion, by its element or (none given) its residue name

  const Field& group = f[kGroup];
  const bool hetero = group.usable() && Equals_Word(group.text, group.size, "hetatm");
  char code = 'X';
  if (residue.usable()) code = Residue_Code(residue.view());

  const Field& number_field = f[kAuthSeq].usable() ? f[kAuthSeq] : f[kLabelSeq];
  long long number = 0;
  bool overflow = false;
  if (!number_field.usable()) return Fail(atom.line, "CA atom without a residue number");
  if (!Parse_Integer(number_field.text, number_field.size, number, overflow)) {
    return Fail(number_field.line, "residue number '" + Show(number_field.text, number_field.size) + "' " +
                                       (overflow ? "is out of range" : "is not an integer"));
  }

  double xyz[3];
  for (int k = 0; k < 3; k++) {
    const Field& c = f[kX + k];
    if (c.missing || !Parse_Number(c.text, c.size, number_scratch_, xyz[k])) {
      return Fail(c.line, std::string(kItemSpelling[kX + k]) + " value '" + Show(c.text, c.size) +
                              "' of a CA atom is not a number");
    }
  }

  const Field& author = f[kAuthAsym].usable() ? f[kAuthAsym] : f[kLabelAsym];
  const std::string_view chain = author.usable() ? author.view() : std::string_view();
  const std::uint64_t key = Residue_Key(chain, number, f[kInsCode]);
  const Field& insertion = f[kInsCode];
  const std::string_view code_text = insertion.usable() ? insertion.view() : std::string_view();
  if (!collector_.add_ca(key, !hetero, chain, code, xyz[0], xyz[1], xyz[2], number_field.view(), code_text))
    return Step::Stop;
  return Step::Go_On;
}

// A row whose values are all in place: one of several lines, or the
// single-row form.
Mmcif_Reader::Step Mmcif_Reader::Row(const Field* fields) { return Row_Of(fields, Filled()); }

}  // namespace

bool Read_Mmcif(Line_Input& input, Chain_Collector& collector, Format_Failure& failure) {
  Mmcif_Reader reader(input, collector, failure);
  return reader.Run();
}

}  // namespace quendle
