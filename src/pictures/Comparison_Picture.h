// Comparison_Picture: two ensembles of one chain drawn residue over
// residue: for each row of residues, A's and B's consensus strips, the
// divergence track, and A's and B's logos, every picture with the same
// columns (12 units a residue from x = 44), so that a residue stands in one
// column down the page.
//
//   jsd track   per residue a bar as tall as the Jensen-Shannon divergence
//               between the two ensembles' letter shares (0 to 1 bit, 60
//               units a bit), coloured by B's consensus letter, and the noise
//               floor as a red line over its right two thirds; a residue without a
//               divergence (NaN) gets a grey stub, a floor that is NaN no line.
// Lengths are SVG user units (CSS pixels).
#ifndef QUENDLE_COMPARISON_PICTURE_H
#define QUENDLE_COMPARISON_PICTURE_H

#include <string>
#include <vector>

#include "pictures/Picture_Pages.h"
#include "pictures/Pictures.h"

namespace quendle {

struct Comparison_Picture {
  std::string name;          // shown in the jsd tooltips
  Ensemble_Picture a, b;     // the residues compared, in the same order
  std::vector<double> jsd;   // per residue, bits; NaN where there is none
  std::vector<double> floor; // per residue, bits; NaN where there is none
};

// The jsd track as one <svg> element (class "quendle-jsd"), wrapped into rows
// of options.per_row residues. False (nothing written) when the data do not
// fit together, or when a sink refuses a piece.
bool Render_Jsd(const Comparison_Picture& picture, const Picture_Options& options, bool standalone,
                std::string& out, std::string* error = nullptr);
bool Render_Jsd(const Comparison_Picture& picture, const Picture_Options& options, bool standalone,
                Text_Sink& out, std::string* error = nullptr);

// The sections of the page (below), all in `out`, for a page of the
// caller's own (Jupyter).
bool Render_Comparison_Sections(const Comparison_Picture& picture, std::string& out, std::string* error = nullptr);

// The page(s) of quendle-compare --html: a heading (`title`), then per row of
// 60 residues a section with A's consensus strip, B's, the jsd track, A's
// logo and B's. Pages as Html_Pages makes them (Picture_Pages.h). False when
// a sink failed (its owner knows why) or the pictures could not be drawn
// (`error`).
bool Write_Comparison_Html(const Comparison_Picture& picture, const std::string& title, Text_Sink& first,
                           const std::string& first_path, const Page_Opener& open_page, std::string& error);

}  // namespace quendle

#endif
