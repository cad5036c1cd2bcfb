/*
 * Opens an index directory as an SQLite catalogue plus read-only file mappings, and checks that
 * the two agree before segments are used through raw pointers. Opening goes from the catalogue to
 * its lists of files and segments, then maps, checksums and checks each segment's files, and last
 * prepares the chain look-up. State holds all of this, and its mappings own the memory the
 * segments point into. Later chain look-ups share one prepared statement, so they must not
 * overlap. Failures leave their text in error_.
 */
#include "search/Search_Index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "search/Catalogue.h"
#include "search/Checksum.h"
#include "search/Index_Format.h"

namespace quendle {

namespace {

// Owns one mapping and unmaps it on destruction. It is held by pointer and not copied, as a copy
// would unmap the same memory twice. An empty file keeps data null.
struct Mapped_File {
  void* data = nullptr;
  std::size_t size = 0;
  ~Mapped_File() {
    if (data) ::munmap(data, size);
  }
};

// Reads the lowest byte first in memory, whatever the alignment or the processor's byte order:
// bytes 2C 01 followed by six zeros give 300.
std::uint64_t Get_U64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int b = 7; b >= 0; b--) v = (v << 8) | p[b];
  return v;
}
std::uint32_t Get_U32(const unsigned char* p) {
  // Each byte is widened before its shift, as a byte of 128 or more shifted by 24 would not fit a
  // signed int.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Finds the first start beyond the position and steps back one. With starts 0, 120, 200, position
// 120 gives index 2 and so chain 1. Empty chains, which share a start with the next one, are
// passed over. The position must be below the segment's residue count: at the count itself the
// result is `chains`, which is no chain.
std::uint64_t Index_Segment::chain_at(std::uint32_t position) const {
  const std::uint32_t* end = chain_starts + chains + 1;
  return static_cast<std::uint64_t>(std::upper_bound(chain_starts, end, position) - chain_starts) - 1;
}

// Members are destroyed in reverse order, so chain_row goes before the db it was prepared on.
struct Search_Index::State {
  std::string path;
  Sqlite_Database db;
  Sqlite_Statement chain_row;
  int seed_length = 0;
  std::vector<Index_Segment> segments;
  // Held by pointer so that a Mapped_File stays at its address while the vector grows: open keeps
  // plain pointers to earlier files as it maps later ones.
  std::vector<std::unique_ptr<Mapped_File>> maps;
  std::vector<Index_File_Info> files;

  // Returns false in every case, so that a check can report and fail in one return statement.
  bool Damaged(const std::string& what, std::string& error) const {
    error = path + ": damaged index: " + what;
    return false;
  }
  bool Check_Directory(std::string& error) const;
  bool Open_Catalogue(std::string& error);
  bool Read_Tables(std::string& error);
  bool Map_File(std::uint64_t segment, Segment_File kind, int threads, std::string& error);
  bool Check_Size(int fd, const Index_File_Info& info, std::string& error) const;
  bool Map(int fd, const Index_File_Info& info, Segment_File kind, std::string& error);
  bool Check_Sum(const Index_File_Info& info, int threads, std::string& error) const;
  bool Place_Tables(Index_Segment& segment, const Mapped_File* const mapped[3], std::string& error) const;
  bool Check_Tables(const Index_Segment& segment, std::string& error) const;
};

// INDEX is a directory with a catalogue in it.
bool Search_Index::State::Check_Directory(std::string& error) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = path + ": " + (errno == ENOENT ? std::string("no such index") : std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = path + ": not an index (not a directory)";
    return false;
  }
  // Tests only that the catalogue exists; whether it can be read shows when it is opened.
  if (::access((path + "/" + kCatalogueName).c_str(), F_OK) != 0) {
    error = path + ": not an index (no " + kCatalogueName + ")";
    return false;
  }
  return true;
}

