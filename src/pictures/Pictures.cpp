/*
 * Turns per-residue data of one chain or one ensemble into SVG text, and writes the HTML head,
 * sections and end that go round such pictures. A renderer wraps its string or sink in a Writer
 * and hands it to a drawing function, which checks the array sizes, cuts out the asked span,
 * appends elements to the Writer's text and calls piece() between elements, then end(). A refusal
 * by the sink is remembered in the Writer and ends the drawing with an error. Colours travel as
 * class letters: the style block at the start of a picture defines them, and the shapes after it
 * name them.
 */
#include "pictures/Pictures.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/Confo_Lett.h"
#include "pictures/Palette.h"

namespace quendle {
namespace {

// The cell rectangles further down write this width as a literal 12, and the track bars as 10 with
// one pixel free on either side, so a change here has to be made there too.
constexpr int kCell = 12;         // width of a residue's column in the wrapped pictures
// Row labels are end-anchored four or five pixels left of this line, and axis ticks start three
// pixels left of it and run up to it.
constexpr int kMargin = 44;       // left margin, for row labels
// The largest entropy 17 letters can have, so a logo's information runs from 0 (all letters
// equally frequent) to about 4.09 bits (one letter alone).
constexpr double kLog2Letters = 4.087462841250339;  // log2(17)
// A threshold, not a cap: the Writer hands on after the element that crosses it, so a write can be
// larger than this.
constexpr std::size_t kPiece = 64 << 10;  // text handed to a sink at a time
// Callers that must tell a full sink from bad input ask the sink itself, as Draw_In_Parts does
// with full(), not this text.
const char kRefused[] = "the output took no more of the picture";

// Appends raw markup with no escaping. Names, labels and captions have to go through Put_Xml_Text
// or Append_Xml_Text instead, or a '<' in them would break the picture.
void Put(std::string& out, const char* text) { out.append(text); }
void Put(std::string& out, char c) { out.push_back(c); }

// std::to_chars ignores the locale, so no thousands separators can get into coordinates. The
// longest 64-bit value takes 20 characters, sign included. No terminator is written, hence the
// append up to the end pointer.
void Put_Int(std::string& out, long long value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Fixed-point with `decimals` digits; a leading "0" dropped when `short_form`
// (".905"), as SVG and CSS read it.
void Put_Fixed(std::string& out, double value, int decimals, bool short_form = false) {
  // Sign, 309 digits, point and up to 12 decimals make 323 characters. The 12 is kept by
  // Check_Scale for axes and by the clamp in Draw_Track_Picture for tooltips; a larger count of
  // decimals needs a larger buffer.
  char buffer[400];  // the largest double has 309 digits before the point
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  const char* begin = buffer;
  // "0.50" becomes ".50", while "1.00" and a bare "0" stay as they are. A negative value keeps its
  // zero, as its first character is the sign.
  if (short_form && result.ptr - buffer > 1 && buffer[0] == '0' && buffer[1] == '.') begin = buffer + 1;
  out.append(begin, static_cast<std::size_t>(result.ptr - begin));
}

// The one rule for text in the pictures and pages: the character at
// text[i], its length in bytes and whether it is shown. A byte that does not
// begin a well-formed UTF-8 sequence (shortest form, no surrogates, at most
// U+10FFFF) is a character of its own; a character XML 1.0 forbids (controls
// other than tab, line feed and carriage return, U+FFFE, U+FFFF) or that XML
// and HTML both discourage (U+007F..U+009F, U+FDD0..U+FDEF, the last two of
// every plane) is not shown. Everything else is.
struct Text_Character {
  // At least 1, also for a malformed byte, so a loop that steps by it ends.
  std::size_t length;
  bool shown;
};

// Needs i < size. A sequence that turns out malformed counts as one hidden character of length 1,
// so the next call starts at the byte right after and can pick up a good character there.
Text_Character Character_At(const char* text, std::size_t size, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {1, c >= 0x20 ? c != 0x7F : c == '\t' || c == '\n' || c == '\r'};
  std::size_t length;
  // The second byte's range is narrowed for four lead bytes: after E0 and F0 a low second byte
  // would be an overlong form, after ED a high one would be a surrogate (ED A0 80 would be
  // U+D800), and after F4 a high one would pass U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t code;
  // C0 and C1 are left out of the two-byte leads because they could only encode characters below
  // U+0080, which have a one-byte form.
  if (c >= 0xC2 && c <= 0xDF) length = 2, code = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    length = 3, code = c & 0x0F, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4)
    length = 4, code = c & 0x07, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else return {1, false};
  // A sequence cut off by the end of the text must not be read past it; its lead byte is hidden on
  // its own.
  if (i + length > size) return {1, false};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {1, false};
    // Each continuation byte adds six bits. For C3 A9 the code starts as 3 and becomes 3 * 64 +
    // 0x29 = 0xE9.
    code = (code << 6) | (b & 0x3F);
  }
  // The last test masks off the plane, so it catches U+FFFE and U+FFFF as well as U+1FFFE, U+1FFFF
  // and so on. The first needs no lower bound, since codes below 0x80 have returned already.
  const bool discouraged = code <= 0x9F || (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
  return {length, !discouraged};
}

// Shown text: the first kShownCharacters characters, then "..." when there
// are more, so that one name or label cannot make a residue's picture (and
// so a page) as large as it likes.
void Put_Xml_Text(std::string& out, const char* text, std::size_t size) {
  // Counts characters, not bytes. With escapes of at most six bytes ("&quot;"), the output stays
  // within 6 * kShownCharacters + 3 bytes.
  std::size_t shown = 0;
  for (std::size_t i = 0; i < size; ++shown) {
    // Tested only while text is left, so a text of exactly kShownCharacters characters gets no
    // dots and one of a single character more does.
    if (shown == kShownCharacters) {
      out.append("...");
      return;
    }
    const Text_Character character = Character_At(text, size, i);
    if (!character.shown) {
      // One mark per hidden character: three stray bytes in a row give three question marks.
      out.push_back('?');
    } else if (character.length > 1) {
      out.append(text + i, character.length);
    } else {
      switch (text[i]) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&quot;"); break;
        case '\'': out.append("&#39;"); break;
        default: out.push_back(text[i]);
      }
    }
    i += character.length;
  }
}

// Suits sequences and letters held one byte per residue. A byte of 0x80 or above is an incomplete
// sequence by itself and comes out as '?'.
void Put_Xml_Char(std::string& out, char c) { Put_Xml_Text(out, &c, 1); }

// The result is false in every case, so a caller can write `return Fail(...)` or `w.end() ||
// Fail(...)`. A null `error` drops the message.
bool Fail(std::string* error, const char* message) {
  if (error) *error = message;
  return false;
}

// Where a renderer's text goes: straight into a string, or gathered and
// handed to a sink a piece at a time (between two elements, once kPiece
// bytes have gathered), so that a picture is never held whole.
class Writer {
public:
  // With a string, text_ is the caller's own string and sink_ stays null, which is how the other
  // methods tell the two modes apart. With a sink, text_ refers to own_; a copied Writer would
  // refer to the other one's buffer, so copying is off.
  explicit Writer(std::string& text) : text_(text) {}
  explicit Writer(Text_Sink& sink) : text_(own_), sink_(&sink) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The drawing functions keep this reference for the whole picture. That works because handing on
  // clears the string and does not replace it.
  std::string& text() { return text_; }
  // A hint of the bytes to come, taken only by a string.
  void reserve(std::size_t bytes) {
    // With a sink only about one piece is held at a time, so reserving for the whole picture would
    // waste the memory the pieces save.
    if (!sink_) text_.reserve(text_.size() + bytes);
  }
  // Between two elements; false once the sink has refused.
  bool piece() { return !sink_ || text_.size() < kPiece ? !refused_ : Hand_On(); }
  // The end of the picture: what is gathered goes on.
  bool end() { return sink_ ? Hand_On() : true; }
  // The picture needs more than room(): refused.
  bool overflow() {
    // For a drawing that can tell early that it will not fit. Setting refused_ makes later piece()
    // and end() calls on this sink fail too, and the false result lets the caller chain on to
    // Fail.
    if (sink_) sink_->overflow();
    refused_ = true;
    return false;
  }
  // What the sink takes beyond what is gathered (no bound for a string).
  std::size_t room() const {
    // SIZE_MAX means "no bound" and is passed on unchanged. Otherwise the gathered text, which the
    // sink has not counted yet, is taken off, with 0 as the floor because an unsigned difference
    // would wrap to a huge room.
    if (!sink_) return SIZE_MAX;
    const std::size_t room = sink_->room();
    return room == SIZE_MAX ? room : room > text_.size() ? room - text_.size() : 0;
  }

private:
  bool Hand_On() {
    // After a refusal nothing more is offered to the sink, but the text is still cleared, so
    // memory stays small until the drawing notices. Empty text is not written at all.
    if (!refused_ && !text_.empty() && !sink_->write(text_.data(), text_.size())) refused_ = true;
    text_.clear();
    return !refused_;
  }

