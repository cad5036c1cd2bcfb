/*
 * Draws the divergence track of two ensembles as SVG and builds the HTML sections that set it
 * between their strips and logos. Input is checked before drawing, because the loops index the
 * parallel arrays with one residue number. Both forms of the track share one drawing routine,
 * which either gathers the text in a string or passes it to a sink in pieces. The page functions
 * split the chain into rows of 60 residues and write each caption to the sink just before the
 * picture it belongs to.
 */
#include "pictures/Comparison_Picture.h"

#include <charconv>
#include <cmath>

namespace quendle {

namespace {

// The residue at place 5 of a row, counted from 0, starts at x = 44 + 5 * 12 = 104.
constexpr int kCell = 12, kMargin = 44;  // the columns of every wrapped picture (Pictures.h)
constexpr int kBit = 60, kRowHeight = 82;  // ticks 14, the track, 8 below
constexpr std::size_t kPiece = 64 << 10;
constexpr int kRow = 60;  // residues a section of the page shows

void Put_Int(std::string& out, long long value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// In fixed notation the largest double has 309 digits before the point, so 400 bytes leave room
// for the sign and the few decimals asked for here.
void Put_Fixed(std::string& out, double value, int decimals) {
  char buffer[400];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals).ptr);
}

bool Fail(std::string* error, const char* message) {
  if (error) *error = message;
  return false;
}

// Keeps the rule that one index is valid in the sequences, consensus strings, divergences and
// floors alike. A's labels may be empty, in which case residues are numbered from 1.
bool Check(const Comparison_Picture& c, std::string* error) {
  const std::size_t n = c.a.sequence.size();
  if (c.b.sequence.size() != n) return Fail(error, "the two ensembles differ in residues");
  if (c.a.consensus.size() != n || c.b.consensus.size() != n)
    return Fail(error, "the consensus and the sequence differ in length");
  if (!c.a.residues.empty() && c.a.residues.size() != n)
    return Fail(error, "the residue labels and the sequence differ in number");
  if (c.jsd.size() != n || c.floor.size() != n) return Fail(error, "the divergences and the residues differ in number");
  return true;
}

// Whatever the input byte, the result is a letter from A to R, so it can go into a class name or
// the text without escaping.
char Class_Letter(char letter) { return letter >= 'A' && letter <= 'Q' ? letter : 'R'; }

// Pieces go to `sink` as they gather; false once it refuses.
bool Hand_On(std::string& text, Text_Sink* sink, bool last) {
  // Without a sink the text simply stays in the string. With one, it waits until 64 KiB have
  // gathered, unless this is the last call.
  if (!sink || (!last && text.size() < kPiece)) return true;
  const bool ok = text.empty() || sink->write(text.data(), text.size());
  text.clear();
  return ok;
}

bool Draw_Jsd(const Comparison_Picture& c, const Picture_Options& options, bool standalone, std::string& out,
              Text_Sink* sink, std::string* error) {
  if (!Check(c, error)) return false;
  const std::size_t n_all = c.jsd.size();
  // At least 1, since the row count below divides by it.
  const int per_row = options.per_row < 1 ? 1 : options.per_row;
  const std::size_t first_all = options.first < n_all ? options.first : n_all;
  // The count is compared with what remains, not added to the start first, so a huge count cannot
  // overflow. With 100 residues, first 90 and count 60, the range is 90 to 100, end excluded.
  const std::size_t last_all = first_all + (options.count < n_all - first_all ? options.count : n_all - first_all);
  const std::size_t n = last_all - first_all;
  // Rounds up: 130 residues at 60 a row give (130 + 59) / 60 = 3 rows. An empty range still gets
  // one row, drawn with its axis but no bars.
  const int rows = n == 0 ? 1 : static_cast<int>((n + per_row - 1) / per_row);
  // A picture shorter than one row is only as wide as its residues need.
  const std::size_t columns = n < static_cast<std::size_t>(per_row) ? n : per_row;
  const int width = kMargin + static_cast<int>(columns) * kCell + 8;
  Append_Svg_Begin(standalone, "jsd", width, 4 + rows * kRowHeight, n, out);
  for (int row = 0; row < rows; ++row) {
    const std::size_t first = first_all + static_cast<std::size_t>(row) * per_row;
    const std::size_t last = first + per_row < last_all ? first + per_row : last_all;
    const int y = 4 + row * kRowHeight;
    // SVG y grows downwards, so the zero line has the larger y. In the first row y is 4, zero lies
    // at 78 and 1 bit at 18.
    const int base = y + 14 + kBit;
    Append_Residue_Ticks(c.a.residues, first, last, y, out);
    out += "<text class=\"t e\" x=\"";
    Put_Int(out, kMargin - 4);
    out += "\" y=\"";
    Put_Int(out, base);
    out += "\">0</text><text class=\"t e\" x=\"";
    Put_Int(out, kMargin - 4);
    out += "\" y=\"";
    Put_Int(out, base - kBit + 7);
    out += "\">1 bit</text><path class=\"k\" d=\"M";
    Put_Int(out, kMargin);
    out += ' ';
    Put_Int(out, base - kBit);
    out += 'h';
    Put_Int(out, static_cast<int>(last - first) * kCell);
    out += "\" stroke-dasharray=\"2 2\"/>\n";
    // Each residue is a group with its own title, which browsers show as a tooltip over the bar.
    for (std::size_t i = first; i < last; ++i) {
      const int x = kMargin + static_cast<int>(i - first) * kCell;
      const double jsd = c.jsd[i], floor = c.floor[i];
      out += "<g><title>";
      if (!c.name.empty()) {
        out += "chain ";
        Append_Xml_Text(c.name, out);
        out += ", ";
      }
      out += "residue ";
      // The index counts from the start of the chain, so a picture of a later block keeps the
      // right numbers.
      if (c.a.residues.empty()) Put_Int(out, static_cast<long long>(i + 1));
      else Append_Xml_Text(c.a.residues[i], out);
      out += ' ';
      Append_Xml_Text(std::string(1, c.a.sequence[i]), out);
      out += ", consensus ";
      out += Class_Letter(c.a.consensus[i]);
      out += " in A, ";
      out += Class_Letter(c.b.consensus[i]);
      out += " in B, jsd ";
      if (std::isnan(jsd)) out += "n/a";
      else Put_Fixed(out, jsd, 3);
      out += ", floor ";
      if (std::isnan(floor)) out += "n/a";
      else Put_Fixed(out, floor, 3);
      out += " bits</title>";
      // Tested before the clamp below, whose comparisons are both false for NaN and would let it
      // through into the coordinates.
      if (std::isnan(jsd)) {
        out += "<rect class=\"fR\" x=\"";
        Put_Int(out, x + 1);
        out += "\" y=\"";
        Put_Int(out, base - 2);
        out += "\" width=\"10\" height=\"2\"/>";
      } else {
        // Only the bar is clamped to 0..1; the tooltip shows the value as given. A divergence of
        // 0.25 gives a height of 15, so in the first row the bar's top is at 63.0.
        const double h = (jsd > 1 ? 1 : jsd < 0 ? 0 : jsd) * kBit;
        out += "<rect class=\"f";
        out += Class_Letter(c.b.consensus[i]);
        out += "\" x=\"";
        Put_Int(out, x + 1);
        out += "\" y=\"";
        Put_Fixed(out, base - h, 1);
        out += "\" width=\"10\" height=\"";
        Put_Fixed(out, h, 1);
        out += "\"/>";
      }
      // Comes after the bar because SVG paints later elements over earlier ones.
      if (!std::isnan(floor)) {
        // Over the right part of the column: the bar's left edge stays its colour.
        out += "<path stroke=\"#d62728\" stroke-width=\"2\" d=\"M";
        Put_Int(out, x + 4);
        out += ' ';
        Put_Fixed(out, base - (floor > 1 ? 1 : floor < 0 ? 0 : floor) * kBit, 1);
        out += "h8\"/>";
      }
      out += "</g>\n";
      // Called after a closed group, so a piece handed over here never ends inside a tag.
      if (!Hand_On(out, sink, false)) return Fail(error, "the output took no more of the picture");
    }
  }
  Append_Svg_End(out);
  // Sends the remainder, however small; without this the closing text would stay in the buffer.
  return Hand_On(out, sink, true) || Fail(error, "the output took no more of the picture");
}

// With a count of at most 60 the picture has a single row, so the pictures of one section cover
// the same residues.
Picture_Options Block(std::size_t first, std::size_t count) {
  Picture_Options options;
  options.per_row = kRow;
  options.first = first;
  options.count = count;
  return options;
}

void Put_Caption(const char* text, std::string& out) {
  out += "<p style=\"margin:6px 0 0;font:12px monospace\">";
  out += text;
  out += "</p>\n";
}

// Residues [first, first + count), a section per row of kRow residues.
bool Draw_Rows(const Comparison_Picture& c, std::size_t first, std::size_t count, Text_Sink& out,
               std::string* error) {
  const auto label = [&](std::size_t i) { return c.a.residues.empty() ? std::to_string(i + 1) : c.a.residues[i]; };
  std::string text;
  // 130 residues give sections starting at 0, 60 and 120. The second half of the condition lets an
  // empty chain through once, so that it still gets a section.
  for (std::size_t from = first; from < first + count || (count == 0 && from == first); from += kRow) {
    const std::size_t size = first + count - from < kRow ? first + count - from : kRow;
    text.clear();
    // An empty section needs its own title, as the index of its last residue would fall before its
    // first.
    Append_Html_Section_Begin(size == 0 ? std::string("no residues") : "residues " + label(from) + " to " +
                                                                            label(from + size - 1),
                              text);
    Put_Caption("A, consensus", text);
    // The caption must reach the sink first, since the renderer writes straight to the same sink.
    if (!out.write(text.data(), text.size()) || !Render_Consensus_Strip(c.a, Block(from, size), false, out, error))
      return false;
    text.clear();
    Put_Caption("B, consensus", text);
    if (!out.write(text.data(), text.size()) || !Render_Consensus_Strip(c.b, Block(from, size), false, out, error))
      return false;
    text.clear();
    Put_Caption("Jensen-Shannon divergence of A and B (bits), noise floor in red", text);
    if (!out.write(text.data(), text.size()) || !Render_Jsd(c, Block(from, size), false, out, error)) return false;
    text.clear();
    Put_Caption("A, logo", text);
    if (!out.write(text.data(), text.size()) || !Render_Logo(c.a, Block(from, size), false, out, error)) return false;
    text.clear();
    Put_Caption("B, logo", text);
    if (!out.write(text.data(), text.size()) || !Render_Logo(c.b, Block(from, size), false, out, error)) return false;
    text.clear();
    Append_Html_Section_End(text);
    if (!out.write(text.data(), text.size())) return false;
    if (count == 0) break;
  }
  return true;
}

}  // namespace

