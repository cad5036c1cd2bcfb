// The pictures: the palette (and how it reads under colour-vision
// deficiencies), the SVG each renderer writes, and the committed example
// pictures, regenerated from tests/data and compared byte for byte
// (QUENDLE_UPDATE_PICTURES=1 rewrites them after an intended change).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "engine/Confo_Lett.h"
#include "ensemble/Ensemble_Pictures.h"
#include "pictures/Palette.h"
#include "pictures/Picture_Pages.h"
#include "pictures/Pictures.h"
#include "read/Structure_Reader.h"

using namespace quendle;

namespace {

// Dichromat simulation (Machado, Oliveira and Fernandes 2009, severity 1),
// applied to linear sRGB.
const double kProtanopia[3][3] = {{0.152286, 1.052583, -0.204868},
                                  {0.114503, 0.786281, 0.099216},
                                  {-0.003882, -0.048116, 1.051998}};
const double kDeuteranopia[3][3] = {{0.367322, 0.860646, -0.227968},
                                    {0.280085, 0.672501, 0.047413},
                                    {-0.011820, 0.042940, 0.968881}};

double Linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double Encoded(double c) {
  c = c < 0 ? 0 : c > 1 ? 1 : c;
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

Oklab Seen(const Letter_Colour& colour, const double (*matrix)[3]) {
  double rgb[3] = {colour.r / 255.0, colour.g / 255.0, colour.b / 255.0};
  if (matrix) {
    const double lin[3] = {Linear(rgb[0]), Linear(rgb[1]), Linear(rgb[2])};
    for (int i = 0; i < 3; ++i)
      rgb[i] = Encoded(matrix[i][0] * lin[0] + matrix[i][1] * lin[1] + matrix[i][2] * lin[2]);
  }
  return Oklab_From_Srgb(rgb[0], rgb[1], rgb[2]);
}

// Colour difference: OKLab distance times 100 (about 2 is just noticeable).
double Difference(const Oklab& x, const Oklab& y) {
  return 100 * std::sqrt((x.L - y.L) * (x.L - y.L) + (x.a - y.a) * (x.a - y.a) + (x.b - y.b) * (x.b - y.b));
}

// How far apart two letters' mean angle triples lie (radians, torsion along
// the shorter arc).
double Shape_Distance(int a, int b) {
  const double* x = Ori_mid[Ant_id[a]];
  const double* y = Ori_mid[Ant_id[b]];
  double dt = std::fabs(x[1] - y[1]);
  if (dt > M_PI) dt = 2 * M_PI - dt;
  return std::sqrt((x[0] - y[0]) * (x[0] - y[0]) + dt * dt + (x[2] - y[2]) * (x[2] - y[2]));
}

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

std::vector<std::string> Titles(const std::string& svg) {
  std::vector<std::string> titles;
  const std::string open = "<title>", close = "</title>";
  for (std::size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at)) {
    at += open.size();
    const std::size_t end = svg.find(close, at);
    if (end == std::string::npos) break;
    titles.push_back(svg.substr(at, end - at));
    at = end;
  }
  return titles;
}

// The labels of an axis down the left of a picture, top to bottom as written.
std::vector<std::string> Axis_Labels(const std::string& svg) {
  std::vector<std::string> labels;
  const std::string open = "<text class=\"t e\" x=\"39\" y=\"";
  for (std::size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
    const std::size_t from = svg.find('>', at) + 1;
    labels.push_back(svg.substr(from, svg.find('<', from) - from));
  }
  return labels;
}

// Path pieces "M<x> <y>v<length>": one vertical stroke each.
int Vertical_Strokes(const std::string& svg) {
  int count = 0;
  const auto digits = [&](std::size_t& i) {
    const std::size_t from = i;
    while (i < svg.size() && svg[i] >= '0' && svg[i] <= '9') i++;
    return i > from;
  };
  for (std::size_t at = svg.find('M'); at != std::string::npos; at = svg.find('M', at + 1)) {
    std::size_t i = at + 1;
    if (digits(i) && i < svg.size() && svg[i] == ' ' && digits(++i) && i < svg.size() && svg[i] == 'v' && digits(++i))
      count++;
  }
  return count;
}

std::string Letters_Of(std::vector<XYZ>& ca, std::vector<double>* profile = nullptr) {
  const int n = static_cast<int>(ca.size());
  std::string letters(ca.size(), 'R');
  std::vector<double*> rows;
  if (profile) {
    profile->assign(17 * ca.size(), -1);
    for (int i = 0; i < n; ++i) rows.push_back(profile->data() + 17 * i);
  }
  Confo_Lett engine;
  engine.btb_ori(nullptr, nullptr, nullptr, n, ca.data(), letters.data(), profile ? rows.data() : nullptr);
  return letters;
}

}  // namespace

TEST(Palette, EveryLetterHasItsOwnColourAndRIsGrey) {
  for (char a = 'A'; a <= 'Q'; ++a)
    for (char b = static_cast<char>(a + 1); b <= 'R'; ++b)
      EXPECT_STRNE(Colour_Of_Letter(a).hex, Colour_Of_Letter(b).hex) << a << ' ' << b;
  const Letter_Colour& grey = Colour_Of_Letter('R');
  EXPECT_TRUE(grey.r == grey.g && grey.g == grey.b) << grey.hex;
  EXPECT_STREQ(Colour_Of_Letter('?').hex, grey.hex);
}