  std::string own_;
  std::string& text_;
  Text_Sink* sink_ = nullptr;
  bool refused_ = false;
};

// The residues a picture draws: [first, last) of the chain's n.
struct Span {
  // Indices into the whole chain, not into the part. Labels, sequence and values are read with
  // them directly; only x positions subtract the start of a row or span.
  std::size_t first, last;
  std::size_t size() const { return last - first; }
};

// Cuts the asked range to the chain. For n = 100, first = 90 and count = 60 give [90, 100), and
// first = 120 gives the empty [100, 100). Comparing count with n - first avoids the sum first +
// count, which would overflow for a very large count.
Span Span_Of(const Picture_Options& options, std::size_t n) {
  const std::size_t first = options.first < n ? options.first : n;
  return {first, first + (options.count < n - first ? options.count : n - first)};
}

// Compares before narrowing, so a value beyond the range of int is clamped and not cut.
int Clamp_Int(long long value, int lo, int hi) { return value < lo ? lo : value > hi ? hi : static_cast<int>(value); }

// 17 stands for everything outside 'A'..'Q', lower case included. The result therefore fits arrays
// of 18, but needs a check before it indexes a profile row of 17.
int Letter_Index(char letter) {
  const int a = letter - 'A';
  return a >= 0 && a < 17 ? a : 17;
}

// The class suffix of a letter's colour: 'A'..'Q', and 'R' for anything else.
char Class_Letter(char letter) { return static_cast<char>('A' + Letter_Index(letter)); }

void Put_Style(std::string& out) {
  Put(out, "<style>");
  for (int a = 0; a < 18; ++a) {
    const Letter_Colour& colour = Colour_Of_Letter(static_cast<char>('A' + a));
    Put(out, ".f");
    Put(out, static_cast<char>('A' + a));
    Put(out, "{fill:");
    Put(out, colour.hex);
    Put(out, "}.s");
    Put(out, static_cast<char>('A' + a));
    Put(out, "{stroke:");
    Put(out, colour.hex);
    Put(out, '}');
  }
  Put(out, ".w{fill:#fff}.t{fill:#555;font-size:9px}.c{fill:#1b2a49}.k{stroke:#999}.hit{fill:transparent}"
           "text{text-anchor:middle}.e{text-anchor:end}</style>\n");
}

void Put_Svg_Begin(std::string& out, bool standalone, const char* kind, int width, int height, std::size_t residues) {
  // An XML declaration may stand only at the very start of a document, so a picture placed inside
  // an HTML page has to go without it.
  if (standalone) Put(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  Put(out, "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"quendle-");
  // The kind of a Render_Track picture comes from the caller and lands inside an attribute, so it
  // is escaped.
  Put_Xml_Text(out, kind, std::strlen(kind));
  Put(out, "\" data-residues=\"");
  Put_Int(out, static_cast<long long>(residues));
  Put(out, "\" width=\"");
  Put_Int(out, width);
  Put(out, "\" height=\"");
  Put_Int(out, height);
  Put(out, "\" viewBox=\"0 0 ");
  Put_Int(out, width);
  Put(out, ' ');
  Put_Int(out, height);
  Put(out, "\" font-family=\"monospace\" font-size=\"10\">\n");
  Put_Style(out);
  // Later elements are painted over earlier ones, so the white background has to come before all
  // shapes.
  Put(out, "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n");
}

void Put_Svg_End(std::string& out) { Put(out, "</svg>\n"); }

// Without labels a residue is numbered from 1 along the whole chain, so the numbers go on from one
// part of a split picture to the next.
void Put_Label(std::string& out, const std::vector<std::string>& residues, std::size_t i) {
  if (residues.empty())
    Put_Int(out, static_cast<long long>(i + 1));
  else
    Append_Xml_Text(residues[i], out);
}

// "<title>chain A, residue 27 K": the chain and the residue's label and
// amino acid; the caller goes on and closes the title.
void Put_Residue_Title(std::string& out, const std::string& name, const std::vector<std::string>& residues,
                       const std::string& sequence, std::size_t i) {
  Put(out, "<title>");
  if (!name.empty()) {
    Put(out, "chain ");
    Append_Xml_Text(name, out);
    Put(out, ", ");
  }
  Put(out, "residue ");
  Put_Label(out, residues, i);
  Put(out, ' ');
  Put_Xml_Char(out, sequence[i]);
}

// ", letter H" (or "consensus H"); the R of no letter says so, as arginine
// is R too.
void Put_Letter(std::string& out, const char* word, char letter) {
  Put(out, ", ");
  Put_Xml_Text(out, word, std::strlen(word));
  Put(out, ' ');
  Put_Xml_Char(out, letter);
  if (letter == 'R') Put(out, " (no letter)");
}

// "<title>chain A, residue 27 K, letter H, p 0.905"; the value is left out
// when it is negative or not a number.
void Put_Title(std::string& out, const std::string& name, const std::vector<std::string>& residues,
               const std::string& sequence, std::size_t i, const char* word, char letter, const char* value_name,
               double value) {
  Put_Residue_Title(out, name, residues, sequence, i);
  Put_Letter(out, word, letter);
  if (value_name && value >= 0) {
    Put(out, ", ");
    Put(out, value_name);
    Put(out, ' ');
    Put_Fixed(out, value, 3);
  }
}

// Tick marks and residue labels every tenth residue over the columns of one
// wrapped row, with the row's baseline at y.
void Put_Ticks(std::string& out, const std::vector<std::string>& residues, std::size_t first, std::size_t last,
               int y) {
  // The tens are counted along the chain, not along the row. In a row that starts at index 65 the
  // first tick is at index 70, with x = 44 + 5 * 12 + 6 = 110. Without labels the ticks read 1,
  // 11, 21 and so on.
  for (std::size_t i = first; i < last; ++i) {
    if (i % 10 != 0) continue;
    const int x = kMargin + static_cast<int>(i - first) * kCell + kCell / 2;
    Put(out, "<text class=\"t\" x=\"");
    Put_Int(out, x);
    Put(out, "\" y=\"");
    Put_Int(out, y + 9);
    Put(out, "\">");
    Put_Label(out, residues, i);
    Put(out, "</text><path class=\"k\" d=\"M");
    Put_Int(out, x);
    Put(out, ' ');
    Put_Int(out, y + 11);
    Put(out, "v4\"/>\n");
  }
}

// The smallest of 1, 2 and 5 times a power of ten that is at least `raw`.
double Round_Step(double raw) {
  // Needs raw > 0 because of the logarithm. For 3.2 the power is 1 and the result 5; for 0.07 the
  // power is 0.01 and the result 0.1. The small tolerance keeps a value that is 2 but for rounding
  // from jumping to 5.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw * (1 - 1e-9)) return m * power;
  return 10 * power;
}

// Digits after the point that show multiples of `step`.
int Decimals_Of(double step) { return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9)); }

// Labels and tick marks down the left of a picture, against the margin: at
// `low`, at `high` and at the multiples of `step` between them that lie at
// least `gap` pixels from both; `y_of` places a value. With `guide` > 0, a
// dashed line of that width across the picture at each (but `low`).
template <typename Place>
void Put_Axis(std::string& out, double low, double high, double step, int decimals, int gap, Place y_of,
              int guide) {
  const auto mark = [&](double value) {
    // Marks are rounded to whole pixels to keep the thin lines sharp; the label's baseline lies
    // three pixels lower so that the digits sit level with the tick.
    const int y = static_cast<int>(std::lround(y_of(value)));
    Put(out, "<text class=\"t e\" x=\"");
    Put_Int(out, kMargin - 5);
    Put(out, "\" y=\"");
    Put_Int(out, y + 3);
    Put(out, "\">");
    Put_Fixed(out, value, decimals);
    Put(out, "</text><path class=\"k\" d=\"M");
    Put_Int(out, kMargin - 3);
    Put(out, ' ');
    Put_Int(out, y);
    Put(out, "h3\"/>");
    if (guide > 0 && value != low) {
      Put(out, "<path class=\"k\" d=\"M");
      Put_Int(out, kMargin);
      Put(out, ' ');
      Put_Int(out, y);
      Put(out, 'h');
      Put_Int(out, guide);
      Put(out, "\" stroke-dasharray=\"2 2\"/>");
    }
    Put(out, '\n');
  };
  // Measured in pixels and without sign, since y_of grows downwards with the value for map frames
  // and upwards for tracks.
  const auto away = [&](double value, double end) { return std::fabs(y_of(value) - y_of(end)) >= gap; };
  mark(low);
  // Values are computed as k * step and not by repeated addition, so errors do not build up. For
  // low 1, high 100 and step 20 the loop tries 20, 40, 60 and 80; 100 is left to the mark for
  // `high`, which would otherwise be written twice.
  for (double k = std::ceil(low / step - 1e-9); k * step < high - step * 1e-9; k += 1) {
    const double value = k * step;
    if (value > low && away(value, low) && away(value, high)) mark(value);
  }
  // The ends can be equal, as in a map of one frame, and then one mark is enough.
  if (high > low) mark(high);
}

// An empty chain still takes one row, so its picture has a height and its row labels. The division
// needs per_row of at least 1, which the callers make sure of.
int Rows_Of(std::size_t n, int per_row) { return n == 0 ? 1 : static_cast<int>((n + per_row - 1) / per_row); }
int Wrapped_Width(std::size_t n, int per_row) {
  // A chain shorter than a row gets a narrower picture. 60 columns give 44 + 60 * 12 + 8 = 772
  // pixels.
  const std::size_t columns = n < static_cast<std::size_t>(per_row) ? n : per_row;
  return kMargin + static_cast<int>(columns) * kCell + 8;
}

// Empty labels and an empty profile mean "not given" and pass. The drawings index these arrays
// without further checks, so this has to come before them. The probability of letter a at residue
// i is profile[17 * i + a].
bool Check_Chain(const Chain_Picture& chain, std::string* error) {
  const std::size_t n = chain.letters.size();
  if (chain.sequence.size() != n) return Fail(error, "the sequence and the letters differ in length");
  if (!chain.residues.empty() && chain.residues.size() != n)
    return Fail(error, "the residue labels and the letters differ in number");
  if (!chain.profile.empty() && chain.profile.size() != 17 * n)
    return Fail(error, "the profile does not hold 17 probabilities per residue");
  return true;
}

// Counts hold 18 entries per residue, the last for frames without a letter. Frame letters are
// stored frame after frame. Labels, frame letters and change rates may be empty; the drawings that
// need one of the latter two test for that themselves.
bool Check_Ensemble(const Ensemble_Picture& ensemble, std::string* error) {
  const std::size_t n = ensemble.sequence.size();
  if (!ensemble.residues.empty() && ensemble.residues.size() != n)
    return Fail(error, "the residue labels and the sequence differ in number");
  if (ensemble.counts.size() != 18 * n) return Fail(error, "the counts do not hold 18 per residue");
  if (ensemble.neq.size() != n) return Fail(error, "the neq values and the sequence differ in number");
  if (ensemble.consensus.size() != n) return Fail(error, "the consensus and the sequence differ in length");
  if (!ensemble.frame_letters.empty() && ensemble.frame_letters.size() != ensemble.frames * n)
    return Fail(error, "the frame letters do not hold one letter per residue and frame");
  if (!ensemble.change_rate.empty() && ensemble.change_rate.size() != n)
    return Fail(error, "the change rates and the sequence differ in number");
  return true;
}

// Residues with a letter, and the frequency of letter a among them.
std::uint64_t Lettered(const Ensemble_Picture& e, std::size_t i) {
  std::uint64_t total = 0;
  // Stops before entry 17, so frames without a letter do not lower the frequencies.
  for (int a = 0; a < 17; ++a) total += e.counts[18 * i + a];
  return total;
}

// With 30 frames of A, 10 of B and 60 without a letter, the total is 40 and A has 0.75. Without a
// letter or without counts the result is -1, which Put_Title takes as "leave the value out".
double Frequency(const Ensemble_Picture& e, std::size_t i, char letter) {
  const int a = Letter_Index(letter);
  const std::uint64_t total = Lettered(e, i);
  if (a == 17 || total == 0) return -1;
  return static_cast<double>(e.counts[18 * i + a]) / static_cast<double>(total);
}

// The strip of letters: the chain's own (`word` "letter", values the
// posterior of the letter) or an ensemble's consensus ("consensus", values
// its frequency). `value` gives residue i's value, or -1.
template <typename Value>
bool Strip_Core(const std::string& name, const std::vector<std::string>& residues, const std::string& sequence,
                const std::string& letters, const char* word, const char* value_name, Value value,
                const Picture_Options& options, bool standalone, Writer& w, std::string* error) {
  // Zero or a negative value would divide by zero in Rows_Of or give rows that do not advance.
  const int per_row = options.per_row < 1 ? 1 : options.per_row;
  const Span span = Span_Of(options, letters.size());
  const std::size_t n = span.size();
  // From a row's top: ticks down to 15, the amino acid's baseline at 28, the coloured cell from 32
  // to 48, then 4 pixels before the next row.
  constexpr int kRowHeight = 52;
  const int rows = Rows_Of(n, per_row);
  std::string& out = w.text();
  w.reserve(2048 + n * (200 + 2 * name.size()));
  Put_Svg_Begin(out, standalone, "strip", Wrapped_Width(n, per_row), 4 + rows * kRowHeight, n);
  for (int row = 0; row < rows; ++row) {
    const std::size_t first = span.first + static_cast<std::size_t>(row) * per_row;
    // The last row ends with the span. For an empty span first equals last, so the row has labels
    // but no cells.
    const std::size_t last = first + per_row < span.last ? first + per_row : span.last;
    const int y = 4 + row * kRowHeight;
    Put_Ticks(out, residues, first, last, y);
    Put(out, "<text class=\"t e\" x=\"");
    Put_Int(out, kMargin - 4);
    Put(out, "\" y=\"");
    Put_Int(out, y + 28);
    Put(out, "\">aa</text><text class=\"t e\" x=\"");
    Put_Int(out, kMargin - 4);
    Put(out, "\" y=\"");
    Put_Int(out, y + 44);
    Put(out, "\">CLE</text>\n");
    for (std::size_t i = first; i < last; ++i) {
      const int x = kMargin + static_cast<int>(i - first) * kCell;
      const char letter = letters[i];
      // The group lets one tooltip serve both the amino acid and the coloured cell below it.
      Put(out, "<g>");
      Put_Title(out, name, residues, sequence, i, word, letter, value_name, value(i));
      Put(out, "</title><text x=\"");
      Put_Int(out, x + kCell / 2);
      Put(out, "\" y=\"");
      Put_Int(out, y + 28);
      Put(out, "\">");
      Put_Xml_Char(out, sequence[i]);
      Put(out, "</text><rect class=\"f");
      Put(out, Class_Letter(letter));
      Put(out, "\" x=\"");
      Put_Int(out, x);
      Put(out, "\" y=\"");
      Put_Int(out, y + 32);
      Put(out, "\" width=\"12\" height=\"16\"/><text");
      if (Colour_Of_Letter(letter).dark) Put(out, " class=\"w\"");
      Put(out, " x=\"");
      Put_Int(out, x + kCell / 2);
      Put(out, "\" y=\"");
      Put_Int(out, y + 44);
      Put(out, "\">");
      // Any character that is no letter is shown as R, to match the grey class fR of its cell.
      Put(out, Letter_Index(letter) == 17 ? 'R' : letter);
      Put(out, "</text></g>\n");
      // Called between whole groups, so the text a sink gets at a time ends at a closed element.
      if (!w.piece()) return Fail(error, kRefused);
    }
  }
  Put_Svg_End(out);
  return w.end() || Fail(error, kRefused);
}

bool Draw_Strip(const Chain_Picture& chain, const Picture_Options& options, bool standalone, Writer& w,
                std::string* error) {
  if (!Check_Chain(chain, error)) return false;
  const bool has_profile = !chain.profile.empty();
  auto value = [&](std::size_t i) {
    const int a = Letter_Index(chain.letters[i]);
    // The index test comes before the read: index 17 would be the next residue's first
    // probability, or past the end for the last residue.
    return has_profile && a < 17 ? chain.profile[17 * i + a] : -1.0;
  };
  return Strip_Core(chain.name, chain.residues, chain.sequence, chain.letters, "letter", "p", value, options,
                    standalone, w, error);
}

bool Draw_Consensus_Strip(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                          Writer& w, std::string* error) {
  if (!Check_Ensemble(ensemble, error)) return false;
  auto value = [&](std::size_t i) { return Frequency(ensemble, i, ensemble.consensus[i]); };
  return Strip_Core(ensemble.name, ensemble.residues, ensemble.sequence, ensemble.consensus, "consensus", "f",
                    value, options, standalone, w, error);
}

bool Draw_Profile(const Chain_Picture& chain, const Picture_Options& options, bool standalone, Writer& w,
                  std::string* error) {
  if (!Check_Chain(chain, error)) return false;
  if (chain.profile.empty()) return Fail(error, "the chain has no profile");
  const int per_row = options.per_row < 1 ? 1 : options.per_row;
  const Span span = Span_Of(options, chain.letters.size());
  const std::size_t n = span.size();
  // A block: ticks (14), the maximum track (24), a gap (4), 17 rows of 8.
  constexpr int kTrack = 24, kHeat = 42, kRowHeight = 186;
  const int rows = Rows_Of(n, per_row);
  std::string& out = w.text();
  w.reserve(4096 + n * (600 + 2 * chain.name.size()));
  Put_Svg_Begin(out, standalone, "profile", Wrapped_Width(n, per_row), 4 + rows * kRowHeight, n);
  for (int row = 0; row < rows; ++row) {
    const std::size_t first = span.first + static_cast<std::size_t>(row) * per_row;
    const std::size_t last = first + per_row < span.last ? first + per_row : span.last;
    const int y = 4 + row * kRowHeight;
    Put_Ticks(out, chain.residues, first, last, y);
    Put(out, "<text class=\"t e\" x=\"");
    Put_Int(out, kMargin - 4);
    Put(out, "\" y=\"");
    Put_Int(out, y + 14 + kTrack);
    Put(out, "\">max</text>");
    for (int a = 0; a < 17; ++a) {
      Put(out, "<text class=\"t e\" x=\"");
      Put_Int(out, kMargin - 4);
      Put(out, "\" y=\"");
      // The baseline sits 7 pixels into the letter's 8-pixel row. The heat cells below use the
      // same kHeat + 8 * a, so labels and cells stay lined up.
      Put_Int(out, y + kHeat + 8 * a + 7);
      Put(out, "\">");
      Put(out, static_cast<char>('A' + a));
      Put(out, "</text>");
    }
    Put(out, '\n');
    for (std::size_t i = first; i < last; ++i) {
      const int x = kMargin + static_cast<int>(i - first) * kCell;
      const char letter = chain.letters[i];
      const int li = Letter_Index(letter);
      const double* p = &chain.profile[17 * i];
      Put(out, "<g>");
      Put_Title(out, chain.name, chain.residues, chain.sequence, i, "letter", letter, "p", li < 17 ? p[li] : -1.0);
      Put(out, "</title>");
      // Written as a negation so that a NaN in the first probability also takes this branch. Only
      // p[0] is looked at, as the mark for the whole column.
      if (li == 17 || !(p[0] >= 0)) {
        // No letter (or a profile that is not a number): a grey column.
        Put(out, "<rect class=\"fR\" x=\"");
        Put_Int(out, x);
        Put(out, "\" y=\"");
        Put_Int(out, y + kHeat);
        Put(out, "\" width=\"12\" height=\"136\"/></g>\n");
        if (!w.piece()) return Fail(error, kRefused);
        continue;
      }
      // Starting from the residue's own letter with a strict comparison lets that letter win ties.
      // When another letter is more probable the bar takes its height and colour, while the
      // tooltip still names the residue's own letter.
      double top = p[li];
      int best = li;
      for (int a = 0; a < 17; ++a)
        if (p[a] > top) top = p[a], best = a;
      // A maximum of 0.9 gives a bar of 21.6 pixels, whose top is at y + 14 + 24 - 21.6 = y +
      // 16.4. SVG rectangles grow downwards, so the top has to be worked out first.
      const double bar = top * kTrack;
      Put(out, "<rect class=\"f");
      Put(out, static_cast<char>('A' + best));
      Put(out, "\" x=\"");
      Put_Int(out, x);
      Put(out, "\" y=\"");
      Put_Fixed(out, y + 14 + kTrack - bar, 1);
      Put(out, "\" width=\"12\" height=\"");
      Put_Fixed(out, bar, 1);
      Put(out, "\"/>");
      // Cells below half a percent would not show: left out.
      for (int a = 0; a < 17; ++a) {
        // The negated form also skips a NaN, which would otherwise be printed as an opacity.
        if (!(p[a] >= 0.005)) continue;
        Put(out, "<rect class=\"c\" x=\"");
        Put_Int(out, x);
        Put(out, "\" y=\"");
        Put_Int(out, y + kHeat + 8 * a);
        Put(out, "\" width=\"12\" height=\"8\" fill-opacity=\"");
        Put_Fixed(out, p[a] > 1 ? 1.0 : p[a], 2, true);
        Put(out, "\"/>");
      }
      Put(out, "</g>\n");
      if (!w.piece()) return Fail(error, kRefused);
    }
  }
  Put_Svg_End(out);
  return w.end() || Fail(error, kRefused);
}

bool Draw_Map(const Ensemble_Picture& e, const Picture_Options& options, bool standalone, Writer& w,
              std::string* error) {
  if (!Check_Ensemble(e, error)) return false;
  if (e.frames == 0 || e.frame_letters.empty()) return Fail(error, "the map needs the letters of every frame");
  // Residue i of frame f is at f * stride + i. This is the length of the whole chain even when
  // only a span is drawn; using the span's size would read the wrong residues.
  const std::size_t stride = e.sequence.size();  // letters of one frame
  const Span span = Span_Of(options, stride);
  const std::size_t n = span.size();
  const std::size_t max_rows = options.max_rows < 1 ? 1 : options.max_rows;
  // Rounded up so that at most max_rows rows are drawn. 1000 frames in 300 rows give bins of 4 and
  // 250 rows; the last bin may hold fewer frames.
  const std::size_t bin = (e.frames + max_rows - 1) / max_rows;  // frames per drawn row
  const std::size_t drawn = (e.frames + bin - 1) / bin;
  // Columns of an even width (strokes centred on whole pixels), 2..12.
  const int column = n == 0 ? 12 : Clamp_Int(static_cast<long long>(1200 / n) / 2 * 2, 2, 12);
  // 250 rows get 600 / 250 = 2 pixels each. Above 600 rows the division gives 0, which the clamp
  // lifts to 1, and the picture then grows taller than 600 pixels.
  const int row_height = Clamp_Int(static_cast<long long>(600 / drawn), 1, 12);
  constexpr int kTop = 16;
  const int width = kMargin + static_cast<int>(n) * column + 8;
  const int height = kTop + static_cast<int>(drawn) * row_height + 4;
  std::string& out = w.text();
  w.reserve(4096 + n * (120 + 2 * e.name.size()) + n * drawn / 2);
  Put_Svg_Begin(out, standalone, "map", width, height, n);
  // Frame numbers down the left, at the middle of the row that holds each:
  // the first, the last, and round numbers about 24 pixels apart.
  Put(out, "<text class=\"t\" x=\"16\" y=\"10\">frame</text>\n");
  // With rows of 2 pixels and bins of 4 a frame takes half a pixel, so marks 24 pixels apart are
  // 48 frames apart, which rounds to a step of 50. The step is at least 1 because frames are
  // whole.
  const double frame_pixels = static_cast<double>(row_height) / static_cast<double>(bin);
  const double frame_step = Round_Step(24 / frame_pixels < 1 ? 1 : 24 / frame_pixels);
  // Frames count from 1 here. With bins of 4 and rows of 2 pixels, frame 500 falls in row 499 / 4
  // = 124, whose middle is at 16 + 248 + 1 = 265.
  const auto frame_y = [&](double frame) {
    const std::size_t row = static_cast<std::size_t>(frame - 1) / bin;
    return kTop + static_cast<double>(row) * row_height + row_height / 2.0;
  };
  Put_Axis(out, 1, static_cast<double>(e.frames), frame_step, 0, 18, frame_y, 0);
  // Starts at the first multiple of ten in the span (25 becomes 30), so a part of a chain carries
  // the same labels as the whole picture.
  for (std::size_t i = (span.first + 9) / 10 * 10; i < span.last; i += 10) {
    Put(out, "<text class=\"t\" x=\"");
    Put_Int(out, kMargin + static_cast<int>(i - span.first) * column + column / 2);
    Put(out, "\" y=\"10\">");
    Put_Label(out, e.residues, i);
    Put(out, "</text>");
    if (!w.piece()) return Fail(error, kRefused);
  }
  Put(out, '\n');
  // One path per letter; each run of equal letters down a column is one
  // vertical stroke as wide as the column.
  // Held whole until the last column (one path per letter): no more than
  // the sink takes.
  std::string paths[18];
  // Reserved only when nothing bounds the output. A sink with little room may stop the drawing
  // long before this much is used.
  if (w.room() == SIZE_MAX)
    for (std::string& path : paths) path.reserve(n * 16);
  // The summed size of the 18 paths, kept up to date at each append so that the check after a
  // column does not have to add them up.
  std::size_t path_bytes = 0;
  // The letter index of a drawn row is the most frequent one in its bin. Ties go to the lower
  // index: H, H, C, C gives C. "No letter" has the highest index, so it needs more frames than any
  // single letter.
  auto row_letter = [&](std::size_t i, std::size_t r) {
    const std::size_t begin = r * bin, end = begin + bin < e.frames ? begin + bin : e.frames;
    if (end - begin == 1) return Letter_Index(e.frame_letters[begin * stride + i]);
    std::size_t counts[18] = {0};
    for (std::size_t f = begin; f < end; ++f) counts[Letter_Index(e.frame_letters[f * stride + i])]++;
    int best = 0;
    for (int a = 1; a < 18; ++a)
      if (counts[a] > counts[best]) best = a;
    return best;
  };
  for (std::size_t i = span.first; i < span.last; ++i) {
    const int x = kMargin + static_cast<int>(i - span.first) * column + column / 2;
    std::size_t start = 0;
    int current = row_letter(i, 0);
    // Goes one step past the last row, where -1 differs from any index and so closes the last run.
    // With rows of 2 pixels, H H H C at x = 50 adds "M50 16v6" to H's path and "M50 22v2" to C's.
    for (std::size_t r = 1; r <= drawn; ++r) {
      const int next = r < drawn ? row_letter(i, r) : -1;
      if (next == current) continue;
      std::string& path = paths[current];
      // The old size is taken off before the appends and the new one added after them; the total
      // already includes the old size, so the subtraction cannot wrap.
      path_bytes -= path.size();
      Put(path, 'M');
      Put_Int(path, x);
      Put(path, ' ');
      Put_Int(path, kTop + static_cast<long long>(start) * row_height);
      Put(path, 'v');
      Put_Int(path, static_cast<long long>(r - start) * row_height);
      path_bytes += path.size();
      start = r;
      current = next;
    }
    // The paths alone are a lower bound for what is still to come, so a map that cannot fit is
    // given up at this column. Draw_In_Parts can then try fewer residues without the rest having
    // been worked out.
    if (path_bytes > w.room()) return w.overflow() || Fail(error, kRefused);
  }
  // A stroke is centred on its path, so with x at the column's middle this width fills the column
  // exactly and neighbours touch.
  Put(out, "<g stroke-width=\"");
  Put_Int(out, column);
  Put(out, "\">\n");
  for (int a = 0; a < 18; ++a) {
    if (paths[a].empty()) continue;
    Put(out, "<path class=\"s");
    Put(out, static_cast<char>('A' + a));
    Put(out, "\" d=\"");
    out.append(paths[a]);
    Put(out, "\"/>\n");
    // Frees the memory now that the path is copied; clear() would normally keep the capacity, and
    // the path would be held twice until the end.
    std::string().swap(paths[a]);
    if (!w.piece()) return Fail(error, kRefused);
  }
  Put(out, "</g>\n");
  // A transparent column over each residue carries its tooltip.
  for (std::size_t i = span.first; i < span.last; ++i) {
    // Drawn after the strokes so that it lies on top and gets the pointer. The .hit class fills it
    // with a transparent colour, which still reacts to the pointer, as a fill of none would not.
    Put(out, "<rect class=\"hit\" x=\"");
    Put_Int(out, kMargin + static_cast<int>(i - span.first) * column);
    Put(out, "\" y=\"");
    Put_Int(out, kTop);
    Put(out, "\" width=\"");
    Put_Int(out, column);
    Put(out, "\" height=\"");
    Put_Int(out, static_cast<long long>(drawn) * row_height);
    Put(out, "\">");
    Put_Title(out, e.name, e.residues, e.sequence, i, "consensus", e.consensus[i], "f",
              Frequency(e, i, e.consensus[i]));
    Put(out, "</title></rect>\n");
    if (!w.piece()) return Fail(error, kRefused);
  }
  Put_Svg_End(out);
  return w.end() || Fail(error, kRefused);
}

bool Draw_Logo(const Ensemble_Picture& e, const Picture_Options& options, bool standalone, Writer& w,
               std::string* error) {
  if (!Check_Ensemble(e, error)) return false;
  const int per_row = options.per_row < 1 ? 1 : options.per_row;
  const Span span = Span_Of(options, e.sequence.size());
  const std::size_t n = span.size();
  constexpr double kBit = 20;  // pixels per bit
  // The largest information, 4.09 bits at 20 pixels each, is 81.7 pixels and fits the stack of 82.
  // A row is 14 for ticks, the stack, and 8 below.
  constexpr int kStack = 82, kRowHeight = 104;
  const int rows = Rows_Of(n, per_row);
  std::string& out = w.text();
  w.reserve(4096 + n * (400 + 2 * e.name.size()));
  Put_Svg_Begin(out, standalone, "logo", Wrapped_Width(n, per_row), 4 + rows * kRowHeight, n);
  for (int row = 0; row < rows; ++row) {
    const std::size_t first = span.first + static_cast<std::size_t>(row) * per_row;
    const std::size_t last = first + per_row < span.last ? first + per_row : span.last;
    const int y = 4 + row * kRowHeight;
    const int base = y + 14 + kStack;
    Put_Ticks(out, e.residues, first, last, y);
    Put(out, "<text class=\"t e\" x=\"");
    Put_Int(out, kMargin - 4);
    Put(out, "\" y=\"");
    Put_Int(out, base);
    Put(out, "\">0</text><text class=\"t e\" x=\"");
    Put_Int(out, kMargin - 4);
    Put(out, "\" y=\"");
    Put_Int(out, base - 4 * static_cast<int>(kBit) + 7);
    Put(out, "\">4 bits</text>\n");
    for (std::size_t i = first; i < last; ++i) {
      const int x = kMargin + static_cast<int>(i - first) * kCell;
      const std::uint64_t total = Lettered(e, i);
      double information = -1;
      double f[17] = {0};
      if (total > 0) {
        double entropy = 0;
        for (int a = 0; a < 17; ++a) {
          f[a] = static_cast<double>(e.counts[18 * i + a]) / static_cast<double>(total);
          // A frequency of 0 adds nothing, but computing it would multiply 0 by minus infinity and
          // turn the entropy into NaN.
          if (f[a] > 0) entropy -= f[a] * std::log2(f[a]);
        }
        // Two letters at one half each have an entropy of 1 bit, so the information is 3.09 bits
        // and each letter stands 0.5 * 3.09 * 20 = 30.9 pixels high.
        information = kLog2Letters - entropy;
        // With all letters equally frequent, rounding could leave a tiny negative difference.
        if (information < 0) information = 0;
      }
      Put(out, "<g>");
      Put_Title(out, e.name, e.residues, e.sequence, i, "consensus", e.consensus[i], "f",
                Frequency(e, i, e.consensus[i]));
      if (total == 0) {
        Put(out, "</title><rect class=\"fR\" x=\"");
        Put_Int(out, x);
        Put(out, "\" y=\"");
        Put_Int(out, base - 2);
        Put(out, "\" width=\"12\" height=\"2\"/></g>\n");
        if (!w.piece()) return Fail(error, kRefused);
        continue;
      }
      // Put_Title leaves the element open, so the information can still be added to the tooltip.
      Put(out, ", ");
      Put_Fixed(out, information, 2);
      Put(out, " bits</title>");
      // Letters by frequency, the most frequent on top (ties: earlier letter on top).
      int order[17];
      // An insertion sort from least to most frequent, because the stack is built from the
      // baseline up and the last one ends on top. For equal frequencies the later letter is moved
      // down.
      for (int a = 0; a < 17; ++a) order[a] = a;
      for (int a = 1; a < 17; ++a)
        for (int b = a; b > 0 && (f[order[b]] < f[order[b - 1]] ||
                                  (f[order[b]] == f[order[b - 1]] && order[b] > order[b - 1]));
             --b) {
          const int t = order[b];
          order[b] = order[b - 1];
          order[b - 1] = t;
        }
      double top = base;
      for (int k = 0; k < 17; ++k) {
        const int a = order[k];
        const double h = f[a] * information * kBit;
        // Such a height would print as 0.0. It is skipped before `top` moves, so no gap opens; the
        // whole stack is shorter by less than 17 * 0.05 = 0.85 pixels.
        if (h < 0.05) continue;
        top -= h;
        Put(out, "<rect class=\"f");
        Put(out, static_cast<char>('A' + a));
        Put(out, "\" x=\"");
        Put_Int(out, x);
        Put(out, "\" y=\"");
        Put_Fixed(out, top, 1);
        Put(out, "\" width=\"12\" height=\"");
        Put_Fixed(out, h, 1);
        Put(out, "\"/>");
        // The pictures' font size is 10, so in a lower block the letter would spill into its
        // neighbours.
        if (h >= 9) {
          Put(out, "<text");
          if (Colour_Of_Letter(static_cast<char>('A' + a)).dark) Put(out, " class=\"w\"");
          Put(out, " x=\"");
          Put_Int(out, x + kCell / 2);
          Put(out, "\" y=\"");
          Put_Fixed(out, top + h / 2 + 3.5, 1);
          Put(out, "\">");
          Put(out, static_cast<char>('A' + a));
          Put(out, "</text>");
        }
      }
      Put(out, "</g>\n");
      if (!w.piece()) return Fail(error, kRefused);
    }
  }
  Put_Svg_End(out);
  return w.end() || Fail(error, kRefused);
}

// What a track draws; the renderers of neq, change_rate and Render_Track
// fill it.
struct Track_View {
  // Apart from the scale and the height, the view refers to the caller's data, so it must not
  // outlive the drawing call it is made for.
  const char* kind;
  const std::string& caption;
  const std::string& name;
  const std::vector<std::string>& residues;
  const std::string& sequence;
  const std::vector<double>& values;
  const std::string& letters;  // empty: one colour
  Track_Scale scale;
  int height;
};

bool Check_Scale(const Track_Scale& scale, std::string* error) {
  // Negating the whole condition makes NaN limits and a NaN step fail too. The bound on steps
  // limits the marks Put_Axis writes: 0 to 1 in steps of 0.0005 would be 2000 and is refused. The
  // bound on decimals keeps Put_Fixed within its buffer.
  if (!(std::isfinite(scale.low) && std::isfinite(scale.high) && scale.low < scale.high && scale.step > 0 &&
        (scale.high - scale.low) / scale.step <= 1000 && scale.decimals >= 0 && scale.decimals <= 12))
    return Fail(error, "the track's scale is not an axis from low to high in at most 1000 steps");
  return true;
}

// Bars from the axis's zero (its low end when zero is below it) to each
// value; `title` writes a residue's tooltip after "<title>".
template <typename Title>
bool Draw_Track(const Track_View& t, Title title, const Picture_Options& options, bool standalone, Writer& w,
                std::string* error) {
  if (!Check_Scale(t.scale, error)) return false;
  const int per_row = options.per_row < 1 ? 1 : options.per_row;
  const Span span = Span_Of(options, t.sequence.size());
  const std::size_t n = span.size();
  const int height = t.height < 20 ? 20 : t.height > 1000 ? 1000 : t.height;
  const int row_height = 22 + height + 8;  // ticks, a gap for the top label, the bars, a gap
  const double low = t.scale.low, high = t.scale.high;
  // On an axis from 1 to 4 the bars rise from 1; from -5 to 5 they start at 0; on an axis wholly
  // below zero they hang from its high end.
  const double zero = low > 0 ? low : high < 0 ? high : 0;
  const int rows = Rows_Of(n, per_row);
  std::string& out = w.text();
  w.reserve(4096 + n * (260 + 2 * t.name.size()));
  Put_Svg_Begin(out, standalone, t.kind, Wrapped_Width(n, per_row), 4 + rows * row_height, n);
  for (int row = 0; row < rows; ++row) {
    const std::size_t first = span.first + static_cast<std::size_t>(row) * per_row;
    const std::size_t last = first + per_row < span.last ? first + per_row : span.last;
    const int top = 4 + row * row_height + 22, base = top + height;
    const auto y_of = [&](double value) {
      // Values beyond the axis are drawn at its end, so a bar cannot run into another row; the
      // tooltip still gives the real value. On an axis from 1 to 2 with height 68, 1.5 lies 34
      // pixels above the base.
      const double v = value < low ? low : value > high ? high : value;
      return base - (v - low) / (high - low) * height;
    };
    const int width = static_cast<int>(last - first) * kCell;
    Put_Ticks(out, t.residues, first, last, top - 22);
    Put(out, "<text class=\"t\" transform=\"translate(10 ");
    Put_Int(out, top + height / 2);
    Put(out, ") rotate(-90)\">");
    Append_Xml_Text(t.caption, out);
    Put(out, "</text>\n");
    Put_Axis(out, low, high, t.scale.step, t.scale.decimals, 10, y_of, width);
    // Rounded like the axis marks, so that the zero line meets its tick. The bars are measured
    // from this rounded line, which leaves no gap between them and it.
    const int y0 = static_cast<int>(std::lround(y_of(zero)));
    Put(out, "<path class=\"k\" d=\"M");
    Put_Int(out, kMargin);
    Put(out, ' ');
    Put_Int(out, y0);
    Put(out, 'h');
    Put_Int(out, width);
    Put(out, "\"/>\n");
    for (std::size_t i = first; i < last; ++i) {
      const int x = kMargin + static_cast<int>(i - first) * kCell;
      const double value = t.values[i];
      Put(out, "<g>");
      title(i, out);
      // The whole column carries the tooltip, however short the bar.
      Put(out, "</title><rect class=\"hit\" x=\"");
      Put_Int(out, x);
      Put(out, "\" y=\"");
      Put_Int(out, top);
      Put(out, "\" width=\"12\" height=\"");
      Put_Int(out, height);
      Put(out, "\"/>");
      // NaN and infinities have no place on the axis and get a flat grey mark at the zero line
      // instead.
      if (std::isfinite(value)) {
        const double y = y_of(value);
        Put(out, "<rect class=\"");
        if (t.letters.empty()) {
          Put(out, 'c');
        } else {
          Put(out, 'f');
          Put(out, Class_Letter(t.letters[i]));
        }
        Put(out, "\" x=\"");
        Put_Int(out, x + 1);
        Put(out, "\" y=\"");
        // A rectangle cannot have a negative height, so its top is the higher of the value and the
        // zero line. On an axis from -5 to 5 with height 100, -2 gives a bar that starts at the
        // zero line and reaches 20 pixels down.
        Put_Fixed(out, y < y0 ? y : y0, 1);
        Put(out, "\" width=\"10\" height=\"");
        Put_Fixed(out, std::fabs(y - y0), 1);
        Put(out, "\"/></g>\n");
      } else {
        Put(out, "<rect class=\"fR\" x=\"");
        Put_Int(out, x + 1);
        Put(out, "\" y=\"");
        Put_Int(out, y0 - 2);
        Put(out, "\" width=\"10\" height=\"2\"/></g>\n");
      }
      if (!w.piece()) return Fail(error, kRefused);
    }
  }
  Put_Svg_End(out);
  return w.end() || Fail(error, kRefused);
}

// ", neq 1.38", or ", neq n/a" where the value is not a number.
void Put_Value(std::string& out, const std::string& value_name, double value, int decimals) {
  Put(out, ", ");
  Append_Xml_Text(value_name, out);
  Put(out, ' ');
  if (std::isfinite(value))
    Put_Fixed(out, value, decimals);
  else
    Put(out, "n/a");
}

// A track of an ensemble's per-residue values: each tooltip with the
// consensus, its frequency and the value.
bool Draw_Ensemble_Track(const Ensemble_Picture& e, const char* kind, const std::vector<double>& values,
                         const Track_Scale& scale, int decimals, const Picture_Options& options, bool standalone,
                         Writer& w, std::string* error) {
  // Serves both as the axis caption and as the value's name in the tooltip.
  const std::string caption = kind;
  const Track_View view{kind, caption, e.name, e.residues, e.sequence, values, e.consensus, scale, 68};
  const auto title = [&](std::size_t i, std::string& out) {
    Put_Title(out, e.name, e.residues, e.sequence, i, "consensus", e.consensus[i], "f",
              Frequency(e, i, e.consensus[i]));
    Put_Value(out, caption, values[i], decimals);
  };
  return Draw_Track(view, title, options, standalone, w, error);
}

bool Draw_Neq(const Ensemble_Picture& e, const Picture_Options& options, bool standalone, Writer& w,
              std::string* error) {
  // Has to pass before the values are scaled and drawn. The axis starts at 1, steps by at least 1
  // and ends at 17 at most.
  if (!Check_Ensemble(e, error)) return false;
  // The axis of the whole ensemble, so that the parts of a large one agree.
  return Draw_Ensemble_Track(e, "neq", e.neq, Scale_Of_Values(e.neq, 1, 1, 17), 2, options, standalone, w, error);
}

bool Draw_Change_Rate(const Ensemble_Picture& e, const Picture_Options& options, bool standalone, Writer& w,
                      std::string* error) {
  if (!Check_Ensemble(e, error)) return false;
  // Change rates are optional in Check_Ensemble, so their absence is caught here. The axis then
  // runs from 0 to at most 1, in steps of 0.01 or more.
  if (e.change_rate.empty()) return Fail(error, "the ensemble has no change rates");
  return Draw_Ensemble_Track(e, "change_rate", e.change_rate, Scale_Of_Values(e.change_rate, 0, 0.01, 1), 3,
                             options, standalone, w, error);
}

bool Draw_Track_Picture(const Track_Picture& t, const Picture_Options& options, bool standalone, Writer& w,
                        std::string* error) {
  const std::size_t n = t.sequence.size();
  if (!t.residues.empty() && t.residues.size() != n)
    return Fail(error, "the residue labels and the sequence differ in number");
  if (t.values.size() != n) return Fail(error, "the values and the sequence differ in number");
  if (!t.letters.empty() && t.letters.size() != n) return Fail(error, "the letters and the sequence differ in length");
  const Track_View view{t.kind.c_str(), t.caption, t.name, t.residues, t.sequence, t.values, t.letters, t.scale,
                        t.height};
  const auto title = [&](std::size_t i, std::string& out) {
    Put_Residue_Title(out, t.name, t.residues, t.sequence, i);
    if (!t.letters.empty()) Put_Letter(out, t.letter_word.c_str(), t.letters[i]);
    // The same range of decimals that Check_Scale demands of an axis; here an out-of-range count
    // is pulled in and does not fail the picture.
    Put_Value(out, t.value_name, t.values[i], t.value_decimals < 0 ? 0 : t.value_decimals > 12 ? 12 : t.value_decimals);
  };
  return Draw_Track(view, title, options, standalone, w, error);
}

}  // namespace

