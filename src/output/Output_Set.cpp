/*
 * Treats a list of files and directories as one transaction: entries are added, checked, opened,
 * then committed or abandoned together. An entry without a file is a directory. Opening follows
 * the order of adding and abandoning reverses it, so a directory is made before the files named
 * after it and removed once they are gone. Failures while opening or committing pass through
 * Fail(), which keeps the first message and abandons the whole set.
 */
#include "output/Output_Set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output/Output_Path.h"
#include "output/Text_Encoding.h"

namespace quendle {

Output_File& Output_Set::add(const std::string& option, const std::string& path, const Output_Options& options) {
  std::unique_ptr<Entry> entry(new Entry);
  entry->option = option;
  entry->path = path;
  entry->options = options;
  // The set can turn holding on for an output, but not off when the options ask for it.
  entry->options.hold_in_place = entry->options.hold_in_place || hold_in_place_;
  entry->file.reset(new Output_File);
  // Entries are held by pointer, so the returned reference stays valid as the vector grows.
  entries_.push_back(std::move(entry));
  return *entries_.back()->file;
}

Output_File* Output_Set::add_open(const std::string& option, const std::string& path,
                                  const Output_Options& options) {
  Output_File& file = add(option, path, options);
  // Opened with the entry's options rather than the argument, so that the set's holding rule
  // applies.
  if (!file.open(path, entries_.back()->options)) {
    Fail(file.error());
    return nullptr;
  }
  return &file;
}

void Output_Set::drop(Output_File& file) {
  for (auto& entry : entries_)
    if (entry->file.get() == &file) {
      file.abandon();
      // The entry stays in the list, which keeps the caller's reference valid; commit() passes
      // over it.
      entry->dropped = true;
    }
}

void Output_Set::add_directory(const std::string& path) {
  std::unique_ptr<Entry> entry(new Entry);
  entry->path = path;
  entries_.push_back(std::move(entry));
}

std::string Output_Set::check(const std::vector<std::string>& inputs,
                              const std::function<bool(const std::string&)>& read_from_directory) const {
  std::vector<const Entry*> files;
  std::vector<File_Identity> ids;
  for (const auto& entry : entries_) {
    if (!entry->file) continue;
    files.push_back(entry.get());
    // Kept in step with `files`: ids[k] belongs to files[k].
    ids.push_back(Identity_Of_Output(entry->path));
  }
  const auto shown = [](const Entry* e) { return e->option + " " + Escaped(e->path); };
  for (std::size_t j = 0; j < files.size(); j++)
    for (std::size_t i = 0; i < j; i++)
      if (ids[j].same_as(ids[i])) return shown(files[j]) + " and " + shown(files[i]) + " name the same file";
  for (const std::string& input : inputs) {
    const File_Identity in = Identity_Of(input);
    for (std::size_t k = 0; k < files.size(); k++)
      if (ids[k].same_as(in)) return shown(files[k]) + " names an input: " + Escaped(input);
    if (!in.is_directory || !read_from_directory) continue;
    const std::string dir = Real_Path(input);
    if (dir.empty()) continue;
    for (std::size_t k = 0; k < files.size(); k++) {
      // Only an output that already exists as a file can be found inside the input directory.
      if (ids[k].kind != File_Identity::Kind::Inode) continue;
      const std::string real = Real_Path(files[k]->path);
      // The closing slash keeps /data from matching /data2/x. The root already ends in one.
      const std::string below = dir == "/" ? dir : dir + "/";
      if (real.compare(0, below.size(), below) != 0) continue;
      if (read_from_directory(real.substr(real.rfind('/') + 1)))
        return shown(files[k]) + " would be read as an input from " + Escaped(input);
    }
  }
  return {};
}

bool Output_Set::Fail(const std::string& text) {
  if (error_.empty()) error_ = text;
  abandon();
  return false;
}

bool Output_Set::Make_Directory(Entry& entry) {
  struct stat st;
  if (::stat(entry.path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail("cannot write " + Escaped(entry.path) + ": Not a directory");
    // A directory that was already there is not listed, so abandon() leaves it in place.
    return true;
  }
  // Made and listed under one lock: a stop removes it again.
  const char* path = entry.made.prepare(entry.path);
  int error_number = 0;
  {
    Stop_Cleanup_Lock lock;
    if (::mkdir(path, 0777) == 0)
      entry.made.list(Stop_Cleanup_Name::Kind::Directory);
    else
      error_number = errno;
  }
  if (error_number != 0) return Fail("cannot make " + Escaped(entry.path) + ": " + std::strerror(error_number));
  return true;
}

bool Output_Set::open() {
  committed_ = false;
  error_.clear();
  for (auto& entry : entries_) {
    if (!entry->file) {
      if (!Make_Directory(*entry)) return false;
      continue;
    }
    if (!entry->file->open(entry->path, entry->options)) return Fail(entry->file->error());
  }
  return true;
}

bool Output_Set::commit() {
  const auto live = [](const std::unique_ptr<Entry>& entry) { return entry->file && !entry->dropped; };
  // Every output is finished before any is published, so a full disk found here leaves the
  // replaced targets untouched.
  for (auto& entry : entries_)
    if (live(entry) && !entry->file->finish()) return Fail(entry->file->error());
  // In-place outputs go before the renames: if a pipe's reader has gone, the files to be replaced
  // still have their old contents.
  for (auto& entry : entries_)
    if (live(entry) && entry->file->in_place() && !entry->file->publish()) return Fail(entry->file->error());
  // The renames under one lock (nothing in it allocates: a handler waiting
  // for the lock may hold the allocator's); a failure is dealt with after.
  Output_File* failed = nullptr;
  {
    Stop_Cleanup_Lock lock;
    // Stops at the first failed rename. Those already made stay, as their temporary names are off
    // the list and abandon() no longer finds them; delivered_any() reports them.
    for (auto& entry : entries_)
      if (live(entry) && entry->file->replaces() && !entry->file->rename_into_place()) {
        failed = entry->file.get();
        break;
      }
    // Once withdrawn, the directories are no longer the set's to remove, so the destructor's
    // abandon() keeps them.
    if (!failed)
      for (auto& entry : entries_) entry->made.withdraw();
  }
  if (failed) return Fail("cannot write " + failed->name() + ": " + std::strerror(failed->rename_error()));
  committed_ = true;
  return true;
}

void Output_Set::abandon() {
  // In reverse, because rmdir removes only an empty directory, so the temporary files inside must
  // go first.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Entry& entry = **it;
    if (entry.file) entry.file->abandon();
    if (entry.made.listed()) {
      Stop_Cleanup_Lock lock;
      ::rmdir(entry.made.path());
      entry.made.withdraw();
    }
  }
}

bool Output_Set::delivered_any() const {
  // Still answers after a failed commit, since abandoning a file does not clear its record of
  // delivered bytes.
  for (const auto& entry : entries_)
    if (entry->file && entry->file->delivered_any()) return true;
  return false;
}

}  // namespace quendle
