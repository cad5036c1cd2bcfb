// Pictures: the letters of a chain and of an ensemble as self-contained SVG
// (no script, no fonts or files fetched), and an HTML page around them.
//
//   strip    residue ticks, amino acids and coloured letters, wrapped into
//            rows of `per_row` residues;
//   profile  the 17 posterior probabilities per residue as a heat map (row A
//            on top), with the largest one as a bar track above it;
//   map      frames by residues, each cell coloured by its letter; equal
//            letters running down a column are drawn as one stroke, and with
//            more frames than `max_rows` each drawn row stands for a bin of
//            consecutive frames coloured by the bin's most common letter;
//            frame numbers with ticks down its left side;
//   logo     per residue the letters stacked by frequency, the stack as tall
//            as the information content, log2(17) minus the entropy in bits;
//   neq      the effective number of letters per residue as bars, on an
//            axis from 1 to the ensemble's largest neq rounded up;
//   change_rate  the share of consecutive frame pairs whose letters differ,
//            on an axis from 0 to the ensemble's largest rate rounded up;
//   track    any per-residue number as bars on such an axis (the two above
//            are tracks), with ticks and guide lines at round values.
// Every residue has one element with a <title> tooltip: chain, residue
// label, amino acid, letter (or consensus) and its probability or frequency.
// The `R` of no letter reads "letter R (no letter)", so that it is not taken
// for arginine, whose amino-acid code is also R.
// Lengths are SVG user units (CSS pixels). Probabilities of residues without
// a letter ('R') are -1; an neq that is not a number marks a residue that
// never has a letter.
//
// Each renderer appends to one string, or hands its text to a Text_Sink in
// pieces of about 64 KB as it goes (so that no picture is held whole: only
// the map holds its strokes until its last column), and allocates nothing
// per residue. A picture may draw a range of its residues (Picture_Options
// first and count): tooltips and tick labels keep the chain's numbering.
// Picture_Pages.h splits what is too large for one page.
#ifndef QUENDLE_PICTURES_H
#define QUENDLE_PICTURES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quendle {

// One chain's letters.
struct Chain_Picture {
  std::string name;                   // shown in the tooltips ("A", or "1ubq.pdb A")
  std::vector<std::string> residues;  // residue labels ("27", "27A"); empty: 1, 2, 3 ...
  std::string sequence;               // one-letter amino acids, one per residue
  std::string letters;                // 'A'..'Q', 'R' where none
  std::vector<double> profile;        // empty, or 17 per residue (A..Q), -1 rows where 'R'
};

// The letters of one chain over many frames (models of an NMR entry, frames
// of a trajectory).
struct Ensemble_Picture {
  std::string name;
  std::vector<std::string> residues;  // as above
  std::string sequence;
  std::vector<std::uint64_t> counts;  // 18 per residue: frames with A..Q, then R
  std::vector<double> neq;            // per residue; NaN where never a letter
  std::vector<double> change_rate;    // empty, or per residue; NaN where no consecutive pair
  std::string consensus;              // per residue, 'R' where never a letter
  std::size_t frames = 0;
  std::string frame_letters;          // empty, or frames * residues letters, frame by frame
};

struct Picture_Options {
  int per_row = 60;       // residues per row of the wrapped pictures (at least 1)
  int max_rows = 1000;    // map: drawn rows at most (at least 1)
  // The residues drawn: `count` from `first` (counting from 0), as many of
  // them as the chain has.
  std::size_t first = 0;
  std::size_t count = SIZE_MAX;
};

// Where pictures go, a piece at a time.
class Text_Sink {
public:
  virtual ~Text_Sink() = default;
  // False when the sink takes no more (it is full, or its file failed): the
  // writer stops then.
  virtual bool write(const char* data, std::size_t size) = 0;
  // The bytes it takes at most from now on; SIZE_MAX when there is no bound.
  virtual std::size_t room() const { return SIZE_MAX; }
  // A writer needs more than room(): the sink is full from now on, as if a
  // write had been refused.
  virtual void overflow() {}
  // No more text comes (a page or a file is complete): a file may write out
  // what it holds and let go of its buffers. False when that fails.
  virtual bool end() { return true; }
};

// Appends to a string; with a limit, a write that would take the string past
// it is refused (nothing of it is appended) and the sink is full from then on.
class String_Sink : public Text_Sink {
public:
  explicit String_Sink(std::string& text, std::size_t limit = SIZE_MAX);
  bool write(const char* data, std::size_t size) override;
  std::size_t room() const override;
  void overflow() override { full_ = true; }
  bool full() const { return full_; }

private:
  std::string& text_;
  std::size_t limit_;
  bool full_ = false;
};

// Text the pictures and pages show (a name, a residue label, a heading, a
// title) is cut after this many characters, and "..." marks the cut.
constexpr std::size_t kShownCharacters = 1000;

// Each writes one <svg> element; with `standalone` the XML declaration and
// namespace make it a file of its own, otherwise it is ready to be inlined in
// HTML. False (nothing written) when the data do not fit together: lengths
// that differ, a profile that is not 17 per residue, counts not 18 per
// residue, frame letters not frames * residues. `error` then says which.
// False too when a sink refuses a piece: what it took is a picture cut short.
bool Render_Strip(const Chain_Picture& chain, const Picture_Options& options, bool standalone,
                  std::string& out, std::string* error = nullptr);