void Append_Xml_Text(const std::string& text, std::string& out) { Put_Xml_Text(out, text.data(), text.size()); }

void Append_Svg_Begin(bool standalone, const char* kind, int width, int height, std::size_t residues,
                      std::string& out) {
  Put_Svg_Begin(out, standalone, kind, width, height, residues);
}

void Append_Svg_End(std::string& out) { Put_Svg_End(out); }

void Append_Residue_Ticks(const std::vector<std::string>& residues, std::size_t first, std::size_t last, int y,
                          std::string& out) {
  Put_Ticks(out, residues, first, last, y);
}

String_Sink::String_Sink(std::string& text, std::size_t limit) : text_(text), limit_(limit) {}

bool String_Sink::write(const char* data, std::size_t size) {
  // A write is taken whole or not at all, so the text ends where an accepted write ended. Once one
  // is refused, later ones are refused too, even if they would fit; otherwise the text would have
  // a hole in it.
  if (full_ || size > room()) {
    full_ = true;
    return false;
  }
  text_.append(data, size);
  return true;
}

std::size_t String_Sink::room() const {
  if (limit_ == SIZE_MAX) return SIZE_MAX;
  // The limit covers the whole string, so text that was there before the sink was made counts as
  // well.
  return text_.size() < limit_ ? limit_ - text_.size() : 0;
}

