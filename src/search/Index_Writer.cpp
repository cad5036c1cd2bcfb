#include "search/Index_Writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "search/Catalogue.h"
#include "search/Checksum.h"
#include "search/Index_Format.h"

namespace quendle {

namespace {

std::string System_Error(const std::string& what, int error_number) {
  return what + ": " + std::strerror(error_number);
}

bool Fsync_Path(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = System_Error("cannot open " + path, errno);
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) error = System_Error("cannot write " + path, errno);
  ::close(fd);
  return ok;
}

// Removes a directory and the files in it (an index has no subdirectories).
void Remove_Directory(const std::string& path) {
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ::unlink((path + "/" + name).c_str());
    }
    ::closedir(dir);
  }
  ::rmdir(path.c_str());
}

bool Is_Directory(const std::string& path, bool& exists) {
  struct stat st;
  exists = ::stat(path.c_str(), &st) == 0;
  return exists && S_ISDIR(st.st_mode);
}

bool Directory_Is_Empty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  bool empty = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(dir);
  return empty;
}

// Writes all of `size` bytes, going on after interruptions.
bool Write_All(int fd, const char* data, std::size_t size, const std::string& path, std::string& error) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      error = System_Error("cannot write " + path, errno);
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Copies what is left to read from `in` into `out`.
bool Copy_Bytes(int in, int out, const std::string& from, const std::string& to, std::string& error) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = System_Error("cannot read " + from, errno);
      return false;
    }
    if (got == 0) return true;
    if (!Write_All(out, buffer.data(), static_cast<std::size_t>(got), to, error)) return false;
  }
}

bool Copy_File(const std::string& from, const std::string& to, std::string& error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = System_Error("cannot open " + from, errno);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    error = System_Error("cannot create " + to, errno);
    ::close(in);
    return false;
  }
  bool ok = Copy_Bytes(in, out, from, to, error);
  ::close(in);
  if (::close(out) != 0 && ok) {
    error = System_Error("cannot write " + to, errno);
    ok = false;
  }
  return ok;
}

// A flat file written in order through a buffer, with its checksum.
class Flat_Writer {
public:
  ~Flat_Writer() { discard(); }

  bool open(const std::string& path, std::string& error) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error = System_Error("cannot create " + path, errno);
      return false;
    }
    return true;
  }

  bool write(const void* data, std::size_t size, std::string& error) {
    checksum_.update(data, size);
    bytes_ += size;
    const char* p = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), p, p + size);
    return buffer_.size() < kFlushAt || Flush(error);
  }

  // Writes out, syncs and closes; the file stays.
  bool finish(std::string& error) {
    if (!Flush(error)) return false;
    if (::fsync(fd_) != 0) {
      error = System_Error("cannot write " + path_, errno);
      return false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      error = System_Error("cannot write " + path_, errno);
      return false;
    }
    return true;
  }

  // Closes and removes the file, if it is open.
  void discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t checksum() const { return checksum_.value(); }

private:
  static constexpr std::size_t kFlushAt = 1 << 20;

  bool Flush(std::string& error) {
    if (!Write_All(fd_, buffer_.data(), buffer_.size(), path_, error)) return false;
    buffer_.clear();
    return true;
  }

  std::string path_;
  int fd_ = -1;
  std::vector<char> buffer_;
  File_Checksum checksum_;
  std::uint64_t bytes_ = 0;
};

void Put_U32(std::vector<char>& out, std::uint32_t v) {
  for (int b = 0; b < 4; b++) out.push_back(static_cast<char>(v >> (8 * b)));
}
void Put_U64(std::vector<char>& out, std::uint64_t v) {
  for (int b = 0; b < 8; b++) out.push_back(static_cast<char>(v >> (8 * b)));
}

// The directory a path names its entry in: "." for a bare name.
std::string Parent_Directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The k-mer tables of a segment's letters: for each k-mer code where its
// positions start (one more entry than codes), and the positions.
struct Seed_Tables {
  std::vector<std::uint32_t> starts, postings;
};