// Letters of similar shape look alike; letters of different shape stay apart
// for everyone, and for deuteranopes and protanopes as simulated.
TEST(Palette, LettersOfDifferentShapeStayApartUnderDichromacy) {
  struct Vision { const char* name; const double (*matrix)[3]; };
  const Vision visions[] = {{"normal", nullptr}, {"deuteranopia", kDeuteranopia}, {"protanopia", kProtanopia}};
  for (const Vision& vision : visions) {
    double nearest = 1e9;
    std::string pair;
    for (int a = 0; a < 17; ++a)
      for (int b = a + 1; b < 18; ++b) {
        const double d = Difference(Seen(Colour_Of_Letter(static_cast<char>('A' + a)), vision.matrix),
                                    Seen(Colour_Of_Letter(static_cast<char>('A' + b)), vision.matrix));
        // R has no shape: it must stand apart from every letter.
        if (b < 17 && Shape_Distance(a, b) < 0.3) continue;
        if (d < nearest) nearest = d, pair = std::string(1, static_cast<char>('A' + a)) + static_cast<char>('A' + b);
      }
    std::printf("%-13s nearest pair of distinct shapes %s, difference %.1f\n", vision.name, pair.c_str(), nearest);
    EXPECT_GE(nearest, 5.0) << vision.name << " " << pair;
  }
  // The three helical letters H, I, J are one shape and nearly one colour.
  EXPECT_LT(Difference(Seen(Colour_Of_Letter('H'), nullptr), Seen(Colour_Of_Letter('I'), nullptr)), 5.0);
}

TEST(Pictures, StripHasOneTooltipPerResidueWithItsLetter) {
  Chain_Picture chain;
  chain.name = "A&B";
  chain.sequence = "MQIFVKTLTGKTI<";
  chain.letters = "RRHHHHGGEEBBQR";
  chain.residues = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "11A", "12", "13"};
  Picture_Options options;
  options.per_row = 5;
  std::string svg;
  ASSERT_TRUE(Render_Strip(chain, options, true, svg));
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("width=\"112\" height=\"160\""), std::string::npos) << svg.substr(0, 300);
  const std::vector<std::string> titles = Titles(svg);
  ASSERT_EQ(titles.size(), chain.letters.size());
  EXPECT_EQ(titles[11], "chain A&amp;B, residue 11A T, letter B");
  EXPECT_EQ(titles[13], "chain A&amp;B, residue 13 &lt;, letter R (no letter)");
  EXPECT_EQ(Count(svg, "<g>"), Count(svg, "</g>"));
  // No value: no profile given. With one, the letter's own probability.
  chain.profile.assign(17 * chain.letters.size(), -1);
  for (std::size_t i = 2; i < 13; ++i) {
    for (int a = 0; a < 17; ++a) chain.profile[17 * i + a] = 0.01;
    chain.profile[17 * i + (chain.letters[i] - 'A')] = 0.84;
  }
  svg.clear();
  ASSERT_TRUE(Render_Strip(chain, options, false, svg));
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_EQ(Titles(svg)[2], "chain A&amp;B, residue 3 I, letter H, p 0.840");
  svg.clear();
  ASSERT_TRUE(Render_Profile(chain, options, false, svg));
  EXPECT_EQ(Titles(svg).size(), chain.letters.size());
  EXPECT_EQ(Count(svg, "fill-opacity=\".84\""), 11);
  EXPECT_EQ(Count(svg, "fill-opacity=\".01\""), 11 * 16);
}

// Whatever the bytes, the SVG stays well-formed UTF-8 XML: odd letters and
// amino acids are escaped, bytes that are not UTF-8 and control characters
// become '?', and numbers of any size are written whole.
TEST(Pictures, AnyBytesGiveWellFormedText) {
  Chain_Picture chain;
  chain.name = std::string("A\x01<\xff\xc3\xa9", 6);
  chain.sequence = std::string("<\x80&", 3);
  chain.letters = "<H\"";
  chain.profile.assign(17 * 3, 0);
  chain.profile[17 + ('H' - 'A')] = 1e300;
  std::string svg;
  ASSERT_TRUE(Render_Strip(chain, {}, true, svg));
  const std::vector<std::string> titles = Titles(svg);
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0], "chain A?&lt;?\xc3\xa9, residue 1 &lt;, letter &lt;");
  EXPECT_EQ(titles[1].substr(0, 46), "chain A?&lt;?\xc3\xa9, residue 2 ?, letter H, p 1000");
  EXPECT_EQ(titles[1].size(), 46 - 4 + 301 + 4u);
  EXPECT_EQ(titles[2], "chain A?&lt;?\xc3\xa9, residue 3 &amp;, letter &quot;");
  // An odd letter is drawn in the colour of R and shown as R.
  EXPECT_NE(svg.find("class=\"fR\" x=\"44\""), std::string::npos);
}

// Whether every character of `text` is well-formed UTF-8 that XML 1.0
// takes (tab, line feed, carriage return, U+0020..U+D7FF, U+E000..U+FFFD,
// U+10000..U+10FFFF): what a parser needs of the characters.
bool Is_Xml_Characters(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code = (code << 6) | (b & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length]) return false;  // overlong
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
    if (!allowed) return false;
    i += length;
  }
  return true;
}

