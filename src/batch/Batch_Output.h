// Batch_Output: the records of a batch run as text (tab-separated, FASTA or
// JSON lines), and the output file they go to.
//
// Text forms, one record per selected chain:
//   tsv    header "source\tmodel\tchain\tlength\tsequence\tletters", then one
//          line per chain. In source and chain a backslash, tab, line feed,
//          carriage return and NUL are written as \\, \t, \n, \r and \0, so
//          every record stays one line of six fields.
//   fasta  ">source model chain" and the letters on one line; with the
//          sequence, ">source model chain aa" and the sequence before it.
//          The header takes the same escapes as tsv; source may hold blanks,
//          so its last two fields are model and chain (chain may be empty).
//   jsonl  one object per line: source, model, chain, length, sequence,
//          letters, residues (the residue labels, "27" or "27A") and, when
//          asked, profile: one array of the 17 letter
//          probabilities (A..Q) per residue, null where the letter is R.
//          Strings are JSON-escaped; bytes that are not UTF-8 are written
//          as \udc80..\udcff (as Python's surrogateescape reads them back).
//          Numbers are the shortest decimal that reads back to the same
//          double; a probability that is not a number is written as null.
//   html   one self-contained page: a palette legend, then a section per
//          chain headed "source, model M, chain C" with its strip and, when
//          asked, its profile (SVG inline), residues labelled as the file
//          numbers them; a file that failed gets a short
//          section saying why. The page ends with Append_Footer.
//
// Output_File writes through a temporary file in the target's directory that
// is renamed over the target only when the run commits, when the target is a
// regular file (or does not exist yet); other targets (standard output,
// devices, pipes) are written directly. Every write and the close are
// checked; the first failure is kept and stops further writes.
#ifndef QUENDLE_BATCH_OUTPUT_H
#define QUENDLE_BATCH_OUTPUT_H

#include <cstddef>
#include <string>

#include "Batch_Encoder.h"

namespace quendle {

enum class Output_Format { Tsv, Fasta, Jsonl, Html };

bool Parse_Output_Format(const std::string& text, Output_Format& format);

struct Format_Options {
  Output_Format format = Output_Format::Tsv;
  bool fasta_sequence = false;  // fasta: the amino-acid record before the letters
  bool profiles = false;        // jsonl: the profile array; html: the profile picture
};

// Appends to `out` what comes before the first record (the tsv header).
void Append_Header(const Format_Options& options, std::string& out);
// Appends the text of one chain's record.
void Append_Record(const Format_Options& options, const std::string& source, const Chain_Record& record,
                   std::string& out);
// html: a note on a file that failed ("file:line: reason"); nothing in the other forms.
void Append_Failure(const Format_Options& options, const Read_Failure& failure, std::string& out);
// Appends what comes after the last record (the end of the html page).
void Append_Footer(const Format_Options& options, std::string& out);

// An integer in decimal.
void Append_Int(long long value, std::string& out);
// The escapes used in tsv fields and FASTA headers.
void Append_Tsv_Field(const std::string& text, std::string& out);
// A JSON string literal, quotes included.
void Append_Json_String(const std::string& text, std::string& out);
// The shortest decimal form that reads back as `value`; "null" if it is not finite.
void Append_Json_Number(double value, std::string& out);

class Output_File {
public:
  Output_File() = default;
  ~Output_File();  // abandons an uncommitted temporary file
  Output_File(const Output_File&) = delete;
  Output_File& operator=(const Output_File&) = delete;

  // "-" is standard output. False when the target cannot be opened (error()).
  bool open(const std::string& path);

  // Buffered; false once any write has failed.
  bool write(const char* data, std::size_t size);
  bool write(const std::string& text) { return write(text.data(), text.size()); }

  // Writes out what is buffered, closes, and renames the temporary file over
  // the target. False on failure (the temporary file is then removed).
  bool commit();
  // Closes and removes the temporary file, if any; the target is untouched.
  void abandon();

  bool failed() const { return !error_.empty(); }
  // Whether any byte has reached the target: a replaced file only once it
  // is committed; standard output, a device or a pipe as soon as a write
  // to it succeeds.
  bool delivered_any() const { return delivered_; }
  // "cannot write out.tsv: No space left on device" and the like.
  const std::string& error() const { return error_; }
  // The temporary file's path while there is one, else nullptr.
  const char* temporary_path() const { return temporary_[0] ? temporary_ : nullptr; }
  // The same path for a signal handler to remove: a buffer at a fixed address
  // for the object's life, holding the path while there is a temporary file
  // and an empty string otherwise. SIGINT, SIGTERM and SIGHUP are blocked in
  // the calling thread from the file's creation until its path is in the
  // buffer, and while it is renamed or removed and the buffer emptied, so a
  // handler run by that thread sees either nothing or the whole path of a
  // file that exists. (Threads started later inherit nothing of this: open,
  // commit and abandon belong to a time when the caller runs no others that
  // take these signals.)
  const char* temporary_path_buffer() const { return temporary_; }
  // Whether the output goes through a temporary file.
  bool replaces() const { return temporary_[0] != '\0'; }

private:
  bool Flush();
  void Fail(const char* what, int error_number);

  int fd_ = -1;
  bool owned_ = false;
  std::string target_;
  std::string name_;  // for messages: the path as given, or "standard output"
  bool delivered_ = false;
  char temporary_[4096] = {0};
  std::string buffer_;
  std::string error_;
};

}  // namespace quendle

#endif