Seed_Tables Make_Seed_Tables(const std::vector<char>& letters, int k) {
  const std::uint64_t table = Seed_Table_Size(k);
  // Each position p where letters p..p+k-1 are all 'A'..'Q' starts a
  // k-mer, coded in base 17 with its first letter most significant.
  const auto for_each_kmer = [&](auto&& visit) {
    std::uint64_t code = 0;
    int run = 0;
    for (std::size_t i = 0; i < letters.size(); i++) {
      const int c = letters[i] - 'A';
      if (c < 0 || c >= kLetterCount) {
        run = 0;
        code = 0;
        continue;
      }
      code = (code * kLetterCount + static_cast<std::uint64_t>(c)) % table;
      if (++run >= k) visit(code, static_cast<std::uint32_t>(i + 1 - k));
    }
  };
  Seed_Tables tables;
  std::vector<std::uint32_t>& starts = tables.starts;
  starts.assign(table + 1, 0);
  for_each_kmer([&](std::uint64_t code, std::uint32_t) { starts[code + 1]++; });
  for (std::uint64_t c = 0; c < table; c++) starts[c + 1] += starts[c];
  tables.postings.resize(starts[table]);
  std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
  for_each_kmer([&](std::uint64_t code, std::uint32_t p) { tables.postings[fill[code]++] = p; });
  return tables;
}

}  // namespace

struct Index_Writer::State {
  Kind kind = Kind::Build;
  std::string index;      // INDEX as given, without trailing slashes
  std::string directory;  // where the files are written: the build's temporary directory, or INDEX
  std::string temp_tag;   // ".build-PID" / ".add-PID"
  std::vector<std::string> unfinished_builds;
  bool target_exists = false;
  int lock_fd = -1;
  int seed_length = kDefaultSeedLength;
  bool committed = false;

  Sqlite_Database db;
  std::string catalogue_path;  // the catalogue being written (a temporary copy for an add)
  Sqlite_Statement insert_source, insert_chain, insert_segment, insert_file;

  // The segment being written.
  std::uint64_t segment = 0;
  bool segment_open = false;
  long long first_chain = 0;
  long long next_chain = 1;
  std::vector<std::uint32_t> chain_starts;
  std::vector<char> letters;
  Flat_Writer coords_file, letters_file, seeds_file;
  // Segments finished and waiting for the switch: temporary and final names.
  std::vector<std::pair<std::string, std::string>> finished;

  std::uint64_t chains_added = 0, residues_added = 0;

  std::string Temp_Name(Segment_File file) const {
    return directory + "/." + Segment_File_Name(segment, file) + temp_tag;
  }

  bool Open_Segment(std::string& error) {
    segment++;
    first_chain = next_chain;
    chain_starts.assign(1, 0);
    letters.clear();
    if (!coords_file.open(Temp_Name(Segment_File::Coords), error) ||
        !letters_file.open(Temp_Name(Segment_File::Letters), error))
      return false;
    segment_open = true;
    return true;
  }

  bool Record_File(Segment_File file, const Flat_Writer& writer) {
    insert_file.bind(1, Segment_File_Name(segment, file));
    insert_file.bind(2, static_cast<long long>(segment));
    insert_file.bind(3, std::string(Segment_File_Content(file)));
    insert_file.bind(4, static_cast<long long>(writer.bytes()));
    insert_file.bind(5, Checksum_Text(writer.checksum()));
    return db.run(insert_file);
  }

  // The k-mer tables of the segment's letters, then its catalogue rows.
  bool Close_Segment(std::string& error) {
    if (!segment_open) return true;
    segment_open = false;
    if (!Write_Seeds(error)) return false;
    // Listed first, so that a failure to finish any of them removes them all.
    for (Segment_File file : {Segment_File::Coords, Segment_File::Letters, Segment_File::Seeds})
      finished.emplace_back(Temp_Name(file), directory + "/" + Segment_File_Name(segment, file));
    if (!coords_file.finish(error) || !letters_file.finish(error) || !seeds_file.finish(error)) return false;
    if (!Record_Segment()) {
      error = Catalogue_Error();
      return false;
    }
    return true;
  }

  // The seeds file: a header, the chain starts and the k-mer tables.
  bool Write_Seeds(std::string& error) {
    const Seed_Tables tables = Make_Seed_Tables(letters, seed_length);
    std::vector<char> head;
    head.insert(head.end(), kSeedsMagic, kSeedsMagic + 8);
    Put_U32(head, kIndexFormatVersion);
    Put_U32(head, static_cast<std::uint32_t>(seed_length));
    Put_U64(head, letters.size());
    Put_U64(head, chain_starts.size() - 1);
    Put_U64(head, tables.postings.size());
    head.resize(kSeedsHeaderBytes, 0);
    return seeds_file.open(Temp_Name(Segment_File::Seeds), error) &&
           seeds_file.write(head.data(), head.size(), error) &&
           seeds_file.write(chain_starts.data(), 4 * chain_starts.size(), error) &&
           seeds_file.write(tables.starts.data(), 4 * tables.starts.size(), error) &&
           seeds_file.write(tables.postings.data(), 4 * tables.postings.size(), error);
  }

