// Output_Set: the outputs of one run, committed together or not at all.
//
// The outputs (and any directory they go into) are named first; check()
// then refuses, before anything is read, two outputs that are the same file
// and an output that is one of the inputs (Output_Path.h says what "the
// same file" means); open() makes the directories and opens every output.
// The run writes; commit() publishes every output only when every one is
// complete:
//   1. each output is finished (what is buffered written out, a temporary
//      file synced and closed): a failure abandons them all, and every
//      target is as it was;
//   2. the outputs written in place get their held bytes (the set holds
//      them: nothing went to a device, a FIFO or standard output before):
//      a failure there abandons the rest; what went out in place cannot be
//      taken back;
//   3. the temporary files are renamed over their targets, all under one
//      stop-signal lock, so a stop comes before every rename or after them
//      all.
// abandon() (also the destructor, short of a commit) removes every
// temporary file and every directory the set made.
#ifndef QUENDLE_OUTPUT_SET_H
#define QUENDLE_OUTPUT_SET_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output/Output_File.h"

namespace quendle {

class Output_Set {
public:
  // hold_in_place: in-place outputs get their bytes only at commit (see
  // Output_Options); without it they are written as the run goes.
  explicit Output_Set(bool hold_in_place = true) : hold_in_place_(hold_in_place) {}
  ~Output_Set() { abandon(); }
  Output_Set(const Output_Set&) = delete;
  Output_Set& operator=(const Output_Set&) = delete;

  // Names an output; `option` names it in messages ("--html"). The file is
  // opened by open(), in the order the outputs were named.
  Output_File& add(const std::string& option, const std::string& path, const Output_Options& options = {});
  // Names a directory that outputs named after it go into: made (one level)
  // by open() when missing, and removed again unless the set commits.
  void add_directory(const std::string& path);
  // An output known only once the run writes (a picture in parts): named
  // and opened at once; null when it cannot be opened (error()), and then
  // the whole set is abandoned.
  Output_File* add_open(const std::string& option, const std::string& path, const Output_Options& options = {});
  // An output named up front that the run has nothing for: abandoned and
  // left out of the commit (no empty file is made).
  void drop(Output_File& file);

  // The first refusal as one line, or empty: two outputs that are the same
  // file, "--frames - and --output - name the same file"; an output that is
  // one of `inputs`, "--output ./in.pdb names an input: in.pdb"; an existing
  // file below an input directory that the directory's walk would read
  // (`read_from_directory` says which names it reads; none when null).
  std::string check(const std::vector<std::string>& inputs,
                    const std::function<bool(const std::string&)>& read_from_directory = nullptr) const;

  // Makes the directories and opens the outputs; false at the first failure
  // (error()), and then nothing is left of any of them.
  bool open();
  // The three steps above; false with error() naming what failed.
  bool commit();
  void abandon();

  bool committed() const { return committed_; }
  // Whether any byte reached any target (in place, or by a rename).
  bool delivered_any() const;
  const std::string& error() const { return error_; }

private:
  struct Entry {
    std::string option;  // empty for a directory
    std::string path;
    Output_Options options;
    std::unique_ptr<Output_File> file;  // null for a directory
    bool dropped = false;
    Stop_Cleanup_Name made;             // a directory this set made
  };

  bool Make_Directory(Entry& entry);
  bool Fail(const std::string& text);

  bool hold_in_place_;
  bool committed_ = false;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::string error_;
};

}  // namespace quendle

#endif
