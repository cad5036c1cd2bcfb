#include "batch/Input_Walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "read/File_Open.h"

namespace quendle {

namespace {


using Dir_Id = std::pair<dev_t, ino_t>;

struct Walker {
  const std::function<bool(Walk_Item&)>& emit;
  std::set<Dir_Id> searched;     // every directory entered so far
  std::vector<Dir_Id> open_dirs;  // the directories on the way down to here
  std::size_t found = 0;
  std::size_t failed = 0;
  bool stopped = false;

  bool Emit(Walk_Item::Kind kind, std::string path, std::string reason = {}) {
    Walk_Item item;
    item.kind = kind;
    item.path = std::move(path);
    item.reason = std::move(reason);
    if (kind == Walk_Item::Kind::Structure) found++;
    if (kind == Walk_Item::Kind::Failure) failed++;
    if (!emit(item)) stopped = true;
    return !stopped;
  }

  // Searches the directory at `path` (already known to be one, with id `id`).
  bool Search(const std::string& path, const Dir_Id& id) {
    if (std::find(open_dirs.begin(), open_dirs.end(), id) != open_dirs.end())
      return Emit(Walk_Item::Kind::Failure, path, "symbolic link loop: leads back to a directory above it");
    if (!searched.insert(id).second) return true;  // reached before by another link

    std::vector<std::pair<std::string, unsigned char>> names;  // name, d_type
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return Emit(Walk_Item::Kind::Failure, path, std::string("cannot read directory: ") + std::strerror(errno));
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (!entry) break;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      names.emplace_back(name, entry->d_type);
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0)
      return Emit(Walk_Item::Kind::Failure, path, std::string("cannot read directory: ") + std::strerror(read_errno));
    std::sort(names.begin(), names.end());  // byte order, whatever the locale

    open_dirs.push_back(id);
    const std::string prefix = (!path.empty() && path.back() == '/') ? path : path + "/";
    for (auto& [name, type] : names) {
      // A regular file needs no stat: its name decides.
      if (type == DT_REG) {
        if (Is_Structure_Name(name) && !Emit(Walk_Item::Kind::Structure, prefix + name)) break;
        continue;
      }
      std::string child = prefix + name;
      struct stat st;
      if (::stat(child.c_str(), &st) != 0) {
        const int stat_errno = errno;
        // An entry with a structure name goes to the reader, which says what
        // is wrong with it. Otherwise a dangling link (or an entry gone
        // meanwhile) leads nowhere and is passed over; any other failure
        // (no search permission, a path past the system's limit) may hide a
        // subtree, so it is named.
        if (Is_Structure_Name(name)) {
          if (!Emit(Walk_Item::Kind::Structure, std::move(child))) break;
        } else if (stat_errno != ENOENT) {
          if (!Emit(Walk_Item::Kind::Failure, std::move(child),
                    std::string("cannot access: ") + std::strerror(stat_errno)))
            break;
        }
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (!Search(child, Dir_Id(st.st_dev, st.st_ino))) break;
      } else if (S_ISREG(st.st_mode) && Is_Structure_Name(name)) {
        if (!Emit(Walk_Item::Kind::Structure, std::move(child))) break;
      }
    }
    open_dirs.pop_back();
    return !stopped;
  }
};

}  // namespace

bool Walk_Input(const std::string& path, const std::function<bool(Walk_Item&)>& emit) {
  Walker walker{emit, {}, {}, 0, 0, false};
  struct stat st;
  if (path.find('\0') != std::string::npos)
    return walker.Emit(Walk_Item::Kind::Failure, path, "path holds a NUL byte");
  if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!walker.Search(path, Dir_Id(st.st_dev, st.st_ino))) return false;
    // A directory that could not be searched has said why already.
    if (walker.found == 0 && walker.failed == 0)
      return walker.Emit(Walk_Item::Kind::Failure, path,
                         "no .pdb, .ent, .cif or .mmcif file (optionally .gz) below this directory");
    return true;
  }
  // Anything else, missing files included, goes to its reader, which says
  // what is wrong with it.
  return walker.Emit(Is_Archive_Name(path) ? Walk_Item::Kind::Archive : Walk_Item::Kind::Structure, path);
}

}  // namespace quendle