bool Render_Jsd(const Comparison_Picture& picture, const Picture_Options& options, bool standalone,
                std::string& out, std::string* error) {
  return Draw_Jsd(picture, options, standalone, out, nullptr, error);
}

// The local string holds one unsent piece at a time. If the sink refuses later, the pieces it took
// before stay written.
bool Render_Jsd(const Comparison_Picture& picture, const Picture_Options& options, bool standalone, Text_Sink& out,
                std::string* error) {
  std::string text;
  return Draw_Jsd(picture, options, standalone, text, &out, error);
}

bool Render_Comparison_Sections(const Comparison_Picture& picture, std::string& out, std::string* error) {
  if (!Check(picture, error)) return false;
  String_Sink sink(out);
  return Draw_Rows(picture, 0, picture.jsd.size(), sink, error);
}

bool Write_Comparison_Html(const Comparison_Picture& picture, const std::string& title, Text_Sink& first,
                           const std::string& first_path, const Page_Opener& open_page, std::string& error) {
  // Checked before the first page is begun, so mismatched data start no output.
  if (!Check(picture, &error)) return false;
  Html_Pages pages(title, first, first_path, open_page);
  // Draws whichever range of residues it is handed; the unnamed flag makes no difference to these
  // sections.
  const auto draw = [&](std::size_t from, std::size_t count, bool, Text_Sink& out, std::string* why) {
    return Draw_Rows(picture, from, count, out, why);
  };
  // The steps run in this order and the first failure skips the rest, leaving its reason to be
  // read from the pages object.
  if (pages.begin() && pages.add(picture.jsd.size(), draw) && pages.finish()) return true;
  error = pages.error();
  return false;
}

}  // namespace quendle
