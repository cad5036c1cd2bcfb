// Pdb_Records: the fixed-column rules of PDB ATOM/HETATM records that every
// PDB reader shares: which lines stop the reading, which are CA records, the
// residue key (columns 22-27) and the coordinate fields (Å, converted as
// strtod converts them).
#ifndef QUENDLE_PDB_RECORDS_H
#define QUENDLE_PDB_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/XYZ.h"

namespace quendle {
namespace pdb_records {

// The letter of a residue value, or 'X'.
inline int Code_Of_Value(int v) {
  switch (v) {
    case 286: return 'A';    // ALA
    case 12794: return 'C';  // CYS
    case 10608: return 'D';  // ASP
    case 13812: return 'E';  // GLU
    case 2901: return 'F';   // PHE
    case 16516: return 'G';  // GLY
    case 12383: return 'H';  // HIS
    case 2998: return 'I';   // ILE
    case 12803: return 'K';  // LYS
    case 13635: return 'L';  // LEU
    case 12960: return 'M';  // MET
    case 9256: return 'N';   // ASN
    case 9921: return 'P';   // PRO
    case 9080: return 'Q';   // GLN
    case 4498: return 'R';   // ARG
    case 11614: return 'S';  // SER
    case 11693: return 'T';  // THR
    case 7457: return 'V';   // VAL
    case 10601: return 'W';  // TRP
    case 12135: return 'Y';  // TYR
    default: return 'X';
  }
}

// The code of three name characters that hold no NUL. Characters count as
// signed 8-bit codes; the value alone decides, so a name of other characters
// with a listed value gets that letter.
inline int Code_Of_Three(const char* name) {
  const int c1 = static_cast<signed char>(name[0]);
  const int c2 = static_cast<signed char>(name[1]);
  const int c3 = static_cast<signed char>(name[2]);
  return Code_Of_Value((c1 - 65) + 26 * (c2 - 65) + 676 * (c3 - 65));
}

// Columns (0-based start) of the fields a selection reads.
inline constexpr std::size_t kAtomNameMiddle = 13;
inline constexpr std::size_t kResidueName = 17;
inline constexpr std::size_t kResidueKey = 21;
inline constexpr std::size_t kResidueKeyWidth = 6;
inline constexpr std::size_t kCoordinate[3] = {30, 38, 46};
inline constexpr std::size_t kCoordinateWidth = 8;
// Shortest ATOM/HETATM line that reaches the atom name, and shortest CA record
// that reaches the start of its z field: anything shorter is malformed.
inline constexpr std::size_t kCandidateMinimum = 13;
inline constexpr std::size_t kCaRecordMinimum = 46;

enum class Line_Kind { Skip, Stop, Ca_Record, Malformed };

inline Line_Kind Classify_Line(const char* s, std::size_t len, std::size_t& needed) {
  if (len < 3) return Line_Kind::Skip;
  if ((s[0] == 'T' && s[1] == 'E' && s[2] == 'R') || (s[0] == 'E' && s[1] == 'N' && s[2] == 'D'))
    return Line_Kind::Stop;
  if (len == 3) return Line_Kind::Skip;
  if (std::memcmp(s, "ATOM", 4) != 0 && std::memcmp(s, "HETA", 4) != 0) return Line_Kind::Skip;
  if (len < kCandidateMinimum) {
    needed = kCandidateMinimum;
    return Line_Kind::Malformed;
  }
  // The middle of the atom name: a line of 13 or 14 characters has less than
  // the two characters of "CA" there.
  if (len < kAtomNameMiddle + 2 || s[kAtomNameMiddle] != 'C' || s[kAtomNameMiddle + 1] != 'A')
    return Line_Kind::Skip;
  if (len < kCaRecordMinimum) {
    needed = kCaRecordMinimum;
    return Line_Kind::Malformed;
  }
  return Line_Kind::Ca_Record;
}

// The residue key (columns 22-27) packed into one integer; a CA record always
// reaches past it, so every key has its full six bytes.
inline std::uint64_t Residue_Key(const char* s) {
  std::uint64_t key = 0;
  for (std::size_t k = 0; k < kResidueKeyWidth; k++)
    key = (key << 8) | static_cast<unsigned char>(s[kResidueKey + k]);
  return key;
}

// A field cut by its columns (as far as the line reaches) and converted like
// strtod: leading white space skipped, the longest number prefix taken, 0 when
// there is none.
//
// Coordinates are nearly always blanks, an optional sign and a plain decimal
// that fills the rest of the field ("  27.340"). Such a field is m / 10^k with
// m below 10^8 and k at most 7: both are exact doubles, so the one rounding of
// the division gives the correctly rounded value, which is what strtod
// returns (and the sign is applied exactly afterwards, "-0.000" giving -0).
// Every other field (other white space, trailing characters, exponents, hex,
// inf, nan, no digits) goes to strtod itself.
inline double Coordinate_Field(const char* s, std::size_t len, std::size_t start) {
  static const double kPowerOfTen[kCoordinateWidth] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  std::size_t width = 0;
  if (len > start) width = len - start < kCoordinateWidth ? len - start : kCoordinateWidth;
  const char* p = s + start;
  const char* const end = p + width;
  while (p < end && *p == ' ') p++;
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) p++;
  std::uint32_t mantissa = 0;
  int digits = 0;
  int decimals = 0;
  bool point = false;
  for (; p < end; p++) {
    const unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (d <= 9) {
      mantissa = mantissa * 10 + d;
      digits++;
      decimals += point;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (p == end && digits > 0) {
    const double magnitude = static_cast<double>(mantissa) / kPowerOfTen[decimals];
    return negative ? -magnitude : magnitude;
  }
  char field[kCoordinateWidth + 1];
  std::memcpy(field, s + start, width);
  field[width] = '\0';
  return std::strtod(field, nullptr);
}

inline void Store_Residue(const char* s, std::size_t len, XYZ& point, char& code) {
  // The name field as a string: shorter than three characters when it holds
  // a NUL, and then 'X'.
  const char* name = s + kResidueName;
  const bool has_nul = name[0] == '\0' || name[1] == '\0' || name[2] == '\0';
  code = static_cast<char>(has_nul ? 'X' : Code_Of_Three(name));
  point.x = Coordinate_Field(s, len, kCoordinate[0]);
  point.y = Coordinate_Field(s, len, kCoordinate[1]);
  point.z = Coordinate_Field(s, len, kCoordinate[2]);
}

}  // namespace pdb_records
}  // namespace quendle

#endif
