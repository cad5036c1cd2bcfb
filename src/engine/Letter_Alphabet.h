// Letter_Alphabet: the 17 conformational letters as every caller counts them.
//
// Letters are 'A'..'Q' (alphabet index 0..16, letter minus 'A'); 'R' marks a
// residue without a letter (no window of four CA atoms, or a chain break).
// Per-residue counts keep 18 slots: one per letter, then one for 'R'.
// Profiles hold 17 probabilities per residue in alphabet order.
#ifndef QUENDLE_LETTER_ALPHABET_H
#define QUENDLE_LETTER_ALPHABET_H

namespace quendle {

constexpr int kLetters = 17;         // A..Q
constexpr int kCountSlots = 18;      // A..Q, then R
constexpr char kNoLetter = 'R';      // the marker of a residue without a letter

// The alphabet index of a letter, 0..16; anything else (R included) gives
// kLetters, the slot of 'R'.
constexpr int Letter_Index(char letter) {
  return letter >= 'A' && letter < 'A' + kLetters ? letter - 'A' : kLetters;
}

// The letter of an alphabet index 0..16; kLetters gives 'R'.
constexpr char Letter_At(int index) {
  return index >= 0 && index < kLetters ? static_cast<char>('A' + index) : kNoLetter;
}

}  // namespace quendle

#endif
