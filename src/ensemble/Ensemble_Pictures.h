// Ensemble_Pictures: an ensemble's statistics drawn with the pictures'
// renderer: the strip of the consensus, the map of every frame (when the
// frames' letters were kept), the logo and the neq track, as one HTML page
// or as SVG files of their own.
#ifndef QUENDLE_ENSEMBLE_PICTURES_H
#define QUENDLE_ENSEMBLE_PICTURES_H

#include <string>
#include <vector>

#include "Ensemble_Statistics.h"
#include "Pictures.h"

namespace quendle {

// The renderer's view of the statistics; `name` goes into the tooltips.
Ensemble_Picture Picture_Of_Ensemble(const Ensemble_Statistics& statistics, const std::string& name);

// The whole page: a heading (`title`), then the consensus strip, the map
// (only with the frames' letters), the logo and the neq track.
void Append_Ensemble_Html(const Ensemble_Picture& picture, const std::string& title, std::string& out);

// The SVG files of `--svg DIR`: their names ("strip.svg", "map.svg",
// "logo.svg", "neq.svg"; no map without the frames' letters) and texts.
struct Ensemble_Svg {
  const char* file;
  std::string text;
};
std::vector<Ensemble_Svg> Ensemble_Svg_Files(const Ensemble_Picture& picture);

}  // namespace quendle

#endif
