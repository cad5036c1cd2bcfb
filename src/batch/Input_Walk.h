// Input_Walk: what one input path of a batch stands for, and lists of paths.
//
// An input path is a structure file, a tar archive (by name: *.tar, *.tar.gz,
// *.tgz) or a directory, searched recursively: each directory's entries in
// byte order of their names, regular files kept when their names end in
// .pdb, .ent, .cif or .mmcif, each optionally followed by .gz (case ignored).
// Symbolic links are followed; each directory is searched once, and a link
// that leads back to a directory above it is reported as a loop. A directory
// that cannot be read, and an entry that cannot be looked at (no search
// permission, a path past the system's limit), are reported, so no subtree
// is left out unsaid; only a dangling link without a structure name, which
// leads nowhere, is passed over.
//
// Lists hold one path per line; a CR before the line feed is dropped and
// empty lines are skipped.
#ifndef QUENDLE_INPUT_WALK_H
#define QUENDLE_INPUT_WALK_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quendle {

// True for names ending in .pdb .ent .cif .mmcif, optionally .gz (any case).
bool Is_Structure_Name(const std::string& name);
// True for names ending in .tar, .tar.gz or .tgz (any case).
bool Is_Archive_Name(const std::string& name);

struct Walk_Item {
  enum class Kind { Structure, Archive, Failure };
  Kind kind = Kind::Structure;
  std::string path;    // as given, or the given directory joined with the names below it
  std::string reason;  // Failure: one line, why `path` could not be searched
};

// Calls `emit` for what `path` stands for: the path itself (a structure or an
// archive), or the files found below a directory, with a Failure item for
// each directory that cannot be read, each entry that cannot be looked at
// and each loop. A directory holding no structure file at all, and no such
// failure, is a Failure. Stops and returns false as soon as
// `emit` returns false.
bool Walk_Input(const std::string& path, const std::function<bool(Walk_Item&)>& emit);

// Reads a list of paths line by line from a file or standard input ("-"),
// waiting on a pipe or terminal in short steps so that a stop request is
// seen even while no line comes.
class Path_List {
public:
  Path_List() = default;
  ~Path_List();
  Path_List(const Path_List&) = delete;
  Path_List& operator=(const Path_List&) = delete;

  // False when the list cannot be opened (error() says why).
  bool open(const std::string& path);
  // The next non-empty line. False at the end, on failure (error() is then
  // set) or once *stop is true.
  bool next(std::string& line, const std::atomic<bool>* stop = nullptr);
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

private:
  bool Fill(const std::atomic<bool>* stop);

  int fd_ = -1;
  bool owned_ = false;
  bool eof_ = false;
  std::string name_;
  std::string error_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  long long line_number_ = 0;
};

}  // namespace quendle

#endif
