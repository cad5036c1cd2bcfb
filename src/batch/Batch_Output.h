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
//   html   self-contained pages: a palette legend, then a section per
//          chain headed "source, model M, chain C" with its strip and, when
//          asked, its profile (SVG inline), residues labelled as the file
//          numbers them; a file that failed gets a short section saying
//          why. Written by Record_Writer as the records come, on pages of
//          at most kPageLimit bytes (Picture_Pages.h): past it, out.2.html,
//          out.3.html ... next to out.html, linked from it; a chain larger
//          than a page is split into sections of its residues ("..., residues
//          27 to 1526"). To standard output, a device or a pipe the page is
//          not split.
//
// Record_Writer writes the records in any form to the output as they come;
// Picture_Files holds the outputs a run opens as it goes (the pages after the
// first, the SVG files of quendle-ensemble).
//
// Output_File writes through a temporary file in the target's directory that
// is renamed over the target only when the run commits, when the target is a
// regular file (or does not exist yet); other targets (standard output,
// devices, pipes) are written directly. Every write and the close are
// checked; the first failure is kept and stops further writes.
#ifndef QUENDLE_BATCH_OUTPUT_H
#define QUENDLE_BATCH_OUTPUT_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Batch_Encoder.h"
#include "Picture_Pages.h"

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

  // Writes out what is buffered and lets go of the buffer; a temporary file
  // is synced and closed (so that many outputs complete long before the run
  // commits, the pages of a report, hold neither memory nor descriptors),
  // and commit() then only renames it. False on failure.
  bool finish();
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
  bool finished_ = false;
  char temporary_[4096] = {0};
  std::string buffer_;
  std::string error_;
};

// ---- the outputs of pictures, and the records as they are written ----------------

// An output file as a sink of pictures.
class Output_Sink : public Text_Sink {
public:
  explicit Output_Sink(Output_File& file) : file_(file) {}
  bool write(const char* data, std::size_t size) override;
  bool end() override;

private:
  Output_File& file_;
};

// Outputs opened while the run goes (an html report's later pages, SVG
// files), committed or abandoned together at its end.
class Picture_Files {
public:
  // The sink of a new output at `path`; nullptr when it cannot be opened
  // (error()).
  Text_Sink* open(const std::string& path);
  // open() for Html_Pages.
  Page_Opener opener();
  // Commits every output in the order opened; false at the first failure
  // (error()), which abandons the rest.
  bool commit();
  void abandon();
  // The first output that failed, or empty.
  std::string error() const;
  std::size_t size() const { return files_.size(); }

private:
  std::vector<std::unique_ptr<Output_File>> files_;
  std::vector<std::unique_ptr<Output_Sink>> sinks_;
};

// The records of a run, written to `out` as they come: text forms a file's
// records at a time, html through Html_Pages (its later pages opened in
// `pages`, when `out` is a file that is replaced).
class Record_Writer {
public:
  Record_Writer(const Format_Options& options, Output_File& out, const std::string& out_path, Picture_Files& pages);
  bool header();
  bool records(const std::string& source, const std::vector<Chain_Record>& records);
  bool failure(const Read_Failure& failure);
  bool footer();
  // The html report's pages; 1 for the other forms.
  std::size_t pages() const { return html_ ? html_->pages() : 1; }
  // Why a call failed: the output's error, a page's, or the drawing's.
  std::string error() const;

private:
  const Format_Options& options_;
  Output_File& out_;
  Picture_Files& pages_;
  Output_Sink sink_;
  std::unique_ptr<Html_Pages> html_;
  std::string text_;
};

}  // namespace quendle

#endif
