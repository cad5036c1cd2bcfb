#include "Quendle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "Confo_Lett.h"

// ---- residue names -----------------------------------------------------------

namespace {

// The letter of a residue value, or 'X'.
int Code_Of_Value(int v) {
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
int Code_Of_Three(const char* name) {
  const int c1 = static_cast<signed char>(name[0]);
  const int c2 = static_cast<signed char>(name[1]);
  const int c3 = static_cast<signed char>(name[2]);
  return Code_Of_Value((c1 - 65) + 26 * (c2 - 65) + 676 * (c3 - 65));
}

}  // namespace

int AminoAcid_Three_To_One(const char* name) {
  if (std::strlen(name) != 3) return 'X';
  return Code_Of_Three(name);
}

namespace {

// ---- where lines come from ---------------------------------------------------

// No field a selection reads lies past column 54, so a line is kept only up to
// here; its full length is still counted.
const std::size_t kLineKeep = 64;
// Fuzz builds shrink the first chunk so that inputs of a few KiB already
// cross chunk boundaries.
#ifndef QUENDLE_READ_CHUNK
#define QUENDLE_READ_CHUNK (1 << 16)
#endif
const std::size_t kFirstChunk = QUENDLE_READ_CHUNK;
const std::size_t kChunk = 1 << 20;
const std::size_t kGrowAfter = 1 << 19;

// Hands out the lines of a file: the bytes up to each line feed (a carriage
// return before it stays in the line), and a last line without a line feed.
class Pdb_Line_Source {
public:
  ~Pdb_Line_Source() {
    if (file_) std::fclose(file_);
  }

  bool open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
      error_ = errno;
      return false;
    }
    // The chunk buffer is ours; stdio's own would only add a copy.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    // Reading starts with a small chunk, which a typical entry (read up to
    // its first TER) needs only a few of: memory a process touches for the
    // first time costs more than reading it. Past kGrowAfter bytes the
    // chunk grows to kChunk, for fewer, longer reads. The buffer is left
    // uninitialised; reads fill it.
    chunk_size_ = kFirstChunk;
    chunk_.reset(new char[chunk_size_]);
    return true;
  }

  int error() const { return error_; }

  // The next line: `data` holds min(length, kLineKeep) valid bytes. False at
  // the end of the file or on a read error (then error() is non-zero).
  bool next(const char*& data, std::size_t& length) {
    for (;;) {
      if (pos_ < end_) {
        const char* start = chunk_.get() + pos_;
        const std::size_t avail = end_ - pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        const std::size_t piece = nl ? static_cast<std::size_t>(nl - start) : avail;
        pos_ += nl ? piece + 1 : piece;
        if (nl && !carrying_) {
          data = start;
          length = piece;
          return true;
        }
        Carry(start, piece);
        if (nl) return Hand_Out_Carry(data, length);
        continue;
      }
      if (!Refill()) {
        if (error_ != 0) return false;
        if (carrying_) return Hand_Out_Carry(data, length);
        return false;
      }
    }
  }

private:
  void Carry(const char* start, std::size_t piece) {
    if (!carrying_) {
      carrying_ = true;
      carry_length_ = 0;
    }
    if (carry_length_ < kLineKeep) {
      const std::size_t room = kLineKeep - carry_length_;
      std::memcpy(carry_ + carry_length_, start, piece < room ? piece : room);
    }
    carry_length_ += piece;
  }

  bool Hand_Out_Carry(const char*& data, std::size_t& length) {
    carrying_ = false;
    data = carry_;
    length = carry_length_;
    return true;
  }

  bool Refill() {
    if (eof_) return false;
    if (chunk_size_ < kChunk && bytes_read_ >= kGrowAfter) {
      chunk_.reset(new char[kChunk]);
      chunk_size_ = kChunk;
    }
    const std::size_t got = std::fread(chunk_.get(), 1, chunk_size_, file_);
    pos_ = 0;
    end_ = got;
    bytes_read_ += got;
    if (got < chunk_size_) {
      if (std::ferror(file_)) {
        error_ = errno != 0 ? errno : EIO;
        return false;
      }
      eof_ = true;
    }
    return got > 0;
  }

  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> chunk_;
  std::size_t chunk_size_ = 0;
  std::size_t bytes_read_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  int error_ = 0;
  bool carrying_ = false;
  std::size_t carry_length_ = 0;
  char carry_[kLineKeep];
};