// Characters XML forbids or discourages, and bytes that are not UTF-8, in a
// chain name, a residue label, an amino acid, a page's title and a section's
// heading: each shown as '?' (a byte that is not UTF-8 is one '?' of its
// own), so every picture and page holds only characters XML takes.
TEST(Pictures, CharactersXmlDoesNotTakeAreShownAsQuestionMarks) {
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"U+FFFE", "\xef\xbf\xbe", "?"},
      {"U+FFFF", "\xef\xbf\xbf", "?"},
      {"NUL", std::string(1, '\0'), "?"},
      {"U+0001", "\x01", "?"},
      {"escape U+001B", "\x1b", "?"},
      {"delete U+007F", "\x7f", "?"},
      {"C1 control U+0085", "\xc2\x85", "?"},
      {"noncharacter U+FDD0", "\xef\xb7\x90", "?"},
      {"noncharacter U+1FFFF", "\xf0\x9f\xbf\xbf", "?"},
      {"lone surrogate U+D800 as UTF-8", "\xed\xa0\x80", "???"},
      {"overlong '/'", "\xc0\xaf", "??"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
      {"cut short", "\xe2\x82", "??"},
      {"a lone continuation byte", "\x80", "?"},
      {"tab", "\t", "\t"},
      {"line feed", "\n", "\n"},
      {"e acute", "\xc3\xa9", "\xc3\xa9"},
      {"U+FFFD", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"U+E000", "\xee\x80\x80", "\xee\x80\x80"},
      {"U+10FFFD", "\xf4\x8f\xbf\xbd", "\xf4\x8f\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Chain_Picture chain;
    chain.name = "A" + c.text + "B";
    chain.residues = {"1" + c.text, "2"};
    chain.sequence = c.text.size() == 1 ? c.text + "M" : "QM";
    chain.letters = "HR";
    chain.profile.assign(34, 0.5);
    const Ensemble_Picture e =
        Picture_Of_Letters(chain.name, chain.residues, chain.sequence, {"HR", "HE"}, true);
    std::string all;
    for (int kind = 0; kind < 6; ++kind) {
      std::string svg;
      const bool ok = kind == 0   ? Render_Strip(chain, {}, true, svg)
                      : kind == 1 ? Render_Profile(chain, {}, true, svg)
                      : kind == 2 ? Render_Map(e, {}, true, svg)
                      : kind == 3 ? Render_Logo(e, {}, true, svg)
                      : kind == 4 ? Render_Neq(e, {}, true, svg)
                                  : Render_Consensus_Strip(e, {}, true, svg);
      ASSERT_TRUE(ok) << kind;
      EXPECT_TRUE(Is_Xml_Characters(svg)) << kind;
      const std::string expected =
          "chain A" + c.shown + "B, residue 1" + c.shown + " " + (c.text.size() == 1 ? c.shown : "Q") + ", ";
      EXPECT_EQ(Titles(svg)[0].substr(0, expected.size()), expected) << kind;
      all += svg;
    }
    EXPECT_NE(all.find(">1" + c.shown + "</text>"), std::string::npos);  // the tick labels
    std::string page;
    Append_Html_Begin("title " + c.text, page);
    Append_Html_Section_Begin("heading " + c.text, page);
    Append_Html_Section_End(page);
    Append_Html_End(page);
    EXPECT_TRUE(Is_Xml_Characters(page));
    EXPECT_NE(page.find("<title>title " + c.shown + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h2>heading " + c.shown + "</h2>"), std::string::npos);
  }
  // Shown text is cut after kShownCharacters characters (so that one
  // residue's picture stays far below a page).
  std::string cut;
  Append_Xml_Text(std::string(kShownCharacters, '<') + "tail", cut);
  EXPECT_EQ(cut.size(), 4 * kShownCharacters + 3);
  EXPECT_EQ(cut.substr(cut.size() - 7), "&lt;...");
}

TEST(Pictures, DataThatDoNotFitTogetherAreRefused) {
  Chain_Picture chain;
  chain.sequence = "MQI";
  chain.letters = "RR";
  std::string svg, error;
  EXPECT_FALSE(Render_Strip(chain, {}, true, svg, &error));
  EXPECT_EQ(error, "the sequence and the letters differ in length");
  chain.letters = "RRR";
  chain.profile.assign(17, 0.5);
  EXPECT_FALSE(Render_Profile(chain, {}, true, svg, &error));
  EXPECT_EQ(error, "the profile does not hold 17 probabilities per residue");
  EXPECT_TRUE(svg.empty());
  Ensemble_Picture e = Picture_Of_Letters("A", {}, "MQI", {"RHR", "RHR"}, false);
  EXPECT_FALSE(Render_Map(e, {}, true, svg, &error));
  EXPECT_EQ(error, "the map needs the letters of every frame");
  e.counts.pop_back();
  EXPECT_FALSE(Render_Logo(e, {}, true, svg, &error));
  EXPECT_EQ(error, "the counts do not hold 18 per residue");
  // No residues at all is a picture, empty.
  chain = Chain_Picture();
  EXPECT_TRUE(Render_Strip(chain, {}, true, svg, &error));
  EXPECT_TRUE(Titles(svg).empty());
}

TEST(Pictures, EnsembleStatisticsAndTheirPictures) {
  // Residue 0 never has a letter; 1 is always H; 2 half E, half B; 3 all 17
  // letters once each (17 frames).
  std::vector<std::string> frames;
  for (int f = 0; f < 17; ++f) frames.push_back(std::string("RH") + (f % 2 ? 'E' : 'B') + static_cast<char>('A' + f));
  const Ensemble_Picture e = Picture_Of_Letters("A", {}, "GAVL", frames, true);
  EXPECT_TRUE(std::isnan(e.neq[0]));
  EXPECT_EQ(e.consensus, "RHBA");
  EXPECT_DOUBLE_EQ(e.neq[1], 1);
  EXPECT_NEAR(e.neq[2], 2, 0.01);
  EXPECT_NEAR(e.neq[3], 17, 1e-9);
  std::string logo;
  ASSERT_TRUE(Render_Logo(e, {}, true, logo));
  const std::vector<std::string> titles = Titles(logo);
  ASSERT_EQ(titles.size(), 4u);
  EXPECT_EQ(titles[0], "chain A, residue 1 G, consensus R (no letter)");
  EXPECT_EQ(titles[1], "chain A, residue 2 A, consensus H, f 1.000, 4.09 bits");
  EXPECT_EQ(titles[3], "chain A, residue 4 L, consensus A, f 0.059, 0.00 bits");
  // A column of one letter is as tall as log2(17) bits at 20 pixels a bit.
  EXPECT_NE(logo.find("class=\"fH\" x=\"56\" y=\"18.3\" width=\"12\" height=\"81.7\""), std::string::npos);
  std::string neq;
  ASSERT_TRUE(Render_Neq(e, {}, true, neq));
  EXPECT_EQ(Titles(neq)[0], "chain A, residue 1 G, consensus R (no letter), neq n/a");
  EXPECT_EQ(Titles(neq)[3], "chain A, residue 4 L, consensus A, f 0.059, neq 17.00");
  std::string map;
  ASSERT_TRUE(Render_Map(e, {}, true, map));
  EXPECT_EQ(Titles(map).size(), 4u);
  // Runs: R and H are one stroke each; residue 2 alternates (17 strokes);
  // residue 3 changes every frame (17).
  EXPECT_EQ(Vertical_Strokes(map), 36);
  std::string strip;
  ASSERT_TRUE(Render_Consensus_Strip(e, {}, true, strip));
  EXPECT_EQ(Titles(strip)[2], "chain A, residue 3 V, consensus B, f 0.529");
}

// Arginine is R, and so is no letter: the tooltip tells them apart.
TEST(Pictures, TooltipsTellArginineFromNoLetter) {
  Chain_Picture chain;
  chain.sequence = "RRG";
  chain.letters = "RHR";
  std::string svg;
  ASSERT_TRUE(Render_Strip(chain, {}, true, svg));
  EXPECT_EQ(Titles(svg), (std::vector<std::string>{"residue 1 R, letter R (no letter)", "residue 2 R, letter H",
                                                   "residue 3 G, letter R (no letter)"}));
  const Ensemble_Picture e = Picture_Of_Letters("", {}, "RRG", {"RHR", "RHR"}, true);
  using Into_String = bool (*)(const Ensemble_Picture&, const Picture_Options&, bool, std::string&, std::string*);
  const Into_String renderers[] = {Render_Map, Render_Logo, Render_Neq, Render_Change_Rate, Render_Consensus_Strip};
  for (const Into_String render : renderers) {
    svg.clear();
    ASSERT_TRUE(render(e, {}, true, svg, nullptr));
    const std::vector<std::string> titles = Titles(svg);
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[0].rfind("residue 1 R, consensus R (no letter)", 0), 0u) << titles[0];
    EXPECT_EQ(titles[1].rfind("residue 2 R, consensus H,", 0), 0u) << titles[1];
  }
}

// The axis of a track: from its low end to the largest value rounded up,
// in at most five steps of 1, 2 or 5 times a power of ten.
TEST(Pictures, TrackScalesRoundTheLargestValueUp) {
  const double nan = std::nan("");
  const struct {
    std::vector<double> values;
    double low, finest, ceiling;
    double high, step;
    int decimals;
  } cases[] = {
      {{1, 5.4, 2.2, nan}, 1, 1, 17, 6, 1, 0},     // neq: 5.4 fills 88 % of 1..6
      {{1, 1.3}, 1, 1, 17, 2, 1, 0},               // never finer than whole letters
      {{1, 1}, 1, 1, 17, 2, 1, 0},                 // nothing varies: one step
      {{nan, nan}, 1, 1, 17, 2, 1, 0},             // no value at all
      {{3, 17}, 1, 1, 17, 17, 5, 0},               // the ceiling, not 20
      {{40, 1e300}, 1, 1, 17, 17, 5, 0},           // values past it count as it
      {{9.5}, 1, 1, 17, 10, 2, 0},
      {{0.37, 0.1}, 0, 0.01, 1, 0.4, 0.1, 1},      // change_rate
      {{1, 0.5}, 0, 0.01, 1, 1, 0.2, 1},
      {{0.004}, 0, 0.01, 1, 0.01, 0.01, 2},        // finest
      {{0, 0}, 0, 0.01, 1, 0.01, 0.01, 2},
      {{0.07}, 0, 0.01, 1, 0.08, 0.02, 2},
  };
  for (const auto& c : cases) {
    const Track_Scale scale = Scale_Of_Values(c.values, c.low, c.finest, c.ceiling);
    SCOPED_TRACE(c.values[0]);
    EXPECT_EQ(scale.low, c.low);
    EXPECT_NEAR(scale.high, c.high, 1e-12);
    EXPECT_NEAR(scale.step, c.step, 1e-12);
    EXPECT_EQ(scale.decimals, c.decimals);
  }
}

// neq bars on an axis from 1 to the largest neq: the most varied residue
// fills the track, a residue of one letter shows no bar (its column still
// carries the tooltip), labels and ticks at each whole neq.
TEST(Pictures, NeqTrackIsScaledToTheEnsemble) {
  // Residue 0: H only (neq 1); 1: two letters evenly (2); 2: four (4); 3: never a letter.
  std::vector<std::string> frames;
  for (int f = 0; f < 8; ++f) frames.push_back(std::string("H") + (f % 2 ? 'E' : 'H') + "ABCD"[f % 4] + 'R');
  const Ensemble_Picture e = Picture_Of_Letters("A", {}, "GAVL", frames, false);
  std::string svg;
  ASSERT_TRUE(Render_Neq(e, {}, true, svg));
  // One row: residue ticks, then the bars from y 26 to 94 (68 pixels for 1..4).
  EXPECT_NE(svg.find("width=\"100\" height=\"102\""), std::string::npos) << svg.substr(0, 400);
  EXPECT_EQ(Axis_Labels(svg), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_NE(svg.find("<text class=\"t e\" x=\"39\" y=\"97\">1</text>"), std::string::npos);
  EXPECT_NE(svg.find("<text class=\"t e\" x=\"39\" y=\"74\">2</text>"), std::string::npos);
  EXPECT_NE(svg.find("<text class=\"t e\" x=\"39\" y=\"52\">3</text>"), std::string::npos);
  EXPECT_NE(svg.find("<text class=\"t e\" x=\"39\" y=\"29\">4</text>"), std::string::npos);
  EXPECT_NE(svg.find("<path class=\"k\" d=\"M44 26h48\" stroke-dasharray=\"2 2\"/>"), std::string::npos);
  EXPECT_NE(svg.find(">neq</text>"), std::string::npos);
  EXPECT_NE(svg.find("<rect class=\"fH\" x=\"45\" y=\"94.0\" width=\"10\" height=\"0.0\"/>"), std::string::npos);
  EXPECT_NE(svg.find("<rect class=\"fE\" x=\"57\" y=\"71.3\" width=\"10\" height=\"22.7\"/>"),
            std::string::npos);
  EXPECT_NE(svg.find("<rect class=\"fA\" x=\"69\" y=\"26.0\" width=\"10\" height=\"68.0\"/>"),
            std::string::npos);
  EXPECT_NE(svg.find("<rect class=\"fR\" x=\"81\" y=\"92\" width=\"10\" height=\"2\"/>"), std::string::npos);
  EXPECT_EQ(Count(svg, "<rect class=\"hit\""), 4);
  EXPECT_EQ(Titles(svg)[2], "chain A, residue 3 V, consensus A, f 0.250, neq 4.00");
}

// change_rate: the share of consecutive frames, both with a letter, whose
// letters differ, on an axis from 0 to the largest rate rounded up.
TEST(Pictures, ChangeRateTrackCountsConsecutiveFrames) {
  // Residue 0 never changes; 1 changes once in three pairs; 2 has a
  // letter in no two consecutive frames; 3 changes every time.
  const Ensemble_Picture e = Picture_Of_Letters("A", {}, "GAVL", {"HHHB", "HHRE", "HEHB", "HERE"}, true);
  ASSERT_EQ(e.change_rate.size(), 4u);
  EXPECT_EQ(e.change_rate[0], 0);
  EXPECT_DOUBLE_EQ(e.change_rate[1], 1.0 / 3);
  EXPECT_TRUE(std::isnan(e.change_rate[2]));
  EXPECT_EQ(e.change_rate[3], 1);
  std::string svg;
  ASSERT_TRUE(Render_Change_Rate(e, {}, true, svg));
  EXPECT_NE(svg.find("class=\"quendle-change_rate\""), std::string::npos);
  const std::vector<std::string> titles = Titles(svg);
  ASSERT_EQ(titles.size(), 4u);
  EXPECT_EQ(titles[1], "chain A, residue 2 A, consensus E, f 0.500, change_rate 0.333");
  EXPECT_EQ(titles[2], "chain A, residue 3 V, consensus H, f 1.000, change_rate n/a");
  EXPECT_EQ(Axis_Labels(svg), (std::vector<std::string>{"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}));
  // Without the rates the picture cannot be drawn.
  Ensemble_Picture without = e;
  without.change_rate.clear();
  std::string error;
  EXPECT_FALSE(Render_Change_Rate(without, {}, true, svg, &error));
  EXPECT_EQ(error, "the ensemble has no change rates");
  without.change_rate.assign(3, 0);
  EXPECT_FALSE(Render_Neq(without, {}, true, svg, &error));
  EXPECT_EQ(error, "the change rates and the sequence differ in number");
}

// Any numbers as a track: bars grow up or down from zero when the axis
// holds it; without letters they are one dark colour.
TEST(Pictures, TrackOfSignedValues) {
  Track_Picture track;
  track.kind = "difference";
  track.caption = "d neq";
  track.sequence = "RGA";
  track.values = {-1, 2, std::nan("")};
  track.value_name = "d neq";
  track.scale = {-2, 2, 1, 0};
  std::string svg, error;
  ASSERT_TRUE(Render_Track(track, {}, true, svg, &error)) << error;
  EXPECT_NE(svg.find("class=\"quendle-difference\""), std::string::npos);
  EXPECT_EQ(Titles(svg), (std::vector<std::string>{"residue 1 R, d neq -1.00", "residue 2 G, d neq 2.00",
                                                   "residue 3 A, d neq n/a"}));
  // Zero at y 60: -1 reaches 17 pixels down, 2 the top.
  EXPECT_NE(svg.find("<path class=\"k\" d=\"M44 60h36\"/>"), std::string::npos);
  EXPECT_NE(svg.find("<rect class=\"c\" x=\"45\" y=\"60.0\" width=\"10\" height=\"17.0\"/>"), std::string::npos);
  EXPECT_NE(svg.find("<rect class=\"c\" x=\"57\" y=\"26.0\" width=\"10\" height=\"34.0\"/>"), std::string::npos);
  EXPECT_EQ(Axis_Labels(svg), (std::vector<std::string>{"-2", "-1", "0", "1", "2"}));
  track.scale = {1, 1, 1, 0};
  EXPECT_FALSE(Render_Track(track, {}, true, svg, &error));
  EXPECT_EQ(error, "the track's scale is not an axis from low to high in at most 1000 steps");
  track.scale = {0, 1, 0.1, 1};
  track.values.pop_back();
  EXPECT_FALSE(Render_Track(track, {}, true, svg, &error));
  EXPECT_EQ(error, "the values and the sequence differ in number");
}

// Frame numbers down the map: the first, the last and round numbers about
// 24 pixels apart, whether each drawn row is one frame or a bin of them.
TEST(Pictures, MapHasFrameTicks) {
  const struct {
    std::size_t frames;
    std::vector<std::string> labels;
  } cases[] = {
      {10, {"1", "4", "6", "8", "10"}},
      {98, {"1", "5", "10", "15", "20", "25", "30", "35", "40", "45", "50", "55", "60", "65", "70", "75", "80", "85",
            "90", "95", "98"}},
      {10000, {"1", "500", "1000", "1500", "2000", "2500", "3000", "3500", "4000", "4500", "5000", "5500", "6000",
               "6500", "7000", "7500", "8000", "8500", "9000", "9500", "10000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    Ensemble_Picture e = Picture_Of_Letters("A", {}, "GA", {"HE"}, false);
    e.frames = c.frames;
    e.frame_letters.clear();
    for (std::size_t f = 0; f < c.frames; ++f) e.frame_letters += f % 3 ? "HE" : "HH";
    std::string svg;
    ASSERT_TRUE(Render_Map(e, {}, true, svg));
    EXPECT_EQ(Axis_Labels(svg), c.labels);
    EXPECT_EQ(Count(svg, "<path class=\"k\" d=\"M41 "), static_cast<int>(c.labels.size()));
    EXPECT_NE(svg.find(">frame</text>"), std::string::npos);
  }
}

// A long trajectory's map stays small: equal letters down a column are one
// stroke, and more frames than drawn rows share a row.
TEST(Pictures, MapOfTenThousandFramesStaysUnderFiveMegabytes) {
  const std::size_t n = 300, frames = 10000;
  std::mt19937 random(7);
  std::string sticky(n, 'H'), noisy;
  std::string letters_sticky, letters_noisy;
  letters_sticky.reserve(n * frames);
  letters_noisy.reserve(n * frames);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t i = 0; i < n; ++i) {
      if (random() % 10 == 0) sticky[i] = static_cast<char>('A' + random() % 17);
      letters_sticky.push_back(sticky[i]);
      letters_noisy.push_back(static_cast<char>('A' + random() % 18));
    }
  for (const std::string* letters : {&letters_sticky, &letters_noisy}) {
    Ensemble_Picture e = Picture_Of_Letters("A", {}, std::string(n, 'A'), {std::string(n, 'H')}, false);
    e.frames = frames;
    e.frame_letters = *letters;
    std::string map;
    ASSERT_TRUE(Render_Map(e, {}, true, map));
    std::printf("map of %zu frames x %zu residues: %.2f MB\n", frames, n, map.size() / 1e6);
    EXPECT_LT(map.size(), 5000000u);
    EXPECT_EQ(Titles(map).size(), n);
  }
}

// A sink that takes a few bytes at a time, as a file does: the picture is
// the same as one drawn into a string, handed on in pieces.
class Piece_Counter : public Text_Sink {
public:
  bool write(const char* data, std::size_t size) override {
    text.append(data, size);
    largest = size > largest ? size : largest;
    pieces++;
    return true;
  }
  std::string text;
  std::size_t largest = 0, pieces = 0;
};

TEST(Pictures, ASinkGetsThePictureInPiecesAndARangeKeepsTheChainsNumbers) {
  std::vector<std::string> frames;
  std::mt19937 random(3);
  for (int f = 0; f < 40; ++f) {
    std::string letters;
    for (int i = 0; i < 2000; ++i) letters.push_back(static_cast<char>('A' + random() % 18));
    frames.push_back(letters);
  }
  const Ensemble_Picture e = Picture_Of_Letters("A", {}, std::string(2000, 'G'), frames, true);
  using Into_String = bool (*)(const Ensemble_Picture&, const Picture_Options&, bool, std::string&, std::string*);
  using Into_Sink = bool (*)(const Ensemble_Picture&, const Picture_Options&, bool, Text_Sink&, std::string*);
  const std::pair<Into_String, Into_Sink> renderers[] = {{Render_Logo, Render_Logo},
                                                         {Render_Map, Render_Map},
                                                         {Render_Neq, Render_Neq},
                                                         {Render_Consensus_Strip, Render_Consensus_Strip}};
  for (const auto& render : renderers) {
    std::string whole;
    ASSERT_TRUE(render.first(e, {}, true, whole, nullptr));
    Piece_Counter sink;
    ASSERT_TRUE(render.second(e, {}, true, sink, nullptr));
    EXPECT_EQ(sink.text, whole);
    EXPECT_GT(sink.pieces, 2u);
    EXPECT_LT(sink.largest, whole.size() / 2);
  }
  // Residues 61 to 120: their tooltips and labels, drawn from x = 44 on.
  Picture_Options options;
  options.first = 60;
  options.count = 60;
  std::string part;
  ASSERT_TRUE(Render_Consensus_Strip(e, options, true, part));
  const std::vector<std::string> titles = Titles(part);
  ASSERT_EQ(titles.size(), 60u);
  EXPECT_EQ(titles.front().rfind("chain A, residue 61 G,", 0), 0u);
  EXPECT_EQ(titles.back().rfind("chain A, residue 120 G,", 0), 0u);
  EXPECT_NE(part.find("data-residues=\"60\""), std::string::npos);
  EXPECT_NE(part.find("<text class=\"t\" x=\"50\" y=\"13\">61</text>"), std::string::npos);
  // A bounded sink refuses a picture larger than its room; the map says so
  // before it has gathered more strokes than that.
  std::string small;
  String_Sink bounded(small, 10000);
  EXPECT_FALSE(Render_Map(e, {}, true, bounded, nullptr));
  EXPECT_TRUE(bounded.full());
  EXPECT_LE(small.size(), 10000u);
}

TEST(Pictures, PagePathsNumberTheFileName) {
  const struct {
    const char* path;
    std::size_t page;
    const char* expected;
  } cases[] = {
      {"out.html", 1, "out.html"},          {"out.html", 2, "out.2.html"},
      {"dir.d/report", 3, "dir.d/report.3"}, {"a/.hidden", 2, "a/.hidden.2"},
      {"x.tar.html", 12, "x.tar.12.html"},  {"strip.svg", 2, "strip.2.svg"},
  };
  for (const auto& c : cases) EXPECT_EQ(Page_Path(c.path, c.page), c.expected) << c.path;
}

// Chains on pages of a small limit: each page stays under it, the pages
// link each other (the first lists them all), a chain larger than a page is
// split into sections of its residues, and every residue is drawn once.
TEST(Pictures, PagesStayUnderTheLimitAndLinkEachOther) {
  const std::size_t limit = 256 << 10;
  std::map<std::size_t, std::string> pages;
  std::map<std::size_t, String_Sink> sinks;
  sinks.emplace(1, String_Sink(pages[1]));
  Html_Pages report("report <&>", sinks.at(1), "dir/my report.html",
                    [&](const std::string& path, std::size_t page) -> Text_Sink* {
                      EXPECT_EQ(path, "dir/my report." + std::to_string(page) + ".html");
                      return &sinks.emplace(page, String_Sink(pages[page])).first->second;
                    },
                    limit);
  std::vector<Chain_Picture> chains;
  std::size_t residues = 0;
  for (int k = 0; k < 12; ++k) {
    Chain_Picture chain;
    chain.name = "C" + std::to_string(k);
    const std::size_t n = k == 5 ? 4000 : 150;  // about 30 KB a chain; chain 5 is larger than a page
    chain.sequence.assign(n, 'A');
    chain.letters.assign(n, static_cast<char>('A' + k));
    residues += n;
    chains.push_back(chain);
  }
  ASSERT_TRUE(report.begin());
  for (const Chain_Picture& chain : chains) {
    const auto draw = [&](std::size_t first, std::size_t count, bool whole, Text_Sink& out, std::string* error) {
      const std::string heading = "<h2>" + chain.name + (whole ? "" : " part " + std::to_string(first)) + "</h2>";
      Picture_Options options;
      options.first = first;
      options.count = count;
      return out.write(heading.data(), heading.size()) && Render_Strip(chain, options, false, out, error);
    };
    ASSERT_TRUE(report.add(chain.letters.size(), draw));
  }
  ASSERT_TRUE(report.finish());
  ASSERT_EQ(pages.size(), report.pages());
  ASSERT_GT(pages.size(), 3u);
  std::size_t drawn = 0;
  std::string parts;
  for (const auto& page : pages) {
    SCOPED_TRACE(page.first);
    EXPECT_LE(page.second.size(), limit);
    EXPECT_EQ(page.second.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(Count(page.second, "</html>"), 1);
    drawn += Titles(page.second).size() - 1;  // the page's own <title>
    for (std::size_t at = page.second.find(" part "); at != std::string::npos;
         at = page.second.find(" part ", at + 1))
      parts += page.second.substr(at, page.second.find('<', at) - at);
    const auto name = [](std::size_t k) {
      return k == 1 ? std::string("my%20report.html") : "my%20report." + std::to_string(k) + ".html";
    };
    const std::string self = name(page.first), next = name(page.first + 1), previous = name(page.first - 1);
    EXPECT_EQ(page.second.find("\"" + self + "\""), std::string::npos);
    if (page.first == 1) {
      // Every other page, in order.
      std::string index = std::to_string(pages.size()) + " pages: 1";
      for (std::size_t k = 2; k <= pages.size(); ++k)
        index += " <a href=\"my%20report." + std::to_string(k) + ".html\">" + std::to_string(k) + "</a>";
      EXPECT_NE(page.second.find(index + "</nav>"), std::string::npos);
      EXPECT_NE(page.second.find("<title>report &lt;&amp;&gt;</title>"), std::string::npos);
      continue;
    }
    EXPECT_NE(page.second.find("<title>report &lt;&amp;&gt;, page " + std::to_string(page.first) + "</title>"),
              std::string::npos);
    EXPECT_NE(page.second.find("\"" + previous + "\">"), std::string::npos);
    if (page.first < pages.size()) {
      EXPECT_NE(page.second.find("\"" + next + "\">next page</a>"), std::string::npos);
    } else {
      EXPECT_NE(page.second.find(", the last: <a href=\"my%20report.html\">first page</a>"), std::string::npos);
    }
  }
  EXPECT_EQ(drawn, residues);
  // The large chain only is split, at whole rows, in order.
  EXPECT_EQ(parts.rfind(" part 0 part ", 0), 0u) << parts;
  EXPECT_EQ(Count(pages[1], "<h2>C0</h2>"), 1);
}

// The example pictures in docs/pictures, made from the NMR entry 1d3z
// (ubiquitin, ten models): the strip and profile of model 1, and the map,
// logo, neq and change_rate of all ten.
TEST(Pictures, ExamplePicturesAreUpToDate) {
  Read_Options read;
  read.models = Model_Choice::All;
  const Read_Outcome outcome = Read_Structure(QUENDLE_TEST_DATA "/1d3z.pdb", read);
  ASSERT_TRUE(outcome.ok) << outcome.failure.message();
  std::vector<std::string> frames;
  Chain_Picture chain;
  for (Chain_Trace trace : outcome.chains) {
    if (trace.model == 1) {
      chain.name = trace.chain;
      chain.sequence = trace.sequence;
      chain.letters = Letters_Of(trace.ca, &chain.profile);
    }
    frames.push_back(Letters_Of(trace.ca));
  }
  ASSERT_EQ(frames.size(), 10u);
  const Ensemble_Picture e = Picture_Of_Letters(chain.name, {}, chain.sequence, frames, true);
  struct Picture { const char* file; std::string svg; };
  Picture pictures[] = {{"strip.svg", {}}, {"profile.svg", {}}, {"map.svg", {}},        {"logo.svg", {}},
                        {"neq.svg", {}},   {"palette.svg", {}}, {"change_rate.svg", {}}};
  ASSERT_TRUE(Render_Strip(chain, {}, true, pictures[0].svg));
  ASSERT_TRUE(Render_Profile(chain, {}, true, pictures[1].svg));
  ASSERT_TRUE(Render_Map(e, {}, true, pictures[2].svg));
  ASSERT_TRUE(Render_Logo(e, {}, true, pictures[3].svg));
  ASSERT_TRUE(Render_Neq(e, {}, true, pictures[4].svg));
  Render_Palette(true, pictures[5].svg);
  ASSERT_TRUE(Render_Change_Rate(e, {}, true, pictures[6].svg));
  const bool update = std::getenv("QUENDLE_UPDATE_PICTURES") != nullptr;
  for (const Picture& picture : pictures) {
    const std::string path = std::string(QUENDLE_SOURCE_DIR "/docs/pictures/") + picture.file;
    if (update) std::ofstream(path, std::ios::binary) << picture.svg;
    std::ifstream in(path, std::ios::binary);
    std::stringstream committed;
    committed << in.rdbuf();
    EXPECT_TRUE(committed.str() == picture.svg) << path << " differs from what the renderer makes now; "
                                                << "QUENDLE_UPDATE_PICTURES=1 rewrites it";
    const std::size_t residues = picture.svg.find("quendle-palette") == std::string::npos ? chain.letters.size() : 18;
    EXPECT_EQ(Titles(picture.svg).size(), residues) << picture.file;
  }
}

// The palette table of the pictures page is the palette.
TEST(Pictures, ReadmePaletteTableIsThePalette) {
  std::ifstream in(QUENDLE_SOURCE_DIR "/docs/pictures.md", std::ios::binary);
  std::stringstream readme;
  readme << in.rdbuf();
  for (int a = 0; a < 18; ++a) {
    char row[128];
    if (a < 17) {
      const double* mean = Ori_mid[Ant_id[a]];
      std::snprintf(row, sizeof row, "| `%c` | %.3f | %.3f | %.3f | `%s` |\n", 'A' + a, mean[0], mean[1], mean[2],
                    Colour_Of_Letter(static_cast<char>('A' + a)).hex);
    } else {
      std::snprintf(row, sizeof row, "| `R` | no letter | | | `%s` |\n", Colour_Of_Letter('R').hex);
    }
    EXPECT_NE(readme.str().find(row), std::string::npos) << row;
  }
}
