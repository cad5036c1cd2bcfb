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
// The encoders of single fields (Text_Encoding.h) and the output file the
// records go to (Output_File.h) are the output library's; included here for
// the callers that found them in this header.
#ifndef QUENDLE_BATCH_OUTPUT_H
#define QUENDLE_BATCH_OUTPUT_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "batch/Batch_Encoder.h"
#include "output/Output_File.h"
#include "output/Output_Set.h"
#include "pictures/Picture_Pages.h"
#include "output/Text_Encoding.h"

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
// files): each one joins the run's output set, which commits or abandons
// them with the others.
class Picture_Files {
public:
  // `option` names the outputs in messages ("--output", "--svg").
  Picture_Files(Output_Set& set, std::string option) : set_(set), option_(std::move(option)) {}
  // The sink of a new output at `path`; nullptr when it cannot be opened
  // (error(); the set is then abandoned).
  Text_Sink* open(const std::string& path);
  // open() for Html_Pages.
  Page_Opener opener();
  // The first output that failed, or empty.
  std::string error() const;
  std::size_t size() const { return sinks_.size(); }

private:
  Output_Set& set_;
  std::string option_;
  std::vector<Output_File*> files_;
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