  // The segment's row and its files' rows in the catalogue.
  bool Record_Segment() {
    insert_segment.bind(1, static_cast<long long>(segment));
    insert_segment.bind(2, static_cast<long long>(letters.size()));
    insert_segment.bind(3, static_cast<long long>(chain_starts.size() - 1));
    insert_segment.bind(4, first_chain);
    return db.run(insert_segment) && Record_File(Segment_File::Coords, coords_file) &&
           Record_File(Segment_File::Letters, letters_file) && Record_File(Segment_File::Seeds, seeds_file);
  }

  std::string Catalogue_Error() const { return "cannot write " + catalogue_path + ": SQLite: " + db.error(); }

  void Finalize_Statements() {
    for (Sqlite_Statement* statement : {&insert_source, &insert_chain, &insert_segment, &insert_file})
      statement->finalize();
  }

  // The steps of begin(); each false with `error` set.
  bool Begin_Add(std::string& error);
  bool Read_Current_Catalogue(std::string& error);
  bool Begin_Build(std::string& error);
  bool Check_Replaceable(bool is_dir, std::string& error);
  bool Make_Build_Directory(std::string& error);
  bool Open_Catalogue(const std::string& written_by, std::string& error);

  // The steps of add_file(); each false with `error` set.
  bool Add_Source(const std::string& source, long long& source_id, std::string& error);
  bool Add_Chain(const std::string& source, long long source_id, const Chain_Record& record, std::string& error);
  bool Make_Room(std::size_t residues, std::string& error);
  bool Append_Residues(const Chain_Record& record, std::string& error);
  bool Insert_Chain(long long source_id, const Chain_Record& record, long long start);

  // The steps of commit(); each false with `error` set.
  bool Finish_Catalogue(std::string& error);
  bool Name_Segment_Files(std::string& error);
  bool Switch_Catalogue(std::string& error);
  bool Switch_Directory(std::string& error);
  bool Replace_Index(std::string& error);
  bool Replace_Index_Aside(std::string& error);
  bool Move_Into_Place(std::string& error);

  void Remove_Written() {
    coords_file.discard();
    letters_file.discard();
    seeds_file.discard();
    for (const auto& names : finished) ::unlink(names.first.c_str());
    finished.clear();
    Finalize_Statements();
    db.close();
    if (kind == Kind::Build) {
      if (!directory.empty()) Remove_Directory(directory);
    } else if (!catalogue_path.empty()) {
      ::unlink(catalogue_path.c_str());
    }
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  }
};

Index_Writer::Index_Writer() : state_(new State) {}

Index_Writer::~Index_Writer() { abandon(); }

std::uint64_t Index_Writer::chains_added() const { return state_->chains_added; }
std::uint64_t Index_Writer::residues_added() const { return state_->residues_added; }
const std::vector<std::string>& Index_Writer::unfinished_builds() const { return state_->unfinished_builds; }

