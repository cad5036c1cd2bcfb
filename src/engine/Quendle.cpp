#include "engine/Quendle.h"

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

#include "engine/Confo_Lett.h"
#include "engine/Pdb_Records.h"
#include "engine/Residue_Key_Set.h"

using namespace quendle::pdb_records;
using quendle::Residue_Key_Set;

// ---- residue names -----------------------------------------------------------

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