// Each renderer writes into a string directly, or to a sink in pieces.
template <typename Picture, typename Target>
bool Render_With(bool (*draw)(const Picture&, const Picture_Options&, bool, Writer&, std::string*),
                 const Picture& picture, const Picture_Options& options, bool standalone, Target& out,
                 std::string* error) {
  // The type of `out` picks the Writer's constructor, so one drawing function serves both forms of
  // a renderer.
  Writer w(out);
  return draw(picture, options, standalone, w, error);
}

bool Render_Strip(const Chain_Picture& picture, const Picture_Options& options, bool standalone,
                  std::string& out, std::string* error) {
  // A string has no bound, so the drawing can fail only in its checks, which run before the first
  // append: the string gets the whole picture or nothing.
  return Render_With(Draw_Strip, picture, options, standalone, out, error);
}

bool Render_Strip(const Chain_Picture& picture, const Picture_Options& options, bool standalone,
                  Text_Sink& out, std::string* error) {
  // A sink may have taken some pieces already when a later one is refused, so a false result can
  // leave the start of a picture in it.
  return Render_With(Draw_Strip, picture, options, standalone, out, error);
}

bool Render_Profile(const Chain_Picture& picture, const Picture_Options& options, bool standalone,
                    std::string& out, std::string* error) {
  return Render_With(Draw_Profile, picture, options, standalone, out, error);
}

