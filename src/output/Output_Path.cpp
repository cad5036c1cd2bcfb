/*
 * Works out which file a path leads to, so that a replaced output lands on the real file and
 * different spellings can be compared. Identity_Of() asks the file system first; for a name that
 * cannot be found it uses Resolve_Output_Path(), and Lexical_Absolute() if the result is still
 * relative. Nothing is created or opened, so an answer describes the file system only at the time
 * of the call.
 */
#include "output/Output_Path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quendle {

std::string Real_Path(const std::string& path) {
  std::string real;
  // With a null buffer realpath allocates the result, which must be freed here; on failure the
  // string stays empty.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  return real;
}

namespace {

// "a/b/../c" as "a/c", from the working directory when relative: for a
// path whose directory does not exist either.
std::string Lexical_Absolute(const std::string& path) {
  // Works on the text alone, without following links. From /w, "a/b/../c" gives the parts w, a, b,
  // then drops b and adds c: /w/a/c. A ".." at the root drops nothing.
  std::string whole = path;
  if (path.empty() || path[0] != '/') {
    std::vector<char> cwd(PATH_MAX);
    if (::getcwd(cwd.data(), cwd.size())) whole = std::string(cwd.data()) + "/" + path;
  }
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= whole.size()) {
    std::size_t slash = whole.find('/', at);
    if (slash == std::string::npos) slash = whole.size();
    const std::string part = whole.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

File_Identity Identity_Of_Stat(const struct stat& st) {
  File_Identity id;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    id.kind = File_Identity::Kind::Device;
    id.dev = st.st_rdev;
    // A character and a block device can share a number, so the type bits stand in for the inode
    // to tell them apart.
    id.ino = st.st_mode & S_IFMT;
  } else {
    id.kind = File_Identity::Kind::Inode;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.is_directory = S_ISDIR(st.st_mode);
  }
  return id;
}

}  // namespace

bool File_Identity::same_as(const File_Identity& other) const {
  // An Unknown identity matches nothing, not even another Unknown, so a failed fstat is not
  // reported as a clash.
  if (kind == Kind::Unknown || kind != other.kind) return false;
  if (kind == Kind::New) return path == other.path;
  return dev == other.dev && ino == other.ino;
}

std::string Resolve_Output_Path(const std::string& path) {
  std::string p = path;
  // The limit ends a cycle of links, which stat can never resolve.
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      const std::string real = Real_Path(p);
      return real.empty() ? p : real;
    }
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // A link to nothing yet: the file it names is the one made.
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t n = ::readlink(p.c_str(), text.data(), PATH_MAX);
    if (n <= 0) break;
    const std::string link(text.data(), static_cast<std::size_t>(n));
    const std::size_t slash = p.rfind('/');
    // A relative link is read from the directory that holds it: out/a pointing to ../b becomes
    // out/../b.
    p = link[0] == '/' || slash == std::string::npos ? link : p.substr(0, slash + 1) + link;
  }
  // `p` does not exist: its directory resolved, its name kept.
  const std::size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : p.substr(0, slash);
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  const std::string real = Real_Path(dir);
  if (real.empty() || base.empty() || base == "." || base == "..") return p;
  return real == "/" ? "/" + base : real + "/" + base;
}

File_Identity Identity_Of_Output(const std::string& path) {
  struct stat st;
  // Asking the descriptor means that output redirected to a file matches that file's own path.
  if (path == "-") return ::fstat(STDOUT_FILENO, &st) == 0 ? Identity_Of_Stat(st) : File_Identity();
  return Identity_Of(path);
}

File_Identity Identity_Of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Identity_Of_Stat(st);
  File_Identity id;
  id.kind = File_Identity::Kind::New;
  id.path = Resolve_Output_Path(path);
  if (id.path.empty() || id.path[0] != '/') id.path = Lexical_Absolute(id.path);
  return id;
}

}  // namespace quendle
