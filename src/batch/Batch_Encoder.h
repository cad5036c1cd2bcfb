// Batch_Encoder: letters for many structure files at once, read and encoded
// in parallel, handed out one file at a time in input order.
//
// The caller supplies paths one by one; each path is expanded here:
//   - a directory is searched recursively, each directory's entries in byte
//     order of their names, for regular files named *.pdb, *.ent, *.cif or
//     *.mmcif, each optionally .gz (case ignored); symbolic links are
//     followed, each directory is searched once, and a link leading back to
//     a directory being searched is a failure of that path;
//   - a file named *.tar, *.tar.gz or *.tgz, and any file whose bytes start
//     as a tar archive (plain or gzip) whatever its name, is a tar archive:
//     its regular members with the names above are read in place (never
//     unpacked to disk), in archive order, each reported as
//     "archive:member/path"; a hard link with such a name reads as the
//     member it links to; a damaged member header is a failed File_Result
//     (named by the archive, and the member where known) and the walk goes
//     on after it; a gzip archive's CRCs and lengths are checked;
//   - anything else is one structure file, its format told by content.
// Every file found gives exactly one File_Result: its chains with their
// letters, or the failure that stopped it. With Encode_Options::file_parts a
// file is handed out in parts instead, as its models are read: each part
// holds the records of whole models, every part but the last says that more
// follow, and the last carries the file's outcome; a file of any number of
// models then costs a few parts of memory (kFilePartBytes each, at most
// kFilePartsWaiting waiting per file before its worker waits in turn). A path that cannot be expanded (an
// unreadable directory, a broken archive, a directory without structure
// files) gives a failed File_Result named by that path.
//
// Results come out in input order whatever the number of threads; at most a
// bounded number of files (and of buffered archive bytes) are in flight, so
// a list of any length is read as it is consumed. Each worker thread owns
// one letter engine. Coordinates are in ångström; profiles hold posterior
// probabilities.
#ifndef QUENDLE_BATCH_ENCODER_H
#define QUENDLE_BATCH_ENCODER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "read/Structure_Reader.h"

namespace quendle {

// One selected chain with its letters.
struct Chain_Record {
  int model = 1;              // counts from 1 in file order
  std::string chain;          // the author's chain ID
  std::string sequence;       // one-letter amino-acid codes
  std::string letters;        // one letter A..Q per residue, 'R' where none
  Residue_Labels residues;    // author residue number and insertion code, per residue
  // With Encode_Options::profiles: 17 * length values, residue by residue,
  // each row the 17 letter probabilities in alphabet order (A..Q); rows of
  // residues whose letter is 'R' hold -1. Empty otherwise.
  std::vector<double> profile;
  // With Encode_Options::coordinates: the CA of each residue as read, in Å.
  // Empty otherwise.
  std::vector<XYZ> ca;
};

// Where a file's bytes came from, so that they can be read again.
struct File_Origin {
  std::string path;           // the file ("./-" for one named "-"), or the archive holding it
  bool member = false;        // an archive member: the archive's header number `index` (from 0)
  std::size_t index = 0;
};

struct File_Result {
  std::string source;         // the path as given, or "archive:member/path"
  bool ok = false;            // false: `failure` says why, `records` is empty
  Read_Failure failure;       // failure.file == source
  std::vector<Chain_Record> records;
  // With Encode_Options::file_parts: more parts of this file follow. Parts
  // before the last are ok and hold records of whole models; the last one
  // carries the outcome of the whole file (a failure there comes after the
  // records of earlier parts, which stand). Always false otherwise.
  bool more = false;
  int models = 0;             // the last part: the models met in the file
  Structure_Format format = Structure_Format::Pdb;  // the last part, when ok
  File_Origin origin;         // every part
};

// A part is handed out once its records hold about this many bytes.
const std::size_t kFilePartBytes = 256u << 10;
// Parts of one file that may wait to be handed out; its worker waits for
// the next() that takes one before it reads further.
const std::size_t kFilePartsWaiting = 2;

// A fresh source over the bytes a result was read from: the file again, or
// the member read again from its archive (a hard link as the member it
// links to). Null with `error` set when they cannot be had.
std::unique_ptr<Byte_Source> Open_Origin(const File_Origin& origin, std::string& error);

struct Encode_Options {
  Read_Options read;           // chains first|all, models first|all
  int threads = 0;             // worker threads; 0: the processors this process may use
  bool profiles = false;       // fill Chain_Record::profile
  bool coordinates = false;    // fill Chain_Record::ca
  std::size_t max_in_flight = 0;  // files taken but not yet handed out; 0: 4 per thread (at least 16)
  bool file_parts = false;     // hand files out in parts as their models are read
};

// Files found so far, for progress displays.
struct Encode_Progress {
  std::size_t files_found = 0;  // File_Results that next() will hand out in all, so far
  bool all_found = false;       // the input is exhausted: files_found is the total
};

class Batch_Encoder {
public:
  // Puts the next input path in its argument and returns true, or returns
  // false at the end of the input. Called from the encoder's own thread,
  // never concurrently, only as results are consumed. It must return
  // promptly (false) once the caller has cancelled the run, since the
  // destructor waits for it. An exception it throws ends the input and is
  // rethrown by next().
  using Path_Source = std::function<bool(std::string& path)>;

  Batch_Encoder(Path_Source next_path, const Encode_Options& options);
  // Cancels the run and waits for every thread.
  ~Batch_Encoder();
  Batch_Encoder(const Batch_Encoder&) = delete;
  Batch_Encoder& operator=(const Batch_Encoder&) = delete;

  // The next file's result (or, with file_parts, the next part of it) in
  // input order; blocks until it is ready. False when every file has been
  // handed out, or after cancel().
  bool next(File_Result& result);

  // Waits up to `timeout` for next() to have its answer ready (a result,
  // the end, or cancellation), so that the caller can look at other things
  // (signals) between waits; true when next() would not block.
  bool wait(std::chrono::milliseconds timeout);

  // Stops taking new paths and files; next() returns false from now on.
  // Safe to call from any thread.
  void cancel();

  Encode_Progress progress() const;

  // The number of worker threads in use.
  int threads() const;

private:
  // With `archives_only`, each input path is read as a tar archive.
  Batch_Encoder(Path_Source next_path, const Encode_Options& options, bool archives_only);
  bool Next_Own(File_Result& result);

  struct State;
  std::unique_ptr<State> state_;
};

// The processors this process may run on (at least 1).
int Available_Processors();

}  // namespace quendle

#endif