bool Render_Profile(const Chain_Picture& picture, const Picture_Options& options, bool standalone,
                    Text_Sink& out, std::string* error) {
  return Render_With(Draw_Profile, picture, options, standalone, out, error);
}

bool Render_Map(const Ensemble_Picture& picture, const Picture_Options& options, bool standalone,
                std::string& out, std::string* error) {
  return Render_With(Draw_Map, picture, options, standalone, out, error);
}

bool Render_Map(const Ensemble_Picture& picture, const Picture_Options& options, bool standalone,
                Text_Sink& out, std::string* error) {
  return Render_With(Draw_Map, picture, options, standalone, out, error);
}

bool Render_Logo(const Ensemble_Picture& picture, const Picture_Options& options, bool standalone,
                 std::string& out, std::string* error) {
  return Render_With(Draw_Logo, picture, options, standalone, out, error);
}

bool Render_Logo(const Ensemble_Picture& picture, const Picture_Options& options, bool standalone,
                 Text_Sink& out, std::string* error) {
  return Render_With(Draw_Logo, picture, options, standalone, out, error);
}

bool Render_Neq(const Ensemble_Picture& picture, const Picture_Options& options, bool standalone,
                std::string& out, std::string* error) {
  return Render_With(Draw_Neq, picture, options, standalone, out, error);
}