bool Render_Strip(const Chain_Picture& chain, const Picture_Options& options, bool standalone,
                  Text_Sink& out, std::string* error = nullptr);
bool Render_Profile(const Chain_Picture& chain, const Picture_Options& options, bool standalone,
                    std::string& out, std::string* error = nullptr);
bool Render_Profile(const Chain_Picture& chain, const Picture_Options& options, bool standalone,
                    Text_Sink& out, std::string* error = nullptr);
bool Render_Map(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                std::string& out, std::string* error = nullptr);
bool Render_Map(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                Text_Sink& out, std::string* error = nullptr);
bool Render_Logo(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                 std::string& out, std::string* error = nullptr);
bool Render_Logo(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                 Text_Sink& out, std::string* error = nullptr);
bool Render_Neq(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                std::string& out, std::string* error = nullptr);
bool Render_Neq(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                Text_Sink& out, std::string* error = nullptr);
// Needs the change rates (false otherwise).
bool Render_Change_Rate(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                        std::string& out, std::string* error = nullptr);
bool Render_Change_Rate(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                        Text_Sink& out, std::string* error = nullptr);
// The strip of the consensus, each tooltip with the consensus frequency.
bool Render_Consensus_Strip(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                            std::string& out, std::string* error = nullptr);
bool Render_Consensus_Strip(const Ensemble_Picture& ensemble, const Picture_Options& options, bool standalone,
                            Text_Sink& out, std::string* error = nullptr);

// A track's axis: values from `low` to `high` fill the track's height;
// ticks at `low`, at `high` and at the multiples of `step` between them
// (those too close to either end left out), labelled with `decimals` digits.
struct Track_Scale {
  double low = 0, high = 1;
  double step = 1;
  int decimals = 0;
};

// The axis for `values` (NaN and infinities left out): from `low` up to the
// largest value rounded up to a multiple of the step, the step being 1, 2
// or 5 times a power of ten, at least `finest`, that gives at most five
// intervals; never above `ceiling`. With no value above `low`, one step of
// `finest`. neq: low 1, finest 1, ceiling 17 (5.4 gives 1..6); change_rate:
// low 0, finest 0.01, ceiling 1 (0.37 gives 0..0.4).
Track_Scale Scale_Of_Values(const std::vector<double>& values, double low, double finest, double ceiling);

// One number per residue as a track: bars from the axis's low end, each in
// its residue's letter colour (or one dark colour without letters), a grey
// stub where the value is not a number; each tooltip says the residue, its
// letter and "<value_name> <value>". The SVG's class is "quendle-" + kind.
struct Track_Picture {
  std::string kind;                   // "neq", "change_rate", ...
  std::string caption;                // along the axis ("neq")
  std::string name;                   // as Chain_Picture
  std::vector<std::string> residues;
  std::string sequence;
  std::vector<double> values;         // per residue; NaN where none
  std::string letters;                // empty, or per residue: each bar's colour
  std::string letter_word = "letter"; // how the tooltips name the letter ("consensus")
  std::string value_name;             // how they name the value ("neq")
  int value_decimals = 2;
  Track_Scale scale;
  int height = 68;                    // of the bars at `high`, pixels (at least 20)
};
bool Render_Track(const Track_Picture& track, const Picture_Options& options, bool standalone, std::string& out,
                  std::string* error = nullptr);
bool Render_Track(const Track_Picture& track, const Picture_Options& options, bool standalone, Text_Sink& out,
                  std::string* error = nullptr);

// The palette: a swatch per letter A..Q and R, each with its colour, its
// model's mean angles (radians) and hex colour in the tooltip.
void Render_Palette(bool standalone, std::string& out);

// HTML pages: the head (with `title`) and a palette legend, sections the
// caller fills with pictures, and the end.
void Append_Html_Begin(const std::string& title, std::string& out);
void Append_Html_Section_Begin(const std::string& heading, std::string& out);
void Append_Html_Section_End(std::string& out);
void Append_Html_End(std::string& out);

// Text escaped for XML and HTML content and attributes. Each byte that is
// not part of a well-formed UTF-8 character, and each character XML 1.0
// forbids or XML and HTML both discourage (controls other than tab, line
// feed and carriage return, U+007F..U+009F, U+FDD0..U+FDEF, U+FFFE, U+FFFF
// and the last two of every plane), is shown as '?'. Every text the
// pictures and pages show (names, residue labels, amino acids, headings,
// titles) goes through this one rule, and is cut after kShownCharacters.
void Append_Xml_Text(const std::string& text, std::string& out);

// The pieces of every picture, for renderers kept in files of their own
// (Comparison_Picture.h): the <svg> element's start (size, class
// "quendle-KIND", data-residues, the letters' colour classes fA..fR and
// sA..sR) and end, and the tick marks with residue labels every tenth
// residue of one wrapped row [first, last) whose top is at y. Residue
// columns are 12 wide from x = 44.
void Append_Svg_Begin(bool standalone, const char* kind, int width, int height, std::size_t residues,
                      std::string& out);
void Append_Svg_End(std::string& out);
void Append_Residue_Ticks(const std::vector<std::string>& residues, std::size_t first, std::size_t last, int y,
                          std::string& out);

}  // namespace quendle

#endif