// The catalogue opened read-only, of this format version, with its seed length.
bool Search_Index::State::Open_Catalogue(std::string& error) {
  const std::string catalogue = path + "/" + kCatalogueName;
  std::string why;
  if (!db.open(catalogue, false, false, /*immutable=*/true)) {
    error = catalogue + ": damaged or unreadable (SQLite: " + db.error() + ")";
    return false;
  }
  if (!Check_Catalogue_Version(db, why)) {
    error = catalogue + ": " + why;
    return false;
  }
  // Hits look their chains up all over the catalogue: read through a
  // mapping, its pages are not copied for each look. Without it (SQLite
  // built without mappings), the same rows come by reads.
  db.exec("PRAGMA mmap_size = 1099511627776");
  // Text that does not start with a number gives 0, which the range check refuses. The length must
  // be settled here because it sizes the seed table in both table checks.
  seed_length = std::atoi(Meta_Value(db, "seed_length").c_str());
  if (seed_length < 1 || seed_length > 6) return Damaged("seed length out of range", error);
  return true;
}

// The catalogue's lists of files and of segments.
bool Search_Index::State::Read_Tables(std::string& error) {
  Sqlite_Statement rows;
  if (!db.prepare("SELECT name, content, bytes, checksum FROM files ORDER BY segment, name", rows))
    return Damaged("SQLite: " + db.error(), error);
  for (int rc; (rc = rows.step()) == SQLITE_ROW;)
    files.push_back({rows.text(0), rows.text(1), static_cast<std::uint64_t>(rows.integer(2)), rows.text(3)});
  // Search_Hit::segment is an index into this list, not an id, so ordering by id also fixes the
  // order of hits with equal RMSD.
  if (!db.prepare("SELECT id, residues, chains, first_chain FROM segments ORDER BY id", rows))
    return Damaged("SQLite: " + db.error(), error);
  for (int rc; (rc = rows.step()) == SQLITE_ROW;) {
    Index_Segment segment;
    segment.id = static_cast<std::uint64_t>(rows.integer(0));
    segment.residues = static_cast<std::uint64_t>(rows.integer(1));
    segment.chains = static_cast<std::uint64_t>(rows.integer(2));
    // The catalogue id of the segment's first chain; chain_window adds a chain's index to it. The
    // table pointers are filled later, by Place_Tables.
    segment.first_chain = rows.integer(3);
    segments.push_back(segment);
  }
  return true;
}