bool Render_Neq(const Ensemble_Picture& picture, const Picture_Options& options, bool standalone,
                Text_Sink& out, std::string* error) {
  return Render_With(Draw_Neq, picture, options, standalone, out, error);
}

bool Render_Change_Rate(const Ensemble_Picture& picture, const Picture_Options& options, bool standalone,
                        std::string& out, std::string* error) {
  return Render_With(Draw_Change_Rate, picture, options, standalone, out, error);
}

bool Render_Change_Rate(const Ensemble_Picture& picture, const Picture_Options& options, bool standalone,
                        Text_Sink& out, std::string* error) {
  return Render_With(Draw_Change_Rate, picture, options, standalone, out, error);
}

bool Render_Track(const Track_Picture& picture, const Picture_Options& options, bool standalone, std::string& out,
                  std::string* error) {
  return Render_With(Draw_Track_Picture, picture, options, standalone, out, error);
}

bool Render_Track(const Track_Picture& picture, const Picture_Options& options, bool standalone, Text_Sink& out,
                  std::string* error) {
  return Render_With(Draw_Track_Picture, picture, options, standalone, out, error);
}

Track_Scale Scale_Of_Values(const std::vector<double>& values, double low, double finest, double ceiling) {
  // Starting from `low` means that an empty list, or one without a finite value above it, ends in
  // the one-step axis below.
  double largest = low;
  for (double v : values)
    if (std::isfinite(v) && v > largest) largest = v;
  // A ceiling that is not above `low` counts as none.
  if (largest > ceiling && ceiling > low) largest = ceiling;
  Track_Scale scale;
  scale.low = low;
  if (largest > low) {
    // Aims at about five steps. Values up to 3.7 with low 1 give 0.54, rounded to a step of 1 and
    // a high end of 4; values up to 0.23 with low 0 give 0.046, so a step of 0.05 and a high end
    // of 0.25.
    scale.step = Round_Step((largest - low) / 5);
    if (scale.step < finest) scale.step = finest;
    scale.high = std::ceil(largest / scale.step - 1e-9) * scale.step;
  } else {
    scale.step = finest;
    scale.high = low + finest;
  }
  // Rounding up can pass the ceiling again: with low 1, ceiling 17 and a largest value of 16.5 the
  // step is 5 and the high end would be 20.
  if (scale.high > ceiling && ceiling > low) scale.high = ceiling;
  scale.decimals = Decimals_Of(scale.step);
  return scale;
}

