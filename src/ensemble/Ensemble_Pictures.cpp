#include "Ensemble_Pictures.h"

namespace quendle {

Ensemble_Picture Picture_Of_Ensemble(const Ensemble_Statistics& s, const std::string& name) {
  Ensemble_Picture picture;
  picture.name = name;
  picture.frames = static_cast<std::size_t>(s.frames);
  const std::size_t n = s.residues.size();
  picture.residues.reserve(n);
  picture.sequence.reserve(n);
  picture.consensus.reserve(n);
  picture.counts.reserve(18 * n);
  picture.neq.reserve(n);
  for (const Residue_Statistics& r : s.residues) {
    picture.residues.push_back(r.label);
    picture.sequence += r.aa;
    picture.consensus += r.consensus;
    for (long long c : r.counts) picture.counts.push_back(static_cast<std::uint64_t>(c));
    picture.neq.push_back(r.neq);
  }
  if (s.has_letters) {
    picture.frame_letters.reserve(s.letters.size() * n);
    for (const std::string& frame : s.letters) picture.frame_letters += frame;
  }
  return picture;
}

void Append_Ensemble_Html(const Ensemble_Picture& picture, const std::string& title, std::string& out) {
  Append_Html_Begin(title, out);
  const Picture_Options options;
  Append_Html_Section_Begin("consensus", out);
  Render_Consensus_Strip(picture, options, false, out);
  Append_Html_Section_End(out);
  if (!picture.frame_letters.empty()) {
    Append_Html_Section_Begin("letters of every frame", out);
    Render_Map(picture, options, false, out);
    Append_Html_Section_End(out);
  }
  Append_Html_Section_Begin("logo", out);
  Render_Logo(picture, options, false, out);
  Append_Html_Section_End(out);
  Append_Html_Section_Begin("neq, the effective number of letters", out);
  Render_Neq(picture, options, false, out);
  Append_Html_Section_End(out);
  Append_Html_End(out);
}

std::vector<Ensemble_Svg> Ensemble_Svg_Files(const Ensemble_Picture& picture) {
  std::vector<Ensemble_Svg> files;
  const Picture_Options options;
  files.push_back({"strip.svg", {}});
  Render_Consensus_Strip(picture, options, true, files.back().text);
  if (!picture.frame_letters.empty()) {
    files.push_back({"map.svg", {}});
    Render_Map(picture, options, true, files.back().text);
  }
  files.push_back({"logo.svg", {}});
  Render_Logo(picture, options, true, files.back().text);
  files.push_back({"neq.svg", {}});
  Render_Neq(picture, options, true, files.back().text);
  return files;
}

}  // namespace quendle