// One of a segment's files, checked against its catalogue row and mapped
// (the last of `maps`).
bool Search_Index::State::Map_File(std::uint64_t segment, Segment_File kind, int threads, std::string& error) {
  const std::string name = Segment_File_Name(segment, kind);
  const auto info =
      std::find_if(files.begin(), files.end(), [&](const Index_File_Info& f) { return f.name == name; });
  // A file that is on disk but not listed is refused too, as there would be no size or checksum to
  // hold it to.
  if (info == files.end()) return Damaged("the catalogue lists no " + name, error);
  // The descriptor is needed only until the mapping exists, which outlives it, so it is closed on
  // success and failure alike.
  const int fd = ::open((path + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Damaged(name + ": " + std::strerror(errno), error);
  // The size first: a mapping past a file's end faults when read.
  const bool ok = Check_Size(fd, *info, error) && Map(fd, *info, kind, error) && Check_Sum(*info, threads, error);
  ::close(fd);
  return ok;
}

bool Search_Index::State::Map(int fd, const Index_File_Info& info, Segment_File kind, std::string& error) {
  std::unique_ptr<Mapped_File> map(new Mapped_File);
  map->size = static_cast<std::size_t>(info.bytes);
  // mmap refuses a length of zero. An empty file therefore gets no mapping but still an entry in
  // maps, because Check_Sum and open take the last entry as the file just handled.
  if (map->size > 0) {
    // Populated at once: the checksum reads every page, in fewer faults.
    void* p = ::mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    // MAP_FAILED is not null, so data is set only after this test; otherwise the destructor would
    // try to unmap it.
    if (p == MAP_FAILED) return Damaged(info.name + ": cannot map: " + std::strerror(errno), error);
    map->data = p;
    // The letters and the seed tables are read by every search, and whole
    // by a scan: ask for them ahead. Coordinates are read where candidates
    // fall, and are left to the page cache.
    if (kind != Segment_File::Coords) ::madvise(p, map->size, MADV_WILLNEED);
  }
  maps.push_back(std::move(map));
  return true;
}

// The file holds the bytes its catalogue row gives.
bool Search_Index::State::Check_Size(int fd, const Index_File_Info& info, std::string& error) const {
  // Zeroed so that the message has a defined size to print when fstat itself fails.
  struct stat fs = {};
  if (::fstat(fd, &fs) != 0 || static_cast<std::uint64_t>(fs.st_size) != info.bytes)
    return Damaged(info.name + " holds " + std::to_string(fs.st_size) + " bytes, the catalogue says " +
                       std::to_string(info.bytes),
                   error);
  return true;
}

// The file just mapped matches its checksum: hashed where it is mapped, its
// pages are in place for the search too.
bool Search_Index::State::Check_Sum(const Index_File_Info& info, int threads, std::string& error) const {
  // Relies on running straight after Map, while the last entry is still this file.
  const Mapped_File& map = *maps.back();
  const std::uint64_t checksum =
      Memory_Checksum(static_cast<const unsigned char*>(map.data), map.size, threads);
  if (Checksum_Text(checksum) != info.checksum) return Damaged(info.name + " does not match its checksum", error);
  return true;
}

// The segment's arrays placed in its mapped files (coordinates, letters,
// seeds), once their sizes and the seeds' header agree with the catalogue.
bool Search_Index::State::Place_Tables(Index_Segment& segment, const Mapped_File* const mapped[3],
                                       std::string& error) const {
  const std::uint64_t n = segment.residues, table = Seed_Table_Size(seed_length);
  const std::string seeds_name = Segment_File_Name(segment.id, Segment_File::Seeds);
  // Three 4-byte floats and one letter per residue: 1000 residues need exactly 12000 and 1000
  // bytes.
  if (mapped[0]->size != 12 * n || mapped[1]->size != n)
    return Damaged("segment " + std::to_string(segment.id) + " sizes disagree", error);
  const unsigned char* seeds = static_cast<const unsigned char*>(mapped[2]->data);
  // The seeds file is a header, the chain starts, the seed starts and then the postings, in 4-byte
  // entries. Both start arrays have one extra entry as an end mark, so item c runs from start c up
  // to start c + 1; 2 chains take 3 entries, 12 bytes.
  const std::uint64_t fixed = kSeedsHeaderBytes + 4 * (segment.chains + 1) + 4 * (table + 1);
  // The size is tested first: the later terms read the header and rely on its bytes being there.
  if (mapped[2]->size < fixed || std::memcmp(seeds, kSeedsMagic, 8) != 0 ||
      Get_U32(seeds + 8) != static_cast<std::uint32_t>(kIndexFormatVersion) ||
      Get_U32(seeds + 12) != static_cast<std::uint32_t>(seed_length) || Get_U64(seeds + 16) != n ||
      Get_U64(seeds + 24) != segment.chains)
    return Damaged(seeds_name + " disagrees with the catalogue", error);
  segment.posting_count = Get_U64(seeds + 32);
  // An exact match, so the posting count read from the file cannot reach past the mapping, and no
  // bytes are left over.
  if (mapped[2]->size != fixed + 4 * segment.posting_count) return Damaged(seeds_name + " has the wrong size", error);
  segment.coords = static_cast<const float*>(mapped[0]->data);
  segment.letters = static_cast<const char*>(mapped[1]->data);
  // The arrays are used in place, in the processor's own byte order, unlike the header fields. A
  // mapping starts on a page boundary, so they are aligned as long as the header's size is a
  // multiple of 4.
  segment.chain_starts = reinterpret_cast<const std::uint32_t*>(seeds + kSeedsHeaderBytes);
  segment.seed_starts = segment.chain_starts + segment.chains + 1;
  segment.postings = segment.seed_starts + table + 1;
  return true;
}

// The tables are read without bounds checks: they must hold together.
bool Search_Index::State::Check_Tables(const Index_Segment& segment, std::string& error) const {
  const std::uint64_t n = segment.residues, table = Seed_Table_Size(seed_length);
  const std::string inconsistent = Segment_File_Name(segment.id, Segment_File::Seeds) + " is inconsistent";
  // With the first entry 0, the last equal to the total and no entry below the one before it, each
  // range lies inside its array. The two loops below supply the last condition; equal neighbours
  // are allowed and mean an empty range.
  if (segment.chain_starts[0] != 0 || segment.chain_starts[segment.chains] != n || segment.seed_starts[0] != 0 ||
      segment.seed_starts[table] != segment.posting_count)
    return Damaged(inconsistent, error);
  for (std::uint64_t c = 0; c < segment.chains; c++)
    if (segment.chain_starts[c + 1] < segment.chain_starts[c]) return Damaged(inconsistent, error);
  for (std::uint64_t c = 0; c < table; c++)
    if (segment.seed_starts[c + 1] < segment.seed_starts[c]) return Damaged(inconsistent, error);
  // The two scans below run over every residue at every opening: written
  // without branches, the compiler takes many bytes at a time.
  unsigned char furthest = 0;  // from 'A'
  // The subtraction wraps in 8 bits, so one maximum catches bytes on both sides of the alphabet:
  // '@' becomes 255 and 'S' becomes 18, both above the 17 of 'R'.
  for (std::uint64_t i = 0; i < n; i++)
    furthest = std::max(furthest, static_cast<unsigned char>(static_cast<unsigned char>(segment.letters[i]) - 'A'));
  if (furthest > 'R' - 'A')
    return Damaged(Segment_File_Name(segment.id, Segment_File::Letters) + " holds a byte that is no letter", error);
  const std::uint64_t k = static_cast<std::uint64_t>(seed_length);
  // Must come before n - k is formed below, which would wrap to a huge number if n were smaller.
  if (segment.posting_count > 0 && n < k) return Damaged(inconsistent, error);
  std::uint32_t last_start = 0;
  for (std::uint64_t p = 0; p < segment.posting_count; p++) last_start = std::max(last_start, segment.postings[p]);
  // A k-mer at p covers p to p + k - 1, so with 100 residues and k = 4 the last start allowed is
  // 96.
  if (segment.posting_count > 0 && last_start > n - k) return Damaged(inconsistent, error);
  return true;
}

// State is defined in this file, so the code that creates and destroys it has to be here too.
Search_Index::Search_Index() : state_(new State) {}
Search_Index::~Search_Index() = default;

int Search_Index::seed_length() const { return state_->seed_length; }
const std::vector<Index_Segment>& Search_Index::segments() const { return state_->segments; }

// Call it once per object, since files, segments and mappings are added to the lists without
// clearing them. After a failure those lists may be partly filled and are not fit for searching.
bool Search_Index::open(const std::string& path, int threads) {
  State& s = *state_;
  s.path = path;
  if (!(s.Check_Directory(error_) && s.Open_Catalogue(error_) && s.Read_Tables(error_))) return false;
  // Every file mapped and checked, then each segment's tables.
  for (Index_Segment& segment : s.segments) {
    // Indexed by the value of Segment_File; Place_Tables expects coordinates at 0, letters at 1
    // and seeds at 2.
    const Mapped_File* mapped[3];
    for (Segment_File kind : {Segment_File::Coords, Segment_File::Letters, Segment_File::Seeds}) {
      if (!s.Map_File(segment.id, kind, threads, error_)) return false;
      mapped[static_cast<int>(kind)] = s.maps.back().get();
    }
    if (!(s.Place_Tables(segment, mapped, error_) && s.Check_Tables(segment, error_))) return false;
  }
  // chain_window reads these columns by number, so their order here and the numbers there must
  // change together.
  if (!s.db.prepare("SELECT chains.id, sources.path, model, chain, length, residues, sequence, letters"
                    " FROM chains JOIN sources ON sources.id = chains.source WHERE chains.id = ?",
                    s.chain_row))
    return s.Damaged("SQLite: " + s.db.error(), error_);
  return true;
}

bool Search_Index::chain(std::size_t segment, std::uint64_t index, Index_Chain& out) {
  // The largest possible count sets no limit on the labels wanted.
  return chain_window(segment, index, 0, static_cast<std::size_t>(-1), out);
}

// The window limits only the residue labels; sequence and letters come whole. Neither segment nor
// index is range-checked, so the caller must pass a segment of the list and a chain index below
// its chain count. On failure, out may be partly filled.
bool Search_Index::chain_window(std::size_t segment, std::uint64_t index, std::size_t first, std::size_t count,
                                Index_Chain& out) {
  State& s = *state_;
  const Index_Segment& seg = s.segments[segment];
  const long long id = seg.first_chain + static_cast<long long>(index);
  // SQLite refuses to bind a value to a statement that is still in the middle of a run.
  s.chain_row.reset();
  s.chain_row.bind(1, id);
  const auto damaged = [&](const std::string& what) {
    error_ = s.path + ": damaged index: " + what;
    s.chain_row.reset();
    return false;
  };
  if (s.chain_row.step() != SQLITE_ROW) return damaged("the catalogue has no chain " + std::to_string(id));
  out.id = id;
  out.source = s.chain_row.text(1);
  out.model = static_cast<int>(s.chain_row.integer(2));
  out.chain = s.chain_row.text(3);
  const std::uint64_t length = static_cast<std::uint64_t>(s.chain_row.integer(4));
  out.residues.clear();
  std::size_t labels = 0;
  const bool labels_ok = Decode_Labels(s.chain_row.text(5), first, count, out.residues, labels);
  out.sequence = s.chain_row.text(6);
  out.letters = s.chain_row.text(7);
  // The row's values are already in out, so the statement is released before the comparison.
  s.chain_row.reset();
  const std::uint64_t span = seg.chain_starts[index + 1] - seg.chain_starts[index];
  // The lengths are compared before the letters, so that memcmp stays within both the catalogue's
  // string and the chain's stretch of the mapping. The label count is that of the whole chain, not
  // of the window.
  if (!labels_ok || labels != length || out.sequence.size() != length || out.letters.size() != length ||
      span != length || std::memcmp(out.letters.data(), seg.letters + seg.chain_starts[index], length) != 0)
    return damaged("chain " + std::to_string(id) + " disagrees with its segment");
  return true;
}

bool Search_Index::summary(Index_Summary& out) {
  State& s = *state_;
  out = Index_Summary();
  out.version = std::atoi(Meta_Value(s.db, "version").c_str());
  out.seed_length = s.seed_length;
  out.written_by = Meta_Value(s.db, "written_by");
  Sqlite_Statement q;
  // The sum over no segments is NULL, which coalesce turns into 0. A select of plain subqueries
  // yields one row even from empty tables, so getting none means failure.
  if (!s.db.prepare("SELECT (SELECT count(*) FROM sources), (SELECT count(*) FROM chains),"
                    " (SELECT coalesce(sum(residues), 0) FROM segments), (SELECT count(*) FROM segments)",
                    q) ||
      q.step() != SQLITE_ROW) {
    error_ = s.path + ": damaged index: SQLite: " + s.db.error();
    return false;
  }
  out.sources = static_cast<std::uint64_t>(q.integer(0));
  out.chains = static_cast<std::uint64_t>(q.integer(1));
  out.residues = static_cast<std::uint64_t>(q.integer(2));
  out.segments = static_cast<std::uint64_t>(q.integer(3));
  struct stat st;
  // A failed stat is not an error here: catalogue_bytes just keeps its initial value.
  if (::stat((s.path + "/" + kCatalogueName).c_str(), &st) == 0) out.catalogue_bytes = static_cast<std::uint64_t>(st.st_size);
  out.files = s.files;
  return true;
}

}  // namespace quendle