bool Render_Consensus_Strip(const Ensemble_Picture& picture, const Picture_Options& options, bool standalone,
                            std::string& out, std::string* error) {
  return Render_With(Draw_Consensus_Strip, picture, options, standalone, out, error);
}

bool Render_Consensus_Strip(const Ensemble_Picture& picture, const Picture_Options& options, bool standalone,
                            Text_Sink& out, std::string* error) {
  return Render_With(Draw_Consensus_Strip, picture, options, standalone, out, error);
}

void Render_Palette(bool standalone, std::string& out) {
  constexpr int kSwatch = 28;
  // 18 swatches of 28 pixels with gaps of 4 make a picture 580 wide and 36 high.
  Put_Svg_Begin(out, standalone, "palette", 18 * (kSwatch + 4) + 4, kSwatch + 8, 18);
  for (int a = 0; a < 18; ++a) {
    const char letter = static_cast<char>('A' + a);
    const Letter_Colour& colour = Colour_Of_Letter(letter);
    const int x = 4 + a * (kSwatch + 4);
    Put(out, "<g><title>letter ");
    Put(out, letter);
    if (a < 17) {
      // Ant_id turns the letter's place in the alphabet into its row in Ori_mid, whose order need
      // not be alphabetical. R has no such row, hence the test before the lookup.
      const double* mean = Ori_mid[Ant_id[a]];
      Put(out, ": first bend ");
      Put_Fixed(out, mean[0], 3);
      Put(out, ", torsion ");
      Put_Fixed(out, mean[1], 3);
      Put(out, ", second bend ");
      Put_Fixed(out, mean[2], 3);
    } else {
      Put(out, ": no letter");
    }
    Put(out, " (");
    Put(out, colour.hex);
    Put(out, ")</title><rect class=\"f");
    Put(out, letter);
    Put(out, "\" x=\"");
    Put_Int(out, x);
    // The literal sizes repeat kSwatch and have to change with it.
    Put(out, "\" y=\"4\" width=\"28\" height=\"28\"/><text");
    if (colour.dark) Put(out, " class=\"w\"");
    Put(out, " x=\"");
    Put_Int(out, x + kSwatch / 2);
    Put(out, "\" y=\"22\" font-size=\"13\">");
    Put(out, letter);
    Put(out, "</text></g>\n");
  }
  Put_Svg_End(out);
}

