/*
 * Copies residue statistics into flat arrays in residue order, then has the renderers write them
 * to sinks as HTML pages or as separate SVG files. Both outputs walk one table of picture kinds,
 * skip a kind whose data is absent, and draw one range of residues at a time, so that a long chain
 * can go on in further pages or files. A sink or renderer that fails ends the run with false. A
 * comparison is only turned into a picture here, its two sides kept in step residue by residue.
 */
#include "ensemble/Ensemble_Pictures.h"

#include <utility>

namespace quendle {

namespace {

std::string Frames_Text(long long frames) {
  return std::to_string(frames) + (frames == 1 ? " frame" : " frames");
}

}  // namespace

std::string Files_Named(const std::string& first_file, const std::string& last_file, long long files) {
  // A count of 0 also gives first_file alone; last_file is used only from two files on.
  if (files <= 1) return first_file;
  if (files == 2) return first_file + " and " + last_file;
  return std::to_string(files) + " files, " + first_file + " to " + last_file;
}

std::string Ensemble_Title(const std::string& first_file, const std::string& last_file, long long files,
                           const std::string& chain, long long frames) {
  std::string title = "quendle-ensemble: " + Files_Named(first_file, last_file, files);
  if (!chain.empty()) title += ", chain " + chain;
  return title + ", " + Frames_Text(frames);
}

std::string Comparison_Title(const std::string& a_files, long long a_frames, const std::string& b_files,
                             long long b_frames, const std::string& chain) {
  std::string title = "quendle-compare: A " + a_files + ", " + Frames_Text(a_frames) + "; B " + b_files + ", " +
                      Frames_Text(b_frames);
  if (!chain.empty()) title += "; chain " + chain;
  return title;
}

Ensemble_Picture Picture_Of_Ensemble(const Ensemble_Statistics& s, const std::string& name) {
  Ensemble_Picture picture;
  picture.name = name;
  picture.frames = static_cast<std::size_t>(s.frames);
  const std::size_t n = s.residues.size();
  picture.residues.reserve(n);
  picture.sequence.reserve(n);
  picture.consensus.reserve(n);
  // Residue i has the same index in the other per-residue arrays, while its counts fill 18 slots
  // starting at 18 * i, the letters first and then R.
  picture.counts.reserve(18 * n);
  picture.neq.reserve(n);
  picture.change_rate.reserve(n);
  for (const Residue_Statistics& r : s.residues) {
    picture.residues.push_back(r.label);
    picture.sequence += r.aa;
    picture.consensus += r.consensus;
    for (long long c : r.counts) picture.counts.push_back(static_cast<std::uint64_t>(c));
    picture.neq.push_back(r.neq);
    picture.change_rate.push_back(r.change_rate);
  }
  if (s.has_letters) {
    picture.frame_letters.reserve(s.letters.size() * n);
    // Frames are joined without separators, so residue i of frame f is at f * n + i: with n = 100,
    // residue 5 of frame 2 is at 205, all counted from 0.
    for (const std::string& frame : s.letters) picture.frame_letters += frame;
  }
  return picture;
}

// Runs the letters through an accumulator with default options, so counts, neq and change_rate
// follow the same rules as for encoded frames. The sequence sets the length n; `residues` must be
// empty or have that length, since headings look labels up by position.
Ensemble_Picture Picture_Of_Letters(const std::string& name, const std::vector<std::string>& residues,
                                    const std::string& sequence, const std::vector<std::string>& frames,
                                    bool keep_frames) {
  const std::size_t n = sequence.size();
  Ensemble_Accumulator accumulator;
  // The labels only name residues in mismatches, which cannot arise here.
  Residue_Labels labels;
  for (std::size_t i = 0; i < n; ++i) labels.push_back(std::string_view());
  accumulator.set_residues(labels, sequence);
  // The map's letters go straight into the picture: the accumulator's own
  // copy, and the statistics' copy of that, would hold them three times.
  std::string kept;
  if (keep_frames) kept.reserve(n * frames.size());
  std::string padded;
  for (const std::string& frame : frames) {
    const char* letters = frame.data();
    // Exactly n letters are read below, so a short frame is padded first: with n = 5, "ABC" gains
    // two no-letter marks. A longer frame needs no copy, as its tail is not read.
    if (frame.size() < n) {
      padded.assign(frame);
      padded.resize(n, kNoLetter);
      letters = padded.data();
    }
    // A null profile is allowed because the default options accumulate no profiles.
    accumulator.add_letters(letters, nullptr);
    // Going to an index and back gives the map the same letters that were counted, with R for a
    // character that is no letter.
    if (keep_frames)
      for (std::size_t i = 0; i < n; ++i) kept += Letter_At(Letter_Index(letters[i]));
  }
  Ensemble_Picture picture = Picture_Of_Ensemble(accumulator.statistics(), name);
  // Replaces the blank labels the accumulator was given. frame_letters is still empty at this
  // point, because keep_letters is off.
  picture.residues = residues;
  picture.frame_letters = std::move(kept);
  return picture;
}

namespace {

using Renderer = bool (*)(const Ensemble_Picture&, const Picture_Options&, bool, Text_Sink&, std::string*);

struct Kind {
  const char* file;     // of --svg
  const char* heading;  // of the page's section
  Renderer render;
  bool needs_frames;    // drawn only with every frame's letters
};

// The order here is the order of the page's sections and of the SVG files opened.
const Kind kKinds[] = {
    {"strip.svg", "consensus", Render_Consensus_Strip, false},
    {"map.svg", "letters of every frame", Render_Map, true},
    {"logo.svg", "logo", Render_Logo, false},
    {"neq.svg", "neq, the effective number of letters", Render_Neq, false},
    {"change_rate.svg", "change_rate, the share of consecutive frames whose letters differ", Render_Change_Rate,
     false},
};

// frame_letters is also empty when letters were kept but no frame came; the map is then left out
// without an error.
bool Drawn(const Kind& kind, const Ensemble_Picture& picture) {
  return !kind.needs_frames || !picture.frame_letters.empty();
}

Picture_Options Range(std::size_t first, std::size_t count) {
  Picture_Options options;
  options.first = first;
  options.count = count;
  return options;
}

// The page's sections for residues [first, first + count); a part's
// headings say its residues.
bool Draw_Sections(const Ensemble_Picture& picture, std::size_t first, std::size_t count, bool whole,
                   Text_Sink& out, std::string* error) {
  std::string residues;
  // Without labels, residues are numbered from 1: first = 100 and count = 50 give "residues 101 to
  // 150". The test on count keeps an empty range from asking for the label before first.
  if (!whole && count > 0) {
    const auto label = [&](std::size_t i) {
      return picture.residues.empty() ? std::to_string(i + 1) : picture.residues[i];
    };
    residues = ", residues " + label(first) + " to " + label(first + count - 1);
  }
  for (const Kind& kind : kKinds) {
    if (!Drawn(kind, picture)) continue;
    std::string text;
    Append_Html_Section_Begin(kind.heading + residues, text);
    // The opening markup must reach the sink before the picture does. A failed write returns
    // without setting error; only the renderer is given it to fill.
    if (!out.write(text.data(), text.size()) || !kind.render(picture, Range(first, count), false, out, error))
      return false;
    text.clear();
    Append_Html_Section_End(text);
    if (!out.write(text.data(), text.size())) return false;
  }
  return true;
}

}  // namespace

bool Write_Ensemble_Html(const Ensemble_Picture& picture, const std::string& title, Text_Sink& first,
                         const std::string& first_path, const Page_Opener& open_page, std::string& error) {
  Html_Pages pages(title, first, first_path, open_page);
  const auto draw = [&](std::size_t from, std::size_t count, bool whole, Text_Sink& out, std::string* why) {
    return Draw_Sections(picture, from, count, whole, out, why);
  };
  // The three calls must stay in this order, and the first that fails stops the rest. The message
  // is then fetched from pages; on success error is left alone.
  if (pages.begin() && pages.add(picture.sequence.size(), draw) && pages.finish()) return true;
  error = pages.error();
  return false;
}

bool Write_Ensemble_Svg_Files(const Ensemble_Picture& picture,
                              const std::function<Text_Sink*(const std::string& file)>& open_file,
                              std::string& error) {
  for (const Kind& kind : kKinds) {
    if (!Drawn(kind, picture)) continue;
    // Starts again for each kind and is raised before use, so the parts are numbered 1, 2 and so
    // on: strip.svg, then strip.2.svg.
    std::size_t file = 0;
    const auto draw = [&](std::size_t from, std::size_t count, bool, Text_Sink& out, std::string* error) {
      return kind.render(picture, Range(from, count), true, out, error);
    };
    // A part is placed only when its sink was opened, took the text and ended well; a null sink
    // from open_file counts as a failure like the others.
    const auto place = [&](const std::string& part) {
      Text_Sink* sink = open_file(Page_Path(kind.file, ++file));
      return sink && sink->write(part.data(), part.size()) && sink->end();
    };
    if (!Draw_In_Parts(picture.sequence.size(), kPageLimit, draw, place, &error)) return false;
  }
  return true;
}

namespace {

// The renderer's view: the residues compared, in A's order, from each side.
Ensemble_Picture Side_Picture(const Ensemble_Statistics& s, const Ensemble_Comparison& c, bool side_a,
                              const std::string& name) {
  Ensemble_Picture picture;
  picture.name = name;
  picture.frames = static_cast<std::size_t>(s.frames);
  for (const Residue_Comparison& r : c.residues) {
    // The indices point into each side's own residue list. If A's residues 0 and 2 are compared
    // with B's 0 and 1, position 1 of the pictures takes A's 2 and B's 1, so both sides line up.
    const Residue_Statistics& x = s.residues[side_a ? r.index_a : r.index_b];
    picture.residues.push_back(r.label);
    picture.sequence += x.aa;
    picture.consensus += x.consensus;
    for (long long count : x.counts) picture.counts.push_back(static_cast<std::uint64_t>(count));
    // change_rate and frame_letters stay empty for a side, unlike in Picture_Of_Ensemble.
    picture.neq.push_back(x.neq);
  }
  return picture;
}

// The pictures' tooltips name the chain and the side: "chain A, ensemble B".
std::string Side_Name(const std::string& chain, const char* side) {
  // An empty chain ID would leave a gap in the tooltip, so it is spelled out, as in "(blank),
  // ensemble A".
  return (chain.empty() ? std::string("(blank)") : chain) + ", ensemble " + side;
}

}  // namespace

// a and b must be the statistics the comparison was made from, in that order, since its indices
// are looked up in them.
Comparison_Picture Picture_Of_Comparison(const Ensemble_Statistics& a, const Ensemble_Statistics& b,
                                         const Ensemble_Comparison& comparison, const std::string& chain) {
  Comparison_Picture picture;
  picture.name = chain;
  picture.a = Side_Picture(a, comparison, true, Side_Name(chain, "A"));
  picture.b = Side_Picture(b, comparison, false, Side_Name(chain, "B"));
  // Same order as both sides were built in, so jsd[i] and floor[i] belong to residue i of a and of
  // b.
  for (const Residue_Comparison& r : comparison.residues) {
    picture.jsd.push_back(r.jsd);
    picture.floor.push_back(r.floor);
  }
  return picture;
}

}  // namespace quendle
