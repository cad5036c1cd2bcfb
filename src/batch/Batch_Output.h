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
// The encoders of single fields (Text_Encoding.h) and the output file the
// records go to (Output_File.h) are the output library's; included here for
// the callers that found them in this header.
#ifndef QUENDLE_BATCH_OUTPUT_H
#define QUENDLE_BATCH_OUTPUT_H

#include <cstddef>
#include <string>

#include "Batch_Encoder.h"
#include "Output_File.h"
#include "Text_Encoding.h"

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

}  // namespace quendle

#endif