namespace {

// An exclusive lock on the directory, or a message.
bool Lock_Directory(const std::string& path, int& fd, std::string& error) {
  fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = System_Error("cannot open " + path, errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? path + ": another quendle-index is writing this index"
                                 : System_Error("cannot lock " + path, errno);
    ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

// The directories ".NAME.build-PID" beside INDEX, in name order.
std::vector<std::string> Build_Directories(const std::string& index) {
  const std::size_t slash = index.rfind('/');
  const std::string parent = Parent_Directory(index);
  const std::string prefix = "." + (slash == std::string::npos ? index : index.substr(slash + 1)) + ".build-";
  const std::string lead = slash == std::string::npos ? "" : (parent == "/" ? "" : parent) + "/";
  std::vector<std::string> found;
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      found.push_back(lead + name);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

// Removes what an add that was killed outright left: its temporary names.
void Remove_Stale_Temporaries(const std::string& index) {
  DIR* dir = ::opendir(index.c_str());
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 1 && name[0] == '.' && name.find(".add-") != std::string::npos &&
        (name.compare(0, 9, ".segment-") == 0 || name.compare(0, 11, ".catalogue.") == 0))
      stale.push_back(index + "/" + name);
  }
  ::closedir(dir);
  for (const std::string& path : stale) ::unlink(path.c_str());
}

}  // namespace

// An add writes into INDEX itself, under its lock, and into a copy of its
// catalogue.
bool Index_Writer::State::Begin_Add(std::string& error) {
  bool exists = false;
  const bool is_dir = Is_Directory(index, exists);
  if (!exists) {
    error = index + ": no such index (quendle-index build makes one)";
    return false;
  }
  if (!is_dir) {
    error = index + ": not an index (not a directory)";
    return false;
  }
  if (!Lock_Directory(index, lock_fd, error)) return false;
  Remove_Stale_Temporaries(index);
  directory = index;
  if (!Read_Current_Catalogue(error)) return false;
  // A copy that cannot be made is removed with the rest.
  catalogue_path = index + "/.catalogue" + temp_tag + ".sqlite";
  return Copy_File(index + "/" + kCatalogueName, catalogue_path, error);
}

// Where an add goes on from: the index's seed length, its last segment and
// its last chain.
bool Index_Writer::State::Read_Current_Catalogue(std::string& error) {
  const std::string catalogue = index + "/" + kCatalogueName;
  if (::access(catalogue.c_str(), F_OK) != 0) {
    error = index + ": not an index (no " + kCatalogueName + ")";
    return false;
  }
  Sqlite_Database current;
  std::string why;
  if (!current.open(catalogue, false, false) || !Check_Catalogue_Version(current, why)) {
    error = catalogue + ": " + (why.empty() ? "SQLite: " + current.error() : why);
    return false;
  }
  seed_length = std::atoi(Meta_Value(current, "seed_length").c_str());
  Sqlite_Statement last;
  if (!current.prepare("SELECT (SELECT coalesce(max(id), 0) FROM segments), (SELECT coalesce(max(id), 0) FROM chains)",
                       last) ||
      last.step() != SQLITE_ROW) {
    error = catalogue + ": SQLite: " + current.error();
    return false;
  }
  segment = static_cast<std::uint64_t>(last.integer(0));
  next_chain = last.integer(1) + 1;
  return true;
}

// A build writes a whole new index in a temporary directory beside INDEX.
bool Index_Writer::State::Begin_Build(std::string& error) {
  bool exists = false;
  const bool is_dir = Is_Directory(index, exists);
  if (exists && !Check_Replaceable(is_dir, error)) return false;
  target_exists = exists;
  return Make_Build_Directory(error);
}

// An existing INDEX is replaced only when it is an index of this version or
// an empty directory; it is locked until the switch.
bool Index_Writer::State::Check_Replaceable(bool is_dir, std::string& error) {
  if (!is_dir) {
    error = index + ": exists and is not an index; not replaced";
    return false;
  }
  const std::string catalogue = index + "/" + kCatalogueName;
  Sqlite_Database current;
  std::string why;
  if (!Directory_Is_Empty(index) && (::access(catalogue.c_str(), F_OK) != 0 ||
                                     !current.open(catalogue, false, false) || !Check_Catalogue_Version(current, why))) {
    error = index + ": exists and is not an index of this version; not replaced";
    return false;
  }
  current.close();
  return Lock_Directory(index, lock_fd, error);
}

// ".NAME.build-PID" beside INDEX; only a directory made here is ever removed.
bool Index_Writer::State::Make_Build_Directory(std::string& error) {
  const std::size_t slash = index.rfind('/');
  const std::string parent = Parent_Directory(index);
  const std::string name = slash == std::string::npos ? index : index.substr(slash + 1);
  const std::string made = (parent == "/" ? "" : parent) + "/." + name + temp_tag;
  if (::mkdir(made.c_str(), 0777) != 0) {
    error = System_Error("cannot create " + made, errno);
    return false;
  }
  directory = made;
  catalogue_path = directory + "/" + kCatalogueName;
  return true;
}

// The catalogue being written, with its statements, and the seed length it
// is written with. It is private until the switch: no journal is needed,
// and it is synced once at the end.
bool Index_Writer::State::Open_Catalogue(const std::string& written_by, std::string& error) {
  if (!db.open(catalogue_path, true, kind == Kind::Build) || !db.exec("PRAGMA journal_mode=OFF") ||
      !db.exec("PRAGMA synchronous=OFF") || !db.exec("BEGIN") ||
      (kind == Kind::Build && !Create_Catalogue(db, seed_length, written_by)) ||
      !db.prepare("INSERT INTO sources(path) VALUES(?)", insert_source) ||
      !db.prepare("INSERT INTO chains(id, source, model, chain, length, residues, sequence, letters, segment, start)"
                  " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  insert_chain) ||
      !db.prepare("INSERT INTO segments(id, residues, chains, first_chain) VALUES(?, ?, ?, ?)", insert_segment) ||
      !db.prepare("INSERT INTO files(name, segment, content, bytes, checksum) VALUES(?, ?, ?, ?, ?)", insert_file)) {
    error = catalogue_path + ": SQLite: " + db.error();
    return false;
  }
  if (seed_length < 1 || seed_length > 6) {
    error = catalogue_path + ": seed length " + std::to_string(seed_length) + " out of range";
    return false;
  }
  return true;
}

bool Index_Writer::begin(Kind kind, const std::string& index, const std::string& written_by, int seed_length) {
  State& s = *state_;
  s.kind = kind;
  s.seed_length = seed_length;
  s.index = index;
  while (s.index.size() > 1 && s.index.back() == '/') s.index.pop_back();
  s.temp_tag = (kind == Kind::Build ? ".build-" : ".add-") + std::to_string(::getpid());
  s.unfinished_builds = Build_Directories(s.index);  // before this run makes its own
  const bool begun =
      (kind == Kind::Add ? s.Begin_Add(error_) : s.Begin_Build(error_)) && s.Open_Catalogue(written_by, error_);
  if (!begun) s.Remove_Written();  // nothing is left behind
  return begun;
}

// The source's row in the catalogue, and its id.
bool Index_Writer::State::Add_Source(const std::string& source, long long& source_id, std::string& error) {
  insert_source.bind(1, source);
  if (!db.run(insert_source)) {
    error = Catalogue_Error();
    return false;
  }
  source_id = db.last_row_id();
  return true;
}

// One chain: its residues into the segment, its row into the catalogue.
bool Index_Writer::State::Add_Chain(const std::string& source, long long source_id, const Chain_Record& record,
                                    std::string& error) {
  const std::size_t n = record.letters.size();
  if (record.ca.size() != n) {
    error = source + ": chain " + record.chain + " came without its coordinates";
    return false;
  }
  if (!Make_Room(n, error)) return false;
  if (n > kSegmentResiduesLimit) {
    error = source + ": chain " + record.chain + " is too long for an index";
    return false;
  }
  const long long start = static_cast<long long>(letters.size());
  if (!Append_Residues(record, error)) return false;
  if (!Insert_Chain(source_id, record, start)) {
    error = Catalogue_Error();
    return false;
  }
  chains_added++;
  residues_added += n;
  return true;
}

// An open segment with room for a chain of `residues`: the open one is
// closed first when the chain would take it over its limit.
bool Index_Writer::State::Make_Room(std::size_t residues, std::string& error) {
  if (segment_open && letters.size() + residues > kSegmentResiduesLimit && !Close_Segment(error)) return false;
  return segment_open || Open_Segment(error);
}

// The chain's CA coordinates (x, y, z as floats) and letters, appended to
// the segment's files and to its letters and chain starts.
bool Index_Writer::State::Append_Residues(const Chain_Record& record, std::string& error) {
  const std::size_t n = record.letters.size();
  std::vector<float> xyz(3 * n);
  for (std::size_t i = 0; i < n; i++) {
    xyz[3 * i] = static_cast<float>(record.ca[i].x);
    xyz[3 * i + 1] = static_cast<float>(record.ca[i].y);
    xyz[3 * i + 2] = static_cast<float>(record.ca[i].z);
  }
  if (!coords_file.write(xyz.data(), 4 * xyz.size(), error) || !letters_file.write(record.letters.data(), n, error))
    return false;
  letters.insert(letters.end(), record.letters.begin(), record.letters.end());
  chain_starts.push_back(static_cast<std::uint32_t>(letters.size()));
  return true;
}

bool Index_Writer::State::Insert_Chain(long long source_id, const Chain_Record& record, long long start) {
  Sqlite_Statement& c = insert_chain;
  c.bind(1, next_chain++);
  c.bind(2, source_id);
  c.bind(3, record.model);
  c.bind(4, record.chain);
  c.bind(5, static_cast<long long>(record.letters.size()));
  c.bind(6, Encode_Labels(record.residues));
  c.bind(7, record.sequence);
  c.bind(8, record.letters);
  c.bind(9, static_cast<long long>(segment));
  c.bind(10, start);
  return db.run(c);
}

bool Index_Writer::add_file(const std::string& source, const std::vector<Chain_Record>& records) {
  State& s = *state_;
  if (records.empty()) return true;
  long long source_id = 0;
  if (!s.Add_Source(source, source_id, error_)) return false;
  for (const Chain_Record& record : records)
    if (!s.Add_Chain(source, source_id, record, error_)) return false;
  return true;
}

// Ends the catalogue's one transaction, closes it and syncs it.
bool Index_Writer::State::Finish_Catalogue(std::string& error) {
  Finalize_Statements();
  if (!db.exec("COMMIT") || !db.close()) {
    error = Catalogue_Error();
    return false;
  }
  return Fsync_Path(catalogue_path, error);
}

// Gives the finished segments' files their names. From here only a
// catalogue that lists them makes them part of the index.
bool Index_Writer::State::Name_Segment_Files(std::string& error) {
  for (const auto& names : finished) {
    if (::rename(names.first.c_str(), names.second.c_str()) != 0) {
      error = System_Error("cannot rename " + names.first, errno);
      return false;
    }
  }
  for (auto& names : finished) names.first = names.second;
  return true;
}

// An add's switch: the catalogue copy renamed over the catalogue.
bool Index_Writer::State::Switch_Catalogue(std::string& error) {
  const std::string catalogue = index + "/" + kCatalogueName;
  if (::rename(catalogue_path.c_str(), catalogue.c_str()) != 0) {
    error = System_Error("cannot rename " + catalogue_path, errno);
    return false;
  }
  finished.clear();
  catalogue_path.clear();
  std::string ignored;
  Fsync_Path(index, ignored);
  return true;
}

// A build's switch: the synced build directory put in INDEX's place.
bool Index_Writer::State::Switch_Directory(std::string& error) {
  if (!Fsync_Path(directory, error)) return false;
  if (!(target_exists ? Replace_Index(error) : Move_Into_Place(error))) return false;
  finished.clear();
  std::string ignored;
  Fsync_Path(Parent_Directory(index), ignored);
  return true;
}

// Exchanges the build directory with INDEX in one step, then removes the old
// index, which is left at the temporary name.
bool Index_Writer::State::Replace_Index(std::string& error) {
  if (::renameat2(AT_FDCWD, directory.c_str(), AT_FDCWD, index.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == ENOSYS) return Replace_Index_Aside(error);
    error = System_Error("cannot put the new index in place of " + index, errno);
    return false;
  }
  Remove_Directory(directory);
  directory.clear();
  return true;
}

// No exchange on this file system: the old index steps aside first, and
// comes back if the new one cannot take its name.
bool Index_Writer::State::Replace_Index_Aside(std::string& error) {
  const std::string aside = directory + ".old";
  if (::rename(index.c_str(), aside.c_str()) != 0) {
    error = System_Error("cannot move " + index + " aside", errno);
    return false;
  }
  if (::rename(directory.c_str(), index.c_str()) != 0) {
    error = System_Error("cannot rename " + directory, errno);
    ::rename(aside.c_str(), index.c_str());
    return false;
  }
  Remove_Directory(aside);
  directory.clear();
  return true;
}

bool Index_Writer::State::Move_Into_Place(std::string& error) {
  if (::rename(directory.c_str(), index.c_str()) != 0) {
    error = System_Error("cannot rename " + directory + " to " + index, errno);
    return false;
  }
  directory.clear();
  return true;
}

bool Index_Writer::commit() {
  State& s = *state_;
  if (!s.Close_Segment(error_) || !s.Finish_Catalogue(error_)) return false;
  if (s.kind == Kind::Add && s.chains_added == 0) {
    abandon();  // nothing to add: the index stays as it was
    return true;
  }
  if (!s.Name_Segment_Files(error_) ||
      !(s.kind == Kind::Add ? s.Switch_Catalogue(error_) : s.Switch_Directory(error_)))
    return false;
  s.committed = true;
  if (s.lock_fd >= 0) ::close(s.lock_fd);
  s.lock_fd = -1;
  return true;
}

void Index_Writer::abandon() {
  State& s = *state_;
  if (s.committed) return;
  s.Remove_Written();
  s.committed = true;  // nothing more to undo
}

}  // namespace quendle
