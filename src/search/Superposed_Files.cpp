/*
 * Builds a set of files in a temporary directory and renames it into place. open() makes that
 * directory, write() adds files and records their paths, and commit() does the rename. A non-empty
 * temp_ marks work to undo, which abandon() removes and the destructor relies on. Ca_Pdb_Text uses
 * none of this state and only builds text.
 */
#include "search/Superposed_Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quendle {

namespace {

const char* Residue_Name(char code) {
  static const char* names[26] = {"ALA", "ASX", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE",
                                  "UNK", "LYS", "LEU", "MET", "ASN", "UNK", "PRO", "GLN", "ARG",
                                  "SER", "THR", "UNK", "VAL", "TRP", "UNK", "TYR", "GLX"};
  // 'C' is index 2 and gives CYS; lower-case letters give UNK.
  return code >= 'A' && code <= 'Z' ? names[code - 'A'] : "UNK";
}

bool Empty_Directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  bool empty = true;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  ::closedir(dir);
  return empty;
}

}  // namespace

Superposed_Files::~Superposed_Files() { abandon(); }

bool Superposed_Files::open(const std::string& dir, std::string& error) {
  dir_ = dir;
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  struct stat st;
  if (::stat(dir_.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && Empty_Directory(dir_))) {
    error = dir_ + ": exists; --superpose writes a new directory";
    return false;
  }
  const std::size_t slash = dir_.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : dir_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? dir_ : dir_.substr(slash + 1);
  // Beside the target, since rename() cannot cross file systems: out/fit in process 123 gives
  // out/.fit.superpose-123.
  temp_ = parent + "." + name + ".superpose-" + std::to_string(::getpid());
  if (::mkdir(temp_.c_str(), 0777) != 0) {
    error = "cannot create " + temp_ + ": " + std::strerror(errno);
    // Keeps abandon() from removing a directory that this object did not make.
    temp_.clear();
    return false;
  }
  return true;
}

bool Superposed_Files::write(const std::string& name, const std::string& text, std::string& error) {
  const std::string path = temp_ + "/" + name;
  // O_EXCL makes a name written twice an error instead of an overwrite.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // Recorded before the first byte, so that abandon() also removes a partly written file; rmdir()
  // would fail with it left there.
  written_.push_back(path);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // A short write moves on by what was taken, and the loop sends the rest.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Superposed_Files::commit(std::string& error) {
  // An empty directory of that name steps aside for the new one.
  ::rmdir(dir_.c_str());
  // If the target has gained files since open(), rmdir() leaves it and this fails; temp_ stays set
  // for abandon().
  if (::rename(temp_.c_str(), dir_.c_str()) != 0) {
    error = "cannot rename " + temp_ + " to " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  temp_.clear();
  written_.clear();
  return true;
}

void Superposed_Files::abandon() {
  if (temp_.empty()) return;
  for (const std::string& path : written_) ::unlink(path.c_str());
  ::rmdir(temp_.c_str());
  temp_.clear();
  written_.clear();
}

std::string Ca_Pdb_Text(const std::string& remark, const std::string& chain, const std::string& sequence,
                        const Residue_Labels& labels, std::size_t first,
                        const std::vector<std::array<double, 3>>& xyz) {
  std::string text = "REMARK   1 " + remark + "\n";
  char line[128];
  for (std::size_t i = 0; i < xyz.size(); i++) {
    std::string label(labels[first + i]);
    char insertion = ' ';
    // Splits off an insertion code: "52A" becomes "52" and 'A', while "-5" ends in a digit and
    // stays whole.
    if (!label.empty() && (label.back() < '0' || label.back() > '9') && label.back() != '-') {
      insertion = label.back();
      label.pop_back();
    }
    // PDB fields sit in fixed columns, hence the widths. xyz counts from 0 but labels and sequence
    // from first: with first = 10, xyz[0] goes with labels[10] and serial 1.
    std::snprintf(line, sizeof line, "ATOM  %5zu  CA  %3s %c%4.4s%c   %8.3f%8.3f%8.3f  1.00  0.00           C  \n",
                  i + 1, Residue_Name(sequence[first + i]), chain.empty() ? ' ' : chain[0], label.c_str(), insertion,
                  xyz[i][0], xyz[i][1], xyz[i][2]);
    text += line;
  }
  return text + "END\n";
}

}  // namespace quendle
