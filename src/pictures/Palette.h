// Palette: one colour per conformational letter, computed from the letter
// model's mean angle triples so that letters of similar backbone shape get
// similar colours, and the same in every picture.
//
// The colour of a letter is a point of the OKLab space (a perceptual space:
// equal distances look about equally different) in cylindrical form:
//   hue       = 150 degrees + (mean torsion - mean torsion of H), so the hue
//               turns with the torsion, one degree per degree;
//   lightness = 0.30 + 0.55 * (mean of the two mean bends - 0.82) / 0.76, so
//               straight, extended windows (small bends) are dark and tight
//               helical ones light;
//   chroma    = 0.14, lowered where needed until the colour fits in sRGB.
// The constants were chosen so that red-green colour-blind readers still see
// the letters apart: helices and strands sit at opposite ends of the
// blue-yellow axis, which dichromats keep, and lightness carries the bends.
// `R` (no letter) is a neutral grey. Colours are 8-bit sRGB.
#ifndef QUENDLE_PALETTE_H
#define QUENDLE_PALETTE_H

namespace quendle {

struct Letter_Colour {
  unsigned char r = 0, g = 0, b = 0;  // sRGB, 0..255
  char hex[8] = {0};                  // "#rrggbb"
  bool dark = false;                  // white text reads better on it than black
};

// The colour of 'A'..'Q' and of 'R'; any other byte gets the colour of 'R'.
const Letter_Colour& Colour_Of_Letter(char letter);

// An OKLab colour (lightness 0..1) and its sRGB form, each channel 0..1.
struct Oklab { double L, a, b; };
Oklab Oklab_From_Srgb(double r, double g, double b);
// False when the colour lies outside sRGB (the channels are then clamped).
bool Srgb_From_Oklab(const Oklab& c, double rgb[3]);

}  // namespace quendle

#endif