// Leaves the body open: pictures or sections follow, and Append_Html_End closes it. The title is
// escaped in both places it appears.
void Append_Html_Begin(const std::string& title, std::string& out) {
  Put(out, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>");
  Append_Xml_Text(title, out);
  Put(out, "</title>\n<style>body{font-family:sans-serif;margin:16px;color:#222}"
           "h2{font:bold 14px monospace;margin:20px 0 4px}svg{display:block;margin:4px 0}"
           ".legend span{display:inline-block;width:22px;text-align:center;font:12px monospace;"
           "padding:2px 0;margin-right:2px}</style>\n</head>\n<body>\n<h1>");
  Append_Xml_Text(title, out);
  Put(out, "</h1>\n<p class=\"legend\">");
  for (int a = 0; a < 18; ++a) {
    const Letter_Colour& colour = Colour_Of_Letter(static_cast<char>('A' + a));
    // The legend sets its colours inline because the letter classes come with the style block of
    // an SVG, and a page may hold none.
    Put(out, "<span style=\"background:");
    Put(out, colour.hex);
    if (colour.dark) Put(out, ";color:#fff");
    Put(out, "\">");
    Put(out, static_cast<char>('A' + a));
    Put(out, "</span>");
  }
  Put(out, "</p>\n");
}

// Leaves the section open for its pictures; Append_Html_Section_End has to follow them.
void Append_Html_Section_Begin(const std::string& heading, std::string& out) {
  Put(out, "<section>\n<h2>");
  Append_Xml_Text(heading, out);
  Put(out, "</h2>\n");
}

void Append_Html_Section_End(std::string& out) { Put(out, "</section>\n"); }

void Append_Html_End(std::string& out) { Put(out, "</body>\n</html>\n"); }

}  // namespace quendle
