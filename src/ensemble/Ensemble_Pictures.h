// Ensemble_Pictures: an ensemble's statistics drawn with the pictures'
// renderer: the strip of the consensus, the map of every frame (when the
// frames' letters were kept), the logo, the neq track and the change_rate
// track, as HTML pages or as SVG files of their own, written as they are
// drawn. The page's title says what was read: the files, the chain and the
// number of frames.
//
// Past kPageLimit (Picture_Pages.h) the pictures are split by residues: the
// page continues on page.2.html ... (each section then headed with its
// residues, "consensus, residues 1 to 4980"), and each SVG file on
// strip.2.svg, map.2.svg ... A run of normal size gives one page and one
// file of each picture.
#ifndef QUENDLE_ENSEMBLE_PICTURES_H
#define QUENDLE_ENSEMBLE_PICTURES_H

#include <functional>
#include <string>
#include <vector>

#include "ensemble/Ensemble_Statistics.h"
#include "pictures/Picture_Pages.h"
#include "pictures/Pictures.h"
#include "pictures/Comparison_Picture.h"
#include "ensemble/Ensemble_Comparison.h"

namespace quendle {

// The files that gave frames as the pages' titles name them: "1d3z.pdb";
// from two files "a.pdb and b.pdb"; from more "98 files, f001.pdb to
// f098.pdb" (the first and the last that gave frames, as given).
std::string Files_Named(const std::string& first_file, const std::string& last_file, long long files);

// "quendle-ensemble: 1d3z.pdb, chain A, 10 frames", the files as
// Files_Named. No chain part when `chain` is empty.
std::string Ensemble_Title(const std::string& first_file, const std::string& last_file, long long files,
                           const std::string& chain, long long frames);

// "quendle-compare: A apo.pdb, 20 frames; B holo.pdb, 10 frames; chain A",
// each side's files (`a_files`, `b_files`) as Files_Named. No chain part
// when `chain` is empty.
std::string Comparison_Title(const std::string& a_files, long long a_frames, const std::string& b_files,
                             long long b_frames, const std::string& chain);

// The renderer's view of the statistics; `name` goes into the tooltips.
Ensemble_Picture Picture_Of_Ensemble(const Ensemble_Statistics& statistics, const std::string& name);

// The renderer's view of frames known only by their letters (as the Python
// module's pictures of letter strings have them), their statistics taken by
// the accumulator: each frame follows the one before it, a frame shorter
// than the sequence has no letter past its end, a longer one is cut. The
// frames' letters are kept for the map when `keep_frames`; `residues` are
// shown as given.
Ensemble_Picture Picture_Of_Letters(const std::string& name, const std::vector<std::string>& residues,
                                    const std::string& sequence, const std::vector<std::string>& frames,
                                    bool keep_frames);

// The page(s) of --html: a heading (`title`), then the consensus strip, the
// map (only with the frames' letters), the logo, the neq and change_rate
// tracks. Page 1
// goes to `first` (at `first_path`, empty when it is not a file that can
// have more pages), later pages to `open_page`. False when a sink failed
// (its owner knows why) or the pictures could not be drawn (`error`).
bool Write_Ensemble_Html(const Ensemble_Picture& picture, const std::string& title, Text_Sink& first,
                         const std::string& first_path, const Page_Opener& open_page, std::string& error);

// The SVG files of --svg DIR: "strip.svg", "map.svg" (only with the frames'
// letters), "logo.svg", "neq.svg", "change_rate.svg", and past the limit
// "strip.2.svg" and so on; `open_file` gives the sink of each file name. False as above.
bool Write_Ensemble_Svg_Files(const Ensemble_Picture& picture,
                              const std::function<Text_Sink*(const std::string& file)>& open_file,
                              std::string& error);

// The renderer's view of a comparison: the residues compared, in A's order,
// with each side's letters; `chain` names the chain in the tooltips.
Comparison_Picture Picture_Of_Comparison(const Ensemble_Statistics& a, const Ensemble_Statistics& b,
                                         const Ensemble_Comparison& comparison, const std::string& chain);

}  // namespace quendle

#endif
