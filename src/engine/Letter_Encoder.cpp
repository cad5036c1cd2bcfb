/*
 * Hands a whole CA trace to the engine in a single call, with the shorter encode and the string
 * form both passing through the full encode, which checks the length and lays out the profile
 * rows.
 */
#include "engine/Letter_Encoder.h"

#include <climits>
#include <stdexcept>

namespace quendle {

// Dividing by 17 keeps n * 17 within an int as well as n; a 32-bit int gives 126322567 residues.
std::size_t Letter_Encoder::max_residues() { return static_cast<std::size_t>(INT_MAX) / kLetters; }

void Letter_Encoder::encode(const XYZ* ca, std::size_t n, char* letters, double* profile) {
  encode(ca, n, letters, profile, Trace_Geometry());
}

void Letter_Encoder::encode(const XYZ* ca, std::size_t n, char* letters, double* profile,
                            const Trace_Geometry& geometry) {
  if (n == 0) return;
  if (n > max_residues()) throw std::length_error("a trace of more than " + std::to_string(max_residues()) +
                                                  " residues cannot be encoded");
  double** rows = nullptr;
  if (profile) {
    rows_.resize(n);
    // Row pointers into the caller's flat array: residue 2 starts at entry 34.
    for (std::size_t i = 0; i < n; i++) rows_[i] = profile + i * kLetters;
    rows = rows_.data();
  }
  // The engine only reads the points; its classic signature lacks the const.
  engine_.btb_ori(geometry.distance, geometry.bend, geometry.torsion, static_cast<int>(n), const_cast<XYZ*>(ca), letters,
                  rows);
}

std::string Letter_Encoder::letters(const std::vector<XYZ>& ca) {
  std::string out(ca.size(), kNoLetter);
  // An empty trace passes null here, which is fine because encode returns at n == 0 before using
  // its pointers.
  encode(ca.data(), ca.size(), out.empty() ? nullptr : &out[0]);
  return out;
}

}  // namespace quendle
