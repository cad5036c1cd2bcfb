// Index_Writer: one build or add of an index, from its start to the switch
// that makes it visible, or to its abandonment, which leaves the index as
// it was.
//
// A build writes a whole new index in a temporary directory beside INDEX
// (".NAME.build-PID") and puts it in INDEX's place at the end: renamed to
// INDEX when there is none, exchanged with it in one step when there is
// one (renameat2 RENAME_EXCHANGE), and the old one removed. A build
// replaces only an index or an empty directory.
// An add writes one new segment under temporary names in INDEX and the
// catalogue with the new rows into a copy of it; at the end the segment's
// files take their names and the copy is renamed over the catalogue, which
// is the moment the index changes. An add holds an exclusive lock on the
// directory (flock), so writers never overlap; searches read on meanwhile.
// Files of an add that was killed outright carry the temporary names and
// are removed by the next add; a segment's files that no catalogue row
// names are never read.
#ifndef QUENDLE_INDEX_WRITER_H
#define QUENDLE_INDEX_WRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "batch/Batch_Encoder.h"

namespace quendle {

// The letter k-mers a new index is seeded with.
constexpr int kDefaultSeedLength = 4;

class Index_Writer {
public:
  enum class Kind { Build, Add };

  Index_Writer();
  ~Index_Writer();  // abandons what is not committed
  Index_Writer(const Index_Writer&) = delete;
  Index_Writer& operator=(const Index_Writer&) = delete;

  // Checks INDEX and sets up the temporary files; false with error() set
  // (nothing is then left behind).
  bool begin(Kind kind, const std::string& index, const std::string& written_by,
             int seed_length = kDefaultSeedLength);

  // Adds a file's chains (every record must hold its CA coordinates).
  // False when they cannot be written (error()); then abandon.
  bool add_file(const std::string& source, const std::vector<Chain_Record>& records);

  // Writes the tables, checksums and catalogue rows, and switches INDEX to
  // the new state. False with error() set, the index as it was.
  bool commit();

  // Removes everything this writer wrote; the index stays as it was.
  void abandon();

  // Directories beside INDEX that builds of it left when they were killed
  // outright (".NAME.build-PID", not this run's), found by begin(). They
  // are never removed here: on a shared file system the PID may be a
  // build running on another machine.
  const std::vector<std::string>& unfinished_builds() const;

  const std::string& error() const { return error_; }
  std::uint64_t chains_added() const;
  std::uint64_t residues_added() const;

private:
  struct State;
  std::unique_ptr<State> state_;
  std::string error_;
};

}  // namespace quendle

#endif
