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

struct Mapped_File {
  void* data = nullptr;
  std::size_t size = 0;
  ~Mapped_File() {
    if (data) ::munmap(data, size);
  }
};

std::uint64_t Get_U64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int b = 7; b >= 0; b--) v = (v << 8) | p[b];
  return v;
}
std::uint32_t Get_U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint64_t Index_Segment::chain_at(std::uint32_t position) const {
  const std::uint32_t* end = chain_starts + chains + 1;
  return static_cast<std::uint64_t>(std::upper_bound(chain_starts, end, position) - chain_starts) - 1;
}

struct Search_Index::State {
  std::string path;
  Sqlite_Database db;
  Sqlite_Statement chain_row;
  int seed_length = 0;
  std::vector<Index_Segment> segments;
  std::vector<std::unique_ptr<Mapped_File>> maps;
  std::vector<Index_File_Info> files;
};

Search_Index::Search_Index() : state_(new State) {}
Search_Index::~Search_Index() = default;

int Search_Index::seed_length() const { return state_->seed_length; }
const std::vector<Index_Segment>& Search_Index::segments() const { return state_->segments; }

bool Search_Index::open(const std::string& path, int threads) {
  State& s = *state_;
  s.path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error_ = path + ": " + (errno == ENOENT ? std::string("no such index") : std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error_ = path + ": not an index (not a directory)";
    return false;
  }
  const std::string catalogue = path + "/" + kCatalogueName;
  if (::access(catalogue.c_str(), F_OK) != 0) {
    error_ = path + ": not an index (no " + kCatalogueName + ")";
    return false;
  }
  std::string why;
  if (!s.db.open(catalogue, false, false, /*immutable=*/true)) {
    error_ = catalogue + ": damaged or unreadable (SQLite: " + s.db.error() + ")";
    return false;
  }
  if (!Check_Catalogue_Version(s.db, why)) {
    error_ = catalogue + ": " + why;
    return false;
  }
  s.seed_length = std::atoi(Meta_Value(s.db, "seed_length").c_str());
  const auto damaged = [&](const std::string& what) {
    error_ = path + ": damaged index: " + what;
    return false;
  };
  if (s.seed_length < 1 || s.seed_length > 6) return damaged("seed length out of range");
  const std::uint64_t table = Seed_Table_Size(s.seed_length);

  Sqlite_Statement rows;
  if (!s.db.prepare("SELECT name, content, bytes, checksum FROM files ORDER BY segment, name", rows))
    return damaged("SQLite: " + s.db.error());
  for (int rc; (rc = rows.step()) == SQLITE_ROW;)
    s.files.push_back({rows.text(0), rows.text(1), static_cast<std::uint64_t>(rows.integer(2)), rows.text(3)});
  if (!s.db.prepare("SELECT id, residues, chains, first_chain FROM segments ORDER BY id", rows))
    return damaged("SQLite: " + s.db.error());
  for (int rc; (rc = rows.step()) == SQLITE_ROW;) {
    Index_Segment segment;
    segment.id = static_cast<std::uint64_t>(rows.integer(0));
    segment.residues = static_cast<std::uint64_t>(rows.integer(1));
    segment.chains = static_cast<std::uint64_t>(rows.integer(2));
    segment.first_chain = rows.integer(3);
    s.segments.push_back(segment);
  }

  // Map each file, check its size and checksum.
  for (Index_Segment& segment : s.segments) {
    const unsigned char* data[3] = {nullptr, nullptr, nullptr};
    std::size_t sizes[3] = {0, 0, 0};
    for (Segment_File kind : {Segment_File::Coords, Segment_File::Letters, Segment_File::Seeds}) {
      const std::string name = Segment_File_Name(segment.id, kind);
      const auto info = std::find_if(s.files.begin(), s.files.end(),
                                     [&](const Index_File_Info& f) { return f.name == name; });
      if (info == s.files.end()) return damaged("the catalogue lists no " + name);
      const std::string file = path + "/" + name;
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return damaged(name + ": " + std::strerror(errno));
      struct stat fs;
      if (::fstat(fd, &fs) != 0 || static_cast<std::uint64_t>(fs.st_size) != info->bytes) {
        ::close(fd);
        return damaged(name + " holds " + std::to_string(fs.st_size) + " bytes, the catalogue says " +
                       std::to_string(info->bytes));
      }
      std::uint64_t checksum = 0;
      if (!File_Descriptor_Checksum(fd, info->bytes, threads, checksum)) {
        ::close(fd);
        return damaged(name + ": cannot read it");
      }
      if (Checksum_Text(checksum) != info->checksum) {
        ::close(fd);
        return damaged(name + " does not match its checksum");
      }
      std::unique_ptr<Mapped_File> map(new Mapped_File);
      map->size = static_cast<std::size_t>(fs.st_size);
      if (map->size > 0) {
        void* p = ::mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
          ::close(fd);
          return damaged(name + ": cannot map: " + std::strerror(errno));
        }
        map->data = p;
        // The letters and the seed tables are read by every search, and
        // whole by a scan: ask for them ahead. Coordinates are read where
        // candidates fall, and are left to the page cache.
        if (kind != Segment_File::Coords) ::madvise(p, map->size, MADV_WILLNEED);
      }
      ::close(fd);
      const unsigned char* bytes = static_cast<const unsigned char*>(map->data);
      data[static_cast<int>(kind)] = bytes;
      sizes[static_cast<int>(kind)] = map->size;
      s.maps.push_back(std::move(map));
    }
    const std::uint64_t n = segment.residues;
    if (sizes[0] != 12 * n || sizes[1] != n) return damaged("segment " + std::to_string(segment.id) + " sizes disagree");
    const unsigned char* seeds = data[2];
    const std::uint64_t fixed = kSeedsHeaderBytes + 4 * (segment.chains + 1) + 4 * (table + 1);
    if (sizes[2] < fixed || std::memcmp(seeds, kSeedsMagic, 8) != 0 ||
        Get_U32(seeds + 8) != static_cast<std::uint32_t>(kIndexFormatVersion) ||
        Get_U32(seeds + 12) != static_cast<std::uint32_t>(s.seed_length) || Get_U64(seeds + 16) != n ||
        Get_U64(seeds + 24) != segment.chains)
      return damaged(Segment_File_Name(segment.id, Segment_File::Seeds) + " disagrees with the catalogue");
    segment.posting_count = Get_U64(seeds + 32);
    if (sizes[2] != fixed + 4 * segment.posting_count)
      return damaged(Segment_File_Name(segment.id, Segment_File::Seeds) + " has the wrong size");
    segment.coords = reinterpret_cast<const float*>(data[0]);
    segment.letters = reinterpret_cast<const char*>(data[1]);
    segment.chain_starts = reinterpret_cast<const std::uint32_t*>(seeds + kSeedsHeaderBytes);
    segment.seed_starts = segment.chain_starts + segment.chains + 1;
    segment.postings = segment.seed_starts + table + 1;
    // The tables are read without bounds checks: they must hold together.
    if (segment.chain_starts[0] != 0 || segment.chain_starts[segment.chains] != n ||
        segment.seed_starts[0] != 0 || segment.seed_starts[table] != segment.posting_count)
      return damaged(Segment_File_Name(segment.id, Segment_File::Seeds) + " is inconsistent");
    for (std::uint64_t c = 0; c < segment.chains; c++)
      if (segment.chain_starts[c + 1] < segment.chain_starts[c])
        return damaged(Segment_File_Name(segment.id, Segment_File::Seeds) + " is inconsistent");
    for (std::uint64_t c = 0; c < table; c++)
      if (segment.seed_starts[c + 1] < segment.seed_starts[c])
        return damaged(Segment_File_Name(segment.id, Segment_File::Seeds) + " is inconsistent");
    for (std::uint64_t i = 0; i < n; i++)
      if (segment.letters[i] < 'A' || segment.letters[i] > 'R')
        return damaged(Segment_File_Name(segment.id, Segment_File::Letters) + " holds a byte that is no letter");
    const int k = s.seed_length;
    for (std::uint64_t p = 0; p < segment.posting_count; p++)
      if (n < static_cast<std::uint64_t>(k) || segment.postings[p] > n - static_cast<std::uint64_t>(k))
        return damaged(Segment_File_Name(segment.id, Segment_File::Seeds) + " is inconsistent");
  }
  if (!s.db.prepare("SELECT chains.id, sources.path, model, chain, length, residues, sequence, letters"
                    " FROM chains JOIN sources ON sources.id = chains.source WHERE chains.id = ?",
                    s.chain_row))
    return damaged("SQLite: " + s.db.error());
  return true;
}

bool Search_Index::chain(std::size_t segment, std::uint64_t index, Index_Chain& out) {
  return chain_window(segment, index, 0, static_cast<std::size_t>(-1), out);
}

bool Search_Index::chain_window(std::size_t segment, std::uint64_t index, std::size_t first, std::size_t count,
                                Index_Chain& out) {
  State& s = *state_;
  const Index_Segment& seg = s.segments[segment];
  const long long id = seg.first_chain + static_cast<long long>(index);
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
  s.chain_row.reset();
  const std::uint64_t span = seg.chain_starts[index + 1] - seg.chain_starts[index];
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
  if (::stat((s.path + "/" + kCatalogueName).c_str(), &st) == 0) out.catalogue_bytes = static_cast<std::uint64_t>(st.st_size);
  out.files = s.files;
  return true;
}

}  // namespace quendle