// ---- the line rules ----------------------------------------------------------

// Columns (0-based start) of the fields a selection reads.
const std::size_t kAtomNameMiddle = 13;
const std::size_t kResidueName = 17;
const std::size_t kResidueKey = 21;
const std::size_t kResidueKeyWidth = 6;
const std::size_t kCoordinate[3] = {30, 38, 46};
const std::size_t kCoordinateWidth = 8;
// Shortest ATOM/HETATM line that reaches the atom name, and shortest CA record
// that reaches the start of its z field: anything shorter is malformed.
const std::size_t kCandidateMinimum = 13;
const std::size_t kCaRecordMinimum = 46;

enum class Line_Kind { Skip, Stop, Ca_Record, Malformed };

Line_Kind Classify_Line(const char* s, std::size_t len, std::size_t& needed) {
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
std::uint64_t Residue_Key(const char* s) {
  std::uint64_t key = 0;
  for (std::size_t k = 0; k < kResidueKeyWidth; k++)
    key = (key << 8) | static_cast<unsigned char>(s[kResidueKey + k]);
  return key;
}

// Set of residue keys seen in one pass. Files almost always number their
// residues upwards, and then each key, read as a big-endian integer, is
// greater than every key before it (blanks sort before digits, digits before
// letters, so "   9" < "  10" < "9999" < "A000" and "  52 " < "  52A"). Such
// keys need no look-up: they are new. They are kept as ascending runs of
// equally spaced keys (a run of residues 1 ... 9 is one start, one step and a
// count), which takes a tenth of the memory of the keys themselves; any other
// key is looked up in those runs by binary search and in a hash table that
// holds the keys that came out of order.
class Residue_Key_Set {
public:
  // True when the key was not there before (and now is).
  bool insert(std::uint64_t key) {
    // Every key in the table is below the last key of the runs, so a key
    // above it is new everywhere.
    if (runs_.empty() || key > last_) {
      if (!runs_.empty() && (runs_.back().count == 1 || key - last_ == runs_.back().step)) {
        Run& run = runs_.back();
        if (run.count == 1) run.step = key - last_;
        run.count++;
      } else {
        runs_.push_back(Run{key, 0, 1});
      }
      last_ = key;
      return true;
    }
    if (In_Runs(key)) return false;
    return out_of_order_.insert(key);
  }

private:
  // start, start + step, ... start + (count - 1) * step; step is 0 while
  // count is 1.
  struct Run {
    std::uint64_t start;
    std::uint64_t step;
    std::uint64_t count;
  };

  bool In_Runs(std::uint64_t key) const {
    // The last run starting at or below the key.
    auto after = std::upper_bound(runs_.begin(), runs_.end(), key,
                                  [](std::uint64_t k, const Run& run) { return k < run.start; });
    if (after == runs_.begin()) return false;
    const Run& run = *(after - 1);
    const std::uint64_t offset = key - run.start;
    if (offset == 0) return true;
    return run.step != 0 && offset % run.step == 0 && offset / run.step < run.count;
  }

  // Open addressing on 48-bit keys: a value with high bits set marks an
  // empty slot.
  class Hash_Set {
  public:
    bool insert(std::uint64_t key) {
      if (slots_.empty()) {
        slots_.assign(64, kEmpty);
        mask_ = 63;
      }
      std::size_t i = Slot_Of(key);
      while (slots_[i] != kEmpty) {
        if (slots_[i] == key) return false;
        i = (i + 1) & mask_;
      }
      slots_[i] = key;
      if (++size_ * 2 > slots_.size()) Grow();
      return true;
    }

  private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    std::size_t Slot_Of(std::uint64_t key) const {
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
    }

    void Grow() {
      std::vector<std::uint64_t> old(slots_.size() * 2, kEmpty);
      old.swap(slots_);
      mask_ = slots_.size() - 1;
      for (std::uint64_t key : old) {
        if (key == kEmpty) continue;
        std::size_t i = Slot_Of(key);
        while (slots_[i] != kEmpty) i = (i + 1) & mask_;
        slots_[i] = key;
      }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
  };

  std::vector<Run> runs_;
  std::uint64_t last_ = 0;  // the greatest key of the runs
  Hash_Set out_of_order_;
};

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
double Coordinate_Field(const char* s, std::size_t len, std::size_t start) {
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

void Store_Residue(const char* s, std::size_t len, XYZ& point, char& code) {
  // The name field as a string: shorter than three characters when it holds
  // a NUL, and then 'X'.
  const char* name = s + kResidueName;
  const bool has_nul = name[0] == '\0' || name[1] == '\0' || name[2] == '\0';
  code = static_cast<char>(has_nul ? 'X' : Code_Of_Three(name));
  point.x = Coordinate_Field(s, len, kCoordinate[0]);
  point.y = Coordinate_Field(s, len, kCoordinate[1]);
  point.z = Coordinate_Field(s, len, kCoordinate[2]);
}

}  // namespace

// ---- the passes ------------------------------------------------------------------

Pdb_Read_Result Read_CA_Trace(const std::string& path, XYZ* points, char* sequence, int capacity) {
  Pdb_Read_Result result;
  Pdb_Line_Source source;
  if (!source.open(path)) {
    result.status = Pdb_Read_Status::Cannot_Open;
    result.error_number = source.error();
    return result;
  }
  const bool loading = sequence != nullptr;
  Residue_Key_Set keys;
  const char* line = nullptr;
  std::size_t len = 0;
  long long line_number = 0;
  while (source.next(line, len)) {
    line_number++;
    std::size_t needed = 0;
    const Line_Kind kind = Classify_Line(line, len, needed);
    if (kind == Line_Kind::Stop) break;
    if (kind == Line_Kind::Skip) continue;
    if (kind == Line_Kind::Malformed) {
      result.status = Pdb_Read_Status::Line_Too_Short;
      result.line_number = line_number;
      result.line_length = len;
      result.needed_length = needed;
      return result;
    }
    if (!keys.insert(Residue_Key(line))) continue;
    if (result.count >= capacity) {
      result.status = Pdb_Read_Status::Over_Capacity;
      return result;
    }
    if (loading) Store_Residue(line, len, points[result.count], sequence[result.count]);
    result.count++;
  }
  if (source.error() != 0) {
    result.status = Pdb_Read_Status::Read_Failed;
    result.error_number = source.error();
    return result;
  }
  if (loading) sequence[result.count] = '\0';
  return result;
}

std::string Describe_Pdb_Failure(const std::string& path, const Pdb_Read_Result& result) {
  char text[256];
  switch (result.status) {
    case Pdb_Read_Status::Ok:
      return std::string();
    case Pdb_Read_Status::Cannot_Open:
      return "pdbfile " + path + " not found!!\n";
    case Pdb_Read_Status::Read_Failed:
      return "pdbfile " + path + " cannot be read: " + std::strerror(result.error_number) + " \n";
    case Pdb_Read_Status::Line_Too_Short:
      std::snprintf(text, sizeof text,
                    " line %lld is too short: %zu characters where an %s needs at least %zu \n",
                    result.line_number, result.line_length,
                    result.needed_length == kCaRecordMinimum ? "ATOM/HETATM CA record"
                                                             : "ATOM/HETATM record",
                    result.needed_length);
      return "pdbfile " + path + text;
    case Pdb_Read_Status::Over_Capacity:
      if (result.count == INT_MAX)
        return "pdbfile " + path + " holds more residues than one run can take (" +
               std::to_string(INT_MAX) + ") \n";
      return "pdbfile " + path + " changed while being read: more than " +
             std::to_string(result.count) + " residues on the second reading \n";
  }
  return std::string();
}

namespace {
[[noreturn]] void Fail_With(const std::string& message) {
  std::fprintf(stderr, "%s", message.c_str());
  std::exit(-1);
}
}  // namespace

int Get_PDB_File_Len(const std::string& path) {
  const Pdb_Read_Result result = Read_CA_Trace(path, nullptr, nullptr, INT_MAX);
  if (result.status != Pdb_Read_Status::Ok) Fail_With(Describe_Pdb_Failure(path, result));
  return result.count;
}

int Load_CA_From_PDB(const std::string& path, XYZ* points, char* sequence) {
  const Pdb_Read_Result result = Read_CA_Trace(path, points, sequence, INT_MAX);
  if (result.status == Pdb_Read_Status::Cannot_Open) return 0;
  if (result.status != Pdb_Read_Status::Ok) Fail_With(Describe_Pdb_Failure(path, result));
  return result.count;
}

// ---- the run -------------------------------------------------------------------

namespace {

int Print_Usage() {
  std::fprintf(stderr, "Version: 1.00 \n");
  std::fprintf(stderr, "Quendle <pdb_file> <out_file> \n");
  std::fprintf(stderr, "[note1]: the first row in out_file is amino acid, \n");
  std::fprintf(stderr, "         the second row in out_file is conformational letter (CLE). \n");
  std::fprintf(stderr, "[note2]: the 'R' symbol in CLE string indicates a null state. \n");
  return 255;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s", message.c_str());
  return 255;
}

// Writes the two rows; the file is opened only now, so no earlier failure
// creates or truncates it.
int Write_Rows(const std::string& out_path, const std::vector<char>& sequence,
               const std::vector<char>& letters, int n) {
  std::string text;
  text.reserve(2 * static_cast<std::size_t>(n) + 2);
  text.append(sequence.data(), static_cast<std::size_t>(n));
  text.push_back('\n');
  text.append(letters.data(), static_cast<std::size_t>(n));
  text.push_back('\n');

  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (!out) return Fail("out_file " + out_path + " cannot be opened: " + std::strerror(errno) + " \n");
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  int error = written ? 0 : errno;
  if (std::fclose(out) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (!written && error == 0) error = EIO;
  if (error != 0) {
    // What did reach the file would pass for a result: remove it. Only a
    // regular file, never a device such as /dev/full.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(out_path, ignored)) std::remove(out_path.c_str());
    return Fail("out_file " + out_path + " cannot be written: " + std::strerror(error) + " \n");
  }
  return 0;
}

int Run(int argc, char** argv) {
  if (argc <= 2) return Print_Usage();
  const std::string pdb_path = argv[1];
  const std::string out_path = argv[2];

  const Pdb_Read_Result counted = Read_CA_Trace(pdb_path, nullptr, nullptr, INT_MAX);
  if (counted.status != Pdb_Read_Status::Ok) return Fail(Describe_Pdb_Failure(pdb_path, counted));
  const int n = counted.count;
  if (n <= 0) return Fail("pdbfile " + pdb_path + " length is zero \n");

  std::vector<XYZ> points(static_cast<std::size_t>(n));
  std::vector<char> sequence(static_cast<std::size_t>(n) + 1);
  const Pdb_Read_Result loaded = Read_CA_Trace(pdb_path, points.data(), sequence.data(), n);
  if (loaded.status == Pdb_Read_Status::Cannot_Open)
    return Fail("pdbfile " + pdb_path + " could not be opened again for loading: " +
                std::strerror(loaded.error_number) + " \n");
  if (loaded.status != Pdb_Read_Status::Ok) return Fail(Describe_Pdb_Failure(pdb_path, loaded));
  if (loaded.count != n)
    return Fail("pdbfile " + pdb_path + " changed while being read: " + std::to_string(n) +
                " residues counted, " + std::to_string(loaded.count) + " on the second reading \n");

  std::vector<char> letters(static_cast<std::size_t>(n) + 1);
  Confo_Lett engine;
  engine.btb_ori(nullptr, nullptr, nullptr, n, points.data(), letters.data(), nullptr);
  letters[static_cast<std::size_t>(n)] = '\0';
  return Write_Rows(out_path, sequence, letters, n);
}

}  // namespace

int Quendle_Run(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return Fail(std::string("Quendle: out of memory for ") + (argc > 1 ? argv[1] : "the input") + " \n");
  }
}
