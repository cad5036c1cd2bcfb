// Output_Path: which file a path names, for outputs: the path a replaced
// file is renamed to, and the identity by which two paths (or standard
// output) are found to be the same file, whatever their spelling.
//
// Identity: an existing file is its device and inode (a link, "./x" and a
// hard link are the same file); a device is its type and device number (two
// nodes of one device are the same device); a name that does not exist yet
// is the path it would have, its links followed and its directory resolved.
#ifndef QUENDLE_OUTPUT_PATH_H
#define QUENDLE_OUTPUT_PATH_H

#include <sys/types.h>

#include <string>

namespace quendle {

struct File_Identity {
  enum class Kind { Unknown, Inode, Device, New };
  Kind kind = Kind::Unknown;
  dev_t dev = 0;     // Inode: the file system; Device: the device number
  ino_t ino = 0;     // Inode: the inode; Device: the file type bits
  std::string path;  // New: the path the file would have
  bool is_directory = false;

  bool exists() const { return kind == Kind::Inode || kind == Kind::Device; }
  bool same_as(const File_Identity& other) const;
};

// The file `path` names ("-" is a file of that name).
File_Identity Identity_Of(const std::string& path);
// The same for an output path: "-" is standard output (the identity of the
// file it writes to).
File_Identity Identity_Of_Output(const std::string& path);

// The path a replaced output is renamed to: `path` with its links followed
// (a dangling link leads to the file it names), its directory resolved.
// `path` itself when that cannot be worked out (opening then says why).
std::string Resolve_Output_Path(const std::string& path);

// The absolute path with every link and "." or ".." resolved; empty when
// `path` does not lead to an existing file.
std::string Real_Path(const std::string& path);

}  // namespace quendle

#endif
